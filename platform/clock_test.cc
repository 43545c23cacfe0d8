/*
 * Tests for the simulated process clock. SetUp switches to simulated time at kStart with a
 * ten-second settle bound. Tests start sleeper threads through _beginthreadex; each loops on Sleep
 * and logs the simulated time of every wake. The tests then advance the clock and compare the log
 * with the expected instants. TearDown sets stop_, switches to real time so that every sleeper
 * wakes and ends, and joins them. A few tests use their own threads (std::thread, blockedMain) to
 * show how threads the clock does not track, or threads blocked on something else, affect an
 * advance.
 */
#include <qvplatform/clock.h>
#include <windows.h>
#include <process.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int64_t kStart = 1700000000;  // seconds

// Threads that sleep on the clock in a loop and note when they woke.
class ClockTest : public ::testing::Test {
 protected:
  // Parameters for one sleeper thread. They are owned by sleepers_, so they stay valid until the
  // fixture is destroyed, which happens after TearDown has joined every thread.
  struct Sleeper {
    ClockTest* test;
    int id;
    DWORD periodMs;
    int runs;  // run this many times, then end (0: until stopped)
  };

  void SetUp() override {
    qvclock::setSettleBound(10000);
    qvclock::useSimulated(kStart);
  }

  void TearDown() override {
    stop_ = true;
    qvclock::useReal();  // wakes every sleeper; each then sees stop_ and ends
    for (HANDLE h : handles_) {
      EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, INFINITE));
      CloseHandle(h);
    }
    // The bound is process-wide clock state and some tests change it, so it is put back for the
    // next test.
    qvclock::setSettleBound(10000);
  }

  static unsigned __stdcall sleeperMain(void* raw) {
    Sleeper* s = static_cast<Sleeper*>(raw);
    for (int run = 0; s->runs == 0 || run < s->runs; ++run) {
      Sleep(s->periodMs);
      // stop_ is checked after each wake, so the wake that useReal causes in TearDown ends the
      // loop without adding a log entry.
      if (s->test->stop_) break;
      s->test->note(s->id, qvclock::nowMs());
    }
    // The test for a thread ending after a single run checks this exit code.
    return 7;
  }

  HANDLE start(int id, DWORD periodMs, int runs = 0) {
    sleepers_.push_back(std::unique_ptr<Sleeper>(new Sleeper{this, id, periodMs, runs}));
    // Starting the thread with _beginthreadex gives it a clock record at once, so an advance
    // already waits for it before its first Sleep.
    uintptr_t h = _beginthreadex(nullptr, 0, sleeperMain, sleepers_.back().get(), 0, nullptr);
    EXPECT_NE(0u, h);
    handles_.push_back(reinterpret_cast<HANDLE>(h));
    return handles_.back();
  }

  void note(int id, int64_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.emplace_back(id, ms);
  }

  std::vector<std::pair<int, int64_t>> log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

  std::vector<int64_t> wakesOf(int id) {
    std::vector<int64_t> out;
    // Entries are turned into offsets from the start: a wake at (kStart + 60) * 1000 becomes
    // 60000.
    for (auto& entry : log())
      if (entry.first == id) out.push_back(entry.second - kStart * 1000);
    return out;
  }

  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<int, int64_t>> log_;
  std::vector<std::unique_ptr<Sleeper>> sleepers_;
  std::vector<HANDLE> handles_;
};

// Returns step, 2*step and so on, up to and including upTo; multiples(60000, 3600000) gives 60
// values ending at 3600000.
std::vector<int64_t> multiples(int64_t step, int64_t upTo) {
  std::vector<int64_t> out;
  for (int64_t t = step; t <= upTo; t += step) out.push_back(t);
  return out;
}

