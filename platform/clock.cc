// The process clock: real time, or a simulated clock that stands still until
// a test or host advances it (see <qvplatform/clock.h>).
//
// One mutex guards the simulated state. Each thread that sleeps on it, or was
// started by _beginthreadex, has a ClockThread record; a sleeping thread
// waits on its record's condition variable until an advance (or the switch
// back to real time) wakes it. `pending` holds the threads that an advance
// waits for: woken ones, and new ones that have not slept or ended yet.
#include <qvplatform/clock.h>

#include "internal.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace qvplat {

struct ClockThread {
  std::condition_variable wake;
  bool woken = false;
  bool sleeping = false;
  std::pair<int64_t, uint64_t> key;  // (wake-up time, arrival order) while sleeping
};

}  // namespace qvplat

namespace {

using qvplat::ClockThread;
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

struct ClockState {
  std::mutex mutex;
  std::mutex advanceMutex;  // serialises advances; taken before `mutex`
  std::condition_variable changed;  // a pending thread settled or a sleeper arrived
  // Written under `mutex`; read without it by nowMs and isSimulated, which
  // every _time32 calls. `nowMs` is stored before `simulated` is set.
  std::atomic<bool> simulated{false};
  std::atomic<int64_t> nowMs{0};
  uint64_t arrivals = 0;
  int settleBoundMs = 10000;
  std::map<std::pair<int64_t, uint64_t>, ClockThread*> sleepers;
  std::set<ClockThread*> pending;
};

ClockState& state() {
  static ClockState* s = new ClockState;  // never destroyed: threads sleep during exit
  return *s;
}

// Holds the calling thread's record and tells the clock when the thread ends,
// so that an advance never waits for a thread that is gone.
struct ThreadSlot {
  std::shared_ptr<ClockThread> record;
  ~ThreadSlot() {
    if (record) qvplat::clockThreadEnded(record);
  }
};
thread_local ThreadSlot tSlot;

ClockThread* currentThread() {
  if (!tSlot.record) tSlot.record = std::make_shared<ClockThread>();
  return tSlot.record.get();
}

int64_t realNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Waits until no thread but the caller is pending, at most the settle bound.
// Returns false when the bound ran out; the threads still pending are then
// given up on (they are blocked elsewhere) and forgotten.
bool settle(ClockState& s, std::unique_lock<std::mutex>& lock, ClockThread* self) {
  if (self != nullptr) s.pending.erase(self);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.settleBoundMs);
  bool settled = s.changed.wait_until(lock, deadline, [&] { return s.pending.empty(); });
  if (!settled) s.pending.clear();
  return settled;
}

}  // namespace

namespace qvplat {

std::shared_ptr<ClockThread> clockNewThread() {
  auto record = std::make_shared<ClockThread>();
  ClockState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.simulated) s.pending.insert(record.get());
  return record;
}

void clockAdoptThread(const std::shared_ptr<ClockThread>& thread) { tSlot.record = thread; }

void clockThreadEnded(const std::shared_ptr<ClockThread>& thread) {
  ClockState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (thread->sleeping) {
    s.sleepers.erase(thread->key);
    thread->sleeping = false;
  }
  if (s.pending.erase(thread.get()) > 0) s.changed.notify_all();
}

}  // namespace qvplat

