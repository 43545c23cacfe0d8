#include "records/session_table.h"

#include "records/block_list.h"
#include "records/records_test_support.h"
#include "support/qv_exception.h"

#include <qvplatform/clock.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

// Records what reaches the formatter, and fails for chosen presentations:
// "hresult" with an HRESULT, "odd" with something no rung knows, any other
// with the writer's QVException. `during` runs first, for every session.
class RecordingSink : public SessionSink {
public:
    void writeSession(const SessionEntry& entry) override {
        if (during) during(entry);
        std::lock_guard<std::mutex> hold(mutex);
        if (failWith.count(entry.presentationName)) {
            if (entry.presentationName == "hresult") throw static_cast<HRESULT>(0x80004005);
            if (entry.presentationName == "odd") throw 4.2;
            throw QVException("Failed to create log file /x/" + entry.presentationName);
        }
        written.push_back(entry);
    }
    std::mutex mutex;
    std::vector<SessionEntry> written;
    std::set<std::string> failWith;
    std::function<void(const SessionEntry&)> during;
};

// Runs `body` on a thread of its own and waits for it: a server thread's
// event that arrives while the pass is writing. Had the pass kept the
// table's lock, this would never return.
// A write that fails there is the event's own affair.
void onServerThread(const std::function<void()>& body) {
    std::thread server([&body] {
        try {
            body();
        } catch (...) {
        }
    });
    server.join();
}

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

// Long sessions far apart among many young ones: the walk over the young
// ones is spread over many holds of the table's lock, each resuming where the
// last stopped, so a close that comes while the first piece is written finds
// the far session not cut yet and writes it whole; every other long session is
// cut once, in key order, and no young one is touched.
TEST_F(SessionTableTest, APassWalksPastYoungSessionsInShortHoldsOfTheLock) {
    const __time32_t now = 1000000;
    const uint32_t last = 30000;
    const std::set<uint32_t> longOnes = {1, 15000, last};
    for (uint32_t user = 1; user <= last; ++user) {
        bool isLong = longOnes.count(user) > 0;
        table.submit(record(AuditRecord::kOpen, user, isLong ? 10 : now - 10, "u" + std::to_string(user)));
    }
    sink.during = [&](const SessionEntry& e) {
        if (e.presentationName == "u1" && e.end == now)
            onServerThread([&] { table.submit(record(AuditRecord::kClose, last, now + 50)); });
    };
    table.splitLongSessions();
    std::vector<std::string> names;
    std::vector<std::pair<__time32_t, __time32_t>> spans;
    for (const SessionEntry& e : sink.written) {
        names.push_back(e.presentationName);
        spans.push_back({e.start, e.end});
    }
    EXPECT_EQ(names, (std::vector<std::string>{"u" + std::to_string(last), "u1", "u15000"}));
    using Spans = std::vector<std::pair<__time32_t, __time32_t>>;
    EXPECT_EQ(spans, (Spans{{10, now + 50}, {10, now}, {10, now}}));
    EXPECT_EQ(table.size(), static_cast<size_t>(last - 1));
    for (uint32_t user = 1; user < last; ++user) {
        SessionEntry e;
        ASSERT_TRUE(table.find(user, e)) << user;
        ASSERT_EQ(e.start, longOnes.count(user) ? now : now - 10) << user;
    }
}