TEST_F(ClockTest, SleepersWakeAtTheirOwnInstantsInTimeOrder) {
  start(1, 60000);
  start(2, 90000);
  // Zero bound hits means every woken sleeper went back to sleep within the bound; sleeper 1 wakes
  // 60 times and sleeper 2 wakes 40 times.
  EXPECT_EQ(0, qvclock::advanceBy(3600));

  EXPECT_EQ(multiples(60000, 3600000), wakesOf(1));
  EXPECT_EQ(multiples(90000, 3600000), wakesOf(2));
  auto entries = log();
  // The log stays in time order because an advance wakes only the sleepers due at the earliest
  // instant, and settles them, before it moves on.
  for (size_t i = 1; i < entries.size(); ++i)
    EXPECT_LE(entries[i - 1].second, entries[i].second) << "wake " << i << " out of order";
  EXPECT_EQ((kStart + 3600) * 1000, qvclock::nowMs());
  EXPECT_EQ(kStart + 3600, _time32(nullptr));
}

TEST_F(ClockTest, NothingRunsBeforeItsTimeAndTheClockStandsStill) {
  start(1, 60000);
  // This stops 1 s short of the first due time, so nothing may wake.
  EXPECT_EQ(0, qvclock::advanceBy(59));
  EXPECT_TRUE(wakesOf(1).empty());
  EXPECT_EQ((kStart + 59) * 1000, qvclock::nowMs());
  EXPECT_EQ((kStart + 59) * 1000, qvclock::nowMs());  // no drift between reads
  qvclock::advanceBy(1);
  EXPECT_EQ(std::vector<int64_t>{60000}, wakesOf(1));
}

TEST_F(ClockTest, AThreadThatEndsAfterWakingDoesNotHoldUpTheAdvance) {
  // With an hour-long bound, waiting for the ended thread would hang the test.
  qvclock::setSettleBound(3600 * 1000);
  // A single run: woken at +10 s, the thread logs once and ends, and its end removes it from the
  // threads the advance waits for.
  HANDLE h = start(1, 10000, 1);
  EXPECT_EQ(0, qvclock::advanceBy(20));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, INFINITE));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(7u, code);
  EXPECT_EQ(std::vector<int64_t>{10000}, wakesOf(1));
}

std::mutex gBlocker;

unsigned __stdcall blockedMain(void*) {
  Sleep(10000);
  { std::lock_guard<std::mutex> lock(gBlocker); }
  Sleep(10000);
  return 0;
}

TEST_F(ClockTest, AThreadBlockedElsewhereCostsOnlyTheBound) {
  // The mutex is taken before the thread starts, so the thread blocks on it right after its first
  // wake.
  std::unique_lock<std::mutex> hold(gBlocker);
  uintptr_t h = _beginthreadex(nullptr, 0, blockedMain, nullptr, 0, nullptr);
  ASSERT_NE(0u, h);
  handles_.push_back(reinterpret_cast<HANDLE>(h));
  ASSERT_TRUE(qvclock::waitForSleepers(1));

  // Woken at +10, the thread blocks on the mutex; the advance gives up on it
  // after the bound and still reaches its target.
  qvclock::setSettleBound(50);
  EXPECT_EQ(1, qvclock::advanceBy(15));
  EXPECT_EQ((kStart + 15) * 1000, qvclock::nowMs());
  qvclock::setSettleBound(10000);

  hold.unlock();
  ASSERT_TRUE(qvclock::waitForSleepers(1));  // freed at +15, it sleeps until +25
  // Going from +15 s to +25 s reaches the thread's second due time, so it wakes and ends.
  EXPECT_EQ(0, qvclock::advanceBy(10));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(reinterpret_cast<HANDLE>(h), INFINITE));
}

TEST_F(ClockTest, ConcurrentAdvancesAreSerialisedAndAddUp) {
  start(1, 1000);
  // Each advance computes its target from the time when its turn comes, so the two add up to 200 s
  // instead of both aiming at +100 s.
  std::thread a([] { qvclock::advanceBy(100); });
  std::thread b([] { qvclock::advanceBy(100); });
  a.join();
  b.join();
  EXPECT_EQ((kStart + 200) * 1000, qvclock::nowMs());
  EXPECT_EQ(multiples(1000, 200000), wakesOf(1));
}

