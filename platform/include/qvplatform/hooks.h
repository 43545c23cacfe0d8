// Fault hooks of the platform library, for tests and hosts only; all off by
// default. Each changes what one platform call reports, so that the code
// above it can be driven into its failure paths.
//
// Three ways to set them, last writer wins:
// - the functions below, at any time, from any thread;
// - the environment when the library loads: QV_HOOK_FREE_DISK=<bytes>,
//   QV_HOOK_FAIL_CREATE=<text>, QV_HOOK_FAIL_RENAME=<text>,
//   QV_HOOK_FAIL_THREAD=1;
// - a hook file named by QV_HOOK_FILE, holding lines of the same NAME=value
//   form. It is read again whenever its size or time stamp changes, so a test
//   can steer another running process; each change sets every hook to what
//   the file says (a name that is absent turns its hook off). A file that
//   vanishes leaves the hooks as they are. Replace it atomically (write a
//   temporary, rename it over), or a reader may see half a file.
#ifndef QV_PLATFORM_HOOKS_H
#define QV_PLATFORM_HOOKS_H

#include <cstdint>
#include <string>

namespace qvhooks {

// GetDiskFreeSpaceExA reports `bytes` as free (to the caller and in total).
void setFreeDiskSpace(uint64_t bytes);
void clearFreeDiskSpace();

// _fsopen with a mode that writes or appends, and CreateDirectoryA, fail for
// paths that contain `text` (_fsopen: NULL with errno EACCES;
// CreateDirectoryA: FALSE with ERROR_ACCESS_DENIED). An empty text clears.
void setFailCreate(const std::string& text);
void clearFailCreate();

// MoveFileA fails (ERROR_ACCESS_DENIED) for source paths containing `text`.
// An empty text clears.
void setFailRename(const std::string& text);
void clearFailRename();

// _beginthreadex returns 0 (errno EAGAIN) while on.
void setFailThreadCreate(bool on);

// Turns every hook off.
void clearAll();

}  // namespace qvhooks

#endif  // QV_PLATFORM_HOOKS_H
