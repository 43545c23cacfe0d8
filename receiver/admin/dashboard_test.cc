/*
 * Checks that the page renderDashboard builds from a store shows what that store holds. The store
 * is filled through StoreFixture's upload and heartbeat calls. Figures are pulled from the page by
 * their data-figure marks with pageFigure and barTip. The audience figures are compared against
 * runAudienceReport's own output for the same ranges, read from its CSV form by csvCells. The
 * parameterized tests run against both store kinds; a plain test covers stationOffset and
 * utcOffsetText, and one checks that names are escaped and that nothing is fetched from elsewhere.
 */
#include "receiver/admin/dashboard.h"

#include "receiver/report/audience_report.h"
#include "receiver/report/session_report.h"
#include "receiver/testing/store_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace fx = upload_fixture;

namespace {

using Kind = StoreLocation::Kind;

// Uses the fixture's store_, markup_, store() and body(); store()'s last argument is the upload's
// arrival time on the receiver's clock.
class DashboardTest : public StoreFixture {};

// Every TEST_P runs twice, once with a SQLite store and once with a PostgreSQL one, each named by
// storeKindName.
INSTANTIATE_TEST_SUITE_P(BothStores, DashboardTest, ::testing::Values(Kind::Sqlite, Kind::Postgresql),
                         storeKindName);

// The page's figure NAME, as shown.
std::string pageFigure(const std::string& page, const std::string& name) {
    // The mark ends in '>', so it only matches an element whose data-figure is its last attribute,
    // and the figure is the text up to the next '<'. A miss returns "(missing NAME)" rather than
    // failing, so EXPECT_EQ prints which figure was absent.
    std::string mark = "data-figure=\"" + name + "\">";
    std::string::size_type at = page.find(mark);
    if (at == std::string::npos) return "(missing " + name + ")";
    at += mark.size();
    return page.substr(at, page.find('<', at) - at);
}

// The title of the chart bar named NAME.
std::string barTip(const std::string& page, const std::string& name) {
    // Without the closing '>' this matches the attribute anywhere in a tag; the tip is the text of
    // the first <title> after it, as a chart bar carries one.
    std::string mark = "data-figure=\"" + name + "\"";
    std::string::size_type at = page.find(mark);
    if (at == std::string::npos) return "(missing " + name + ")";
    // The 7 skipped characters are the "<title>" tag itself.
    at = page.find("<title>", at) + 7;
    return page.substr(at, page.find('<', at) - at);
}

// An upload body whose auditor's clock read uploadTime when it sent it.
std::string bodyWrittenAt(const std::string& broadcaster, const std::string& fileId,
                          const std::vector<fx::Entry>& entries, int64_t localTime) {
    // The fixed slices read utcText's YYYY-MM-DD HH:MM:SS layout and reorder it to the body's
    // MM/DD/YYYY HH:MM:SS, e.g. 2027-01-15 20:00:00 becomes 01/15/2027 20:00:00.
    std::string t = utcText(localTime);  // YYYY-MM-DD HH:MM:SS
    std::string text = fx::uploadBody(broadcaster, "pw", fx::logFile(fileId, entries));
    // Only the first occurrence of this fixture timestamp is replaced. The tests below depend on
    // the auditor's clock offset being read from it against the arrival time: written at arrival +
    // 19800 gives UTC+05:30.
    const std::string fixtures = "06/15/2021 10:20:30";
    return text.replace(text.find(fixtures), fixtures.size(),
                        t.substr(5, 2) + "/" + t.substr(8, 2) + "/" + t.substr(0, 4) + " " + t.substr(11));
}

// One session entry with times in the fixture's MM/DD/YYYY HH:MM:SS layout; every other Entry
// field keeps its default.
fx::Entry piece(const std::string& presentation, const std::string& clientId, const std::string& start,
                const std::string& end) {
    fx::Entry e;
    e.presentation = presentation;
    e.clientId = clientId;
    e.start = start;
    e.end = end;
    return e;
}

// The CSV form of the report: (group, daypart) -> column -> text.
std::map<std::pair<std::string, std::string>, std::map<std::string, std::string>> csvCells(const std::string& csv) {
    // Lines end in CRLF, the last one possibly without it. Cells are split at every comma with no
    // quoting, so this only suits reports whose cells hold no comma.
    std::vector<std::vector<std::string>> lines;
    std::string::size_type at = 0;
    while (at < csv.size()) {
        std::string::size_type end = csv.find("\r\n", at);
        std::string line = csv.substr(at, end - at);
        std::vector<std::string> cells;
        std::string::size_type from = 0, comma;
        while ((comma = line.find(',', from)) != std::string::npos) {
            cells.push_back(line.substr(from, comma - from));
            from = comma + 1;
        }
        cells.push_back(line.substr(from));
        lines.push_back(cells);
        // When no CRLF is left, the final line has been taken and the loop ends.
        at = end == std::string::npos ? csv.size() : end + 2;
    }
    std::map<std::pair<std::string, std::string>, std::map<std::string, std::string>> out;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        for (std::size_t c = 0; c < lines[i].size() && c < lines[0].size(); ++c) {
            out[{lines[i][0], lines[i][1]}][lines[0][c]] = lines[i][c];
        }
    }
    return out;
}

