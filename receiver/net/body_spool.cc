/*
 * Keeps a request body in an unnamed temporary file and charges its disk use to a shared
 * SpoolBudget. A BodySpool claims its expected size, then opens its file, grows it with append and
 * reads it back with read or readAll. The destructor closes the file and returns the claim.
 * SpoolBudget keeps a total and a per-address tally under one mutex, so spools on several threads
 * can share one budget.
 */
#include "receiver/net/body_spool.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

bool SpoolBudget::reserve(const std::string& address, std::size_t bytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::size_t& mine = byAddress_[address];
    // Both tests compare against the room left, so nothing wraps: used_ never passes cap_, and min
    // covers an address already over its share. With cap 100 and used 90, a request for 20 fails
    // because 20 > 10.
    if (bytes > cap_ - used_ || bytes > share_ - std::min(share_, mine)) {
        // operator[] above inserted a zero entry for a new address, so a refused newcomer leaves
        // no entry behind.
        if (mine == 0) byAddress_.erase(address);
        return false;
    }
    used_ += bytes;
    mine += bytes;
    return true;
}

void SpoolBudget::release(const std::string& address, std::size_t bytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = byAddress_.find(address);
    if (found == byAddress_.end()) return;
    // Clamped to what the address holds, so releasing too much cannot wrap used_.
    bytes = std::min(bytes, found->second);
    found->second -= bytes;
    used_ -= bytes;
    if (found->second == 0) byAddress_.erase(found);
}

std::size_t SpoolBudget::used() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return used_;
}

BodySpool::~BodySpool() {
    if (fd_ >= 0) {
        close(fd_);
    }
    if (budget_ != nullptr) {
        // claimed_ stays zero unless claim succeeded, so a spool that never claimed gives nothing
        // back.
        budget_->release(address_, claimed_);
    }
}

bool BodySpool::claim(SpoolBudget& budget, const std::string& address, std::size_t size) {
    // A second claim is refused and keeps the first. A failed reserve leaves the spool unclaimed.
    if (budget_ != nullptr || !budget.reserve(address, size)) return false;
    budget_ = &budget;
    address_ = address;
    claimed_ = size;
    return true;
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
        // Writing at offset size_ appends without relying on the file position. Partial writes
        // loop, and size_ counts only bytes really written, even when a later write fails.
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
            // pread returning 0 means the file ended before size bytes, so the range asked for
            // lies past what was appended.
            error = std::string("cannot read a request body back: ") + (got == 0 ? "it is shorter" : strerror(errno));
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}
