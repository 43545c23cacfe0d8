#ifndef QV_RECEIVER_DOCUMENT_DIGEST_H
#define QV_RECEIVER_DOCUMENT_DIGEST_H

#include <cstddef>
#include <string>

// Lower-case hexadecimal of size bytes.
std::string hexText(const unsigned char* bytes, std::size_t size);

// Lower-case hexadecimal SHA-256 of data; empty when the digest fails.
std::string sha256Hex(const std::string& data);

// SHA-256 of data given in pieces. finishHex is empty when the digest fails
// (out of memory). One thread at a time.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const char* data, std::size_t size);
    std::string finishHex();

private:
    void* context_;  // EVP_MD_CTX
    bool ok_;
};

#endif
