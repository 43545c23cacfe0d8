#ifndef QV_COMM_COMM_TEST_SUPPORT_H
#define QV_COMM_COMM_TEST_SUPPORT_H

#include "receiver/testing/test_receiver.h"
#include "support/settings.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A temporary log directory, a real TLS receiver on a free loopback port, a
// simulated process clock at kStart (TZ=UTC) and a sink for reported
// messages. Settings are made from a written qvaudit.cfg.
class CommTest : public ::testing::Test {
protected:
    static const int64_t kStart = 1623752430;  // 06/15/2021 10:20:30 UTC
    static const char* const kStartText;       // "06/15/2021 10:20:30"

    void SetUp() override;
    void TearDown() override;

    // Starts the receiver (again on the same port after stopReceiver).
    void startReceiver();
    void stopReceiver();
    void setFault(const std::string& mode, int every = 1);

    // Settings for the receiver, with extra "key=value" lines appended.
    std::unique_ptr<Settings> makeSettings(const std::string& extraLines = std::string());

    // A finished log file in the log directory: the header chunk with fileId
    // and one entry chunk per presentation. Returns the plain text written.
    std::string writeLogFile(const std::string& name, const std::string& fileId,
                             const std::vector<std::string>& presentations);
    bool exists(const std::string& name) const;
    std::string path(const std::string& name) const;

    // Messages reported so far, and a reporter that collects them (any thread).
    std::vector<std::string> messages();
    std::function<void(const std::string&)> reporter();

    std::string dir_;
    std::string logDir_;
    int port_ = 0;
    std::unique_ptr<TestReceiver> server_;

private:
    std::mutex messagesLock_;
    std::vector<std::string> messages_;
};

// Runs work on a thread started with _beginthreadex, as the communicator
// thread is: the simulated clock knows it from its first instant, and it has
// what the platform gives the module's threads. The destructor waits for it.
class ModuleThread {
public:
    explicit ModuleThread(std::function<void()> work);
    ~ModuleThread();
    ModuleThread(const ModuleThread&) = delete;
    ModuleThread& operator=(const ModuleThread&) = delete;

    // Waits at most milliseconds of real time; true once the work is done.
    bool finished(DWORD milliseconds);

private:
    static unsigned __stdcall main(void* self);
    std::function<void()> work_;
    HANDLE thread_;
};

#endif
