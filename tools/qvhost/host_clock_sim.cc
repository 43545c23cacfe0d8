/*
 * Implements the host clock interface on the qvplatform simulated clock and fault hooks, so every
 * call here reports success. The registry file is passed on through the QV_REGISTRY environment
 * variable, and advanceTo sleeps in real time whenever the clock is not simulated.
 */
#include "tools/qvhost/host_clock.h"

#include <windows.h>
#include <qvplatform/clock.h>
#include <qvplatform/hooks.h>

#include <cstdlib>

namespace hostclock {

bool useRegistryFile(const std::string& path)
{
    return setenv("QV_REGISTRY", path.c_str(), 1) == 0;
}

bool useSimulated(int64_t epochSeconds)
{
    qvclock::useSimulated(epochSeconds);
    return true;
}

bool isSimulated()
{
    return qvclock::isSimulated();
}

int64_t nowSeconds()
{
    // Integer division truncates the milliseconds to whole seconds.
    return qvclock::nowMs() / 1000;
}

void advanceTo(int64_t epochSeconds)
{
    if (qvclock::isSimulated()) {
        qvclock::advanceTo(epochSeconds);
        return;
    }
    // On the real clock, waits only the milliseconds that remain; a target already reached returns
    // at once.
    int64_t waitMs = epochSeconds * 1000 - qvclock::nowMs();
    if (waitMs > 0)
        Sleep(static_cast<DWORD>(waitMs));
}

void settle()
{
    // Advancing the simulated clock by zero milliseconds is how settle waits for the woken
    // threads.
    if (qvclock::isSimulated())
        qvclock::advanceByMs(0);
}

bool setFreeDiskSpace(bool real, uint64_t bytes)
{
    if (real)
        qvhooks::clearFreeDiskSpace();
    else
        qvhooks::setFreeDiskSpace(bytes);
    return true;
}

bool setFailCreate(const std::string& text)
{
    if (text.empty())
        qvhooks::clearFailCreate();
    else
        qvhooks::setFailCreate(text);
    return true;
}

bool setFailRename(const std::string& text)
{
    if (text.empty())
        qvhooks::clearFailRename();
    else
        qvhooks::setFailRename(text);
    return true;
}

}  // namespace hostclock