TEST_P(DashboardTest, ShowsWhatTheStoreSaysOfTheFleetAndItsDelivery) {
    const int64_t now = 1800000000;
    // This upload of 4 sessions arrives 5000 s before now, inside the 48-hour delivery window; the
    // next arrives 49 hours back, outside it.
    ASSERT_EQ(store("a", body("a", "f1", 4, "one"), now - 5000), ReceiverStore::StoreResult::Stored);
    ASSERT_EQ(store("a", body("a", "f2", 2, "old"), now - 49 * 3600), ReceiverStore::StoreResult::Stored);
    std::string error;
    // a's heartbeat is 7200 s old and b's 60 s. Both are stored from "p", which is not where a's
    // uploads came from.
    for (const auto& beat : {std::make_pair("a", now - 7200), std::make_pair("b", now - 60)}) {
        HeartbeatDocument heartbeat;
        parseHeartbeat(fx::heartbeatBody(beat.first), markup_, heartbeat);
        ASSERT_EQ(store_->storeHeartbeat(heartbeat, "p", beat.second, false, error),
                  ReceiverStore::StoreResult::Stored);
    }
    DashboardOptions options;
    options.now = now;
    options.storeText = "test store";
    DashboardLive live;
    live.serving = true;
    live.refusals = {{"forbidden", 3}};
    std::string page;
    ASSERT_TRUE(renderDashboard(*store_, options, live, page, error)) << error;

    // Only uploads make the fleet: heartbeats from elsewhere ("p", not where
    // a's uploads came from) and one that names an auditor that never
    // uploaded are shown apart.
    EXPECT_EQ(pageFigure(page, "fleet.auditors"), "1");
    // The unverified heartbeat does not refresh a, so its last verified contact is the 5000 s old
    // upload, beyond kSilentSeconds of 1800.
    EXPECT_EQ(pageFigure(page, "fleet.silent"), "1");  // a: last heard 5000 s ago
    EXPECT_NE(page.find("<tr class=\"silent\"><td class=\"name\">a <span"), std::string::npos);
    EXPECT_EQ(pageFigure(page, "fleet.1.clock"), "unknown");  // its uploads' time is years from their arrival
    // Both heartbeats fall under "unverified": b's because b never uploaded, a's because of where
    // it came from.
    EXPECT_EQ(pageFigure(page, "fleet.unverified"), "2");
    std::string apart = page.substr(page.find("id=\"unverified\""));
    EXPECT_NE(apart.find("<tr><td class=\"name\">b</td>"), std::string::npos);
    EXPECT_NE(apart.find("<tr><td class=\"name\">a</td>"), std::string::npos);
    EXPECT_EQ(pageFigure(page, "delivery.uploads"), "1");  // the other upload is 49 hours old
    EXPECT_EQ(pageFigure(page, "delivery.sessions"), "4");
    // Refusal counts come straight from DashboardLive, not from the store.
    EXPECT_EQ(pageFigure(page, "refused.forbidden"), "3");
}

