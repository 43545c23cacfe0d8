#include "records/session_table.h"

#include "records/block_list.h"
#include "records/records_test_support.h"
#include "support/qv_exception.h"

#include <qvplatform/clock.h>

#include <gtest/gtest.h>

#include <set>

namespace {

// Records what reaches the formatter, and fails for chosen presentations.
class RecordingSink : public SessionSink {
public:
    void writeSession(const SessionEntry& entry) override {
        if (failWith.count(entry.presentationName)) {
            if (entry.presentationName == "odd") throw 42;
            throw QVException("Failed to create log file /x/" + entry.presentationName);
        }
        written.push_back(entry);
    }
    std::vector<SessionEntry> written;
    std::set<std::string> failWith;
};

AuditRecord record(int32_t kind, uint32_t user, __time32_t time, const std::string& name = "clip",
                   const std::string& address = "10.1.2.3") {
    AuditRecord r(user);
    r.kind = kind;
    r.time = time;
    if (kind == AuditRecord::kOpen) {
        r.clientId = "wmt-12345678-9ABC-DEF0-1234-56789ABCDEF0";
        r.clientAddress = address;
        r.controlProtocol = "RTSP";
        r.presentationName = name;
    }
    return r;
}

class SessionTableTest : public ::testing::Test {
protected:
    void SetUp() override { useSimulatedUtcClock(1000000); }
    static std::string blockFile(const TempDir& dir) {
        dir.write("qvblock.cfg", "blocked\n");
        return dir.file("qvblock.cfg");
    }
    TempDir dir;
    BlockList blocks{blockFile(dir)};
    RecordingSink sink;
    ReportSink reports;
    SessionTable table{sink, blocks, 15, reports.reporter()};
};

TEST_F(SessionTableTest, OpensAndClosesPairIntoSessions) {
    const int32_t O = AuditRecord::kOpen, C = AuditRecord::kClose;
    table.submit(record(C, 9, 50));                      // no session: nothing
    table.submit(record(O, 1, 100, "first", "10.0.0.1"));
    table.submit(record(O, 1, 160, "second", "10.0.0.2"));  // only moves the start
    table.submit(record(O, 2, 120, "blocked/feed"));        // blocked: no session
    table.submit(record(7, 1, 300));                        // unknown kind: ignored
    EXPECT_EQ(table.size(), 1u);
    table.submit(record(C, 2, 400));
    table.submit(record(C, 1, 400));
    table.submit(record(C, 1, 500));  // already closed
    ASSERT_EQ(sink.written.size(), 1u);
    const SessionEntry& e = sink.written[0];
    EXPECT_EQ(e.start, 160);
    EXPECT_EQ(e.end, 400);
    EXPECT_EQ(e.presentationName, "first");
    EXPECT_EQ(e.clientAddress, "10.0.0.1");
    EXPECT_EQ(e.clientId, "wmt-12345678-9ABC-DEF0-1234-56789ABCDEF0");
    EXPECT_EQ(e.controlProtocol, "RTSP");
    EXPECT_EQ(table.size(), 0u);
}

TEST_F(SessionTableTest, AFailingCloseLosesOnlyThatSessionAndPassesTheFailureOn) {
    sink.failWith = {"bad"};
    table.submit(record(AuditRecord::kOpen, 1, 100, "bad"));
    table.submit(record(AuditRecord::kOpen, 2, 100, "good"));
    EXPECT_THROW(table.submit(record(AuditRecord::kClose, 1, 200)), QVException);
    EXPECT_EQ(table.size(), 1u);
    table.submit(record(AuditRecord::kClose, 2, 200));  // the lock was released
    ASSERT_EQ(sink.written.size(), 1u);
    EXPECT_EQ(sink.written[0].presentationName, "good");
}

TEST_F(SessionTableTest, APassCutsExactlyTheSessionsOlderThanTheCutOff) {
    const __time32_t now = 1000000, cutOff = now + 15 * 60 - 3600;
    // Names carry the user id, so the order of the cut entries shows the
    // order of the walk.
    table.submit(record(AuditRecord::kOpen, 4294967295u, cutOff - 1000, "u4294967295"));
    table.submit(record(AuditRecord::kOpen, 1, cutOff - 1, "u1"));
    table.submit(record(AuditRecord::kOpen, 2, cutOff, "u2"));
    table.submit(record(AuditRecord::kOpen, 3, now - 10, "u3"));
    table.splitLongSessions();
    ASSERT_EQ(sink.written.size(), 2u);
    EXPECT_EQ(sink.written[0].presentationName, "u1");
    EXPECT_EQ(sink.written[0].start, cutOff - 1);
    EXPECT_EQ(sink.written[0].end, now);
    EXPECT_EQ(sink.written[1].presentationName, "u4294967295");
    struct Expect {
        uint32_t user;
        __time32_t start;
    } open[] = {{1, now}, {2, cutOff}, {3, now - 10}, {4294967295u, now}};
    for (const Expect& x : open) {
        SessionEntry e;
        ASSERT_TRUE(table.find(x.user, e)) << x.user;
        EXPECT_EQ(e.start, x.start) << x.user;
        EXPECT_EQ(e.end, 0) << x.user;
    }
    // The next piece of a cut session starts where the last one ended.
    qvclock::advanceBy(3600);
    table.submit(record(AuditRecord::kClose, 1, now + 3600));
    EXPECT_EQ(sink.written.back().start, now);
    EXPECT_EQ(sink.written.back().end, now + 3600);
}

TEST_F(SessionTableTest, AFailureInsideAPassIsReportedAndThePassGoesOn) {
    sink.failWith = {"bad", "odd"};
    table.submit(record(AuditRecord::kOpen, 1, 10, "bad"));
    table.submit(record(AuditRecord::kOpen, 2, 10, "odd"));
    table.submit(record(AuditRecord::kOpen, 3, 10, "good"));
    table.splitLongSessions();
    ASSERT_EQ(sink.written.size(), 1u);
    EXPECT_EQ(sink.written[0].presentationName, "good");
    EXPECT_EQ(reports.lines(), (std::vector<std::string>{"Failed to create log file /x/bad", "Unhandled exception"}));
    // The failed pieces are not lost: they stay open from their old start.
    SessionEntry e;
    ASSERT_TRUE(table.find(1, e));
    EXPECT_EQ(e.start, 10);
    EXPECT_EQ(e.end, 0);
    sink.failWith.clear();
    table.splitLongSessions();
    ASSERT_EQ(sink.written.size(), 3u);
    EXPECT_EQ(sink.written[1].start, 10);
}

}  // namespace
