// The process-wide settings and error log, wired as start-up wires them.
// They live for the rest of the process, so this is the only test that
// touches them, and it walks through their whole life in order.

#include "support/error_log.h"
#include "support/error_texts.h"
#include "support/qv_exception.h"
#include "support/settings.h"
#include "support/startup_paths.h"
#include "support/test_support.h"

#include "platform/testing/qv_test_os.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>

namespace {

TEST(ProcessWideTest, SettingsAndErrorLogFollowTheStartUpPaths) {
    TempDir root;
    const std::string module = root / "module";
    const std::string server = root / "server";
    const std::string errorLog = server + "/QuorvelLog.error";
    std::filesystem::create_directory(module);
    const std::string cfg = "verboseerrors=true\nlogdir=" + root / "missing" +
                            "\nbroadcasterid=station\npassword=pw\nmaxrecords=0\n";
    writeFile(module + "/qvaudit.cfg", cfg);
    resetStartupPathsForTest();

    // Before start-up there is nowhere to write and nothing to read.
    reportError("too early");
    EXPECT_THROW(Settings::instance(), QVException);

    StartupPaths::set(server, module);
    EXPECT_TRUE(std::filesystem::is_directory(serverDirectory())) << "the default log directory is created";

    // The error log cannot be written while the settings are read (a
    // directory holds its place): the notices are lost, the settings are not.
    std::filesystem::create_directory(errorLog);

    // The settings file becomes a pipe, so loading stops at the open until
    // the test writes the file's text. A second thread that asks for the
    // settings meanwhile must wait for the loaded object.
    std::filesystem::remove(module + "/qvaudit.cfg");
    ASSERT_TRUE(qvtestos::makeNamedPipe(module + "/qvaudit.cfg"));
    const Settings* loadedByFirst = nullptr;
    std::thread first([&] { loadedByFirst = &Settings::instance(); });
    int pipe = qvtestos::openPipeForWriting(module + "/qvaudit.cfg");  // returns once loading has begun
    ASSERT_GE(pipe, 0);
    std::atomic<bool> asking{false};
    bool secondSawReady = false;
    const Settings* loadedBySecond = nullptr;
    std::thread second([&] {
        asking = true;
        loadedBySecond = &Settings::instance();
        secondSawReady = loadedBySecond->ready();
    });
    while (!asking) std::this_thread::yield();
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    ASSERT_TRUE(qvtestos::writeToPipe(pipe, cfg));
    qvtestos::closePipe(pipe);
    first.join();
    second.join();
    EXPECT_TRUE(secondSawReady) << "a thread got the settings before they were loaded";
    std::filesystem::remove(errorLog);

    const Settings& settings = Settings::instance();
    EXPECT_EQ(loadedByFirst, &settings);
    EXPECT_EQ(loadedBySecond, &settings);
    EXPECT_EQ(&Settings::instance(), &settings);
    EXPECT_EQ(settings.settingsFilePath(), module + "/qvaudit.cfg");
    EXPECT_TRUE(settings.ready());
    EXPECT_EQ(settings.LogDir, server);
    EXPECT_EQ(settings.MaxRecords, 200);

    ErrorLog& log = ErrorLog::instance();
    EXPECT_EQ(&ErrorLog::instance(), &log);
    EXPECT_EQ(log.path(), errorLog);
    EXPECT_TRUE(log.verbose());

    reportError(std::string("twice"));
    reportError("twice");
    reportHResult(E_UNEXPECTED);

    std::vector<std::string> messages;
    for (const std::string& line : readLines(errorLog)) messages.push_back(line.substr(line.find(" : ", 25) + 3));
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "twice",
                            "twice",
                            "Unknown HRESULT error  HRESULT error condition : 0x8000FFFF",
                        }));
    resetStartupPathsForTest();
}

}  // namespace
