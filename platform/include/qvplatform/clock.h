// Control of the process clock that Sleep, _time32, _localtime32_s and
// GetTickCount read. For tests and hosts only; product code never calls this.
//
// The clock is real unless switched to simulated mode. A simulated clock keeps
// time in milliseconds and stands still until advanced. An advance to T goes
// through every due point on the way, in order: it moves the clock to the
// earliest wake-up time of a thread sleeping on it, wakes every thread due
// then, waits until those threads are asleep again in Sleep or have ended
// (each wait limited by the settle bound, in real time), and repeats until no
// sleeper is due at or before T; then the clock reads T. A thread that sleeps
// 60 s in a loop therefore runs 60 times, each at its own instant, when the
// clock moves on by an hour.
//
// Threads started with _beginthreadex are known from their first instant: an
// advance first waits (within the bound) for those that have not yet slept or
// ended. Other threads are seen once they first call Sleep.
//
// Every function is thread-safe. Advances are serialised: a second one waits
// until the first has finished. A thread that advances the clock is never
// waited for by its own advance.
#ifndef QV_PLATFORM_CLOCK_H
#define QV_PLATFORM_CLOCK_H

#include <cstddef>
#include <cstdint>

namespace qvclock {

// Switches to simulated mode with the clock at `epochSeconds`. When already
// simulated, moves the clock there and keeps each sleeper's remaining time.
void useSimulated(int64_t epochSeconds);
// Back to the real clock. Threads sleeping on the simulated clock return from
// Sleep at once.
void useReal();
bool isSimulated();

// Milliseconds since 1970-01-01 00:00 UTC on the process clock.
int64_t nowMs();

// Moves a simulated clock forward (see above). A target in the past only
// lets pending threads settle; the clock never goes back. No effect in real
// mode. Returns how many settle waits ran out of time during this advance.
int advanceTo(int64_t epochSeconds);
int advanceBy(int64_t seconds);
int advanceToMs(int64_t epochMs);
int advanceByMs(int64_t milliseconds);

// How long (real milliseconds) an advance waits for woken or new threads to
// sleep again or end before it moves on without them. Default 10000.
void setSettleBound(int milliseconds);
int settleBound();

// Threads currently asleep on the simulated clock.
size_t sleeperCount();
// Waits (within the settle bound, real time) until at least `count` threads
// sleep on the simulated clock; true when they do.
bool waitForSleepers(size_t count);

}  // namespace qvclock

#endif  // QV_PLATFORM_CLOCK_H
