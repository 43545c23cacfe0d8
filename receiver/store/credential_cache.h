#ifndef QV_RECEIVER_STORE_CREDENTIAL_CACHE_H
#define QV_RECEIVER_STORE_CREDENTIAL_CACHE_H

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

// Remembers, per broadcaster, passwords that passed the slow check, so an
// auditor that uploads every minute costs one key derivation per receiver
// process instead of one per upload. Only successes are kept, up to
// kPerAccount per broadcaster (the newest; several hosts may share an
// account while its password changes), so a wrong guess never takes a good
// check's place. An entry counts only while the account's stored hash is the
// one it was made against: a password changed or an account removed and
// added again is checked afresh. Holds no password, only a keyed digest (the
// key is random per process). Safe to call from several threads at once;
// the slow check runs outside the lock.
class CredentialCache {
public:
    static const std::size_t kPerAccount = 4;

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
    };
    std::string digest(const std::string& password) const;

    unsigned char key_[32];
    std::mutex mutex_;
    std::unordered_map<std::string, std::deque<Known>> known_;  // newest first
    unsigned long slowChecks_;
};

#endif
