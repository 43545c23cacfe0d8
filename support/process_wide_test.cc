// The process-wide settings and error log, wired as start-up wires them.
// They live for the rest of the process, so this is the only test that
// touches them, and it walks through their whole life in order.

#include "support/error_log.h"
#include "support/error_texts.h"
#include "support/qv_exception.h"
#include "support/settings.h"
#include "support/startup_paths.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <new>

namespace {

TEST(ProcessWideTest, SettingsAndErrorLogFollowTheStartUpPaths) {
    TempDir root;
    const std::string module = root / "module";
    const std::string server = root / "server";
    const std::string errorLog = server + "/QuorvelLog.error";
    std::filesystem::create_directory(module);
    writeFile(module + "/qvaudit.cfg", "verboseerrors=true\nlogdir=" + root / "missing" +
                                           "\nbroadcasterid=station\npassword=pw\nmaxrecords=0\n");
    resetStartupPathsForTest();

    // Before start-up there is nowhere to write and nothing to read.
    reportError("too early");
    EXPECT_THROW(Settings::instance(), QVException);

    StartupPaths::set(server, module);
    EXPECT_TRUE(std::filesystem::is_directory(serverDirectory())) << "the default log directory is created";

    // A report made while the settings are read fails: the settings are
    // withdrawn and the failure passed on, and the next call reads afresh.
    std::filesystem::create_directory(errorLog);
    EXPECT_THROW(Settings::instance(), std::bad_alloc);
    std::filesystem::remove(errorLog);

    const Settings& settings = Settings::instance();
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
                            "Log directory " + root / "missing" + " does not exist, using " + server + " instead.",
                            "Error in qvaudit.cfg.  Field MaxRecords is set too low, using 200 instead.",
                            "twice",
                            "twice",
                            "Unknown HRESULT error  HRESULT error condition : 0x8000FFFF",
                        }));
    resetStartupPathsForTest();
}

}  // namespace
