/*
 * Exercises ErrorLog against a file in a fresh temporary directory, with the process clock
 * simulated from kStart so every stamp is known. Each test builds a log through makeLog, drives it
 * with report calls and reads the file back through lines() or messages(), which split each line
 * into stamp, thread id and message and flag any line that breaks the prefix. The cases cover
 * repeat summaries, the prefix's time and zone, the gate, a deleted or unopenable file, and
 * concurrent writers.
 */
#include "support/error_log.h"

#include "support/test_support.h"

#include <qvplatform/clock.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <thread>
#include <vector>

namespace {

// 2001-04-23 13:05:09 UTC
const int64_t kStart = 988031109;

struct Line {
    std::string stamp;  // "YYYY-MM-DD hh:mm:ss"
    std::string thread;
    std::string message;
};

class ErrorLogTest : public ::testing::Test {
protected:
    // Each test starts at the same simulated second; TearDown hands the clock back so later tests
    // see real time.
    void SetUp() override { qvclock::useSimulated(kStart); }
    void TearDown() override { qvclock::useReal(); }

    // The gate lambda reads gateOpen_ at each call, so a test can close or open it after the log
    // exists.
    ErrorLog makeLog(bool verbose) {
        return ErrorLog(path_, verbose, [this] { return gateOpen_; });
    }

    std::vector<Line> lines() const {
        // "***YYYY-MM-DD hh:mm:ss : <thread id> : <message>"
        std::vector<Line> result;
        for (const std::string& text : readLines(path_)) {
            // The prefix "***" + 19-character stamp + " : " is 25 characters, so the thread id
            // starts at index 25 and the search for its end begins there.
            const size_t threadEnd = text.find(" : ", 25);
            // A line counts only if its thread field is non-empty and all decimal digits, ending
            // exactly at the next " : ".
            const bool wellFormed = matchesShape(text.substr(0, 25), "***9999-99-99 99:99:99 : ") &&
                                    threadEnd != std::string::npos && threadEnd > 25 &&
                                    text.find_first_not_of("0123456789", 25) == threadEnd;
            EXPECT_TRUE(wellFormed) << "malformed line: " << text;
            // For "***2001-04-23 13:05:09 : 1234 : first" this gives stamp "2001-04-23 13:05:09",
            // thread "1234" and message "first".
            if (wellFormed) result.push_back({text.substr(3, 19), text.substr(25, threadEnd - 25), text.substr(threadEnd + 3)});
        }
        return result;
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        for (const Line& line : lines()) result.push_back(line.message);
        return result;
    }

    TempDir dir_;
    // dir_ is declared before path_, so the directory exists when the path is built from it.
    std::string path_ = dir_ / "QuorvelLog.error";
    bool gateOpen_ = true;
};

std::string thisThread() { return std::to_string(static_cast<int>(GetCurrentThreadId())); }

}  // namespace

