/*
 * Hex and SHA-256 helpers on OpenSSL's EVP interface. sha256Hex digests a whole string at once,
 * and Sha256 keeps one EVP context for input given in pieces, ignoring everything after its first
 * failure. Both turn the digest into lower-case hex with hexText.
 */
#include "receiver/document/digest.h"

#include <openssl/evp.h>

std::string hexText(const unsigned char* bytes, std::size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High nibble first: byte 0xa5 gives "a5".
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

std::string sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) return std::string();
    return hexText(digest, size);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()), ok_(false) {
    // ok_ stays false when the context cannot be made or started; update then does nothing and
    // finishHex returns empty.
    ok_ = context_ != nullptr && EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(const char* data, std::size_t size) {
    if (ok_ && size > 0) ok_ = EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size) == 1;
}

std::string Sha256::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ok_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &size) != 1) return std::string();
    // The context is finished: later updates are ignored and another finishHex returns empty.
    ok_ = false;
    return hexText(digest, size);
}
