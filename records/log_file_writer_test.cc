#include "records/log_file_writer.h"

#include "comm/log_cipher.h"
#include "comm/scrambled_text_table.h"
#include "platform/testing/qv_test_os.h"
#include "records/records_test_support.h"
#include "support/qv_exception.h"

#include <qvplatform/clock.h>
#include <qvplatform/hooks.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <thread>

namespace {

const long long k20010423_130509 = 988031109;
const char* const kFirstName = "Quorvel20010423130509.log";
const char* const kSecondName = "Quorvel200104231305091.log";

class LogFileWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        useSimulatedUtcClock(k20010423_130509);
        qvhooks::clearAll();
        LogFileWriter::setLoggingEnabled(true);
    }
    void TearDown() override {
        qvhooks::clearAll();
        LogFileWriter::setLoggingEnabled(true);
    }
    std::unique_ptr<LogFileWriter> writer(int maxRecords) {
        LogFileWriter::Options o;
        o.logDirectory = dir.path();
        o.maxRecords = maxRecords;
        o.minimumDiskSpaceKb = 1000;
        return std::unique_ptr<LogFileWriter>(
            new LogFileWriter(o, LogCipher::instance(), ScrambledTextTable::instance(), reports.reporter()));
    }
    std::string ownWorkingName() const {
        return "QuorvelLog." + std::to_string(static_cast<int>(GetCurrentThreadId())) + ".new";
    }
    // The text must be one header (with a fresh lower-case GUID as file id)
    // followed by exactly `entries`.
    static void expectHeaderThen(const std::string& text, const std::string& entries) {
        const std::string before = "<logHeader>\n<fileId>", after = "</fileId>\n</logHeader>\n<entries>\n";
        ASSERT_GE(text.size(), before.size() + 36 + after.size()) << text;
        EXPECT_EQ(text.substr(0, before.size()), before) << text;
        std::string id = text.substr(before.size(), 36);
        for (size_t i = 0; i < id.size(); ++i) {
            bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            EXPECT_TRUE(dash ? id[i] == '-' : std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(static_cast<unsigned char>(id[i])))
                << id;
        }
        EXPECT_EQ(text.substr(before.size() + 36, after.size()), after) << text;
        EXPECT_EQ(text.substr(before.size() + 36 + after.size()), entries);
    }
    TempDir dir;
    ReportSink reports;
};

TEST_F(LogFileWriterTest, EachRotationFinishesAFileUnderAFreeTimeStampedName) {
    auto w = writer(1);
    w->write("one\n");
    w->write("two\n");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{kFirstName, kSecondName}));
    expectHeaderThen(decryptedFile(dir.file(kFirstName)), "one\n");
    expectHeaderThen(decryptedFile(dir.file(kSecondName)), "two\n");
    // Each file has its own id.
    EXPECT_NE(decryptedFile(dir.file(kFirstName)).substr(0, 60), decryptedFile(dir.file(kSecondName)).substr(0, 60));
    EXPECT_TRUE(reports.lines().empty());
}

TEST_F(LogFileWriterTest, AFileStartedByARotationSurvivesOnePeriodicPass) {
    auto w = writer(2);
    w->finishAll();  // nothing written yet: nothing created
    EXPECT_TRUE(dir.names().empty());
    w->write("a\n");
    w->write("b\n");  // rotation
    w->write("c\n");  // new working file
    std::vector<std::string> afterRotation{kFirstName, ownWorkingName()};
    EXPECT_EQ(dir.names(), afterRotation);
    w->finishAll();
    EXPECT_EQ(dir.names(), afterRotation);
    w->finishAll();
    EXPECT_EQ(dir.names(), (std::vector<std::string>{kFirstName, kSecondName}));
    expectHeaderThen(decryptedFile(dir.file(kSecondName)), "c\n");
    w->finishAll();  // no entry since: nothing new
    EXPECT_EQ(dir.names().size(), 2u);
}

// A rotation whose rename was refused leaves its file to the next pass; that
// pass is the one the file started by the rotation survives, so the pass
// after it finishes the new file.
TEST_F(LogFileWriterTest, AFileRotatedButNotRenamedCountsItsRetryAsThePassAfterTheRotation) {
    auto w = writer(2);
    qvhooks::setFailRename("QuorvelLog.");
    w->write("a\n");
    w->write("b\n");  // rotation; the rename is refused
    qvhooks::clearFailRename();
    EXPECT_EQ(dir.names(), std::vector<std::string>{ownWorkingName()});
    w->finishAll();
    EXPECT_EQ(dir.names(), std::vector<std::string>{kFirstName});
    w->write("c\n");
    w->finishAll();
    EXPECT_EQ(dir.names(), (std::vector<std::string>{kFirstName, kSecondName}));
    expectHeaderThen(decryptedFile(dir.file(kFirstName)), "a\nb\n");
    expectHeaderThen(decryptedFile(dir.file(kSecondName)), "c\n");
}

