#ifndef QV_RECEIVER_REPORT_SESSION_REPORT_H
#define QV_RECEIVER_REPORT_SESSION_REPORT_H

#include "receiver/store/receiver_store.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// Audience figures from the stored session pieces.
//
// Times are the auditors' wall clocks as they wrote them (see auditorTime):
// the receiver does not know their time zones, so a day or an hour here is
// the auditor's own.
//
// How pieces are joined into visits: the auditor writes a long visit as
// pieces of about an hour, each piece's end the next one's start. A piece
// continues a visit when another piece of the same broadcaster, server,
// presentation, client id and client address ends at the very second it
// starts; every other piece starts a visit. So:
//  - sessions: the visits that start in a group (a time group: the hour or
//    day of the visit's first second), each counted once however many
//    pieces it has;
//  - listening hours: every piece's seconds that fall in the group, a piece
//    that crosses an hour or a day split between them;
//  - clients: distinct listeners heard in the group, known by client id, or
//    by client address when the player gave no id;
//  - peak: the most pieces playing at one instant in the group. A piece
//    covers [start, end), so a visit's pieces, which meet end to start,
//    never count twice, and a listener who plays two streams at once counts
//    twice.
// Only what falls in [from, to) counts, and only readable pieces (damaged
// entries and unreadable times are left out).
enum class ReportBy { Day, Hour, Presentation, Broadcaster, Server };

struct ReportFigures {
    int64_t sessions = 0;
    int64_t listeningSeconds = 0;
    int64_t clients = 0;
    int64_t peak = 0;
};

struct ReportRow {
    std::string broadcaster;  // of a presentation or server: the same name at two broadcasters is two rows
    std::string key;  // the day ("2027-01-15"), hour ("2027-01-15T08:00") or name
    ReportFigures figures;
};

// An open end of a report's range.
const int64_t kReportFromStart = INT64_MIN;
const int64_t kReportToEnd = INT64_MAX;

struct Report {
    ReportBy by = ReportBy::Day;
    int64_t from = kReportFromStart;
    int64_t to = kReportToEnd;
    std::vector<ReportRow> rows;  // time groups oldest first; the others by listening hours, most first
    ReportFigures total;
};

// Pieces kept compactly for reports: per piece two 64-bit hashes (of its
// visit identity and of its listener) and small numbers for its names, so
// a million pieces take some 50 MB rather than their texts. A hash
// collision between two of a range's identities, about one in 10^7 for a
// million of them, could join two visits or two listeners.
class ReportPieces {
public:
    void add(const ReportPiece& piece);
    std::size_t size() const { return pieces_.size(); }
    // The report over the pieces added; only what falls in [from, to) counts.
    Report build(ReportBy by, int64_t from, int64_t to) const;

private:
    struct Piece {
        uint64_t visit;     // broadcaster, server, presentation, client id, address
        uint64_t listener;  // client id, else address
        uint32_t presentation;
        uint32_t broadcaster;
        uint32_t server;
        int64_t start;
        int64_t end;
    };
    uint32_t name(const std::string& text);

    std::vector<Piece> pieces_;
    std::vector<std::string> names_;
    std::unordered_map<std::string, uint32_t> nameIds_;
    std::string key_;  // reused for hashing
};

// The report over pieces (as the store's readReportPieces gives them).
Report buildReport(const std::vector<ReportPiece>& pieces, ReportBy by, int64_t from, int64_t to);

// Reads the pieces of [from, to) from the store and builds the report.
bool runReport(ReceiverStore& store, ReportBy by, int64_t from, int64_t to, Report& report, std::string& error);

// "day", "hour", "presentation", "broadcaster", "server".
const char* reportByName(ReportBy by);
bool parseReportBy(const std::string& text, ReportBy& by);

// A time as the report takes it: "YYYY-MM-DD", "YYYY-MM-DDTHH:MM" or
// "YYYY-MM-DDTHH:MM:SS" (a space may stand for the T). dateOnly says the
// text named a whole day.
bool parseReportTime(const std::string& text, int64_t& seconds, bool& dateOnly);
// "YYYY-MM-DDTHH:MM", or with ":SS" when the seconds are not 0.
std::string reportTimeText(int64_t seconds);

// Listening hours as the report prints them: two decimals.
std::string hoursText(int64_t seconds);

// A stored text for people, as UTF-8: every byte is read as Latin-1, the
// auditor's 8-bit text (bytes C3 A9 show as "\u00c3\u00a9", never as one
// letter), so two different names never print alike.
std::string displayText(const std::string& bytes);

// displayText with every control character (C0, DEL and C1) written as
// \xNN and a backslash as \\, so a cell stays one line and shows what it holds.
std::string visibleText(const std::string& bytes);

// A cell of an output meant for spreadsheets (CSV, the tab-separated
// listings): one that begins with =, +, - or @ gets a leading ', so that no
// spreadsheet takes a name sent by an auditor for a formula.
std::string spreadsheetCell(const std::string& text);

// The cells of the report's forms: a JSON string (quoted, escaped), a CSV
// field (visibleText, spreadsheetCell, quoted when it must be), a table cell
// (visibleText), and the columns a cell takes on a terminal.
std::string jsonString(const std::string& bytes);
std::string csvField(const std::string& bytes);
std::string tableCell(const std::string& bytes);
std::size_t displayWidth(const std::string& text);

enum class ReportFormat { Table, Csv, Json };
bool parseReportFormat(const std::string& text, ReportFormat& format);
std::string formatReport(const Report& report, ReportFormat format);

#endif
