#include "receiver/store/login_backoff.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each address may fail 3 checks, then one per second; each account 4, then
// one per 2 seconds. The clock moves only when the test moves it.
class LoginBackoffTest : public ::testing::Test {
protected:
    static LoginBackoff::Options options() {
        LoginBackoff::Options options;
        options.perAddress = {3, 1000};
        options.perAccount = {4, 2000};
        options.trustMs = 60000;
        options.suspectMs = 3600 * 1000;
        options.maxTracked = 64;
        return options;
    }

    // Admits a check and settles it with passed; false when it had to wait.
    bool check(const std::string& address, const std::string& account, bool passed) {
        int64_t wait = 0;
        if (!backoff_.admit(address, account, wait)) {
            EXPECT_GT(wait, 0);
            lastWait_ = wait;
            return false;
        }
        backoff_.settle(address, account, passed);
        return true;
    }

    int64_t now_ = 1000000;
    int64_t lastWait_ = 0;
    LoginBackoff backoff_{options(), [this] { return now_; }};
};

TEST_F(LoginBackoffTest, AnAddressThatKeepsFailingWaitsAndItsWaitEndsWithTime) {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(check("10.0.0.1", "acct" + std::to_string(i), false)) << i;
    // Even the right password is not tried while the address waits.
    EXPECT_FALSE(check("10.0.0.1", "other", true));
    EXPECT_EQ(lastWait_, 1000);
    EXPECT_TRUE(check("10.0.0.2", "other", false)) << "another address is not held back";
    now_ += 999;
    EXPECT_FALSE(check("10.0.0.1", "x", false));
    now_ += 1;
    EXPECT_TRUE(check("10.0.0.1", "x", false));
    EXPECT_FALSE(check("10.0.0.1", "y", false)) << "one more per interval, not a new burst";
    // Left alone long enough, the whole allowance is back.
    now_ += 10000;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(check("10.0.0.1", "z" + std::to_string(i), false)) << i;
}

TEST_F(LoginBackoffTest, PassedChecksCostNothing) {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(check("10.0.0.1", "a", true)) << i;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(check("10.0.0.1", "a", false)) << i;
    EXPECT_FALSE(check("10.0.0.1", "a", true));
}

TEST_F(LoginBackoffTest, ACheckThatCouldNotBeMadeCostsNothingAndVouchesForNothing) {
    for (int i = 0; i < 10; ++i) {
        int64_t wait = 0;
        ASSERT_TRUE(backoff_.admit("10.0.0.1", "a", wait)) << i;
        backoff_.cancel("10.0.0.1", "a");
    }
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(check("10.1.0." + std::to_string(i), "a", false)) << i;
    EXPECT_FALSE(check("10.1.0.0", "a", true)) << "the account's failures hold it back";
    EXPECT_TRUE(check("10.0.0.1", "a", false));
    EXPECT_FALSE(check("10.0.0.1", "a", true)) << "it never passed, so now it waits for the account";
}

TEST_F(LoginBackoffTest, GuessingOneAccountFromManyAddressesWaitsButNotItsOwnAuditor) {
    ASSERT_TRUE(check("10.0.0.9", "a", true));  // the real auditor's address
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(check("10.1.0." + std::to_string(i), "a", false)) << i;
    // Each new address gets one check; once it failed, it keeps the account's pace.
    EXPECT_TRUE(check("10.1.0.100", "a", false));
    EXPECT_FALSE(check("10.1.0.100", "a", false)) << "its own allowance is not used up, the account's is";
    EXPECT_EQ(lastWait_, 4000) << "five failures against an allowance of four";
    EXPECT_FALSE(check("10.1.0.0", "a", true));
    EXPECT_TRUE(check("10.0.0.9", "a", true)) << "the address that passed lately is let through";
    EXPECT_TRUE(check("10.0.0.10", "a", true)) << "so is one that never failed (the auditor after a restart)";
    // An unknown account is rationed exactly like a known one.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(check("10.2.0." + std::to_string(i), "nobody", false)) << i;
    EXPECT_FALSE(check("10.2.0.0", "nobody", false));
    EXPECT_EQ(lastWait_, 4000);
    // The trust lapses, and a failure makes even the auditor's address suspect.
    now_ += 60001;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(check("10.3.0." + std::to_string(i), "a", false)) << i;
    EXPECT_TRUE(check("10.0.0.9", "a", false));
    EXPECT_FALSE(check("10.0.0.9", "a", true));
    // Suspicion lapses too.
    now_ += 3600 * 1000 + 1;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(check("10.4.0." + std::to_string(i), "a", false)) << i;
    EXPECT_TRUE(check("10.0.0.9", "a", true));
}

TEST_F(LoginBackoffTest, ManyAddressesStayWithinTheBoundAndTheOnesWaitingAreKept) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(check("10.9.9.9", "a" + std::to_string(i), false));
    // Far more addresses than are tracked, each failing once a while later.
    now_ += 500;
    for (int i = 0; i < 1000; ++i) check("10.5." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                                         "b" + std::to_string(i), false);
    EXPECT_FALSE(check("10.9.9.9", "c", false)) << "the one still waiting was not the one forgotten";
}

}  // namespace