// Memory runs out at each allocation of a write in turn, also in the
// rotation after the entry is appended (its rename, or the reports of a
// refused rename and of low disk space). A caller writes a failed entry
// again, so the write may fail only while the entry is not in the file; once
// it is, the file is finished with it, at the latest by the next pass.
TEST_F(LogFileWriterTest, AWriteFailsOnlyWhileItsEntryIsNotInTheFile) {
    struct Case {
        const char* name;
        bool refuseRename;
        bool lowDisk;
    } cases[] = {{"rotation", false, false}, {"refused rename", true, false}, {"low disk", false, true}};
    const std::string entry = "the one entry\n";
    for (const Case& c : cases) {
        bool fired = true;
        for (int nth = 1; fired; ++nth) {
            SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(nth));
            TempDir here;
            LogFileWriter::Options o;
            o.logDirectory = here.path();
            o.maxRecords = 1;
            o.minimumDiskSpaceKb = 1000;
            LogFileWriter w(o, LogCipher::instance(), ScrambledTextTable::instance(), reports.reporter());
            if (c.refuseRename) qvhooks::setFailRename("QuorvelLog.");
            if (c.lowDisk) qvhooks::setFreeDiskSpace(0);
            bool failed = false;
            {
                AllocationFault fault(nth);
                try {
                    w.write(entry);
                } catch (const std::bad_alloc&) {
                    failed = true;
                }
                fired = fault.fired();
            }
            qvhooks::clearAll();
            LogFileWriter::setLoggingEnabled(true);
            EXPECT_FALSE(failed && !fired);
            w.finishAll();
            size_t copies = 0;
            for (const std::string& name : here.names()) {
                EXPECT_EQ(name.find("Quorvel2001"), 0u) << name;  // nothing left under a working name
                std::string text = decryptedFile(here.file(name));
                for (size_t at = text.find(entry); at != std::string::npos; at = text.find(entry, at + 1)) ++copies;
            }
            EXPECT_EQ(copies, failed ? 0u : 1u);
        }
    }
}

TEST_F(LogFileWriterTest, EveryThreadWritesItsOwnFile) {
    auto w = writer(1000);
    const int threads = 4, entries = 50;
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&w, i] {
            for (int n = 0; n < entries; ++n) w->write("t" + std::to_string(i) + "." + std::to_string(n) + "\n");
        });
    }
    std::thread periodic([&w] {
        for (int n = 0; n < 20; ++n) w->finishAll();
    });
    for (auto& t : workers) t.join();
    periodic.join();
    w->finishAll();
    std::multiset<std::string> seen;
    for (const std::string& name : dir.names()) {
        ASSERT_EQ(name.find("Quorvel2001"), 0u) << name;
        std::string text = decryptedFile(dir.file(name));
        std::string thread;
        size_t at = text.find("<entries>\n") + 10;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            std::string owner = line.substr(0, line.find('.'));
            if (thread.empty()) thread = owner;
            EXPECT_EQ(owner, thread) << "two threads in " << name;
            seen.insert(line);
            at = end + 1;
        }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * entries));
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
}

// Threads that rotate in the same second claim names without a lock: each
// file gets its own counter, none is lost or left under its working name.
TEST_F(LogFileWriterTest, ThreadsRotatingInTheSameSecondEachGetAFreeName) {
    auto w = writer(1);
    const int threads = 4, entries = 25;
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([&w, i] {
            for (int n = 0; n < entries; ++n) w->write("t" + std::to_string(i) + "." + std::to_string(n) + "\n");
        });
    for (auto& t : workers) t.join();
    std::set<std::string> expected, entriesSeen;
    for (int counter = 0; counter < threads * entries; ++counter)
        expected.insert(std::string("Quorvel20010423130509") + (counter ? std::to_string(counter) : "") + ".log");
    std::vector<std::string> names = dir.names();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    for (const std::string& name : names) {
        std::string text = decryptedFile(dir.file(name));
        entriesSeen.insert(text.substr(text.find("<entries>\n") + 10));
    }
    EXPECT_EQ(entriesSeen.size(), static_cast<size_t>(threads * entries));
    EXPECT_TRUE(reports.lines().empty());
}

TEST_F(LogFileWriterTest, AWorkingFileThatCannotBeCreatedFailsTheEntryOnly) {
    auto w = writer(10);
    qvhooks::setFailCreate("QuorvelLog.");
    try {
        w->write("lost\n");
        ADD_FAILURE() << "no exception";
    } catch (const QVException& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to create log file " + dir.file(ownWorkingName()));
    }
    EXPECT_TRUE(dir.names().empty());
    qvhooks::clearFailCreate();
    w->write("kept\n");
    w->finishAll();
    EXPECT_EQ(dir.names(), std::vector<std::string>{kFirstName});
    expectHeaderThen(decryptedFile(dir.file(kFirstName)), "kept\n");
}

