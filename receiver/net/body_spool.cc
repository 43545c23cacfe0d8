#include "receiver/net/body_spool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

BodySpool::~BodySpool() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool BodySpool::open(const std::string& directory, std::string& error) {
    fd_ = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        // A file system without nameless files: a named one, unlinked at once.
        std::string pattern = directory + "/body.XXXXXX";
        fd_ = mkostemp(&pattern[0], O_CLOEXEC);
        if (fd_ >= 0) {
            unlink(pattern.c_str());
        }
    }
    if (fd_ < 0) {
        error = "cannot create a temporary file in " + directory + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool BodySpool::append(const char* data, std::size_t size, std::string& error) {
    while (size > 0) {
        ssize_t written = pwrite(fd_, data, size, static_cast<off_t>(size_));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            error = std::string("cannot write a request body to disk: ") + strerror(errno);
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        size_ += static_cast<std::size_t>(written);
    }
    return true;
}

bool BodySpool::readAll(std::string& body, std::string& error) const {
    body.resize(size_);
    if (!read(0, &body[0], size_, error)) {
        body.clear();
        return false;
    }
    return true;
}

bool BodySpool::read(std::size_t offset, char* out, std::size_t size, std::string& error) const {
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            error = std::string("cannot read a request body back: ") + (got == 0 ? "it is shorter" : strerror(errno));
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}
