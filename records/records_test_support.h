#ifndef QV_RECORDS_RECORDS_TEST_SUPPORT_H
#define QV_RECORDS_RECORDS_TEST_SUPPORT_H

#include <functional>
#include <mutex>
#include <string>
#include <vector>

// A fresh directory under /tmp, removed with its files at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& content) const;
    // The names in the directory, sorted.
    std::vector<std::string> names() const;

private:
    std::string path_;
};

// Collects reported messages; safe from any thread.
class ReportSink {
public:
    std::function<void(const std::string&)> reporter();
    std::vector<std::string> lines() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The plain text of an encrypted log file, through the production reader.
std::string decryptedFile(const std::string& path);
std::string fileBytes(const std::string& path);

// UTC local time and a simulated clock standing at `epoch`.
void useSimulatedUtcClock(long long epoch);

// Memory that runs out: while an AllocationFault lives, the nth allocation
// through operator new on the thread that made it raises std::bad_alloc
// (once; the others succeed). The test program replaces the global operator
// new and delete for this; other threads are never affected.
class AllocationFault {
public:
    explicit AllocationFault(int nth);
    ~AllocationFault();
    AllocationFault(const AllocationFault&) = delete;
    AllocationFault& operator=(const AllocationFault&) = delete;
    // Whether the nth allocation came.
    bool fired() const;
};

#endif