TEST_F(LogFileWriterTest, AFileWhoseRenameFailedIsFinishedByTheNextPassOrWithItsThreadsNextEntries) {
    for (bool writeBetween : {false, true}) {
        SCOPED_TRACE(writeBetween ? "entry between the passes" : "no entry between the passes");
        TempDir here;
        LogFileWriter::Options o;
        o.logDirectory = here.path();
        o.maxRecords = 10;
        o.minimumDiskSpaceKb = 1000;
        reports.clear();
        LogFileWriter w(o, LogCipher::instance(), ScrambledTextTable::instance(), reports.reporter());
        w.write("first\n");
        qvhooks::setFailRename("QuorvelLog.");
        w.finishAll();
        EXPECT_EQ(here.names(), std::vector<std::string>{ownWorkingName()});
        w.finishAll();  // still refused: tried again, the file stays
        EXPECT_EQ(here.names(), std::vector<std::string>{ownWorkingName()});
        std::string failed = "Failed to finish log file " + here.file(ownWorkingName());
        EXPECT_EQ(reports.lines(), (std::vector<std::string>{failed, failed}));
        qvhooks::clearFailRename();
        // Appended after the old content, under the one header.
        if (writeBetween) w.write("second\n");
        w.finishAll();
        EXPECT_EQ(here.names(), std::vector<std::string>{kFirstName});
        expectHeaderThen(decryptedFile(here.file(kFirstName)), writeBetween ? "first\nsecond\n" : "first\n");
        w.finishAll();  // nothing left to finish, nothing reported
        EXPECT_EQ(here.names(), std::vector<std::string>{kFirstName});
        EXPECT_EQ(reports.lines().size(), 2u);
    }
}

TEST_F(LogFileWriterTest, LeftoversAreFinishedWhenTheyHoldDataAndDeletedWhenEmpty) {
    auto old = writer(10);
    old->write("from the last run\n");
    old.reset();  // the process ended with the file open
    dir.write("QuorvelLog.77.new", "");
    dir.write("QuorvelLog.error", "***2001-04-23 13:05:09 : 1 : text\n");
    dir.write("Quorvel20010101000000.log", "finished earlier");

    qvclock::advanceBy(3600);
    auto w = writer(10);
    w->recoverLeftovers();
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"Quorvel20010101000000.log", "Quorvel20010423140509.log",
                                                     "QuorvelLog.error"}));
    expectHeaderThen(decryptedFile(dir.file("Quorvel20010423140509.log")), "from the last run\n");
    EXPECT_TRUE(reports.lines().empty());
}

}  // namespace

namespace {

TEST_F(LogFileWriterTest, AChunkThatCannotBeWrittenWholeFailsTheEntryAndTheNextOneStartsAfresh) {
    auto w = writer(10);
    // The working file is a device that accepts the open and refuses the data.
    ASSERT_TRUE(qvtestos::makeFullDevice(dir.file(ownWorkingName())));
    try {
        w->write("lost\n");
        ADD_FAILURE() << "no exception";
    } catch (const QVException& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to write log file " + dir.file(ownWorkingName()));
    }
    EXPECT_TRUE(dir.names().empty());  // nothing was kept: the file held no entry
    w->write("kept\n");
    w->finishAll();
    EXPECT_EQ(dir.names(), std::vector<std::string>{kFirstName});
    expectHeaderThen(decryptedFile(dir.file(kFirstName)), "kept\n");
}

}  // namespace

namespace {

TEST_F(LogFileWriterTest, AChunkCutShortIsTakenBackAndTheFileFinishedWithTheEntriesItHeld) {
    auto w = writer(10);
    w->write("one\n");
    const std::string working = dir.file(ownWorkingName());
    const std::string before = fileBytes(working);
    ASSERT_FALSE(before.empty());
    // Room for a few bytes of the next chunk only: the write is torn.
    ASSERT_TRUE(qvtestos::limitFileSize(static_cast<long long>(before.size()) + 5));
    try {
        w->write("two, which does not fit\n");
        ADD_FAILURE() << "no exception";
    } catch (const QVException& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to write log file " + working);
    }
    ASSERT_TRUE(qvtestos::limitFileSize(-1));
    EXPECT_EQ(dir.names(), std::vector<std::string>{kFirstName});
    EXPECT_EQ(fileBytes(dir.file(kFirstName)), before);  // not one byte of the torn chunk
    expectHeaderThen(decryptedFile(dir.file(kFirstName)), "one\n");
    w->write("three\n");  // a fresh file
    w->finishAll();
    EXPECT_EQ(dir.names(), (std::vector<std::string>{kFirstName, kSecondName}));
    expectHeaderThen(decryptedFile(dir.file(kSecondName)), "three\n");
    EXPECT_TRUE(reports.lines().empty());
}

}  // namespace
