#ifndef QV_RECEIVER_STORE_LOGIN_BACKOFF_H
#define QV_RECEIVER_STORE_LOGIN_BACKOFF_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Bounds how fast anyone can guess a password, per client address and per
// account (a broadcaster, or the admin user), without locking out the one
// who knows it.
//
// Each address and each account may fail a burst of checks, then one more
// per refill interval: a client that keeps failing waits seconds between
// checks (the real auditor's next cycle is a minute away, so it loses
// nothing). A check that must wait is not run at all, so it tells nothing
// about the password, and unknown accounts are counted exactly like known
// ones. An account's failures hold back only addresses that failed
// themselves within suspectMs (and not one its password passed from lately):
// guessing one account from many addresses gets each new address one check,
// then the account's pace, and never shuts out its own auditor, whose
// address does not fail.
//
// Memory is bounded: at most maxTracked addresses and accounts each; when
// full, the one closest to its full allowance is forgotten first.
// Safe to call from several threads at once.
class LoginBackoff {
public:
    // Milliseconds on a clock that never goes back (steady by default).
    using Clock = std::function<int64_t()>;

    struct Allowance {
        int burst;         // failures allowed at once
        int64_t refillMs;  // then one more after each of these
    };
    struct Options {
        Allowance perAddress{10, 6000};
        Allowance perAccount{5, 12000};
        int64_t trustMs = 24 * 3600 * 1000;    // how long a passed check vouches for its address
        int64_t suspectMs = 3600 * 1000;       // how long a failure makes its address suspect
        std::size_t maxTracked = 16384;
        std::size_t trustedPerAccount = 8;
    };

    LoginBackoff();
    explicit LoginBackoff(const Options& options, Clock clock = Clock());
    LoginBackoff(const LoginBackoff&) = delete;
    LoginBackoff& operator=(const LoginBackoff&) = delete;

    // Before a password check. True when it may run now: a failure is taken
    // from the address's and the account's allowance in advance and given
    // back by settle(true). False with the milliseconds to wait otherwise.
    bool admit(const std::string& address, const std::string& account, int64_t& waitMs);
    // After an admitted check, with its outcome.
    void settle(const std::string& address, const std::string& account, bool passed);
    // After an admitted check that could not be made (the store failed):
    // the allowance is given back and nothing is learnt.
    void cancel(const std::string& address, const std::string& account);

private:
    // A generic cell rate: the allowance is whole when due <= now; each
    // failure moves due one interval later; a check is admitted while due
    // stays within burst intervals of now.
    using Dues = std::unordered_map<std::string, int64_t>;
    struct Trusted {
        std::string address;
        int64_t at;
    };

    bool trusted(const std::string& address, const std::string& account, int64_t now) const;
    static int64_t wait(const Dues& dues, const std::string& key, const Allowance& allowance, int64_t now);
    void take(Dues& dues, const std::string& key, const Allowance& allowance, int64_t now);
    static void giveBack(Dues& dues, const std::string& key, const Allowance& allowance);

    Options options_;
    Clock clock_;
    std::mutex mutex_;
    Dues addresses_;
    Dues accounts_;
    Dues failedAt_;  // address -> its latest failure
    std::unordered_map<std::string, std::vector<Trusted>> trusted_;
};

#endif
