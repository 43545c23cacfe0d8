/*
 * Checks the audience report on both store kinds: the parameterized tests run once per store
 * (SQLite and PostgreSQL), upload listening pieces as log files through the fixture's upload
 * helper, and query them with runAudienceReport. A hand-worked fixture pins every measure,
 * grouping and total from both sources. Another test checks the fallback to the pieces for a
 * non-default session length and the refusal of open ranges. Two seeded random workloads, a day
 * and a shuffled month, require the rollups and the pieces to agree row by row. Plain tests cover
 * daypart parsing and weekdayOf, and the CSV, table and JSON forms.
 */
#include "receiver/report/audience_report.h"

#include "receiver/testing/store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace fx = upload_fixture;

namespace {

// 2027-01-15 (a Friday) on the auditor's clock.
int64_t at(const char* hhmmss) {
    // Parses the fixed day plus the given time through parseReportTime, so every fixture time is
    // on the auditor's clock; a bad time is recorded as a failure and 0 is returned.
    int64_t seconds = 0;
    bool dateOnly = false;
    EXPECT_TRUE(parseReportTime(std::string("2027-01-15T") + hhmmss, seconds, dateOnly)) << hhmmss;
    return seconds;
}

// The auditor's time text of seconds.
std::string auditorText(int64_t seconds) {
    // Reorders utcText's "YYYY-MM-DD HH:MM:SS" into "MM/DD/YYYY HH:MM:SS": characters 5-6 are the
    // month, 8-9 the day, 0-3 the year, and substr(10) keeps the space and the time.
    std::string utc = utcText(seconds);  // YYYY-MM-DD HH:MM:SS
    return utc.substr(5, 2) + "/" + utc.substr(8, 2) + "/" + utc.substr(0, 4) + utc.substr(10);
}

// One logged piece of listening; start and end are seconds, and end may lie before start, as with
// a clock set back.
struct Piece {
    std::string broadcaster;
    std::string server;
    std::string presentation;
    std::string clientId;
    std::string address;
    int64_t start;
    int64_t end;
};

// Gives the tests a store per parameter (store_) and builds uploads whose log files carry the
// pieces' broadcaster and server.
class AudienceReportTest : public StoreFixture {
protected:
    // One upload of pieces, all of one broadcaster and server.
    void upload(const std::vector<Piece>& pieces) {
        // The broadcaster and server are taken from pieces[0], so an upload needs at least one
        // piece; callers wrap upload in ASSERT_NO_FATAL_FAILURE, so a failed assertion here stops
        // the test.
        ASSERT_FALSE(pieces.empty());
        std::vector<fx::Entry> entries;
        for (const Piece& p : pieces) {
            fx::Entry e;
            e.presentation = p.presentation;
            e.clientId = p.clientId;
            e.address = p.address;
            e.start = auditorText(p.start);
            e.end = auditorText(p.end);
            entries.push_back(e);
        }
        // files_ grows on every upload, so each upload has its own log file name and upload name
        // and none can be taken for a repeat of another.
        std::string body = fx::uploadBody(pieces[0].broadcaster, "pw", fx::logFile("f" + std::to_string(++files_), entries));
        std::string host = fx::valueLine(ScrambledTextTable::kHostNameOpen, "host");
        // The fixture's body names the server "host"; that value line is swapped for the piece's
        // server, so grouping by server sees the intended one.
        body.replace(body.find(host), host.size(), fx::valueLine(ScrambledTextTable::kHostNameOpen, pieces[0].server));
        std::string error;
        // Anything other than Stored fails the test, with the store's error shown.
        ASSERT_EQ(store_->storeUpload(prepare(pieces[0].broadcaster, body, "Quorvel" + std::to_string(files_) + ".log"),
                                      nullptr, error),
                  ReceiverStore::StoreResult::Stored)
            << error;
    }

    // Failure is an EXPECT, not an ASSERT, so the report is still returned and later checks report
    // what went wrong.
    AudienceReport run(AudienceQuery query) {
        AudienceReport report;
        std::string error;
        EXPECT_TRUE(runAudienceReport(*store_, query, report, error)) << error;
        return report;
    }

