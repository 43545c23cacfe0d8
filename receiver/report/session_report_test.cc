#include "receiver/report/session_report.h"

#include "receiver/store/sqlite_store.h"
#include "receiver/testing/upload_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace fx = upload_fixture;

namespace {

// 2027-01-15 on the auditor's clock.
int64_t at(const char* hhmm) {
    int64_t seconds = 0;
    bool dateOnly = false;
    EXPECT_TRUE(parseReportTime(std::string("2027-01-15T") + hhmm, seconds, dateOnly)) << hhmm;
    return seconds;
}

ReportPiece piece(const char* server, const char* presentation, const char* clientId, const char* address,
                  const char* start, const char* end) {
    ReportPiece p;
    p.broadcaster = "b";
    p.server = server;
    p.presentation = presentation;
    p.clientId = clientId;
    p.address = address;
    p.start = at(start);
    p.end = at(end);
    return p;
}

// Five visits, worked out by hand below:
//  A  c1 from .1, news: one long visit written as three pieces that meet end to start;
//  B  no client id, .2, news;  C  the same listener (no id, .2) again, music;
//  D  c2 from .1 (A's address, but a listener of its own: it has an id), music;
//  E  c1 again from another address and server, starting where A ends: a visit of its own.
// At most two play at once; 09:00, where A's pieces meet while D plays, must not make three.
std::vector<ReportPiece> fixture() {
    return {
        piece("h", "news", "c1", "10.0.0.1", "08:10", "09:00"),
        piece("h", "news", "c1", "10.0.0.1", "09:00", "10:00"),
        piece("h", "news", "c1", "10.0.0.1", "10:00", "10:20"),
        piece("h", "news", "", "10.0.0.2", "08:15", "08:35"),
        piece("h", "music", "", "10.0.0.2", "09:30", "09:40"),
        piece("h", "music", "c2", "10.0.0.1", "08:40", "09:10"),
        piece("h2", "news", "c1", "10.0.0.9", "10:20", "10:25"),
    };
}

struct Expected {
    std::string key;
    int64_t sessions, seconds, clients, peak;
};

void expectFigures(const ReportFigures& f, const Expected& e, const std::string& what) {
    EXPECT_EQ(f.sessions, e.sessions) << what << " sessions";
    EXPECT_EQ(f.listeningSeconds, e.seconds) << what << " seconds";
    EXPECT_EQ(f.clients, e.clients) << what << " clients";
    EXPECT_EQ(f.peak, e.peak) << what << " peak";
}

void expectReport(const Report& report, const std::vector<Expected>& rows, const Expected& total,
                  const std::string& what) {
    ASSERT_EQ(report.rows.size(), rows.size()) << what;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(report.rows[i].key, rows[i].key) << what;
        expectFigures(report.rows[i].figures, rows[i], what + " " + rows[i].key);
    }
    expectFigures(report.total, total, what + " total");
}

TEST(SessionReportTest, PiecesOfOneVisitCountOnceAndOverlapsGiveThePeak) {
    const struct {
        const char* what;
        ReportBy by;
        const char* from;  // null: open
        const char* to;
        std::vector<Expected> rows;
        Expected total;
    } cases[] = {
        {"by hour", ReportBy::Hour, nullptr, nullptr,
         {{"2027-01-15T08:00", 3, 90 * 60, 3, 2},   // A, B, D start; A1 50 + B 20 + D 20 minutes
          {"2027-01-15T09:00", 1, 80 * 60, 3, 2},   // C starts; A2 60 + D 10 + C 10
          {"2027-01-15T10:00", 1, 25 * 60, 1, 1}},  // E starts; A3 20 + E 5; only c1 heard
         {"", 5, 195 * 60, 3, 2}},
        {"by day", ReportBy::Day, nullptr, nullptr, {{"2027-01-15", 5, 195 * 60, 3, 2}}, {"", 5, 195 * 60, 3, 2}},
        {"by presentation", ReportBy::Presentation, nullptr, nullptr,
         {{"news", 3, 155 * 60, 2, 2}, {"music", 2, 40 * 60, 2, 1}},
         {"", 5, 195 * 60, 3, 2}},
        {"by server", ReportBy::Server, nullptr, nullptr,
         {{"h", 4, 190 * 60, 3, 2}, {"h2", 1, 5 * 60, 1, 1}},
         {"", 5, 195 * 60, 3, 2}},
        // A's second piece continues a visit that started before the range.
        {"one hour", ReportBy::Hour, "09:00", "10:00", {{"2027-01-15T09:00", 1, 80 * 60, 3, 2}},
         {"", 1, 80 * 60, 3, 2}},
        {"a stretch inside an hour", ReportBy::Presentation, "09:05", "09:35",
         {{"news", 0, 30 * 60, 1, 1}, {"music", 1, 10 * 60, 2, 1}},
         {"", 1, 40 * 60, 3, 2}},
        {"nothing there", ReportBy::Day, "11:00", "12:00", {}, {"", 0, 0, 0, 0}},
    };
    std::vector<ReportPiece> pieces = fixture();
    for (const auto& c : cases) {
        int64_t from = c.from ? at(c.from) : kReportFromStart;
        int64_t to = c.to ? at(c.to) : kReportToEnd;
        expectReport(buildReport(pieces, c.by, from, to), c.rows, c.total, c.what);
    }
}