// Two stations on clocks 8.5 hours apart, at an hour of the receiver's when
// one of them is already in the next day: each one's yesterday, week and
// last 96 quarter-hours are its own, and every figure is the report's over
// that range; the listening beside the delivery hours is put on UTC.
TEST_P(DashboardTest, EachStationsMeasuresAreTheReportsOverItsOwnCalendar) {
    const int64_t now = 1800000000 + 12 * 3600;  // 2027-01-15 20:00 UTC
    // Offsets are in seconds: 5.5 h is 19800 and −3 h is −10800.
    const int64_t kolkata = 5 * 3600 + 1800, saoPaulo = -3 * 3600;
    // On kolkata's clock it is 01:30 on the 16th: its yesterday is the 15th.
    ASSERT_EQ(store("k",
                    bodyWrittenAt("k", "k1",
                                  {piece("/live/k", "k-1", "01/15/2027 10:00:00", "01/15/2027 10:30:00"),
                                   piece("/live/k", "k-2", "01/15/2027 10:05:00", "01/15/2027 11:00:00"),
                                   piece("/live/k", "k-3", "01/15/2027 19:00:00", "01/15/2027 19:20:00"),
                                   piece("/live/k", "k-1", "01/10/2027 07:00:00", "01/10/2027 09:00:00"),
                                   piece("/live/k", "k-4", "01/14/2027 23:50:00", "01/15/2027 00:30:00"),
                                   piece("/live/k", "k-5", "01/15/2027 22:00:00", "01/15/2027 22:40:00"),
                                   piece("/live/k", "k-6", "01/16/2027 00:10:00", "01/16/2027 00:10:30")},
                                  now - 600 + kolkata),
                    now - 600),
              ReceiverStore::StoreResult::Stored);
    // On sao paulo's it is 17:00 on the 15th: its yesterday is the 14th.
    ASSERT_EQ(store("s",
                    bodyWrittenAt("s", "s1",
                                  {piece("/live/s", "s-1", "01/14/2027 12:00:00", "01/14/2027 13:00:00"),
                                   piece("/live/s", "s-2", "01/15/2027 09:00:00", "01/15/2027 09:20:00"),
                                   piece("/live/s", "s-3", "01/08/2027 12:00:00", "01/08/2027 12:10:00"),
                                   piece("/live/s", "s-4", "01/15/2027 01:30:00", "01/15/2027 02:00:00")},
                                  now - 300 + saoPaulo),
                    now - 300),
              ReceiverStore::StoreResult::Stored);
    DashboardOptions options;
    options.now = now;
    std::string page, error;
    ASSERT_TRUE(renderDashboard(*store_, options, DashboardLive(), page, error)) << error;
    // Each body was written exactly 600 or 300 s before its arrival plus its station's offset, so
    // the clock read back is that offset.
    EXPECT_EQ(pageFigure(page, "fleet.1.clock"), "UTC+05:30");
    EXPECT_EQ(pageFigure(page, "fleet.2.clock"), "UTC-03:00");

    const struct {
        const char* name;
        const char* clock;
        int64_t offset;
        const char* yesterday;
    } stations[] = {
        {"k", "UTC+05:30", kolkata, "2027-01-15"},  // the most listening yesterday first
        {"s", "UTC-03:00", saoPaulo, "2027-01-14"},
    };
    // Page figures are numbered from 1 in the page's order of stations, so index i maps to
    // "station.(i+1)".
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& station = stations[i];
        SCOPED_TRACE(station.name);
        const std::string prefix = "station." + std::to_string(i + 1);
        EXPECT_EQ(pageFigure(page, prefix + ".name"), station.name);
        EXPECT_EQ(pageFigure(page, prefix + ".clock"), station.clock);
        EXPECT_EQ(pageFigure(page, prefix + ".yesterday"), station.yesterday);
        int64_t day = 0;
        bool dateOnly = false;
        // day becomes the start of the station's yesterday, read as a date on the report's own
        // timeline.
        ASSERT_TRUE(parseReportTime(station.yesterday, day, dateOnly));
        // The week is seven days ending with yesterday; for k that is 2027-01-09 to 2027-01-15,
        // which catches k-1 on the 10th.
        EXPECT_EQ(pageFigure(page, prefix + ".week.from"), reportTimeText(day - 6 * 86400).substr(0, 10));
        EXPECT_EQ(pageFigure(page, prefix + ".week.to"), station.yesterday);
        const struct {
            const char* range;
            int64_t from;
        } ranges[] = {{"yesterday", day}, {"week", day - 6 * 86400}};
        for (const auto& range : ranges) {
            AudienceQuery query;
            query.by = ReportBy::Broadcaster;
            query.from = range.from;
            query.to = day + 86400;
            AudienceReport report;
            // The report holds every broadcaster, so each daypart's row for this station is looked
            // up by (name, daypart).
            ASSERT_TRUE(runAudienceReport(*store_, query, report, error)) << error;
            auto cells = csvCells(formatAudienceReport(report, ReportFormat::Csv));
            int64_t listened = 0;
            // The page numbers the dayparts from 0 in the order of the report's default dayparts,
            // and prints each one's name beside its measures.
            for (std::size_t d = 0; d < query.dayparts.size(); ++d) {
                SCOPED_TRACE(range.range + std::string(" ") + query.dayparts[d].name);
                const std::string name = prefix + "." + range.range + "." + std::to_string(d) + ".";
                EXPECT_EQ(pageFigure(page, name + "daypart"), query.dayparts[d].name);
                auto row = cells.find({station.name, query.dayparts[d].name});
                ASSERT_NE(row, cells.end());
                // Each pair maps a page figure suffix to the report's CSV column, so every figure
                // must match the report's text exactly, rounding included.
                for (const auto& column : {std::make_pair("sessions", "sessions"),
                                           std::make_pair("short", "short_sessions"),
                                           std::make_pair("tlh", "listening_hours"), std::make_pair("aqh", "aqh"),
                                           std::make_pair("peak", "peak"), std::make_pair("cume", "cume"),
                                           std::make_pair("tsl", "tsl"),
                                           std::make_pair("active", "average_active")}) {
                    EXPECT_EQ(pageFigure(page, name + column.first), row->second[column.second]) << column.first;
                }
                // Summing listening over the dayparts guards against the test passing on a range
                // where both page and report show only zeros.
                listened += std::stoll(row->second["listening_seconds"]);
            }
            EXPECT_GT(listened, 0) << "the fixture has no listening in " << range.range;
        }

        // The chart: the report's quarter-hour counts over its last 96 quarter-hours.
        AudienceQuery chart;
        chart.by = ReportBy::Broadcaster;
        // This is now on the station's clock, floored to a quarter-hour. For k, 20:00 UTC + 5:30
        // is 01:30 on the 16th, already on a boundary, so the chart runs from 01:30 on the 15th to
        // 01:30 on the 16th: 96 bars.
        chart.to = (now + station.offset) / 900 * 900;
        chart.from = chart.to - 86400;
        // Only the last of the default dayparts is asked for, with quarter-hour counts added to
        // the rows.
        chart.dayparts = {defaultDayparts().back()};
        chart.quarterCounts = true;
        AudienceReport counts;
        ASSERT_TRUE(runAudienceReport(*store_, chart, counts, error)) << error;
        EXPECT_EQ(pageFigure(page, prefix + ".chart.from"), reportTimeText(chart.from));
        std::map<int64_t, int64_t> expected;
        // quarterCounts is keyed by quarter-hour index (seconds / 900); the map merges the
        // station's rows.
        for (const AudienceRow& row : counts.rows) {
            if (row.key == station.name) expected.insert(row.quarterCounts.begin(), row.quarterCounts.end());
        }
        int64_t heard = 0;
        for (int64_t at = chart.from; at < chart.to; at += 900) {
            // Each bar's figure name is the station prefix, ".aqh." and the start of its
            // quarter-hour. Its tip must carry that quarter's count, with a quarter missing from
            // the report counting 0.
            std::string tip = barTip(page, prefix + ".aqh." + reportTimeText(at));
            int64_t count = expected.count(at / 900) ? expected[at / 900] : 0;
            heard += count;
            EXPECT_NE(tip.find(": " + std::to_string(count) + " listeners"), std::string::npos) << tip;
        }
        EXPECT_GT(heard, 0) << "the fixture has no listener in the chart";
    }

    // Beside the delivery hours: k's 10:00 to 11:00 on its clock is 04:30 to
    // 05:30 UTC; the whole of it is the stations' listening over the 48
    // hours of each one's clock that the page's UTC hours are.
    int64_t from = 0, to = 0;
    bool dateOnly = false;
    // The delivery window's bounds are on UTC, as the page shows them.
    ASSERT_TRUE(parseReportTime(pageFigure(page, "delivery.from"), from, dateOnly));
    ASSERT_TRUE(parseReportTime(pageFigure(page, "delivery.to"), to, dateOnly));
    int64_t seconds = 0;
    for (const auto& station : stations) {
        AudienceQuery query;
        query.by = ReportBy::Broadcaster;
        // Adding a station's offset turns the UTC window into the same instants on that station's
        // clock, the timeline the report works on.
        query.from = from + station.offset;
        query.to = to + station.offset;
        query.dayparts = {defaultDayparts().back()};
        AudienceReport report;
        ASSERT_TRUE(runAudienceReport(*store_, query, report, error)) << error;
        for (const AudienceRow& row : report.rows) {
            if (row.key == station.name) seconds += row.measures.listeningSeconds;
        }
    }
    // 1.42 hours in the 04:00 title below is (30 + 25 + 30) minutes / 60 = 1.4167, rounded.
    EXPECT_EQ(pageFigure(page, "delivery.listening_hours"), hoursText(seconds));
    // k-1 (10:00-10:30) and k-2 (10:05-11:00) on k's clock are 30 and 25
    // minutes in 04:00-05:00 UTC, and 30 more of k-2 in 05:00-06:00; s-4
    // (01:30-02:00 on s's clock) is 30 more minutes of 04:00-05:00 UTC.
    EXPECT_NE(page.find("<title>2027-01-15 04:00: 1.42 listening hours</title>"), std::string::npos);
    // On UTC, k-1, k-2 and s-4 all count in 04:30-04:45 (k-2 from 04:35,
    // 10 minutes) and in 04:45-05:00: the fleet's peak is 3 listeners, which
    // neither station's own clock shows.
    EXPECT_EQ(pageFigure(page, "delivery.peak"), "3");
    EXPECT_EQ(pageFigure(page, "delivery.peak.at"), "2027-01-15T04:30");
    EXPECT_NE(page.find("<title>2027-01-15 05:00: 0.50 listening hours</title>"), std::string::npos);
}