    // Upload counter used for unique file names; starts at 0 for each test.
    int files_ = 0;
};

// Every TEST_P of the suite runs against both kinds, named by storeKindName.
INSTANTIATE_TEST_SUITE_P(BothStores, AudienceReportTest,
                         ::testing::Values(StoreLocation::Kind::Sqlite, StoreLocation::Kind::Postgresql),
                         storeKindName);

// What a hand-worked row must show; quarters is checked apart, since it depends on the grouping.
struct Expected {
    std::string broadcaster;
    std::string key;
    int64_t sessions, shortSessions, seconds, quarterListeners, peak, cume;
};

void expectMeasures(const AudienceMeasures& m, const Expected& e, const std::string& what) {
    EXPECT_EQ(m.sessions, e.sessions) << what << " sessions";
    EXPECT_EQ(m.shortSessions, e.shortSessions) << what << " short sessions";
    EXPECT_EQ(m.listeningSeconds, e.seconds) << what << " seconds";
    EXPECT_EQ(m.quarterListeners, e.quarterListeners) << what << " quarter listeners";
    EXPECT_EQ(m.peak, e.peak) << what << " peak";
    EXPECT_EQ(m.cume, e.cume) << what << " cume";
}

// Worked out by hand, over 08:00-09:15 (five quarter-hours), the whole day:
//  c1 news at b 08:00-08:10 (600 s in 08:00: counts), c2 news at b
//  08:05-08:20 (600 s in 08:00, exactly 300 in 08:15: counts in both),
//  c1 music at b 08:00-08:04 (240 s: a session that never counts in a
//  quarter-hour), a listener without client id on music at b 08:10:00-08:10:30
//  (a short session), c1 news at b2 08:00-08:15 (the same name at another
//  broadcaster: another stream), c4 news at b whose end reads ten
//  minutes before its start (a session without listening), and two visits
//  across the range's ends whose pieces in the range are under a minute but
//  continued: c5 09:14:50-09:15:20 then on to 09:40 (a session, 10 s in
//  09:00), c6 07:40-07:59:30 then 07:59:30-08:00:10 (10 s in 08:00).
std::vector<Piece> handFixture() {
    return {
        {"b", "h", "news", "c1", "10.0.0.1", at("08:00:00"), at("08:10:00")},
        {"b", "h", "news", "c2", "10.0.0.2", at("08:05:00"), at("08:20:00")},
        {"b", "h", "music", "c1", "10.0.0.1", at("08:00:00"), at("08:04:00")},
        {"b", "h", "music", "", "10.0.0.3", at("08:10:00"), at("08:10:30")},
        {"b2", "h", "news", "c1", "10.0.0.1", at("08:00:00"), at("08:15:00")},
        {"b", "h", "news", "c4", "10.0.0.4", at("09:00:00"), at("08:50:00")},
        {"b", "h", "news", "c5", "10.0.0.5", at("09:14:50"), at("09:15:20")},
        {"b", "h", "news", "c5", "10.0.0.5", at("09:15:20"), at("09:40:00")},
        {"b", "h", "news", "c6", "10.0.0.6", at("07:40:00"), at("07:59:30")},
        {"b", "h", "news", "c6", "10.0.0.6", at("07:59:30"), at("08:00:10")},
    };
}

TEST_P(AudienceReportTest, MeasuresTotalsAndGroupsAsWorkedOutByHand) {
    std::vector<Piece> pieces = handFixture();
    // Uploads are one broadcaster and server each, so b2's piece goes alone. c5's and c6's pieces
    // are split across uploads, and c6's later piece is stored before its earlier one.
    ASSERT_NO_FATAL_FAILURE(upload({pieces[0], pieces[1], pieces[2], pieces[3], pieces[5], pieces[6], pieces[9]}));
    ASSERT_NO_FATAL_FAILURE(upload({pieces[4]}));
    ASSERT_NO_FATAL_FAILURE(upload({pieces[7], pieces[8]}));
    const struct {
        ReportBy by;
        std::vector<Expected> rows;
    } cases[] = {
        {ReportBy::Presentation,
         {{"b", "news", 4, 0, 1520, 3, 2, 2}, {"b2", "news", 1, 0, 900, 1, 1, 1}, {"b", "music", 1, 1, 240, 0, 0, 0}}},
        {ReportBy::Broadcaster, {{"", "b", 5, 1, 1760, 3, 2, 2}, {"", "b2", 1, 0, 900, 1, 1, 1}}},
        {ReportBy::Server, {{"b", "h", 5, 1, 1760, 3, 2, 2}, {"b2", "h", 1, 0, 900, 1, 1, 1}}},
        {ReportBy::Hour, {{"", "2027-01-15T08:00", 4, 1, 2650, 4, 3, 2}, {"", "2027-01-15T09:00", 2, 0, 10, 0, 0, 0}}},
    };
    // The total: sums, the peak of the totals per quarter-hour (three in
    // 08:00), and two distinct listeners, not the 3 the rows add up to.
    const Expected total = {"", "total", 6, 1, 2660, 4, 3, 2};
    // Both sources must give the same hand-worked figures for every grouping.
    for (AudienceSource source : {AudienceSource::Pieces, AudienceSource::Rollups}) {
        for (const auto& c : cases) {
            AudienceQuery query;
            query.by = c.by;
            query.from = at("08:00:00");
            query.to = at("09:15:00");
            // Only the last default daypart, the whole day, so every quarter-hour from 08:00 to
            // 09:15 is in it.
            query.dayparts = {defaultDayparts().back()};
            query.source = source;
            AudienceReport report = run(query);
            std::string what = std::string(reportByName(c.by)) + (source == AudienceSource::Pieces ? " pieces" : " rollups");
            ASSERT_EQ(report.rows.size(), c.rows.size()) << what;
            for (std::size_t i = 0; i < c.rows.size(); ++i) {
                EXPECT_EQ(report.rows[i].broadcaster, c.rows[i].broadcaster) << what;
                EXPECT_EQ(report.rows[i].key, c.rows[i].key) << what;
                // The 08:00 hour holds four quarter-hours of the range and the 09:00 hour only
                // 09:00-09:15; every other grouping spans all five.
                int64_t quarters = c.by == ReportBy::Hour ? (i == 0 ? 4 : 1) : 5;
                EXPECT_EQ(report.rows[i].measures.quarters, quarters) << what;
                expectMeasures(report.rows[i].measures, c.rows[i], what + " " + c.rows[i].key);
            }
            ASSERT_EQ(report.totals.size(), 1u);
            EXPECT_EQ(report.totals[0].measures.quarters, 5);
            expectMeasures(report.totals[0].measures, total, what + " total");
        }
        // The count of every quarter-hour, for charts: the first row's, and the total's.
        AudienceQuery query;
        query.from = at("08:00:00");
        query.to = at("09:15:00");
        query.dayparts = {defaultDayparts().back()};
        query.source = source;
        query.quarterCounts = true;
        AudienceReport report = run(query);
        ASSERT_FALSE(report.rows.empty());
        ASSERT_EQ(report.totals.size(), 1u);
        // q is the number of the 08:00 quarter-hour. Row 0 (b news) counts c1 and c2, then c2's
        // exactly 300 s at 08:15. Row 2 (b music) lists every quarter with a 0. The total adds
        // b2's c1 in 08:00.
        int64_t q = at("08:00:00") / kQuarterSeconds;
        using Counts = std::vector<std::pair<int64_t, int64_t>>;
        EXPECT_EQ(report.rows[0].quarterCounts, (Counts{{q, 2}, {q + 1, 1}, {q + 2, 0}, {q + 3, 0}, {q + 4, 0}}));
        EXPECT_EQ(report.rows[2].quarterCounts, (Counts{{q, 0}, {q + 1, 0}, {q + 2, 0}, {q + 3, 0}, {q + 4, 0}}));
        EXPECT_EQ(report.totals[0].quarterCounts, (Counts{{q, 3}, {q + 1, 1}, {q + 2, 0}, {q + 3, 0}, {q + 4, 0}}));
    }
}

// The rollups hold the default qualifying session length only: another one
// is computed from the pieces, and the report says so.
TEST_P(AudienceReportTest, AnotherSessionLengthComesFromThePiecesAndSaysSo) {
    std::vector<Piece> pieces = handFixture();
    // Only b's two music pieces: c1's 240 s and the 30 s piece without a client id.
    ASSERT_NO_FATAL_FAILURE(upload({pieces[2], pieces[3]}));
    AudienceQuery query;
    query.from = at("08:00:00");
    query.to = at("09:00:00");
    query.dayparts = {defaultDayparts().back()};
    query.minSession = 20;  // the 30 s visit is a session now
    // The source is still the default, Rollups, yet the 30 s visit can only become a session from
    // the pieces, so 2 sessions, no short ones and 240 + 30 = 270 seconds.
    AudienceReport report = run(query);
    EXPECT_NE(report.note.find("from the pieces"), std::string::npos) << report.note;
    ASSERT_EQ(report.rows.size(), 1u);
    expectMeasures(report.rows[0].measures, {"b", "music", 2, 0, 270, 0, 0, 0}, "--min-session 20");
    // Back at the stored length, the rollups serve the report and the note stays empty; 30 s is
    // short again.
    query.minSession = kRollupMinSession;
    report = run(query);
    // A range without an end is refused, not overflowed.
    for (auto range : {std::make_pair(kReportFromStart, query.to), std::make_pair(query.from, kReportToEnd)}) {
        AudienceQuery open = query;
        open.from = range.first;
        open.to = range.second;
        AudienceReport refused;
        std::string error;
        EXPECT_FALSE(runAudienceReport(*store_, open, refused, error));
        EXPECT_NE(error.find("finite"), std::string::npos) << error;
    }
    EXPECT_EQ(report.note, "");
    ASSERT_EQ(report.rows.size(), 1u);
    expectMeasures(report.rows[0].measures, {"b", "music", 1, 1, 240, 0, 0, 0}, "--min-session 60");
}

// ---- The reference: both sources agree on every measure.

void expectSame(const AudienceReport& rollups, const AudienceReport& pieces, const std::string& what) {
    // Compares every counted field and the row identity; cumeEstimated, cumeError and
    // quarterCounts are not compared.
    auto same = [&](const AudienceRow& a, const AudienceRow& b, const std::string& where) {
        EXPECT_EQ(a.broadcaster, b.broadcaster) << where;
        EXPECT_EQ(a.key, b.key) << where;
        EXPECT_EQ(a.daypart, b.daypart) << where;
        const AudienceMeasures& x = a.measures;
        const AudienceMeasures& y = b.measures;
        EXPECT_EQ(x.sessions, y.sessions) << where << " sessions";
        EXPECT_EQ(x.shortSessions, y.shortSessions) << where << " short";
        EXPECT_EQ(x.listeningSeconds, y.listeningSeconds) << where << " seconds";
        EXPECT_EQ(x.quarters, y.quarters) << where << " quarters";
        EXPECT_EQ(x.quarterListeners, y.quarterListeners) << where << " quarter listeners";
        EXPECT_EQ(x.peak, y.peak) << where << " peak";
        EXPECT_EQ(x.cume, y.cume) << where << " cume";
    };
    // An empty note proves the rollup report really came from the rollups; otherwise pieces would
    // be compared with pieces.
    EXPECT_TRUE(rollups.note.empty()) << rollups.note;
    ASSERT_EQ(rollups.rows.size(), pieces.rows.size()) << what;
    ASSERT_EQ(rollups.totals.size(), pieces.totals.size()) << what;
    for (std::size_t i = 0; i < rollups.rows.size(); ++i) {
        same(rollups.rows[i], pieces.rows[i], what + " row " + std::to_string(i) + " " + pieces.rows[i].key);
    }
    for (std::size_t i = 0; i < rollups.totals.size(); ++i) {
        same(rollups.totals[i], pieces.totals[i], what + " total " + std::to_string(i));
    }
}

// A seeded generator, so each run builds the same workload; between includes both of its bounds.
class Traffic {
public:
    explicit Traffic(uint32_t seed) : random_(seed) {}
    int64_t between(int64_t low, int64_t high) {
        return std::uniform_int_distribution<int64_t>(low, high)(random_);
    }
    std::mt19937& random() { return random_; }

private:
    std::mt19937 random_;
};

// Every report of the test's queries, both ways.
void expectAgreement(AudienceReportTest& test, ReceiverStore& store, int64_t from, int64_t to,
                     const std::string& what) {
    (void)test;
    // Every grouping, with the default seven dayparts and exact cume, run from each source.
    for (ReportBy by : {ReportBy::Presentation, ReportBy::Broadcaster, ReportBy::Server, ReportBy::Day,
                        ReportBy::Hour}) {
        AudienceQuery query;
        query.by = by;
        query.from = from;
        query.to = to;
        AudienceReport reports[2];
        for (int i = 0; i < 2; ++i) {
            query.source = i == 0 ? AudienceSource::Rollups : AudienceSource::Pieces;
            std::string error;
            ASSERT_TRUE(runAudienceReport(store, query, reports[i], error)) << what << ": " << error;
        }
        // The pieces report must have rows, so agreement is never met by two empty reports.
        EXPECT_FALSE(reports[1].rows.empty()) << what;
        expectSame(reports[0], reports[1], what + " by " + reportByName(by));
    }
}

// The main job's day: visits from eight server threads, most under half an
// hour, some of hours that the auditor cuts on its quarter-hourly update once
// a piece is an hour old, each thread's file finished every quarter-hour and
// uploaded in order.
TEST_P(AudienceReportTest, TheMainJobsDayAgreesBothWays) {
    const int64_t day = at("08:00:00");
    const int kVisits = 1200, kThreads = 8;
    Traffic traffic(20261212);
    const char* names[] = {"news/morning", "sport/live", "music/concert-3", "kids/cartoons", "talk/Tom%20%26%20Jerry"};
    std::map<std::pair<int, int64_t>, std::vector<Piece>> files;  // (thread, finished at) -> pieces
    for (int i = 0; i < kVisits; ++i) {
        // Openings are spread evenly over 21 hours: 75600 s / 1200 visits puts one every 63 s,
        // starting 5 s after 08:00.
        int64_t opened = day + 5 + static_cast<int64_t>(i) * (86400 - 3 * 3600) / kVisits;
        // Visits 7, 107, 207, ... last 3 to 5 hours; the rest last 2 to 1800 s.
        int64_t held = i % 100 == 7 ? traffic.between(3 * 3600, 5 * 3600) : traffic.between(2, 1800);
        Piece p{"demo-broadcaster", "host", names[traffic.between(0, 4)], "wmt-" + std::to_string(i),
                "10." + std::to_string(i % 200) + ".1." + std::to_string(1 + i % 250), opened, opened};
        int thread = i % kThreads;
        int64_t closed = opened + held;
        // A piece is cut at a quarter-hour tick only when the visit has ended by then (cut at its
        // end) or the piece is an hour old. A 4-hour visit opened at 08:00:05 skips 09:00 (3595 s
        // old) and is cut at 09:15, then again at 10:15, when the next piece is exactly 3600 s
        // old.
        for (int64_t tick = day + 900; p.start < closed; tick += 900) {
            if (tick < closed && tick - p.start < 3600) continue;
            p.end = std::min(tick, closed);
            // Each piece goes to its thread's file that finishes at that tick.
            files[{thread, tick}].push_back(p);
            p.start = p.end;
        }
    }
    std::vector<std::pair<int64_t, std::vector<Piece>>> ordered;
    for (auto& f : files) ordered.emplace_back(f.first.second, std::move(f.second));
    // Files are uploaded in the order they finished; stable_sort keeps the map's thread order
    // within one tick.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const std::pair<int64_t, std::vector<Piece>>& a, const std::pair<int64_t, std::vector<Piece>>& b) {
                         return a.first < b.first;
                     });
    for (const auto& f : ordered) ASSERT_NO_FATAL_FAILURE(upload(f.second));
    // 30 hours from 08:00 covers every piece: the last visit opens before 05:00 the next day and
    // lasts at most 5 hours.
    expectAgreement(*this, *store_, day, day + 86400 + 6 * 3600, "the day");
    // Bounds off the quarter-hours test the flooring of from and the raising of to in both sources
    // alike.
    expectAgreement(*this, *store_, day + 3 * 3600 + 7 * 60, day + 9 * 3600 + 50, "part of the day");
}

