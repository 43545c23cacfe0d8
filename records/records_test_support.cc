/*
 * Test helpers: a temporary directory, a thread-safe collector of reported lines, readers of raw
 * and decrypted files, a simulated UTC clock, and replaced global operator new and delete that can
 * make the nth allocation on one thread throw std::bad_alloc. AllocationFault arms thread-local
 * counters that the replaced allocation function reads on every call.
 */
#include "records/records_test_support.h"

#include "comm/log_cipher.h"
#include "comm/scrambled_text_table.h"
#include "platform/testing/qv_test_os.h"

#include <qvplatform/clock.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <system_error>

TempDir::TempDir() {
    path_ = qvtestos::makeTempDirectory("qv_records_");
    // A failed creation marks the test as failed without stopping it.
    EXPECT_NE(path_, "");
    if (path_.empty()) path_ = "/tmp";
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Errors are swallowed so the destructor never throws; only plain files are removed, so a
    // subdirectory makes the last removal fail quietly.
    for (const std::string& name : names()) std::filesystem::remove(file(name), ignored);
    std::filesystem::remove(path_, ignored);
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream out(file(name), std::ios::binary);
    out << content;
}

std::vector<std::string> TempDir::names() const {
    std::vector<std::string> names;
    std::error_code error;
    // An error ends the listing early with the names read so far; the sort gives loggedEntries its
    // name order.
    for (std::filesystem::directory_iterator entry(path_, error), end; !error && entry != end;
         entry.increment(error)) {
        names.push_back(entry->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::function<void(const std::string&)> ReportSink::reporter() {
    // The lambda holds this, so the sink must outlive every reporter it hands out; the mutex
    // serves reports arriving from several threads.
    return [this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    };
}

std::vector<std::string> ReportSink::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy taken under the lock, so callers read it while reports still arrive.
    return lines_;
}

void ReportSink::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string decryptedFile(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    EXPECT_NE(file, nullptr) << path;
    // An unopened file gives empty text after the failure is recorded.
    if (!file) return "";
    std::string text;
    LogCipher::instance().decryptFile(file, text);
    std::fclose(file);
    return text;
}

void useSimulatedUtcClock(long long epoch) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    qvclock::useSimulated(epoch);
}

namespace {

// Plain integers, so that reading them needs no initialisation of their own
// on a thread that allocates for the first time.
thread_local int allocationsBeforeFault = 0;
thread_local bool allocationFaultFired = false;

void* allocate(std::size_t size) {
    // Each allocation counts down while armed, and the one reaching zero throws: with nth 3, the
    // counter goes 3 to 2, 2 to 1, then the third allocation takes it to 0 and throws. The counter
    // stays 0 afterwards, so later allocations succeed.
    if (allocationsBeforeFault > 0 && --allocationsBeforeFault == 0) {
        allocationFaultFired = true;
        throw std::bad_alloc();
    }
    // A zero-byte request asks for one byte, so a null result from malloc can only mean failure.
    void* block = std::malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    return block;
}

}  // namespace

AllocationFault::AllocationFault(int nth) {
    allocationFaultFired = false;
    // Cleared first, so fired reports only this fault's allocation.
    allocationsBeforeFault = nth;
}

// Disarms a fault that never came, so later allocations on this thread succeed.
AllocationFault::~AllocationFault() { allocationsBeforeFault = 0; }

bool AllocationFault::fired() const { return allocationFaultFired; }

// Every form that pairs with the plain free below; the aligned forms stay the
// library's, and pair with its own aligned delete.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Every replaced delete frees with std::free, to match the malloc in allocate.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
