// The forms of the audience report: a table for people, CSV for
// spreadsheets, JSON for programs; each carries every measure and the total rows.
#include "receiver/report/audience_report.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace {

// value / divisor with two decimals, rounded half up, in integers.
std::string decimalText(int64_t value, int64_t divisor) {
    // Rounds value·100/divisor half up using integers only: adding divisor to value·200 before
    // dividing by 2·divisor adds one half. Example 7/3: (1400+3)/6 = 233, printed "2.33"; 1/8:
    // (200+8)/16 = 13, printed "0.13". A zero or negative divisor, as for a row without
    // quarter-hours, prints "0.00" instead of dividing.
    if (divisor <= 0) return "0.00";
    int64_t hundredths = (value * 200 + divisor) / (2 * divisor);
    char text[32];
    snprintf(text, sizeof text, "%" PRId64 ".%02" PRId64, hundredths / 100, hundredths % 100);
    return text;
}

// Time spent listening as H:MM, to the nearest minute.
std::string tslText(const AudienceMeasures& m) {
    // Without a cume there is no listener to share the time among, so it prints "0:00". Otherwise
    // the same half-up trick gives listeningSeconds/(60·cume) minutes: 9000 s over a cume of 2
    // gives (18000+120)/240 = 75, printed "1:15".
    if (m.cume <= 0) return "0:00";
    int64_t minutes = (m.listeningSeconds * 2 + m.cume * 60) / (m.cume * 120);
    char text[32];
    snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64, minutes / 60, minutes % 60);
    return text;
}

std::string boundText(const AudienceMeasures& m) {
    // An exact cume has no bound, so CSV leaves cume_bound empty. An estimated bound is rounded up
    // to a whole listener, so the printed margin is never below the computed one.
    if (!m.cumeEstimated) return std::string();
    return std::to_string(static_cast<int64_t>(std::ceil(m.cumeError)));
}

std::string cumeText(const AudienceMeasures& m) {
    // The table cell puts the bound after the cume, behind a separator, only for an estimated
    // cume; CSV and JSON keep cume and bound in separate fields.
    return m.cumeEstimated ? std::to_string(m.cume) + " \xc2\xb1" + boundText(m) : std::to_string(m.cume);
}

// The group's columns: broadcaster and name for presentations and servers,
// one name for the others.
std::vector<std::string> groupColumns(ReportBy by) {
    // Presentation and server groups are keyed by broadcaster and name together, so those reports
    // show both as leading columns.
    if (by == ReportBy::Presentation || by == ReportBy::Server) return {"broadcaster", reportByName(by)};
    return {reportByName(by)};
}

// groupColumns is used here only for its length. The cells start empty; a total row gets "total"
// in its first cell, and an ordinary row gets broadcaster and key, or only the key when there is a
// single column.
std::vector<std::string> groupCells(ReportBy by, const AudienceRow& row, bool total) {
    std::vector<std::string> cells = groupColumns(by);
    for (std::string& cell : cells) cell.clear();
    if (total) {
        cells[0] = "total";
    } else if (cells.size() == 2) {
        cells[0] = row.broadcaster;
        cells[1] = row.key;
    } else {
        cells[0] = row.key;
    }
    return cells;
}

// Builds the members of one JSON object without braces, so callers can put group and daypart
// members in front. Hours and TSL are formatted text and go out as strings, the other figures as
// bare numbers, and cume_estimated and cume_bound appear only for an estimated cume.
std::string measuresJson(const AudienceMeasures& m) {
    std::string out = "\"sessions\": " + std::to_string(m.sessions) +
                      ", \"short_sessions\": " + std::to_string(m.shortSessions) +
                      ", \"listening_seconds\": " + std::to_string(m.listeningSeconds) +
                      ", \"listening_hours\": \"" + hoursText(m.listeningSeconds) + "\"" +
                      ", \"quarter_hours\": " + std::to_string(m.quarters) +
                      ", \"quarter_listeners\": " + std::to_string(m.quarterListeners) +
                      ", \"aqh\": " + decimalText(m.quarterListeners, m.quarters) +
                      ", \"peak\": " + std::to_string(m.peak) + ", \"cume\": " + std::to_string(m.cume);
    if (m.cumeEstimated) out += ", \"cume_estimated\": true, \"cume_bound\": " + boundText(m);
    out += ", \"tsl\": \"" + tslText(m) + "\", \"average_active\": " +
           decimalText(m.listeningSeconds, m.quarters * kQuarterSeconds);
    return out;
}