// The same name at two broadcasters is two rows, and a visit whose end reads
// before its start (a clock set back) is a session with no listening.
TEST(SessionReportTest, NamesBelongToTheirBroadcasterAndSetBackClocksStillCount) {
    std::vector<ReportPiece> pieces = {piece("h", "news", "c1", "10.0.0.1", "08:00", "09:00"),
                                       piece("h", "news", "c2", "10.0.0.2", "08:30", "08:20")};
    pieces[1].broadcaster = "other";
    for (ReportBy by : {ReportBy::Presentation, ReportBy::Server}) {
        Report report = buildReport(pieces, by, kReportFromStart, kReportToEnd);
        std::string name = by == ReportBy::Presentation ? "news" : "h";
        expectReport(report, {{name, 1, 3600, 1, 1}, {name, 1, 0, 0, 0}}, {"", 2, 3600, 1, 1}, reportByName(by));
        ASSERT_EQ(report.rows.size(), 2u);
        EXPECT_EQ(report.rows[0].broadcaster, "b");
        EXPECT_EQ(report.rows[1].broadcaster, "other");
    }
}

TEST(SessionReportTest, TheFormsSayTheSameFigures) {
    Report report = buildReport(fixture(), ReportBy::Presentation, at("08:00"), at("11:00"));
    EXPECT_EQ(formatReport(report, ReportFormat::Json),
              "{\"by\": \"presentation\", \"from\": \"2027-01-15T08:00\", \"to\": \"2027-01-15T11:00\", \"rows\": [\n"
              "  {\"key\": \"news\", \"sessions\": 3, \"listening_hours\": \"2.58\", \"listening_seconds\": 9300,"
              " \"clients\": 2, \"peak\": 2},\n"
              "  {\"key\": \"music\", \"sessions\": 2, \"listening_hours\": \"0.67\", \"listening_seconds\": 2400,"
              " \"clients\": 2, \"peak\": 1}\n"
              "],\n"
              " \"total\": {\"sessions\": 5, \"listening_hours\": \"3.25\", \"listening_seconds\": 11700,"
              " \"clients\": 3, \"peak\": 2}}\n");
    EXPECT_EQ(formatReport(report, ReportFormat::Csv),
              "presentation,sessions,listening_hours,listening_seconds,clients,peak\r\n"
              "news,3,2.58,9300,2,2\r\nmusic,2,0.67,2400,2,1\r\n");
    EXPECT_EQ(formatReport(report, ReportFormat::Table),
              "presentation  sessions  listening hours  clients  peak\n"
              "news                 3             2.58        2     2\n"
              "music                2             0.67        2     1\n"
              "total                5             3.25        3     2\n");
}

TEST(SessionReportTest, NamesFromAuditorsStayReadableAndCannotBreakTheForms) {
    std::vector<ReportPiece> pieces = {piece("h", "caf\xe9 \"live\",\nnow", "c1", "10.0.0.1", "08:00", "09:00"),
                                       piece("h", "caf\xc3\xa9", "c2", "10.0.0.1", "08:00", "08:30")};
    Report report = buildReport(pieces, ReportBy::Presentation, kReportFromStart, kReportToEnd);
    std::string json = formatReport(report, ReportFormat::Json);
    // Every byte is Latin-1: E9 is é, and C3 A9 two letters (Ã©), so the two
    // names never print alike; quotes and line ends are escaped.
    EXPECT_NE(json.find("\"key\": \"caf\xc3\xa9 \\\"live\\\",\\u000anow\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"key\": \"caf\xc3\x83\xc2\xa9\""), std::string::npos) << json;
    std::string csv = formatReport(report, ReportFormat::Csv);
    EXPECT_NE(csv.find("\"caf\xc3\xa9 \"\"live\"\",\\x0anow\",1,1.00,3600"), std::string::npos) << csv;
    std::string table = formatReport(report, ReportFormat::Table);
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 4) << table;
}