TEST_F(ClockTest, SleepZeroOnlyYieldsAndThePastIsNotRevisited) {
  // Sleep(0) only yields and never queues the thread as a sleeper.
  Sleep(0);
  EXPECT_EQ(0u, qvclock::sleeperCount());
  EXPECT_EQ(kStart * 1000, qvclock::nowMs());
  // A target in the past leaves the clock unchanged, because an advance only ever raises the time.
  qvclock::advanceTo(kStart - 100);
  EXPECT_EQ(kStart * 1000, qvclock::nowMs());
}

TEST_F(ClockTest, UntrackedThreadsAreSeenOnceAsleepAndSwitchingToRealWakesThem) {
  std::atomic<bool> returned{false};
  // A std::thread has no clock record until it sleeps, so waitForSleepers is needed before
  // advancing. Sleep(INFINITE) is due at no time, so even a year's advance leaves it asleep.
  std::thread t([&] {
    Sleep(INFINITE);
    returned = true;
  });
  ASSERT_TRUE(qvclock::waitForSleepers(1));
  qvclock::advanceBy(365 * 24 * 3600);
  EXPECT_FALSE(returned);
  qvclock::useReal();
  t.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(qvclock::isSimulated());
}

TEST_F(ClockTest, ReanchoringKeepsEachSleepersRemainingTime) {
  start(1, 10000, 1);
  // The sleeper is due at +10 s; re-anchoring moves its due time with the clock to kStart + 1006
  // s, so 5 s more does not wake it and 1 s after that does.
  qvclock::advanceBy(4);  // 6 s left
  qvclock::useSimulated(kStart + 1000);
  qvclock::advanceBy(5);
  EXPECT_TRUE(wakesOf(1).empty());
  qvclock::advanceBy(1);
  EXPECT_EQ(std::vector<int64_t>{1006000}, wakesOf(1));
}

// Readers do not take the clock's lock: what they see must still only move
// forward, and end at the advance's target.
TEST_F(ClockTest, ReadersSeeTheTimeMoveForwardWhileItIsAdvanced) {
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};  // readings that went back or out of range
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      __time32_t last = _time32(nullptr);
      while (!done) {
        __time32_t now = _time32(nullptr);
        // Each reading must lie between the start and the final target, and must never be below
        // the previous reading.
        if (now < last || now < kStart || now > kStart + 500) ++wrong;
        last = now;
      }
    });
  for (int i = 0; i < 500; ++i) qvclock::advanceBy(1);
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ(kStart + 500, _time32(nullptr));
  EXPECT_TRUE(qvclock::isSimulated());
}

TEST_F(ClockTest, LocalTimeFollowsTheProcessClock) {
  __time32_t now = 0;
  EXPECT_EQ(kStart, _time32(&now));
  EXPECT_EQ(kStart, now);
  struct tm ours {}, expected {};
  ASSERT_EQ(0, _localtime32_s(&ours, &now));
  time_t t = now;
  // The reference value comes from localtime_r on the same seconds value, so the test does not
  // depend on the time zone.
  localtime_r(&t, &expected);
  EXPECT_EQ(expected.tm_year, ours.tm_year);
  EXPECT_EQ(expected.tm_mday, ours.tm_mday);
  EXPECT_EQ(expected.tm_hour, ours.tm_hour);
  EXPECT_EQ(expected.tm_sec, ours.tm_sec);

  const __time32_t negative = -1;
  // A negative time, a null time and a null result all give EINVAL.
  EXPECT_EQ(EINVAL, _localtime32_s(&ours, &negative));
  EXPECT_EQ(EINVAL, _localtime32_s(&ours, nullptr));
  EXPECT_EQ(EINVAL, _localtime32_s(nullptr, &now));
}

}  // namespace