// The headings follow the order of the eight texts from audienceMeasureTexts, so the two must
// change together.
const char* const kMeasureColumns[] = {"sessions", "short sessions", "TLH", "AQH", "peak", "cume", "TSL",
                                       "avg active"};
// The CSV header after the group columns; csvLine writes its fields in this same order, with cume
// and its bound as separate columns.
const char* const kCsvColumns =
    "daypart,sessions,short_sessions,listening_hours,listening_seconds,quarter_hours,aqh,peak,cume,cume_bound,tsl,"
    "average_active";


// Group cells and the daypart go through csvField, while the figures are written bare; each line
// ends in CRLF, like the header.
std::string csvLine(const std::vector<std::string>& group, const std::string& daypart, const AudienceMeasures& m) {
    std::string line;
    for (const std::string& cell : group) line += csvField(cell) + ",";
    line += csvField(daypart) + "," + std::to_string(m.sessions) + "," + std::to_string(m.shortSessions) + "," +
            hoursText(m.listeningSeconds) + "," + std::to_string(m.listeningSeconds) + "," + std::to_string(m.quarters) +
            "," + decimalText(m.quarterListeners, m.quarters) + "," + std::to_string(m.peak) + "," +
            std::to_string(m.cume) + "," + boundText(m) + "," + tslText(m) + "," +
            decimalText(m.listeningSeconds, m.quarters * kQuarterSeconds);
    return line + "\r\n";
}

}  // namespace

