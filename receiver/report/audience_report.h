#ifndef QV_RECEIVER_REPORT_AUDIENCE_REPORT_H
#define QV_RECEIVER_REPORT_AUDIENCE_REPORT_H

#include "receiver/report/session_report.h"
#include "receiver/store/audience_rollup.h"
#include "receiver/store/receiver_store.h"

#include <cstdint>
#include <string>
#include <vector>

// The audience measures of the trade, per group and daypart, over a range
// of whole quarter-hours of the auditors' clocks. Definitions (the README's
// and `report --help`'s are the same):
//  - sessions: sessions (audience_rollup.h) that start in a quarter-hour of
//    the daypart in the range; short sessions (alone and under the
//    qualifying session length, 60 s by default) are counted apart and left
//    out of every other measure.
//  - TLH: the seconds of listening in those quarter-hours, in hours.
//  - AQH: per quarter-hour, the listeners of each feed with at least the
//    qualifying quarter-hour listening (300 s by default, their pieces'
//    seconds there added up) count once; AQH is the sum of those counts over
//    the quarter-hours of the daypart in the range, divided by their number.
//  - peak: the largest such count of one quarter-hour (the peak
//    quarter-hour audience).
//  - cume: distinct listeners that counted in at least one of those
//    quarter-hours.
//  - TSL: TLH / cume.
//  - average active: TLH / the hours of those quarter-hours.
// A total row gives the same over every group at once: sums for sessions,
// TLH and AQH, the largest total of one quarter-hour for the peak, and the
// distinct listeners of the whole for cume.

struct Daypart {
    std::string name;
    uint8_t weekdays = 0x7f;  // bit 0 Monday .. bit 6 Sunday
    int firstQuarter = 0;     // of the day, 0..95
    int endQuarter = 96;      // exclusive, 1..96
    bool holds(int weekday, int quarterOfDay) const;
};

// The table an operator starts from: Mon-Sun 06:00-24:00, Mon-Fri
// 06:00-10:00, 10:00-15:00, 15:00-19:00, 19:00-24:00, Sat-Sun 06:00-24:00,
// and the whole day.
std::vector<Daypart> defaultDayparts();
// "NAME DAYS HH:MM-HH:MM": DAYS like "Mon-Fri", "Sat-Sun", "Mon,Wed", times
// on quarter-hours, 24:00 the end of the day. False with a message.
bool parseDaypart(const std::string& text, Daypart& daypart, std::string& error);
std::string daypartText(const Daypart& daypart);
// Monday is 0; day is a UTC day number of the auditor's clock.
int weekdayOf(int64_t day);

struct AudienceMeasures {
    int64_t sessions = 0;
    int64_t shortSessions = 0;
    int64_t listeningSeconds = 0;
    int64_t quarters = 0;          // quarter-hours of the daypart in the range
    int64_t quarterListeners = 0;  // the sum of the per-quarter-hour counts (AQH * quarters)
    int64_t peak = 0;
    int64_t cume = 0;
    bool cumeEstimated = false;
    double cumeError = 0;          // the estimate's bound, in listeners
    double aqh() const;
    double tslHours() const;       // 0 when cume is 0
    double averageActive() const;
};

enum class AudienceSource { Rollups, Pieces };
enum class CumeMode { Exact, Estimate };

struct AudienceQuery {
    ReportBy by = ReportBy::Presentation;
    int64_t from = 0;  // floored to a quarter-hour
    int64_t to = 0;    // raised to a quarter-hour; exclusive
    std::vector<Daypart> dayparts = defaultDayparts();
    int64_t minSession = kRollupMinSession;
    int64_t minQuarter = 300;
    AudienceSource source = AudienceSource::Rollups;
    CumeMode cume = CumeMode::Exact;
    bool quarterCounts = false;  // fill AudienceRow::quarterCounts
};

struct AudienceRow {
    std::string broadcaster;  // empty for day and hour groups
    std::string key;          // presentation, server, broadcaster, day or hour
    std::size_t daypart = 0;  // index in the query's dayparts
    AudienceMeasures measures;
    // With quarterCounts: the count of every quarter-hour of the daypart in
    // the range, oldest first, as (quarter, count).
    std::vector<std::pair<int64_t, int64_t>> quarterCounts;
};

struct AudienceReport {
    AudienceQuery query;
    std::vector<AudienceRow> rows;    // groups in the report's order, each with its dayparts in order
    std::vector<AudienceRow> totals;  // one per daypart
    std::string note;                 // why the figures came from the pieces, when asked for rollups
};

// Computes the measures from the store: from its rollups, or from the
// pieces (the reference; it reads pieces that start up to
// ReceiverStore::kLongestPiece before the range). Rollups hold the stored
// qualifying session length only: another one is computed from the pieces,
// and note says so.
bool runAudienceReport(ReceiverStore& store, const AudienceQuery& query, AudienceReport& report,
                       std::string& error);

std::string formatAudienceReport(const AudienceReport& report, ReportFormat format);
// The measures as every output prints them, in the table's order: sessions,
// short sessions, TLH, AQH, peak, cume (with its bound when estimated), TSL,
// average active.
std::vector<std::string> audienceMeasureTexts(const AudienceMeasures& m);

#endif