TEST(DashboardClockTest, AStationsClockIsTheOffsetMostOfItsAuditorsHave) {
    auto auditor = [](const char* broadcaster, bool known, int64_t offset, int64_t lastUpload) {
        AuditorRow a;
        a.broadcaster = broadcaster;
        a.offsetKnown = known;
        a.utcOffset = offset;
        a.lastUpload = lastUpload;
        return a;
    };
    // two-to-one has 3600 twice against 7200 once. tie has one each, and the 0 wins with the later
    // upload (30 against 10). known-and-not ignores its unknown auditor even though that one
    // uploaded last.
    const std::vector<AuditorRow> fleet = {
        auditor("two-to-one", true, 3600, 10),  auditor("two-to-one", true, 7200, 50),
        auditor("two-to-one", true, 3600, 20),  auditor("tie", true, -3600, 10),
        auditor("tie", true, 0, 30),            auditor("unknown", false, 0, 10),
        auditor("known-and-not", false, 0, 99), auditor("known-and-not", true, 19800, 5),
    };
    const struct {
        const char* station;
        bool known;
        int64_t offset;
    } cases[] = {
        {"two-to-one", true, 3600},
        {"tie", true, 0},  // the latest upload's
        {"unknown", false, 0},
        {"known-and-not", true, 19800},
        {"absent", false, 0},
    };
    for (const auto& c : cases) {
        // Starting at −1 makes a known case that never wrote its offset fail the comparison; the
        // value is only checked when the call says it is known.
        int64_t offset = -1;
        EXPECT_EQ(stationOffset(fleet, c.station, offset), c.known) << c.station;
        if (c.known) {
            EXPECT_EQ(offset, c.offset) << c.station;
        }
    }
    // Each text is the sign, then two-digit hours and minutes: 45900 s is 12 h 45 min and −34200 s
    // is 9 h 30 min behind.
    const std::pair<int64_t, const char*> texts[] = {
        {19800, "UTC+05:30"}, {-10800, "UTC-03:00"}, {0, "UTC+00:00"}, {-34200, "UTC-09:30"}, {45900, "UTC+12:45"}};
    for (const auto& t : texts) EXPECT_EQ(utcOffsetText(t.first), t.second);
}

