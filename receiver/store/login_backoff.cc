/*
 * Implements the rate limits declared in the header. admit reads the wait from the address's due
 * time, and also from the account's due time when the address is suspect. It then takes one
 * failure from both allowances in advance. settle either records the address's failure time or
 * gives both failures back and vouches for the address, and cancel only gives them back. Every map
 * is read and changed under mutex_. Each admitted check needs one settle or cancel afterwards, or
 * its failure stays taken.
 */
#include "receiver/store/login_backoff.h"

#include <algorithm>
#include <chrono>
#include <limits>

LoginBackoff::LoginBackoff() : LoginBackoff(Options()) {}

LoginBackoff::LoginBackoff(const Options& options, Clock clock) : options_(options), clock_(std::move(clock)) {
    if (!clock_) {
        clock_ = [] {
            return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count());
        };
    }
}

// A check is admitted while due lies at most burst - 1 intervals after now. With burst 3 and 1000
// ms, three takes from a fresh key move due to now + 3000, and the fourth wait is now + 3000 -
// 3000 + 1000 - now = 1000 ms. A key that is not tracked never waits.
int64_t LoginBackoff::wait(const Dues& dues, const std::string& key, const Allowance& allowance, int64_t now) {
    auto found = dues.find(key);
    if (found == dues.end()) return 0;
    int64_t admittedFrom = found->second - static_cast<int64_t>(allowance.burst) * allowance.refillMs;
    return std::max<int64_t>(0, admittedFrom + allowance.refillMs - now);
}

void LoginBackoff::take(Dues& dues, const std::string& key, const Allowance& allowance, int64_t now) {
    auto found = dues.find(key);
    if (found == dues.end()) {
        // A new key arrives while the map is full, so one entry goes first.
        if (dues.size() >= options_.maxTracked) {
            // Forget the one nearest its whole allowance: one already whole
            // costs nothing to forget.
            auto oldest = dues.begin();
            for (auto it = dues.begin(); it != dues.end(); ++it) {
                if (it->second < oldest->second) oldest = it;
                if (oldest->second <= now) break;
            }
            dues.erase(oldest);
        }
        found = dues.emplace(key, now).first;
    }
    // From a whole allowance the failure counts from now, not from a due time long past, so idle
    // time never banks more than burst.
    found->second = std::max(found->second, now) + allowance.refillMs;
}

void LoginBackoff::giveBack(Dues& dues, const std::string& key, const Allowance& allowance) {
    auto found = dues.find(key);
    // This undoes one take. due may fall before now, which wait and take both treat as a whole
    // allowance.
    if (found != dues.end()) found->second -= allowance.refillMs;
}

bool LoginBackoff::trusted(const std::string& address, const std::string& account, int64_t now) const {
    auto found = trusted_.find(account);
    if (found == trusted_.end()) return false;
    for (const Trusted& entry : found->second) {
        if (entry.address == address && now - entry.at <= options_.trustMs) return true;
    }
    return false;
}

bool LoginBackoff::admit(const std::string& address, const std::string& account, int64_t& waitMs) {
    int64_t now = clock_();
    std::lock_guard<std::mutex> guard(mutex_);
    auto failed = failedAt_.find(address);
    // The account's pace applies only to an address that failed within suspectMs and that a recent
    // pass on this account does not vouch for.
    bool suspect = failed != failedAt_.end() && now - failed->second <= options_.suspectMs &&
                   !trusted(address, account, now);
    waitMs = wait(addresses_, address, options_.perAddress, now);
    if (suspect) waitMs = std::max(waitMs, wait(accounts_, account, options_.perAccount, now));
    if (waitMs > 0) return false;
    take(addresses_, address, options_.perAddress, now);
    // Taken even when vouched for, so a failure from there still counts.
    take(accounts_, account, options_.perAccount, now);
    return true;
}

void LoginBackoff::cancel(const std::string& address, const std::string& account) {
    std::lock_guard<std::mutex> guard(mutex_);
    giveBack(addresses_, address, options_.perAddress);
    giveBack(accounts_, account, options_.perAccount);
}

void LoginBackoff::settle(const std::string& address, const std::string& account, bool passed) {
    int64_t now = clock_();
    std::lock_guard<std::mutex> guard(mutex_);
    // A failure leaves both allowances taken and makes the address suspect from now.
    if (!passed) {
        auto found = failedAt_.find(address);
        if (found == failedAt_.end()) {
            if (failedAt_.size() >= options_.maxTracked) {
                // Unlike take, this scans every entry for the oldest failure without stopping
                // early.
                auto oldest = failedAt_.begin();
                for (auto it = failedAt_.begin(); it != failedAt_.end(); ++it) {
                    if (it->second < oldest->second) oldest = it;
                }
                failedAt_.erase(oldest);
            }
            found = failedAt_.emplace(address, now).first;
        }
        found->second = now;
        return;
    }
    giveBack(addresses_, address, options_.perAddress);
    giveBack(accounts_, account, options_.perAccount);
    // The address vouched for goes first. Any older entry for it and any lapsed entry are dropped,
    // and the list is cut to trustedPerAccount.
    std::vector<Trusted>& list = trusted_[account];
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Trusted& entry) {
                                  return entry.address == address || now - entry.at > options_.trustMs;
                              }),
               list.end());
    list.insert(list.begin(), Trusted{address, now});
    if (list.size() > options_.trustedPerAccount) list.resize(options_.trustedPerAccount);
}
