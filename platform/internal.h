// Shared internals of the platform library; never installed or included
// from outside platform/.
#ifndef QV_PLATFORM_INTERNAL_H
#define QV_PLATFORM_INTERNAL_H

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

namespace qvplat {

// Sets the calling thread's last error and returns FALSE, for one-line
// failure exits of BOOL functions.
BOOL fail(DWORD error);
// The Win32 error that best matches a POSIX errno value.
DWORD errorFromErrno(int err);

// ASCII case folding, as Windows compares file, key and module names.
std::string lowerText(const std::string& text);
bool equalsNoCase(const std::string& a, const std::string& b);

// --- the process clock and the threads it knows (clock.cc) ---
struct ClockThread;
// A record for a thread about to be started by _beginthreadex: when the clock
// is simulated, advances wait for it until it sleeps or ends.
std::shared_ptr<ClockThread> clockNewThread();
// Called first on the new thread: binds the record to it.
void clockAdoptThread(const std::shared_ptr<ClockThread>& thread);
// The thread will never run (creation failed) or has ended.
void clockThreadEnded(const std::shared_ptr<ClockThread>& thread);

// --- fault hooks (hooks.cc) ---
// Each call first picks up a changed hook file.
bool hookFreeDiskSpace(uint64_t* bytes);
bool hookFailCreate(const char* path);
bool hookFailRename(const char* path);
bool hookFailThreadCreate();

}  // namespace qvplat

#endif  // QV_PLATFORM_INTERNAL_H