TEST_P(DashboardTest, AnAuditorsNameIsOnlyEverTextAndNothingComesFromElsewhere) {
    std::vector<fx::Entry> entries = fx::entries(2, "one");
    // The presentation arrives already escaped; the page must not unescape it into a live tag.
    entries[0].presentation = "&lt;script&gt;alert(1)&lt;/script&gt;";  // as the auditor escapes it
    const int64_t now = 1800000000;
    // The auditor's name holds '<', '>', '&' and '"' raw, and it reaches the page through the
    // fleet table.
    ASSERT_EQ(store("<b>&\"x", bodyWrittenAt("<b>&\"x", "f1", entries, now), now), ReceiverStore::StoreResult::Stored);
    DashboardOptions options;
    options.now = now;
    std::string page, error;
    ASSERT_TRUE(renderDashboard(*store_, options, DashboardLive(), page, error)) << error;
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<b>&"), std::string::npos);
    // Each special character must appear only as its entity.
    EXPECT_NE(page.find("&lt;b&gt;&amp;&quot;x"), std::string::npos);
    // None of these may appear anywhere, which covers absolute links, protocol-relative "//"
    // links, src attributes and CSS imports or url() references.
    for (const char* outside : {"http:", "https:", "//", "src=", "@import", "url("}) {
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    }
}

}  // namespace
