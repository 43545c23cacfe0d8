#ifndef QV_RECEIVER_DOCUMENT_DOCUMENT_ARCHIVE_H
#define QV_RECEIVER_DOCUMENT_DOCUMENT_ARCHIVE_H

#include <cstddef>
#include <cstdint>
#include <string>

// The stored form of an upload's document: zlib-compressed, with its
// original size and SHA-256, so it can be read back and proven whole.
struct ArchivedDocument {
    std::string compressed;
    int64_t size = 0;
    std::string digest;  // hexadecimal SHA-256 of the uncompressed document
};

// Archives a document given in pieces (the password's value left out by
// the caller), so that a large body is never held whole: add each piece,
// then finish. One thread at a time.
class DocumentArchiver {
public:
    DocumentArchiver();
    ~DocumentArchiver();
    DocumentArchiver(const DocumentArchiver&) = delete;
    DocumentArchiver& operator=(const DocumentArchiver&) = delete;

    void add(const char* data, std::size_t size);
    // False only when zlib or the digest failed (out of memory).
    bool finish(ArchivedDocument& archived);

private:
    bool deflateSome(const char* data, std::size_t size, bool last);

    struct State;
    State* state_;
};

// Archives document without the cutLength bytes at cutOffset (the password's
// value), streaming, so that no second copy of a large body is made.
// False only when zlib or the digest fails (out of memory).
bool archiveDocument(const std::string& document, ArchivedDocument& archived, std::size_t cutOffset = 0,
                     std::size_t cutLength = 0);

// Expands compressed to exactly size bytes whose digest is the given one.
// False with a message when the data is damaged.
bool expandDocument(const std::string& compressed, int64_t size, const std::string& digest,
                    std::string& document, std::string& error);

#endif
