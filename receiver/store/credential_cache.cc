#include "receiver/store/credential_cache.h"

#include "receiver/store/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

CredentialCache::CredentialCache() : slowChecks_(0) {
    if (RAND_bytes(key_, sizeof key_) != 1) {
        // Without a random key the digests are still exact, only guessable
        // from memory; the cache never decides alone anyway: a miss re-derives.
        std::memset(key_, 0x5a, sizeof key_);
    }
}

std::string CredentialCache::digest(const std::string& password) const {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), key_, sizeof key_, reinterpret_cast<const unsigned char*>(password.data()),
             password.size(), out, &size) == nullptr) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(out), size);
}

bool CredentialCache::verify(const std::string& broadcaster, const std::string& password,
                             const std::string& storedHash) {
    std::string given = digest(password);
    if (!given.empty()) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = known_.find(broadcaster);
        if (found != known_.end()) {
            for (const Known& known : found->second) {
                if (known.storedHash == storedHash && known.digest.size() == given.size() &&
                    CRYPTO_memcmp(known.digest.data(), given.data(), given.size()) == 0) {
                    return true;
                }
            }
        }
    }
    bool matches = verifyPassword(password, storedHash);
    std::lock_guard<std::mutex> guard(mutex_);
    ++slowChecks_;
    if (matches && !given.empty()) {
        std::deque<Known>& kept = known_[broadcaster];
        // Checks made against a hash the account no longer holds can never
        // match again; the same password checked twice at once is kept once.
        for (auto it = kept.begin(); it != kept.end();) {
            it = it->storedHash != storedHash || it->digest == given ? kept.erase(it) : it + 1;
        }
        kept.push_front(Known{storedHash, given});
        if (kept.size() > kPerAccount) kept.pop_back();
    }
    return matches;
}

unsigned long CredentialCache::slowChecks() {
    std::lock_guard<std::mutex> guard(mutex_);
    return slowChecks_;
}
