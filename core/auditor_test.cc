#include "core/auditor.h"

#include <gtest/gtest.h>
#include <qvplatform/clock.h>
#include <qvplatform/hooks.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "comm/log_cipher.h"
#include "records/audit_record.h"
#include "records/session_table.h"
#include "support/qv_exception.h"
#include "support/startup_paths.h"

namespace fs = std::filesystem;

namespace {

const int64_t kEpoch = 1000000000;  // 2001-09-09 01:46:40 UTC

// One process-wide set-up: a module directory with a settings file whose
// receiver refuses connections, a log directory, the simulated clock.
class AuditorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("TZ", "UTC", 1);
        tzset();
        qvclock::useSimulated(kEpoch);
        char pattern[] = "/tmp/qvcore.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        home = new fs::path(pattern);
        fs::create_directories(logs());
        std::ofstream(*home / "qvaudit.cfg")
            << "BroadcasterId=core-test\npassword=secret\nlogdir=" << logs().string()
            << "\nlogservername=127.0.0.1\nlogserverport=1\nserverupdateinterval=15\n";
    }
    static void TearDownTestSuite()
    {
        std::error_code ignored;
        fs::remove_all(*home, ignored);
    }
    // The communicator thread is never stopped: let it fall asleep before the
    // process ends, so that the exit handlers never run beside it.
    void TearDown() override
    {
        if (Auditor::communicatorStarted()) {
            EXPECT_TRUE(qvclock::waitForSleepers(1));
        }
    }
    static fs::path logs() { return *home / "logs"; }
    // Each test may run in a process of its own.
    static void knowTheDirectories() { StartupPaths::set(home->string(), home->string()); }

    static std::vector<fs::path> filesEndingWith(const std::string& suffix)
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(logs())) {
            std::string name = entry.path().filename().string();
            if (name.size() >= suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                found.push_back(entry.path());
        }
        return found;
    }

    static std::string finishedText()
    {
        std::string all;
        for (const fs::path& path : filesEndingWith(".log")) {
            FILE* file = std::fopen(path.c_str(), "rb");
            std::string text;
            LogCipher::instance().decryptFile(file, text);
            std::fclose(file);
            all += text;
        }
        return all;
    }

    static AuditRecord record(int32_t kind, uint32_t userId, const std::string& name)
    {
        AuditRecord r(userId);
        r.kind = kind;
        r.time = _time32(nullptr);
        r.clientAddress = "10.1.2.3";
        r.presentationName = name;
        return r;
    }

    static fs::path* home;
};

fs::path* AuditorTest::home = nullptr;

// Runs first: no Auditor can exist before the start-up has found the plug-in's
// directory, and a failed build is tried again from the beginning. A start
// whose communicator thread could not be created leaves the Auditor stored;
// the next use starts the communicator.
TEST_F(AuditorTest, FailedBuildsAndStartsAreTriedAgainAndConcurrentFirstUsesBuildOne)
{
    EXPECT_THROW(Auditor::instance(), QVException);
    EXPECT_FALSE(Auditor::communicatorStarted());

    knowTheDirectories();
    qvhooks::setFailThreadCreate(true);
    try {
        Auditor::instance();
        ADD_FAILURE() << "the communicator thread was created";
    } catch (const QVException& e) {
        EXPECT_STREQ("Unable to create new thread", e.what());
    }
    // While the thread still cannot be created, the stored Auditor serves its
    // callers (the heartbeat's pass goes on without the thread).
    std::shared_ptr<Auditor> stored;
    EXPECT_NO_THROW(stored = Auditor::instance());
    EXPECT_NE(nullptr, stored.get());
    qvhooks::setFailThreadCreate(false);
    EXPECT_FALSE(Auditor::communicatorStarted());

    std::vector<std::shared_ptr<Auditor>> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = Auditor::instance(); });
    for (std::thread& t : threads)
        t.join();
    for (const auto& auditor : seen)
        EXPECT_EQ(seen[0].get(), auditor.get());
    EXPECT_EQ(stored.get(), seen[0].get());
    EXPECT_TRUE(Auditor::communicatorStarted());
    EXPECT_EQ(seen[0].get(), Auditor::instance().get());
}

// A session open across a release closes through the next Auditor, which works
// with the same table and writer.
TEST_F(AuditorTest, ReleaseKeepsTheMembersAndTheirSessions)
{
    knowTheDirectories();
    std::shared_ptr<Auditor> first = Auditor::instance();
    first->sessionTable().submit(record(AuditRecord::kOpen, 41, "across-release"));
    Auditor::release();
    std::shared_ptr<Auditor> second = Auditor::instance();
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(&first->sessionTable(), &second->sessionTable());
    EXPECT_EQ(&first->recordFormatter(), &second->recordFormatter());
    EXPECT_EQ(&first->communicator(), &second->communicator());
    EXPECT_TRUE(Auditor::communicatorStarted());

    qvclock::advanceBy(30);
    second->sessionTable().submit(record(AuditRecord::kClose, 41, ""));
    second->periodicUpdate();
    EXPECT_NE(std::string::npos, finishedText().find("across-release"));
    EXPECT_TRUE(filesEndingWith(".new").empty());
}

// A long session is cut into an interim entry that the same pass finishes.
TEST_F(AuditorTest, PeriodicUpdateCutsLongSessionsBeforeItFinishesFiles)
{
    knowTheDirectories();
    std::shared_ptr<Auditor> auditor = Auditor::instance();
    auditor->sessionTable().submit(record(AuditRecord::kOpen, 77, "long-running"));
    qvclock::advanceBy(3 * 3600);
    auditor->periodicUpdate();
    EXPECT_TRUE(filesEndingWith(".new").empty());
    EXPECT_NE(std::string::npos, finishedText().find("long-running"));
    EXPECT_EQ(1u, auditor->sessionTable().size());
}

}  // namespace