// Whatever an auditor names its streams, a spreadsheet opening the CSV runs
// no formula, and no output carries a control character as it is.
TEST(SessionReportTest, NamesAreNeitherFormulasNorControlsInAnyForm) {
    const struct {
        const char* name;
        const char* csv;    // the row's first cell
        const char* table;  // the table's cell
        const char* json;   // the key's value
    } cases[] = {
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\"", "=HYPERLINK(\"x\")", "=HYPERLINK(\\\"x\\\")"},
        {"+1", "'+1", "+1", "+1"},
        {"-2", "'-2", "-2", "-2"},
        {"@sum", "'@sum", "@sum", "@sum"},
        {"a\tb\x1b[2J", "a\\x09b\\x1b[2J", "a\\x09b\\x1b[2J", "a\\u0009b\\u001b[2J"},
        {"c1\x85", "c1\\x85", "c1\\x85", "c1\\u0085"},                        // a Latin-1 control byte
        {"c1\xc2\x9b", "c1\xc3\x82\\x9b", "c1\xc3\x82\\x9b", "c1\xc3\x82\\u009b"},  // bytes that read as UTF-8: Latin-1 too
        {"back\\slash", "back\\\\slash", "back\\\\slash", "back\\\\slash"},
    };
    for (const auto& c : cases) {
        Report report = buildReport({piece("h", c.name, "c1", "10.0.0.1", "08:00", "09:00")}, ReportBy::Presentation,
                                    kReportFromStart, kReportToEnd);
        std::string csv = formatReport(report, ReportFormat::Csv);
        std::string row = csv.substr(csv.find("\r\n") + 2);
        EXPECT_EQ(row.substr(0, row.rfind(",1,1.00,3600")), c.csv) << c.name;
        std::string table = formatReport(report, ReportFormat::Table);
        std::string line = table.substr(table.find('\n') + 1);
        EXPECT_EQ(line.substr(0, line.find("  ")), c.table) << c.name;
        EXPECT_NE(formatReport(report, ReportFormat::Json).find(std::string("\"key\": \"") + c.json + "\""),
                  std::string::npos)
            << c.name;
        for (const std::string& out : {csv, table}) {
            for (unsigned char b : out) EXPECT_TRUE(b >= 0x20 || b == '\r' || b == '\n') << c.name;
        }
    }
}

TEST(SessionReportTest, ReportTimesAndHours) {
    const struct {
        const char* text;
        bool valid;
        int64_t seconds;
        bool dateOnly;
    } times[] = {
        {"2027-01-15", true, 1800000000 - 8 * 3600, true},
        {"2027-01-15T08:00", true, 1800000000, false},
        {"2027-01-15 08:00:30", true, 1800000030, false},
        {"2027-02-29", false, 0, false},
        {"2027-01-15T24:00", false, 0, false},
        {"2027/01/15", false, 0, false},
        {"15-01-2027", false, 0, false},
        {"", false, 0, false},
    };
    for (const auto& t : times) {
        int64_t seconds = 0;
        bool dateOnly = false;
        EXPECT_EQ(parseReportTime(t.text, seconds, dateOnly), t.valid) << t.text;
        if (t.valid) {
            EXPECT_EQ(seconds, t.seconds) << t.text;
            EXPECT_EQ(dateOnly, t.dateOnly) << t.text;
        }
    }
    EXPECT_EQ(reportTimeText(1800000000), "2027-01-15T08:00");
    EXPECT_EQ(reportTimeText(1800000030), "2027-01-15T08:00:30");
    // Years before 1000 keep four digits, and read back.
    for (const char* text : {"0999-12-31T23:45", "0001-01-01T00:00", "0099-06-15T12:00:30"}) {
        int64_t seconds = 0;
        bool dateOnly = false;
        ASSERT_TRUE(parseReportTime(text, seconds, dateOnly)) << text;
        EXPECT_EQ(reportTimeText(seconds), text);
    }
    const struct {
        int64_t seconds;
        const char* text;
    } hours[] = {{0, "0.00"}, {17, "0.00"}, {18, "0.01"}, {3600, "1.00"}, {4800, "1.33"}, {1500, "0.42"},
                 {360000000, "100000.00"}};
    for (const auto& h : hours) EXPECT_EQ(hoursText(h.seconds), h.text) << h.seconds;
}

}  // namespace