TEST_F(ErrorLogTest, SuppressionRules) {
    const std::string summary2 = "<previous error reported 2 times>";
    struct Case {
        const char* name;
        bool verbose;
        std::vector<std::string> reports;
        std::vector<std::string> written;
    } cases[] = {
        {"different messages", false, {"A", "B"}, {"A", "B"}},
        {"one repeat", false, {"A", "A", "B"}, {"A", summary2, "B"}},
        {"five repeats", false, {"A", "A", "A", "A", "A", "B"}, {"A", "<previous error reported 5 times>", "B"}},
        {"a run never ended is never summarised", false, {"A", "A", "A"}, {"A"}},
        {"a message seen before, not last", false, {"A", "B", "A"}, {"A", "B", "A"}},
        {"verbose writes every report", true, {"A", "A", "A", "B"}, {"A", "A", "A", "B"}},
        {"empty first message counts as a repeat", false, {"", "A"}, {"A"}},
        {"empty message after another", false, {"A", "", ""}, {"A", ""}},
        {"prefix of the last message is different", false, {"AB", "A", "AB"}, {"AB", "A", "AB"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no file and a new log, so no run or summary carries over from the
        // case before.
        std::remove(path_.c_str());
        ErrorLog log = makeLog(c.verbose);
        for (const std::string& text : c.reports) log.report(text.c_str());
        EXPECT_EQ(messages(), c.written);
    }
}

TEST_F(ErrorLogTest, LinePrefixCarriesLocalTimeAndThreadId) {
    ErrorLog log = makeLog(false);
    log.report("first");
    // 11 h 54 min 50 s = 42890 s; 13:05:09 plus that is 24:59:59, which rolls over to 00:59:59 the
    // next day.
    qvclock::advanceBy(3600 * 11 + 60 * 54 + 50);  // 2001-04-24 00:59:59
    log.report("second");
    EXPECT_EQ(readFile(path_), "***2001-04-23 13:05:09 : " + thisThread() + " : first\n"
                               "***2001-04-24 00:59:59 : " + thisThread() + " : second\n");
}

TEST_F(ErrorLogTest, LinePrefixFollowsTheLocalZone) {
    // A POSIX zone string with a positive offset lies west of UTC, so 13:05:09 UTC reads as
    // 09:35:09.
    setenv("TZ", "QVT+3:30", 1);  // three and a half hours west of UTC
    tzset();
    ErrorLog log = makeLog(false);
    log.report("west");
    // The zone is set back to UTC before comparing, so later tests see UTC whatever the outcome.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(readFile(path_), "***2001-04-23 09:35:09 : " + thisThread() + " : west\n");
}

// Past 2038-01-19 03:14:07 the 32-bit time cannot be converted; the prefix
// then reads as zeros, as the entries' time text does.
TEST_F(ErrorLogTest, LinePrefixOfATimeBeyond2038) {
    qvclock::useSimulated(2147483647);
    ErrorLog log = makeLog(false);
    log.report("last second");
    qvclock::advanceBy(1);
    log.report("beyond");
    EXPECT_EQ(readFile(path_), "***2038-01-19 03:14:07 : " + thisThread() + " : last second\n"
                               "***0000-00-00 00:00:00 : " + thisThread() + " : beyond\n");
}

TEST_F(ErrorLogTest, SummaryCarriesTimeAndThreadOfTheReportThatEndedTheRun) {
    ErrorLog log = makeLog(false);
    log.report("A");
    log.report("A");
    // 125 s after 13:05:09 is 13:07:14, the stamp expected on both lines written by the other
    // thread.
    qvclock::advanceBy(125);
    std::string other;
    std::thread reporter([&] {
        other = thisThread();
        log.report("B");
    });
    reporter.join();
    std::vector<Line> written = lines();
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0].thread, thisThread());
    for (int i : {1, 2}) {
        EXPECT_EQ(written[i].thread, other);
        EXPECT_EQ(written[i].stamp, "2001-04-23 13:07:14");
    }
    EXPECT_EQ(written[1].message, "<previous error reported 2 times>");
    // Without different threads the thread-id checks above would prove nothing.
    EXPECT_NE(other, thisThread());
}

TEST_F(ErrorLogTest, ClosedGateDropsReportsWithoutRememberingThem) {
    ErrorLog log = makeLog(false);
    gateOpen_ = false;
    log.report("early");
    log.report("early");
    EXPECT_FALSE(std::ifstream(path_).good()) << "a closed gate must not create the file";
    gateOpen_ = true;
    // Closed-gate reports were not remembered, so this "early" is not a repeat and is written.
    log.report("early");
    log.report("later");
    EXPECT_EQ(messages(), (std::vector<std::string>{"early", "later"}));
}

TEST_F(ErrorLogTest, DeletedFileIsRecreatedByTheNextLine) {
    ErrorLog log = makeLog(false);
    log.report("before");
    ASSERT_EQ(std::remove(path_.c_str()), 0);
    log.report("after");
    EXPECT_EQ(messages(), std::vector<std::string>{"after"});
}

TEST_F(ErrorLogTest, UnopenableFileRaisesBadAllocAndKeepsThePendingSummary) {
    ErrorLog log = makeLog(false);
    log.report("A");
    log.report("A");
    log.report("A");
    // A directory in the file's place cannot be opened for appending.
    ASSERT_EQ(std::remove(path_.c_str()), 0);
    std::filesystem::create_directory(path_);
    EXPECT_THROW(log.report("lost"), std::bad_alloc);
    // The lock must have been left on the way out.
    std::thread([&] { EXPECT_THROW(log.report("lost too"), std::bad_alloc); }).join();
    std::filesystem::remove(path_);
    log.report("B");
    // The run of three A survived the failed reports: "lost" did not end it, and B writes its
    // summary first.
    EXPECT_EQ(messages(), (std::vector<std::string>{"<previous error reported 3 times>", "B"}));
}

TEST_F(ErrorLogTest, ConcurrentReportersWriteWholeLines) {
    // Verbose, so all 400 reports are written and a torn or merged line would fail the count or
    // the parser.
    ErrorLog log = makeLog(true);
    const int perThread = 200;
    auto work = [&](const char* text) {
        for (int i = 0; i < perThread; ++i) log.report(text);
    };
    std::thread a(work, "from a");
    std::thread b(work, "from b");
    a.join();
    b.join();
    std::vector<std::string> written = messages();
    ASSERT_EQ(written.size(), 2u * perThread);
    for (const std::string& m : written) EXPECT_TRUE(m == "from a" || m == "from b") << m;
}
