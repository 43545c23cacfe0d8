/*
 * Provides thin POSIX wrappers that tests use to make temporary directories, a device that refuses
 * writes, and named pipes. They also limit file size and choose how SIGPIPE is handled. Each call
 * returns failure as "", false or -1 instead of throwing.
 */
#include "platform/testing/qv_test_os.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvtestos {

std::string makeTempDirectory(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp replaces the trailing X's in place, which is why the pattern is copied into a
    // writable buffer.
    if (::mkdtemp(buffer.data()) == nullptr) return std::string();
    return std::string(buffer.data());
}

bool makeFullDevice(const std::string& path) {
    return ::symlink("/dev/full", path.c_str()) == 0;
}

bool makeNamedPipe(const std::string& path) {
    return ::mkfifo(path.c_str(), 0600) == 0;
}

int openPipeForWriting(const std::string& path) {
    int pipe;
    do {
        // Opening a FIFO for writing blocks until a reader opens it; an interrupted open is
        // retried.
        pipe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    } while (pipe < 0 && errno == EINTR);
    return pipe;
}

// Loops because a write may take only part of the text; an interrupted write is retried, and a
// write of 0 bytes or any other error gives false.
bool writeToPipe(int pipe, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = ::write(pipe, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

void closePipe(int pipe) {
    ::close(pipe);
}

bool limitFileSize(long long bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
    // A negative size restores the hard limit, the largest the soft limit may be.
    limit.rlim_cur = bytes < 0 ? limit.rlim_max : static_cast<rlim_t>(bytes);
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

bool setBrokenPipeEndsProcess(bool ends) {
    struct sigaction wanted {};
    struct sigaction before {};
    wanted.sa_handler = ends ? SIG_DFL : SIG_IGN;
    sigemptyset(&wanted.sa_mask);
    ::sigaction(SIGPIPE, &wanted, &before);
    // True when the replaced action was the default one, which ends the process; only the handler
    // is compared.
    return before.sa_handler == SIG_DFL;
}

}  // namespace qvtestos
