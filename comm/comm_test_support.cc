/*
 * Test fixture support for the communication code: SetUp pins the time zone and the process clock,
 * builds the shared singletons, makes a temporary log directory and starts a test receiver, and
 * TearDown undoes this in reverse. Tests then write encrypted log files and a config file through
 * the fixture and collect reported messages from any thread under a lock. ModuleThread runs a
 * test's work on a thread started through _beginthreadex and joins it when destroyed.
 */
#include "comm/comm_test_support.h"

#include "comm/log_cipher.h"
#include "comm/scrambled_text_table.h"
#include "platform/testing/qv_test_os.h"
#include "support/host_facts.h"

#include <qvplatform/clock.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

// The text form of kStart under the UTC zone that SetUp sets.
const char* const CommTest::kStartText = "06/15/2021 10:20:30";

void CommTest::SetUp() {
    // Set before the simulated clock starts, so times convert as kStartText shows them.
    setenv("TZ", "UTC", 1);
    tzset();
    qvclock::useSimulated(kStart);
    qvclock::setSettleBound(10000);
    // Built before any thread of the test reads them.
    ScrambledTextTable::instance();
    LogCipher::instance();
    osVersionText();
    // An empty path means no directory was made; the assertion then ends SetUp.
    dir_ = qvtestos::makeTempDirectory("qvcomm.");
    ASSERT_NE(dir_, "");
    logDir_ = dir_ + "/logs";
    std::error_code error;
    // Also fails when the directory already exists.
    ASSERT_TRUE(std::filesystem::create_directory(logDir_, error)) << error.message();
    // The receiver starts last, with port_ still 0.
    startReceiver();
}

void CommTest::TearDown() {
    // The receiver goes first, before the clock returns to real time and its directory is removed.
    server_.reset();
    qvclock::useReal();
    std::error_code ignored;
    // dir_ is empty when SetUp stopped before making it, and then nothing is removed.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

void CommTest::startReceiver() {
    // Passes the current port_: 0 on the first start, the earlier port after stopReceiver, so a
    // restart listens where the settings point.
    server_.reset(new TestReceiver(dir_ + "/receiver", port_));
    std::string error;
    ASSERT_TRUE(server_->start(error)) << error;
    port_ = server_->port();
}

void CommTest::stopReceiver() {
    server_->stop();
}

void CommTest::setFault(const std::string& mode, int every) {
    ASSERT_TRUE(server_->setFault(mode, every)) << mode;
}

std::unique_ptr<Settings> CommTest::makeSettings(const std::string& extraLines) {
    std::string cfg = dir_ + "/qvaudit.cfg";
    FILE* file = fopen(cfg.c_str(), "w");
    EXPECT_NE(file, nullptr);
    fprintf(file,
            "BroadcasterId=station&<one>\npassword=pa&ss<w>rd\nlogdir=%s\nlogservername=127.0.0.1\n"
            "logserverport=%d\n%s",
            logDir_.c_str(), port_, extraLines.c_str());
    fclose(file);
    Settings::Environment environment;
    environment.report = [](const std::string&) {};
    environment.hostName = [] { return std::string("testhost"); };
    // Copies the octets as bytes, so the value is in network order on any host.
    environment.localAddress = [] {
        const unsigned char octets[4] = {10, 1, 2, 3};  // network order
        uint32_t address;
        std::memcpy(&address, octets, sizeof address);
        return address;
    };
    std::unique_ptr<Settings> settings(new Settings(cfg, logDir_, environment));
    // Returned without checking readiness, so a test can also inspect a configuration that failed
    // to load.
    settings->load();
    return settings;
}

// Two presentations give three chunks: the header and one per entry, each encrypted on its own;
// the returned plain text is all texts joined in that order.
std::string CommTest::writeLogFile(const std::string& name, const std::string& fileId,
                                   const std::vector<std::string>& presentations) {
    const ScrambledTextTable& t = ScrambledTextTable::instance();
    typedef ScrambledTextTable S;
    std::vector<std::string> texts;
    texts.push_back(std::string(t[S::kHeaderFirst]) + "\n" + t[S::kFileIdOpen] + fileId + t[S::kFileIdClose] +
                    "\n" + t[S::kHeaderThird] + "\n" + t[S::kEntriesOpen] + "\n");
    for (const std::string& presentation : presentations) {
        texts.push_back(std::string(t[S::kEntryOpen]) + "\n\t" + t[S::kPresentationOpen] + presentation +
                        t[S::kPresentationClose] + "\n\t" + t[S::kStartOpen] + "06/15/2021 09:00:00" +
                        t[S::kStartClose] + "\n\t" + t[S::kEndOpen] + "06/15/2021 09:30:00" + t[S::kEndClose] +
                        "\n\t" + t[S::kClientIdOpen] + "client" + t[S::kClientIdClose] + "\n\t" +
                        t[S::kClientAddressOpen] + "10.9.9.9" + t[S::kClientAddressClose] + "\n" +
                        t[S::kEntryClose] + "\n");
    }
    FILE* file = fopen(path(name).c_str(), "wb");
    EXPECT_NE(file, nullptr);
    std::string plain;
    for (const std::string& text : texts) {
        std::string chunk;
        int length = 0;
        LogCipher::instance().encryptChunk(text, chunk, length);
        // Writes only the length the cipher reports for this chunk.
        fwrite(chunk.data(), 1, static_cast<size_t>(length), file);
        plain += text;
    }
    fclose(file);
    return plain;
}

bool CommTest::exists(const std::string& name) const {
    // A link counts even when it leads nowhere.
    std::error_code ignored;
    // symlink_status does not follow the link, so a link whose target is missing still counts.
    return std::filesystem::exists(std::filesystem::symlink_status(path(name), ignored));
}

std::string CommTest::path(const std::string& name) const {
    return logDir_ + "/" + name;
}

// Returns a copy taken under the lock, so callers can read it while reporter threads keep
// appending.
std::vector<std::string> CommTest::messages() {
    std::lock_guard<std::mutex> guard(messagesLock_);
    return messages_;
}

std::function<void(const std::string&)> CommTest::reporter() {
    return [this](const std::string& message) {
        std::lock_guard<std::mutex> guard(messagesLock_);
        messages_.push_back(message);
    };
}

// thread_ starts as nullptr; a failed start returns 0, which leaves it null, so the destructor
// then waits for nothing.
ModuleThread::ModuleThread(std::function<void()> work) : work_(std::move(work)), thread_(nullptr) {
    uintptr_t handle = _beginthreadex(nullptr, 0, &ModuleThread::main, this, 0, nullptr);
    EXPECT_NE(handle, 0u);
    thread_ = reinterpret_cast<HANDLE>(handle);
}

ModuleThread::~ModuleThread() {
    if (thread_ != nullptr) {
        // Blocks until the work returns, with no time limit.
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
    }
}

bool ModuleThread::finished(DWORD milliseconds) {
    // False on timeout and when no thread was started.
    return thread_ != nullptr && WaitForSingleObject(thread_, milliseconds) == WAIT_OBJECT_0;
}

// self is the ModuleThread given at construction; the destructor's wait keeps it alive until work_
// returns.
unsigned __stdcall ModuleThread::main(void* self) {
    static_cast<ModuleThread*>(self)->work_();
    return 0;
}
