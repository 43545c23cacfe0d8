#ifndef QV_RECEIVER_STORE_CREDENTIAL_CACHE_H
#define QV_RECEIVER_STORE_CREDENTIAL_CACHE_H

#include <mutex>
#include <string>
#include <unordered_map>

// Remembers, per broadcaster, the outcome of the last slow password check,
// so an auditor that uploads every minute costs one key derivation per
// receiver process instead of one per upload. An entry counts only while the
// account's stored hash is the one it was made against: a password changed
// or an account removed and added again is checked afresh. Holds no
// password, only a keyed digest (the key is random per process). Safe to call
// from several threads at once; the slow check runs outside the lock.
class CredentialCache {
public:
    CredentialCache();
    CredentialCache(const CredentialCache&) = delete;
    CredentialCache& operator=(const CredentialCache&) = delete;

    // True when password matches storedHash (see verifyPassword).
    bool verify(const std::string& broadcaster, const std::string& password, const std::string& storedHash);

    // How many slow checks ran (for tests).
    unsigned long slowChecks();

private:
    struct Known {
        std::string storedHash;
        std::string digest;
        bool matches;
    };
    std::string digest(const std::string& password) const;

    unsigned char key_[32];
    std::mutex mutex_;
    std::unordered_map<std::string, Known> known_;
    unsigned long slowChecks_;
};

#endif