// A month of several broadcasters, servers and streams: visits cut into
// pieces at any second (inside quarter-hours), the pieces of one visit in
// different uploads, uploads stored in shuffled order; short sessions,
// listeners without a client id, clocks set back, the same name at two
// broadcasters.
TEST_P(AudienceReportTest, AShuffledMonthAgreesBothWays) {
    // Midnight, 14 days before the fixed day, starts a 31-day month.
    const int64_t first = at("00:00:00") - 14 * 86400;  // 2027-01-01
    Traffic traffic(7);
    const char* broadcasters[] = {"radio-one", "radio-two"};
    const char* servers[] = {"east", "west"};
    const char* presentations[] = {"live", "news", "caf\xe9"};
    std::vector<std::vector<Piece>> uploads;
    std::map<std::string, std::vector<Piece>> open;  // broadcaster+server -> pieces not yet in an upload
    // Pieces wait per broadcaster and server and are flushed at 7 pieces or, at random, one time
    // in six, so one visit's pieces can land in several uploads.
    auto put = [&](const Piece& p) {
        std::vector<Piece>& pending = open[p.broadcaster + "/" + p.server];
        pending.push_back(p);
        if (pending.size() >= 7 || traffic.between(0, 5) == 0) {
            uploads.push_back(pending);
            pending.clear();
        }
    };
    for (int i = 0; i < 900; ++i) {
        Piece p;
        p.broadcaster = broadcasters[traffic.between(0, 1)];
        p.server = servers[traffic.between(0, 1)];
        p.presentation = presentations[traffic.between(0, 2)];
        int listener = static_cast<int>(traffic.between(0, 150));
        // Listeners numbered by multiples of 5 get an empty client id, leaving only their address.
        p.clientId = listener % 5 == 0 ? "" : "player-" + std::to_string(listener);
        p.address = "192.168.0." + std::to_string(listener);
        p.start = first + traffic.between(0, 31 * 86400 - 1);
        // One visit in ten is short (2-59 s), one in ten has an end 60-3600 s before its start,
        // and the rest last 60 s to 4 hours, cut into pieces of 300-3600 s with a shorter last
        // piece.
        int kind = static_cast<int>(traffic.between(0, 9));
        if (kind == 0) {  // short
            p.end = p.start + traffic.between(2, 59);
            put(p);
        } else if (kind == 1) {  // clock set back
            p.end = p.start - traffic.between(60, 3600);
            put(p);
        } else {
            int64_t closed = p.start + traffic.between(60, 4 * 3600);
            while (p.start < closed) {
                p.end = std::min(closed, p.start + traffic.between(300, 3600));
                put(p);
                p.start = p.end;
            }
        }
    }
    // Flushes what is still waiting, so every piece is uploaded.
    for (auto& pending : open) {
        if (!pending.second.empty()) uploads.push_back(pending.second);
    }
    // Uploads are stored in an order unrelated to time, with the same seeded generator, so the
    // order is repeatable.
    std::shuffle(uploads.begin(), uploads.end(), traffic.random());
    for (const auto& u : uploads) ASSERT_NO_FATAL_FAILURE(upload(u));
    expectAgreement(*this, *store_, first, first + 31 * 86400, "the month");
    expectAgreement(*this, *store_, first + 9 * 86400 + 3 * 3600 + 123, first + 12 * 86400 + 7, "some days");

    // Cume estimation is checked only on a store that can estimate it.
    if (!store_->estimatesCume()) return;
    AudienceQuery query;
    query.from = first;
    query.to = first + 31 * 86400;
    query.cume = CumeMode::Estimate;
    AudienceReport estimated = run(query);
    query.cume = CumeMode::Exact;
    AudienceReport exact = run(query);
    ASSERT_EQ(estimated.rows.size(), exact.rows.size());
    for (std::size_t i = 0; i < exact.rows.size(); ++i) {
        const AudienceMeasures& e = estimated.rows[i].measures;
        EXPECT_TRUE(e.cumeEstimated);
        // The estimate must lie within its own bound; the extra 0.5 allows for rounding the
        // estimate to a whole listener.
        EXPECT_LE(std::abs(static_cast<double>(e.cume - exact.rows[i].measures.cume)), e.cumeError + 0.5)
            << exact.rows[i].key;
    }
}

