/*
 * Makes and checks stored password texts. hashPassword derives a PBKDF2-HMAC-SHA256 hash from a
 * fresh random salt and joins scheme, iterations, salt and hash with dollar signs, and
 * unmatchableHash builds the same shape from random bytes. verifyPassword splits a stored text,
 * checks each part, derives again with its salt and iteration count, and compares in constant
 * time. Derived hashes are wiped from the stack once used.
 */
#include "receiver/store/password_hash.h"

#include "receiver/document/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

const char kScheme[] = "pbkdf2-sha256";
const int kSaltBytes = 16;
const int kHashBytes = 32;
// Both making and checking refuse more iterations than this, which bounds how long one check of a
// stored text can take.
const int kMaxIterations = 10000000;

// Accepts only lowercase hex digits, and an odd length or any other character fails. An empty text
// gives no bytes and succeeds, and verifyPassword then rejects an empty salt itself.
bool unhex(const std::string& text, std::vector<unsigned char>& bytes) {
    if (text.size() % 2 != 0) return false;
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int value = 0;
        for (int k = 0; k < 2; ++k) {
            char c = text[i + k];
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return false;
            value = value * 16 + digit;
        }
        bytes.push_back(static_cast<unsigned char>(value));
    }
    return true;
}

bool derive(const std::string& password, const unsigned char* salt, int saltSize, int iterations,
            unsigned char* out, int outSize) {
    // OpenSSL returns 1 on success.
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, saltSize, iterations,
                             EVP_sha256(), outSize, out) == 1;
}

}  // namespace

std::string hashPassword(const std::string& password, int iterations) {
    if (iterations < 1 || iterations > kMaxIterations) return std::string();
    unsigned char salt[kSaltBytes];
    unsigned char hash[kHashBytes];
    if (RAND_bytes(salt, kSaltBytes) != 1 || !derive(password, salt, kSaltBytes, iterations, hash, kHashBytes)) {
        return std::string();
    }
    std::string stored = std::string(kScheme) + "$" + std::to_string(iterations) + "$" + hexText(salt, kSaltBytes) +
                         "$" + hexText(hash, kHashBytes);
    OPENSSL_cleanse(hash, sizeof hash);
    return stored;
}

std::string unmatchableHash() {
    unsigned char salt[kSaltBytes];
    unsigned char hash[kHashBytes];
    // The iteration count is kPasswordIterations, so checking a password against this text derives
    // for as long as checking against a real account's text.
    if (RAND_bytes(salt, kSaltBytes) != 1 || RAND_bytes(hash, kHashBytes) != 1) return std::string();
    return std::string(kScheme) + "$" + std::to_string(kPasswordIterations) + "$" + hexText(salt, kSaltBytes) + "$" +
           hexText(hash, kHashBytes);
}

bool verifyPassword(const std::string& password, const std::string& stored) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dollar = stored.find('$', start);
        // Splits on every dollar sign and keeps empty parts: "a$$b" gives three parts and fails
        // the count below.
        parts.push_back(stored.substr(start, dollar == std::string::npos ? std::string::npos : dollar - start));
        if (dollar == std::string::npos) break;
        start = dollar + 1;
    }
    std::vector<unsigned char> salt, expected;
    // At most 8 digits keeps atoi within an int. The salt may be of any non-empty length, but the
    // hash must be exactly kHashBytes.
    if (parts.size() != 4 || parts[0] != kScheme || parts[1].empty() || parts[1].size() > 8 ||
        parts[1].find_first_not_of("0123456789") != std::string::npos || !unhex(parts[2], salt) ||
        salt.empty() || !unhex(parts[3], expected) || expected.size() != static_cast<std::size_t>(kHashBytes)) {
        return false;
    }
    int iterations = std::atoi(parts[1].c_str());
    // Eight digits can still exceed kMaxIterations, and 0 is refused too.
    if (iterations < 1 || iterations > kMaxIterations) return false;
    unsigned char actual[kHashBytes];
    if (!derive(password, salt.data(), static_cast<int>(salt.size()), iterations, actual, kHashBytes)) {
        return false;
    }
    bool same = CRYPTO_memcmp(actual, expected.data(), kHashBytes) == 0;
    OPENSSL_cleanse(actual, sizeof actual);
    return same;
}