// A pass stops walking once no session starts before its cut-off. Sessions
// whose starts changed in every way a pass meets (cut, closed or reopened
// while their piece waited, a failed piece's start given back, a reopen with
// an old time ahead of the walk) must all stay counted: the sessions a later
// pass has to cut sit at the end of the table, after the young ones.
TEST_F(SessionTableTest, APassStopsOnlyWhenNothingOlderThanItsCutOffIsLeft) {
    const __time32_t now = 1000000;
    const int32_t O = AuditRecord::kOpen, C = AuditRecord::kClose;
    auto name = [](uint32_t user) { return (user >= 590 && user <= 600 ? "bad" : "u") + std::to_string(user); };
    for (uint32_t user = 1; user <= 600; ++user) {
        table.submit(record(O, user, 10, name(user)));
        if (user >= 590) sink.failWith.insert(name(user));
    }
    for (uint32_t user = 601; user <= 700; ++user) table.submit(record(O, user, now - 10, name(user)));
    sink.during = [&](const SessionEntry& e) {
        if (e.presentationName != "u1" || e.end != now) return;
        onServerThread([&] {
            table.submit(record(C, 2, now + 3));      // its piece still waits
            table.submit(record(O, 3, now + 5));      // likewise
            table.submit(record(O, 650, 20));         // old, ahead of the walk
        });
    };
    table.splitLongSessions();
    using Spans = std::set<std::pair<__time32_t, __time32_t>>;
    std::map<std::string, Spans> first;
    for (const SessionEntry& e : sink.written) first[e.presentationName].insert({e.start, e.end});
    EXPECT_EQ(first["u650"], (Spans{{20, now}}));
    EXPECT_EQ(first["u2"], (Spans{{10, now}, {now, now + 3}}));
    EXPECT_EQ(first.count("bad590"), 0u);

    // Fifteen minutes on, only the sessions whose pieces failed are old.
    sink.failWith.clear();
    sink.during = nullptr;
    sink.written.clear();
    qvclock::advanceBy(900);
    table.splitLongSessions();
    std::vector<std::string> names;
    for (const SessionEntry& e : sink.written) {
        names.push_back(e.presentationName);
        EXPECT_EQ(e.start, 10) << e.presentationName;
        EXPECT_EQ(e.end, now + 900) << e.presentationName;
    }
    std::vector<std::string> expected;
    for (uint32_t user = 590; user <= 600; ++user) expected.push_back(name(user));
    EXPECT_EQ(names, expected);
    SessionEntry e;
    ASSERT_TRUE(table.find(3, e));
    EXPECT_EQ(e.start, now + 5);
    EXPECT_FALSE(table.find(2, e));
}

TEST_F(SessionTableTest, AFailureInsideAPassIsReportedAndThePassGoesOn) {
    sink.failWith = {"bad", "hresult", "odd"};
    table.submit(record(AuditRecord::kOpen, 1, 10, "bad"));
    table.submit(record(AuditRecord::kOpen, 2, 10, "hresult"));
    table.submit(record(AuditRecord::kOpen, 3, 10, "odd"));
    table.submit(record(AuditRecord::kOpen, 4, 10, "good"));
    table.splitLongSessions();
    ASSERT_EQ(sink.written.size(), 1u);
    EXPECT_EQ(sink.written[0].presentationName, "good");
    EXPECT_EQ(reports.lines(), (std::vector<std::string>{"Failed to create log file /x/bad",
                                                         "Unknown HRESULT error  HRESULT error condition : 0x80004005",
                                                         "Unhandled exception"}));
    // The failed pieces are not lost: they stay open from their old start.
    SessionEntry e;
    ASSERT_TRUE(table.find(1, e));
    EXPECT_EQ(e.start, 10);
    EXPECT_EQ(e.end, 0);
    sink.failWith.clear();
    table.splitLongSessions();
    ASSERT_EQ(sink.written.size(), 4u);
    EXPECT_EQ(sink.written[1].start, 10);
}

// Events on other threads while the pass writes its pieces: the pass holds
// no lock then, a close writes its own piece from the start the pass gave
// it, and the pieces of one session meet end to start.
TEST_F(SessionTableTest, ClosesAndOpensDuringAPassContinueFromTheCut) {
    const __time32_t now = 1000000;
    const int32_t O = AuditRecord::kOpen, C = AuditRecord::kClose;
    for (uint32_t user = 1; user <= 3; ++user) table.submit(record(O, user, 10, "u" + std::to_string(user)));
    bool once = false;
    sink.during = [&](const SessionEntry& e) {
        if (e.presentationName != "u1" || e.end != now || once) return;
        once = true;
        onServerThread([&] {
            table.submit(record(C, 1, now + 100));  // its own piece, cut already
            table.submit(record(C, 3, now + 50));   // not yet written by the pass
            table.submit(record(O, 9, now + 1, "u9"));
        });
    };
    table.splitLongSessions();
    std::map<std::string, std::vector<std::pair<__time32_t, __time32_t>>> pieces;
    for (const SessionEntry& e : sink.written) pieces[e.presentationName].push_back({e.start, e.end});
    for (auto& item : pieces) std::sort(item.second.begin(), item.second.end());
    using Chain = std::vector<std::pair<__time32_t, __time32_t>>;
    EXPECT_EQ(pieces["u1"], (Chain{{10, now}, {now, now + 100}}));
    EXPECT_EQ(pieces["u2"], (Chain{{10, now}}));
    EXPECT_EQ(pieces["u3"], (Chain{{10, now}, {now, now + 50}}));
    EXPECT_EQ(pieces.count("u9"), 0u);
    SessionEntry e;
    ASSERT_TRUE(table.find(2, e));
    EXPECT_EQ(e.start, now);
    ASSERT_TRUE(table.find(9, e));
    EXPECT_EQ(e.start, now + 1);
    EXPECT_EQ(table.size(), 2u);
}