namespace qvclock {

void useSimulated(int64_t epochSeconds) {
  ClockState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  int64_t target = epochSeconds * 1000;
  if (s.simulated && !s.sleepers.empty()) {
    int64_t delta = target - s.nowMs;
    std::map<std::pair<int64_t, uint64_t>, ClockThread*> moved;
    for (auto& entry : s.sleepers) {
      auto key = entry.first;
      if (key.first != kNever) key.first += delta;
      entry.second->key = key;
      moved.emplace(key, entry.second);
    }
    s.sleepers.swap(moved);
  }
  s.nowMs = target;
  s.simulated = true;
}

void useReal() {
  ClockState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.simulated = false;
  for (auto& entry : s.sleepers) {
    entry.second->sleeping = false;
    entry.second->woken = true;
    entry.second->wake.notify_all();
  }
  s.sleepers.clear();
  s.pending.clear();
  s.changed.notify_all();
}

bool isSimulated() { return state().simulated.load(std::memory_order_acquire); }

int64_t nowMs() {
  ClockState& s = state();
  if (s.simulated.load(std::memory_order_acquire)) return s.nowMs.load(std::memory_order_acquire);
  return realNowMs();
}

// Runs one advance to the target that `target` computes from the clock's
// time once this advance has its turn, so that concurrent relative advances
// add up instead of aiming at the same instant.
namespace {
template <typename Target>
int advance(Target target) {
  ClockState& s = state();
  std::lock_guard<std::mutex> serial(s.advanceMutex);
  std::unique_lock<std::mutex> lock(s.mutex);
  if (!s.simulated) return 0;
  const int64_t targetMs = target(s.nowMs);
  ClockThread* self = tSlot.record.get();
  int boundHits = 0;
  for (;;) {
    if (!settle(s, lock, self)) ++boundHits;
    if (!s.simulated) return boundHits;
    if (s.sleepers.empty()) break;
    int64_t due = s.sleepers.begin()->first.first;
    if (due > targetMs || due == kNever) break;
    if (due > s.nowMs) s.nowMs = due;
    while (!s.sleepers.empty() && s.sleepers.begin()->first.first <= s.nowMs) {
      ClockThread* t = s.sleepers.begin()->second;
      s.sleepers.erase(s.sleepers.begin());
      t->sleeping = false;
      t->woken = true;
      s.pending.insert(t);
      t->wake.notify_all();
    }
  }
  if (targetMs > s.nowMs) s.nowMs = targetMs;
  return boundHits;
}
}  // namespace

int advanceToMs(int64_t epochMs) {
  return advance([&](int64_t) { return epochMs; });
}

int advanceByMs(int64_t milliseconds) {
  return advance([&](int64_t now) { return now + (milliseconds > 0 ? milliseconds : 0); });
}

int advanceTo(int64_t epochSeconds) { return advanceToMs(epochSeconds * 1000); }

int advanceBy(int64_t seconds) { return advanceByMs(seconds * 1000); }

void setSettleBound(int milliseconds) {
  ClockState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.settleBoundMs = milliseconds < 0 ? 0 : milliseconds;
}

int settleBound() {
  ClockState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.settleBoundMs;
}

size_t sleeperCount() {
  ClockState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.sleepers.size();
}

bool waitForSleepers(size_t count) {
  ClockState& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.settleBoundMs);
  return s.changed.wait_until(lock, deadline, [&] { return s.sleepers.size() >= count; });
}

}  // namespace qvclock

extern "C" {

void Sleep(DWORD milliseconds) {
  ClockState& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (milliseconds == 0 || !s.simulated) {
    lock.unlock();
    if (milliseconds == 0)
      std::this_thread::yield();
    else if (milliseconds == INFINITE)
      for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return;
  }
  ClockThread* self;
  try {
    self = currentThread();
    int64_t due = milliseconds == INFINITE ? kNever : s.nowMs + milliseconds;
    self->key = std::make_pair(due, s.arrivals++);
    s.sleepers.emplace(self->key, self);
  } catch (...) {
    // Out of memory: the thread cannot be queued, so it only yields, which
    // its caller sees as a sleep that ended early.
    lock.unlock();
    std::this_thread::yield();
    return;
  }
  self->woken = false;
  self->sleeping = true;
  s.pending.erase(self);
  s.changed.notify_all();
  self->wake.wait(lock, [&] { return self->woken; });
}

DWORD GetTickCount(void) { return static_cast<DWORD>(qvclock::nowMs()); }

__time32_t _time32(__time32_t* out) {
  int64_t ms = qvclock::nowMs();
  int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  __time32_t t = static_cast<__time32_t>(seconds);
  if (out != nullptr) *out = t;
  return t;
}

errno_t _localtime32_s(struct tm* result, const __time32_t* time) {
  if (result == nullptr) return EINVAL;
  if (time == nullptr || *time < 0) {
    std::memset(result, 0xff, sizeof *result);
    return EINVAL;
  }
  time_t t = *time;
  if (localtime_r(&t, result) == nullptr) return EINVAL;
  return 0;
}

}  // extern "C"