std::string formatAudienceReport(const AudienceReport& report, ReportFormat format) {
    const AudienceQuery& q = report.query;
    const std::vector<Daypart>& dayparts = q.dayparts;
    // A row whose daypart index lies outside the query's dayparts gets an empty name instead of a
    // read past the vector.
    auto daypartName = [&](const AudienceRow& row) {
        return row.daypart < dayparts.size() ? dayparts[row.daypart].name : std::string();
    };
    if (format == ReportFormat::Json) {
        // The source reads "pieces" either when the pieces were asked for or when a note is
        // present, because runAudienceReport sets the note when it moves a rollup query to the
        // pieces.
        std::string out = std::string("{\"by\": \"") + reportByName(q.by) + "\", \"from\": \"" +
                          reportTimeText(q.from) + "\", \"to\": \"" + reportTimeText(q.to) +
                          "\", \"min_session\": " + std::to_string(q.minSession) +
                          ", \"min_quarter\": " + std::to_string(q.minQuarter) + ", \"source\": \"" +
                          (q.source == AudienceSource::Pieces || !report.note.empty() ? "pieces" : "rollups") + "\"";
        if (!report.note.empty()) out += ", \"note\": " + jsonString(report.note);
        out += ",\n \"dayparts\": [";
        for (std::size_t d = 0; d < dayparts.size(); ++d) {
            out += (d == 0 ? "" : ", ") + std::string("{\"name\": ") + jsonString(dayparts[d].name) +
                   ", \"definition\": " + jsonString(daypartText(dayparts[d])) + "}";
        }
        out += "],\n \"rows\": [";
        for (std::size_t i = 0; i < report.rows.size(); ++i) {
            const AudienceRow& row = report.rows[i];
            // The first row opens on a new line without a comma and later rows with one. The array
            // is closed on its own line only when a row was written, so an empty list stays "[]".
            out += (i == 0 ? "\n  {" : ",\n  {");
            // Only presentation and server rows carry a broadcaster member, matching the columns
            // of groupColumns.
            if (q.by == ReportBy::Presentation || q.by == ReportBy::Server) {
                out += "\"broadcaster\": " + jsonString(row.broadcaster) + ", ";
            }
            out += "\"key\": " + jsonString(row.key) + ", \"daypart\": " + jsonString(daypartName(row)) + ", " +
                   measuresJson(row.measures) + "}";
        }
        out += report.rows.empty() ? "],\n \"totals\": [" : "\n ],\n \"totals\": [";
        for (std::size_t i = 0; i < report.totals.size(); ++i) {
            const AudienceRow& row = report.totals[i];
            // Totals have no key member: they cover every group, and only their daypart tells them
            // apart.
            out += (i == 0 ? "\n  {" : ",\n  {") + std::string("\"daypart\": ") + jsonString(daypartName(row)) +
                   ", " + measuresJson(row.measures) + "}";
        }
        out += report.totals.empty() ? "]}\n" : "\n ]}\n";
        return out;
    }
    std::vector<std::string> columns = groupColumns(q.by);
    if (format == ReportFormat::Csv) {
        std::string out;
        for (const std::string& column : columns) out += column + ",";
        out += std::string(kCsvColumns) + "\r\n";
        for (const AudienceRow& row : report.rows) {
            out += csvLine(groupCells(q.by, row, false), daypartName(row), row.measures);
        }
        for (const AudienceRow& row : report.totals) {
            // Totals come last, and groupCells puts "total" in their first group field.
            out += csvLine(groupCells(q.by, row, true), daypartName(row), row.measures);
        }
        return out;
    }
    // The table is built in memory first, so each column's width can be measured over every line,
    // the heading included.
    std::vector<std::vector<std::string>> lines;
    std::vector<std::string> head = columns;
    head.push_back("daypart");
    head.insert(head.end(), std::begin(kMeasureColumns), std::end(kMeasureColumns));
    lines.push_back(head);
    auto add = [&](const AudienceRow& row, bool total) {
        std::vector<std::string> line;
        for (const std::string& cell : groupCells(q.by, row, total)) line.push_back(tableCell(cell));
        line.push_back(tableCell(daypartName(row)));
        for (std::string& cell : audienceMeasureTexts(row.measures)) line.push_back(std::move(cell));
        lines.push_back(std::move(line));
    };
    for (const AudienceRow& row : report.rows) add(row, false);
    for (const AudienceRow& row : report.totals) add(row, true);
    std::vector<std::size_t> widths(head.size(), 0);
    for (const auto& line : lines) {
        // Every line has as many cells as the heading, so widths[i] covers each cell, and the
        // padding below cannot go negative.
        for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], displayWidth(line[i]));
    }
    // Names and the daypart to the left, figures to the right.
    std::size_t textColumns = columns.size() + 1;
    std::string out;
    // A note, such as the switch from rollups to pieces, is printed above the table.
    if (!report.note.empty()) out += "note: " + tableCell(report.note) + "\n";
    for (const auto& line : lines) {
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i) {
            std::string pad(widths[i] - displayWidth(line[i]), ' ');
            if (i != 0) text += "  ";
            // Columns are separated by two spaces; group names and the daypart are padded on the
            // right, figures on the left.
            text += i < textColumns ? line[i] + pad : pad + line[i];
        }
        // Trims the spaces left by padding the last cells. A line of only spaces becomes empty,
        // since npos + 1 wraps to 0.
        text.erase(text.find_last_not_of(' ') + 1);
        out += text + "\n";
    }
    return out;
}

std::vector<std::string> audienceMeasureTexts(const AudienceMeasures& m) {
    // Eight texts, in the order of kMeasureColumns; the cume text carries its bound when it is
    // estimated.
    return {std::to_string(m.sessions), std::to_string(m.shortSessions), hoursText(m.listeningSeconds),
            decimalText(m.quarterListeners, m.quarters), std::to_string(m.peak), cumeText(m), tslText(m),
            decimalText(m.listeningSeconds, m.quarters * kQuarterSeconds)};
}