// A piece that fails gives its session the old start back only when the
// session still runs from the start the pass gave it; the piece of a
// session closed or opened again meanwhile is kept, and the next pass writes
// it before anything it cuts.
TEST_F(SessionTableTest, AFailedPieceGoesBackToTheSessionThePassCutOrIsWrittenByTheNextPass) {
    const __time32_t now = 1000000;
    const int32_t O = AuditRecord::kOpen, C = AuditRecord::kClose;
    struct Case {
        uint32_t user;
        std::function<void()> meanwhile;  // on a server thread, before the piece fails
        bool open;
        __time32_t startAfter;  // when still open
    } cases[] = {
        {1, [] {}, true, 10},                                            // untouched: old start back
        {2, [&] { table.submit(record(C, 2, now + 5)); }, false, 0},      // closed (its own piece fails too)
        {3, [&] { table.submit(record(O, 3, now + 7, "bad3")); }, true, now + 7},  // reopened: its own start
        {4, [&] {  // closed (its piece fails as well) and opened anew at the second of the cut
             EXPECT_THROW(table.submit(record(C, 4, now)), QVException);
             table.submit(record(O, 4, now, "bad4"));
         }, true, now},
    };
    for (const Case& c : cases) {
        table.submit(record(O, c.user, 10, "bad" + std::to_string(c.user)));
        sink.failWith.insert("bad" + std::to_string(c.user));
    }
    sink.during = [&](const SessionEntry& e) {
        if (e.end != now || e.start != 10) return;  // only the pass's own pieces
        for (const Case& c : cases)
            if (e.presentationName == "bad" + std::to_string(c.user)) onServerThread(c.meanwhile);
    };
    table.splitLongSessions();
    for (const Case& c : cases) {
        SessionEntry e;
        EXPECT_EQ(table.find(c.user, e), c.open) << c.user;
        if (c.open) {
            EXPECT_EQ(e.start, c.startAfter) << c.user;
        }
    }
    EXPECT_EQ(reports.lines().size(), 4u);  // one per failed piece of the pass
    // The next pass writes the kept pieces first, then cuts: the untouched
    // session's interval whole, the others from where they now start.
    sink.failWith.clear();
    sink.during = nullptr;
    sink.written.clear();
    qvclock::advanceBy(3600);
    table.splitLongSessions();
    auto piece = [](const std::string& name, __time32_t start, __time32_t end) {
        return name + " " + std::to_string(start) + ".." + std::to_string(end);
    };
    std::vector<std::string> written;
    for (const SessionEntry& e : sink.written) written.push_back(piece(e.presentationName, e.start, e.end));
    const __time32_t next = now + 3600;
    EXPECT_EQ(written, (std::vector<std::string>{piece("bad2", 10, now), piece("bad3", 10, now),
                                                 piece("bad4", 10, now), piece("bad1", 10, next),
                                                 piece("bad3", now + 7, next), piece("bad4", now, next)}));
    // Written once: a third pass finds nothing kept.
    sink.written.clear();
    qvclock::advanceBy(900);
    table.splitLongSessions();
    EXPECT_TRUE(sink.written.empty());
}

