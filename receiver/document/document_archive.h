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
