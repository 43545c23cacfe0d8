// What qvhost needs from the platform beyond Win32 and COM: the registry file,
// the process clock and the fault hooks. host_clock_sim.cc drives the Linux
// stand-in (simulated clock, hooks); host_clock_real.cc is the version for a
// real Windows, where the clock is real and there are no hooks.
#ifndef QV_TOOLS_QVHOST_HOST_CLOCK_H
#define QV_TOOLS_QVHOST_HOST_CLOCK_H

#include <cstdint>
#include <string>

namespace hostclock {

// Uses the registry stored in `path`; false where the registry is the system's.
bool useRegistryFile(const std::string& path);

// Runs the process clock simulated from `epochSeconds`; false where only the
// real clock exists.
bool useSimulated(int64_t epochSeconds);
bool isSimulated();

// Seconds since 1970 on the process clock.
int64_t nowSeconds();

// Moves the clock to `epochSeconds` (never back). Simulated: through every due
// point, each woken thread running at its own instant and asleep again before
// this returns. Real: waits until then.
void advanceTo(int64_t epochSeconds);

// Simulated: waits until the threads woken by the clock are asleep again.
// Real: returns at once.
void settle();

// Fault hooks; false where they do not exist. An empty text turns a hook off.
bool setFreeDiskSpace(bool real, uint64_t bytes);
bool setFailCreate(const std::string& text);
bool setFailRename(const std::string& text);

}  // namespace hostclock

#endif