// The pass's piece of a visit fails, and before the pass looks at the
// session again a server thread ends or restarts the visit and writes its
// own piece from the cut. The failed piece is kept and written by the next
// pass, so that every visit is still logged whole, each piece once.
TEST_F(SessionTableTest, APieceThatFailsWhileItsVisitEndsIsWrittenByTheNextPass) {
    const __time32_t now = 1000000, next = now + 3600, end = next + 10;
    const int32_t O = AuditRecord::kOpen, C = AuditRecord::kClose;
    using Pieces = std::vector<std::pair<__time32_t, __time32_t>>;
    struct Case {
        uint32_t user;
        std::vector<AuditRecord> meanwhile;  // on a server thread, before the piece fails
        Pieces pieces;                       // once every visit is closed at `end`
    } cases[] = {
        {1, {record(C, 1, now + 5)}, {{10, now}, {now, now + 5}}},
        {2, {record(C, 2, now + 5), record(O, 2, now + 6, "u2")},
         {{10, now}, {now, now + 5}, {now + 6, next}, {next, end}}},
        {3, {record(O, 3, now + 7, "u3")}, {{10, now}, {now + 7, next}, {next, end}}},  // a second open moves the start
        {4, {record(C, 4, now), record(O, 4, now, "u4")}, {{10, now}, {now, now}, {now, next}, {next, end}}},
    };
    for (const Case& c : cases) table.submit(record(O, c.user, 10, "u" + std::to_string(c.user)));
    bool failing = true;
    sink.during = [&](const SessionEntry& e) {
        if (!failing || e.start != 10 || e.end != now) return;
        for (const Case& c : cases)
            if (e.presentationName == "u" + std::to_string(c.user))
                onServerThread([&] {
                    for (const AuditRecord& r : c.meanwhile) table.submit(r);
                });
        throw QVException("Failed to create log file /x/QuorvelLog.1.new");
    };
    table.splitLongSessions();
    EXPECT_EQ(reports.lines().size(), 4u);
    failing = false;
    qvclock::advanceBy(3600);
    table.splitLongSessions();
    for (const Case& c : cases) table.submit(record(C, c.user, end));
    EXPECT_EQ(table.size(), 0u);
    std::map<std::string, Pieces> written;
    for (const SessionEntry& e : sink.written) written[e.presentationName].push_back({e.start, e.end});
    for (const Case& c : cases) {
        Pieces& pieces = written["u" + std::to_string(c.user)];
        std::sort(pieces.begin(), pieces.end());
        EXPECT_EQ(pieces, c.pieces) << c.user;
    }
    EXPECT_EQ(reports.lines().size(), 4u);
}

// The failure above without forcing the timing: four server threads close
// every visit while a pass whose own writes all fail (the heartbeat thread's
// working file cannot be created) cuts them. Whichever comes first, once the
// next pass has run every visit is one chain of pieces from its open to its
// close.
TEST_F(SessionTableTest, VisitsClosedDuringAFailingPassAreLoggedWhole) {
    const __time32_t now = 1000000, closed = now + 5;
    const uint32_t users = 20000;
    const int threads = 4;
    for (uint32_t user = 1; user <= users; ++user)
        table.submit(record(AuditRecord::kOpen, user, 10, std::to_string(user)));
    const std::thread::id heartbeat = std::this_thread::get_id();
    std::atomic<bool> failing{true}, go{false};
    sink.during = [&](const SessionEntry&) {
        if (failing.load() && std::this_thread::get_id() == heartbeat)
            throw QVException("Failed to create log file /x/QuorvelLog.1.new");
    };
    std::vector<std::thread> server;
    for (int t = 0; t < threads; ++t)
        server.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int64_t user = users - t; user >= 1; user -= threads)
                table.submit(record(AuditRecord::kClose, static_cast<uint32_t>(user), closed));
        });
    go = true;
    table.splitLongSessions();
    for (std::thread& t : server) t.join();
    failing = false;
    qvclock::advanceBy(3600);
    table.splitLongSessions();
    EXPECT_EQ(table.size(), 0u);
    std::vector<std::vector<std::pair<__time32_t, __time32_t>>> pieces(users + 1);
    for (const SessionEntry& e : sink.written) pieces[std::stoul(e.presentationName)].push_back({e.start, e.end});
    size_t broken = 0;
    for (uint32_t user = 1; user <= users; ++user) {
        auto& chain = pieces[user];
        std::sort(chain.begin(), chain.end());
        bool whole = !chain.empty() && chain.front().first == 10 && chain.back().second == closed;
        for (size_t i = 1; whole && i < chain.size(); ++i) whole = chain[i].first == chain[i - 1].second;
        if (!whole) ++broken;
    }
    EXPECT_EQ(broken, 0u);
}

}  // namespace
