#include "support/timed_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace {

// Two threads add to a plain counter, each entering the lock twice per
// step. A lock that is not exclusive, or that stays held after a recursive
// enter/leave pair, loses counts or never lets the other thread in.
TEST(TimedLockTest, RecursiveEntryStaysExclusiveAndIsFreedByMatchingLeaves) {
    TimedLock lock("counter", 1, 2);
    long counter = 0;
    const int steps = 20000;
    auto work = [&] {
        for (int i = 0; i < steps; ++i) {
            lock.enter();
            {
                TimedLock::Guard inner(lock);
                long seen = counter;
                counter = seen + 1;
            }
            lock.leave();
        }
    };
    std::thread other(work);
    work();
    other.join();
    EXPECT_EQ(counter, 2L * steps);
    EXPECT_EQ(lock.name(), "counter");
}

TEST(TimedLockTest, GuardReleasesWhenAnExceptionLeavesTheScope) {
    TimedLock lock;
    EXPECT_THROW(
        {
            TimedLock::Guard guard(lock);
            throw std::runtime_error("inside");
        },
        std::runtime_error);

    std::atomic<bool> entered{false};
    std::thread other([&] {
        TimedLock::Guard guard(lock);
        entered = true;
    });
    other.join();
    EXPECT_TRUE(entered);
}

TEST(TimedLockTest, SecondThreadWaitsUntilTheOwnerLeaves) {
    TimedLock lock;
    std::atomic<bool> trying{false};
    std::atomic<bool> entered{false};
    lock.enter();
    std::thread other([&] {
        trying = true;
        lock.enter();
        entered = true;
        lock.leave();
    });
    while (!trying) std::this_thread::yield();
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    EXPECT_FALSE(entered) << "the lock let a second thread in while held";
    lock.leave();
    other.join();
    EXPECT_TRUE(entered);
}

}  // namespace
