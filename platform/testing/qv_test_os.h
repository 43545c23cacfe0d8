// Operating-system services that unit tests above the platform library need
// and that the Win32 names do not offer. For test programs only; each call
// may be made from any thread.
#ifndef QV_PLATFORM_TESTING_QV_TEST_OS_H
#define QV_PLATFORM_TESTING_QV_TEST_OS_H

#include <string>

namespace qvtestos {

// Creates a new directory only this user can enter, named
// /tmp/<prefix><six random characters>; its path, or "" on failure.
std::string makeTempDirectory(const std::string& prefix);

// Makes `path` a link to a device that every open for writing accepts and
// every write refuses (no space left); true on success.
bool makeFullDevice(const std::string& path);

// Creates a named pipe (FIFO) at `path`, readable and writable by this user;
// true on success.
bool makeNamedPipe(const std::string& path);

// Opens the named pipe at `path` for writing, blocking until a reader has
// opened it; a handle for writeToPipe/closePipe, or -1 on failure.
int openPipeForWriting(const std::string& path);

// Writes all of `text` to the pipe; true once every byte is written.
bool writeToPipe(int pipe, const std::string& text);

// Closes the pipe, so that its reader sees the end of the data.
void closePipe(int pipe);

// Limits the size of files this process writes to `bytes` (a write beyond it
// writes what fits, the next one fails), or lifts the limit when `bytes` is
// negative. The signal that the limit raises is ignored from the first call
// on. True on success.
bool limitFileSize(long long bytes);

// Sets whether a write to a peer that has gone away ends the process (the
// default action of SIGPIPE, as a host may choose) or is only an error;
// returns the setting it replaced.
bool setBrokenPipeEndsProcess(bool ends);

}  // namespace qvtestos

#endif  // QV_PLATFORM_TESTING_QV_TEST_OS_H
