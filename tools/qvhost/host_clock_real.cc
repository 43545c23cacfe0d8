// The real-clock version of host_clock.h, for a build against the real Windows
// SDK: the registry is the system's, the clock is real and there are no hooks.
#include "tools/qvhost/host_clock.h"

#include <chrono>
#include <thread>

namespace hostclock {

bool useRegistryFile(const std::string&)
{
    return false;
}

bool useSimulated(int64_t)
{
    return false;
}

bool isSimulated()
{
    return false;
}

int64_t nowSeconds()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void advanceTo(int64_t epochSeconds)
{
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(
        std::chrono::seconds(epochSeconds)));
}

void settle()
{
}

bool setFreeDiskSpace(bool, uint64_t)
{
    return false;
}

bool setFailCreate(const std::string&)
{
    return false;
}

bool setFailRename(const std::string&)
{
    return false;
}

}  // namespace hostclock