// ---- Dayparts.

TEST(DaypartTest, TextsAreReadOrRefusedWithAReason) {
    // The last two words are read as days and times and the rest as the name, with runs of spaces
    // made single. A wrapped range like Fri-Mon comes back as Mon,Fri-Sun, and a name may itself
    // look like days.
    const struct {
        const char* text;
        const char* read;  // daypartText of what was read; nullptr: refused
        const char* says;  // part of the error
    } cases[] = {
        {"Drive Mon-Fri 06:00-10:00", "Drive Mon-Fri 06:00-10:00", ""},
        {"Late night  Sat-Sun  22:15-24:00", "Late night Sat-Sun 22:15-24:00", ""},
        {"Odd Mon,Wed,Fri 00:00-00:15", "Odd Mon,Wed,Fri 00:00-00:15", ""},
        {"Wrap Fri-Mon 12:00-13:00", "Wrap Mon,Fri-Sun 12:00-13:00", ""},
        {"Every day Mon-Sun 00:00-24:00", "Every day Mon-Sun 00:00-24:00", ""},
        {"Mon-Fri Mon-Fri 06:00-10:00", "Mon-Fri Mon-Fri 06:00-10:00", ""},
        {"Mon-Fri 06:00-10:00", nullptr, "NAME DAYS"},
        {"X Mon-Fry 06:00-10:00", nullptr, "days"},
        {"X Mon-Fri 06:10-10:00", nullptr, "quarter-hours"},
        {"X Mon-Fri 06:00-24:15", nullptr, "quarter-hours"},
        {"X Mon-Fri 10:00-06:00", nullptr, "ends after it starts"},
        {"X Mon-Fri 06:00-06:00", nullptr, "ends after it starts"},
        {"X Mon-Fri 6:00-10:00", nullptr, "quarter-hours"},
        {"A\tb Mon-Fri 06:00-10:00", nullptr, "control characters"},
    };
    for (const auto& c : cases) {
        Daypart d;
        std::string error;
        bool read = parseDaypart(c.text, d, error);
        EXPECT_EQ(read, c.read != nullptr) << c.text << ": " << error;
        if (read) {
            EXPECT_EQ(daypartText(d), c.read);
        } else {
            EXPECT_NE(error.find(c.says), std::string::npos) << c.text << ": " << error;
        }
    }
    // The default table, as the README gives it, reads back from its own text.
    std::vector<Daypart> table = defaultDayparts();
    ASSERT_EQ(table.size(), 7u);
    const char* expected[] = {"Mon-Sun 06-24 Mon-Sun 06:00-24:00", "Mon-Fri 06-10 Mon-Fri 06:00-10:00",
                              "Mon-Fri 10-15 Mon-Fri 10:00-15:00", "Mon-Fri 15-19 Mon-Fri 15:00-19:00",
                              "Mon-Fri 19-24 Mon-Fri 19:00-24:00", "Sat-Sun 06-24 Sat-Sun 06:00-24:00",
                              "Whole day Mon-Sun 00:00-24:00"};
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(daypartText(table[i]), expected[i]);
        Daypart again;
        std::string error;
        ASSERT_TRUE(parseDaypart(daypartText(table[i]), again, error)) << error;
        EXPECT_EQ(again.weekdays, table[i].weekdays);
        EXPECT_EQ(again.firstQuarter, table[i].firstQuarter);
        EXPECT_EQ(again.endQuarter, table[i].endQuarter);
    }
    // 1970-01-01 was a Thursday; days before it too.
    EXPECT_EQ(weekdayOf(0), 3);
    EXPECT_EQ(weekdayOf(4), 0);
    EXPECT_EQ(weekdayOf(-1), 2);
    EXPECT_EQ(weekdayOf(-4), 6);
    // The fixed day at noon is a Friday (4).
    EXPECT_EQ(weekdayOf(at("12:00:00") / 86400), 4);
}

