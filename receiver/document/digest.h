#ifndef QV_RECEIVER_DOCUMENT_DIGEST_H
#define QV_RECEIVER_DOCUMENT_DIGEST_H

#include <cstddef>
#include <string>

// Lower-case hexadecimal of size bytes.
std::string hexText(const unsigned char* bytes, std::size_t size);

// Lower-case hexadecimal SHA-256 of data; empty when the digest fails.
std::string sha256Hex(const std::string& data);

#endif