// ---- The forms.

AudienceReport formsFixture() {
    // A report built by hand, with no store: the key has a leading '=', a comma and quotes to test
    // each form's escaping, and the total has an estimated cume with a bound.
    AudienceReport report;
    report.query.by = ReportBy::Presentation;
    report.query.from = at("08:00:00");
    report.query.to = at("09:15:00");
    report.query.dayparts = {defaultDayparts().back()};
    AudienceRow row;
    row.broadcaster = "caf\xc3\xa9";
    row.key = "=news, \"live\"";
    row.measures.sessions = 3;
    row.measures.listeningSeconds = 1500;
    row.measures.quarters = 5;
    row.measures.quarterListeners = 3;
    row.measures.peak = 2;
    row.measures.cume = 2;
    report.rows.push_back(row);
    AudienceRow total;
    total.key = "total";
    total.measures = row.measures;
    total.measures.shortSessions = 1;
    total.measures.cume = 1000;
    total.measures.cumeEstimated = true;
    total.measures.cumeError = 68.9;
    report.totals.push_back(total);
    return report;
}

TEST(AudienceFormsTest, EveryFormCarriesEveryMeasureAndTheTotal) {
    AudienceReport report = formsFixture();
    // TSL 1500 s / 2 = 12.5 minutes, rounded up; AQH 3 / 5; 1500 s over 5 quarter-hours = 0.33 at once.
    EXPECT_EQ(formatAudienceReport(report, ReportFormat::Csv),
              "broadcaster,presentation,daypart,sessions,short_sessions,listening_hours,listening_seconds,"
              "quarter_hours,aqh,peak,cume,cume_bound,tsl,average_active\r\n"
              "caf\xc3\x83\xc2\xa9,\"'=news, \"\"live\"\"\",Whole day,3,0,0.42,1500,5,0.60,2,2,,0:13,0.33\r\n"
              "total,,Whole day,3,1,0.42,1500,5,0.60,2,1000,69,0:00,0.33\r\n");
    // The table aligns columns and prints the total's cume with its bound beside it; the total has
    // no broadcaster or key.
    EXPECT_EQ(formatAudienceReport(report, ReportFormat::Table),
              "broadcaster  presentation   daypart    sessions  short sessions   TLH   AQH  peak      cume   TSL  avg active\n"
              "caf\xc3\x83\xc2\xa9        =news, \"live\"  Whole day         3               0  0.42  0.60     2         2  0:13        0.33\n"
              "total                       Whole day         3               1  0.42  0.60     2  1000 \xc2\xb1" "69  0:00        0.33\n");
    std::string json = formatAudienceReport(report, ReportFormat::Json);
    // In JSON, listening_hours and tsl are strings while aqh and average_active are plain numbers
    // with two decimals.
    EXPECT_NE(json.find("{\"broadcaster\": \"caf\xc3\x83\xc2\xa9\", \"key\": \"=news, \\\"live\\\"\", \"daypart\": "
                        "\"Whole day\", \"sessions\": 3, \"short_sessions\": 0, \"listening_seconds\": 1500, "
                        "\"listening_hours\": \"0.42\", \"quarter_hours\": 5, \"quarter_listeners\": 3, \"aqh\": 0.60, "
                        "\"peak\": 2, \"cume\": 2, \"tsl\": \"0:13\", \"average_active\": 0.33}"),
              std::string::npos)
        << json;
    // Totals carry no broadcaster or key, only the daypart and the measures.
    EXPECT_NE(json.find("\"totals\": [\n  {\"daypart\": \"Whole day\", \"sessions\": 3, \"short_sessions\": 1,"),
              std::string::npos)
        << json;
    // The flag and the rounded bound appear only for an estimated cume; the row's exact cume has
    // neither.
    EXPECT_NE(json.find("\"cume\": 1000, \"cume_estimated\": true, \"cume_bound\": 69"), std::string::npos) << json;
}

}  // namespace
