/*
 * Turns stored listening pieces into audience reports and prints them. ReportPieces::add interns
 * broadcaster, presentation and server names and hashes each piece's visit and listener identity;
 * build then clips pieces to [from, to), decides which pieces start a visit, and cuts them into
 * stretches per group (a day, an hour or a name id) and into one whole-range group. figuresByGroup
 * turns each set of stretches into sessions, listening seconds, distinct clients and peak
 * concurrency. buildReport and runReport fill a ReportPieces from a vector or from the store and
 * call build, and formatReport writes the Report as JSON, CSV or an aligned table, escaping every
 * name on the way.
 */
#include "receiver/report/session_report.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <utility>

namespace {

// One stretch of listening inside one group.
struct Stretch {
    // A day or hour start for time reports, or an index into names_ for name reports.
    int64_t group;
    // Hash of the client id, or of the address when there is none, so one listener across many
    // visits counts once.
    uint64_t listener;
    int64_t start;
    int64_t end;
};

// The figures of every group from its stretches and the visit starts.
std::unordered_map<int64_t, ReportFigures> figuresByGroup(std::vector<Stretch>& stretches,
                                                          const std::vector<int64_t>& visitStarts) {
    // Sessions come only from visitStarts, so a group can hold sessions but no listening when
    // every visit started there had no length.
    std::unordered_map<int64_t, ReportFigures> figures;
    for (int64_t group : visitStarts) ++figures[group].sessions;
    for (const Stretch& s : stretches) figures[s.group].listeningSeconds += s.end - s.start;

    // Distinct listeners per group.
    {
        // Sorting (group, listener) pairs and dropping repeats leaves one pair per listener per
        // group, so each group's clients is its count of distinct listeners.
        std::vector<std::pair<int64_t, uint64_t>> heard;
        heard.reserve(stretches.size());
        for (const Stretch& s : stretches) heard.emplace_back(s.group, s.listener);
        std::sort(heard.begin(), heard.end());
        heard.erase(std::unique(heard.begin(), heard.end()), heard.end());
        for (const auto& h : heard) ++figures[h.first].clients;
    }

    // The most stretches at one instant: ends before starts at the same
    // second, since a stretch covers [start, end).
    struct Change {
        int64_t group;
        int64_t at;
        int delta;
        // Example: stretches [10, 20) and [20, 30) give (10, +1), (20, -1), (20, +1), (30, -1), so
        // the peak is 1 and not 2.
        bool operator<(const Change& other) const {
            if (group != other.group) return group < other.group;
            if (at != other.at) return at < other.at;
            return delta < other.delta;
        }
    };
    std::vector<Change> changes;
    changes.reserve(stretches.size() * 2);
    for (const Stretch& s : stretches) {
        changes.push_back({s.group, s.start, +1});
        changes.push_back({s.group, s.end, -1});
    }
    // The stretches are no longer needed and their storage is freed here, so the caller's vector
    // comes back empty.
    std::vector<Stretch>().swap(stretches);
    std::sort(changes.begin(), changes.end());
    int64_t playing = 0;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // Sorting keeps each group's changes together, so the running count restarts whenever a
        // new group begins.
        if (i == 0 || changes[i].group != changes[i - 1].group) playing = 0;
        playing += changes[i].delta;
        ReportFigures& f = figures[changes[i].group];
        f.peak = std::max(f.peak, playing);
    }
    return figures;
}

bool timeGroups(ReportBy by) { return by == ReportBy::Day || by == ReportBy::Hour; }

uint64_t hashText(const std::string& text) { return std::hash<std::string>()(text); }

}  // namespace

uint32_t ReportPieces::name(const std::string& text) {
    // emplace keeps the first id given to a text, so a repeated name returns its earlier id; ids
    // are indices into names_ in the order first seen.
    auto found = nameIds_.emplace(text, static_cast<uint32_t>(names_.size()));
    if (found.second) names_.push_back(text);
    return found.first->second;
}

void ReportPieces::add(const ReportPiece& p) {
    const char kSeparator = '\x1f';
    // The 0x1f separator keeps fields apart, so "ab" + "c" and "a" + "bc" give different keys.
    // key_ is a reused buffer, and its text is only valid until the next assignment.
    key_.assign(p.broadcaster).append(1, kSeparator).append(p.server).append(1, kSeparator).append(p.presentation);
    key_.append(1, kSeparator).append(p.clientId).append(1, kSeparator).append(p.address);
    Piece piece;
    piece.visit = hashText(key_);
    // The "i:" and "a:" prefixes keep a client id from hashing the same as an address that has the
    // same text.
    key_.assign(p.clientId.empty() ? "a:" : "i:").append(p.clientId.empty() ? p.address : p.clientId);
    piece.listener = hashText(key_);
    // Presentations and servers are named within their broadcaster.
    piece.broadcaster = name(p.broadcaster);
    piece.presentation = name(p.broadcaster + kSeparator + p.presentation);
    piece.server = name(p.broadcaster + kSeparator + p.server);
    piece.start = p.start;
    piece.end = p.end;
    pieces_.push_back(piece);
}

Report ReportPieces::build(ReportBy by, int64_t from, int64_t to) const {
    Report report;
    report.by = by;
    report.from = from;
    report.to = to;

    // A piece continues a visit when a piece of the same visit identity ends
    // where it starts.
    std::vector<std::pair<uint64_t, int64_t>> ends;
    // Sorted (visit, end) pairs let binary_search ask whether any piece of the same visit ends
    // exactly where this one starts.
    ends.reserve(pieces_.size());
    for (const Piece& p : pieces_) ends.emplace_back(p.visit, p.end);
    std::sort(ends.begin(), ends.end());

    // Any grouping other than Day uses the hour as its unit, but only time groupings read it.
    const int64_t unit = by == ReportBy::Day ? 86400 : 3600;
    std::vector<Stretch> stretches, whole;
    std::vector<int64_t> visitStarts, wholeStarts;
    for (const Piece& p : pieces_) {
        // An end before the start (a clock set back) is a session without
        // known listening.
        int64_t lo = std::max(p.start, from);
        // Clipping to [from, to): a piece from 100 to 50 gives hi = 100 when to is later, so lo >=
        // hi and it adds no listening.
        int64_t hi = std::min(std::max(p.end, p.start), to);
        // A visit is counted once, in the range holding its first piece; continuing pieces and
        // starts outside [from, to) add no session.
        bool startsVisit = p.start >= from && p.start < to &&
                           !std::binary_search(ends.begin(), ends.end(), std::make_pair(p.visit, p.start));
        // Group 0 of wholeStarts and whole collects every piece, giving the report's total.
        if (startsVisit) wholeStarts.push_back(0);
        if (lo >= hi) {
            if (startsVisit) {
                visitStarts.push_back(timeGroups(by) ? floorTo(p.start, unit)
                                      : by == ReportBy::Presentation ? p.presentation
                                      : by == ReportBy::Broadcaster ? p.broadcaster
                                                                    : p.server);
            }
            continue;
        }
        whole.push_back({0, p.listener, lo, hi});
        if (timeGroups(by)) {
            if (startsVisit) visitStarts.push_back(floorTo(p.start, unit));
            // Each stretch ends at the earlier of hi and group + unit, so a piece crossing unit
            // boundaries is cut into one stretch per unit group.
            for (int64_t at = lo; at < hi;) {
                int64_t group = floorTo(at, unit);
                int64_t until = std::min(hi, group + unit);
                stretches.push_back({group, p.listener, at, until});
                at = until;
            }
        } else {
            int64_t group = by == ReportBy::Presentation ? p.presentation
                            : by == ReportBy::Broadcaster ? p.broadcaster
                                                          : p.server;
            if (startsVisit) visitStarts.push_back(group);
            stretches.push_back({group, p.listener, lo, hi});
        }
    }
    std::vector<std::pair<uint64_t, int64_t>>().swap(ends);

    std::unordered_map<int64_t, ReportFigures> groups = figuresByGroup(stretches, visitStarts);
    std::unordered_map<int64_t, ReportFigures> all = figuresByGroup(whole, wholeStarts);
    // All entries use group 0, so all has at most one entry; with no pieces the total stays at its
    // default.
    if (!all.empty()) report.total = all.begin()->second;
    std::vector<std::pair<int64_t, ReportFigures>> ordered(groups.begin(), groups.end());
    if (timeGroups(by)) {
        std::sort(ordered.begin(), ordered.end(),
                  [](const std::pair<int64_t, ReportFigures>& a, const std::pair<int64_t, ReportFigures>& b) {
                      return a.first < b.first;
                  });
    }
    for (const auto& group : ordered) {
        ReportRow row;
        if (by == ReportBy::Day) {
            // Day keys keep the first ten characters of reportTimeText, its YYYY-MM-DD part.
            row.key = reportTimeText(group.first).substr(0, 10);
        } else if (by == ReportBy::Hour) {
            row.key = reportTimeText(group.first);
        } else {
            const std::string& name = names_[static_cast<std::size_t>(group.first)];
            // Presentation and server names were stored as broadcaster, separator and name, and
            // are split back here; broadcaster names are used whole.
            std::size_t separator = by == ReportBy::Broadcaster ? std::string::npos : name.find('\x1f');
            row.broadcaster = separator == std::string::npos ? std::string() : name.substr(0, separator);
            row.key = separator == std::string::npos ? name : name.substr(separator + 1);
        }
        row.figures = group.second;
        report.rows.push_back(std::move(row));
    }
    if (!timeGroups(by)) {
        // Name rows order by listening seconds, then sessions, both descending, then broadcaster
        // and key, so equal figures still give a fixed order.
        std::sort(report.rows.begin(), report.rows.end(), [](const ReportRow& a, const ReportRow& b) {
            if (a.figures.listeningSeconds != b.figures.listeningSeconds) {
                return a.figures.listeningSeconds > b.figures.listeningSeconds;
            }
            if (a.figures.sessions != b.figures.sessions) return a.figures.sessions > b.figures.sessions;
            return a.broadcaster != b.broadcaster ? a.broadcaster < b.broadcaster : a.key < b.key;
        });
    }
    return report;
}

Report buildReport(const std::vector<ReportPiece>& pieces, ReportBy by, int64_t from, int64_t to) {
    ReportPieces compact;
    for (const ReportPiece& piece : pieces) compact.add(piece);
    return compact.build(by, from, to);
}

bool runReport(ReceiverStore& store, ReportBy by, int64_t from, int64_t to, Report& report, std::string& error) {
    ReportPieces pieces;
    // Each piece the store yields is added as it comes; on failure error is left as the store set
    // it and report is untouched.
    if (!store.readReportPieces(from, to, [&pieces](const ReportPiece& piece) { pieces.add(piece); }, error)) {
        return false;
    }
    report = pieces.build(by, from, to);
    return true;
}

namespace {

// One table serves both reportByName and parseReportBy, so names and parsing stay in step.
const struct {
    ReportBy by;
    const char* name;
} kByNames[] = {
    {ReportBy::Day, "day"},
    {ReportBy::Hour, "hour"},
    {ReportBy::Presentation, "presentation"},
    {ReportBy::Broadcaster, "broadcaster"},
    {ReportBy::Server, "server"},
};

}  // namespace

const char* reportByName(ReportBy by) {
    for (const auto& entry : kByNames) {
        if (entry.by == by) return entry.name;
    }
    // A value missing from kByNames prints as "?".
    return "?";
}

bool parseReportBy(const std::string& text, ReportBy& by) {
    for (const auto& entry : kByNames) {
        if (text == entry.name) {
            by = entry.by;
            return true;
        }
    }
    return false;
}

bool parseReportTime(const std::string& text, int64_t& seconds, bool& dateOnly) {
    // Read through the auditor's own time form, which has the checks.
    if (text.size() != 10 && text.size() != 16 && text.size() != 19) return false;
    if (text.size() > 10 && text[10] != 'T' && text[10] != ' ') return false;
    if (text[4] != '-' || text[7] != '-') return false;
    std::string time = text.size() == 10 ? "00:00:00" : text.size() == 16 ? text.substr(11) + ":00" : text.substr(11);
    std::string auditorForm = text.substr(5, 2) + "/" + text.substr(8, 2) + "/" + text.substr(0, 4) + " " + time;
    if (!auditorTime(auditorForm, seconds)) return false;
    dateOnly = text.size() == 10;
    return true;
}

std::string reportTimeText(int64_t seconds) {
    std::string text = utcText(seconds);  // "YYYY-MM-DD HH:MM:SS"
    if (text.size() != 19) return text;
    text[10] = 'T';
    // Seconds of ":00" are dropped, so a time ending 14:00:00 prints as YYYY-MM-DDT14:00; any text
    // not 19 long from utcText is returned unchanged.
    return text.compare(16, 3, ":00") == 0 ? text.substr(0, 16) : text;
}

std::string hoursText(int64_t seconds) {
    // Rounded half up to a hundredth of an hour (36 seconds), in integers.
    int64_t hundredths = (seconds * 100 + 1800) / 3600;
    char text[32];
    snprintf(text, sizeof text, "%lld.%02lld", static_cast<long long>(hundredths / 100),
             static_cast<long long>(hundredths % 100));
    return text;
}

std::string displayText(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        // Every byte is read as one code point below 0x100: 0xe9 becomes the two bytes 0xc3 0xa9.
        // So the output is always valid UTF-8, which codePoint relies on.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

namespace {

// The code point of the UTF-8 sequence at text[i] (valid, as displayText
// makes it), and its length.
uint32_t codePoint(const std::string& text, std::size_t i, std::size_t& length) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 110xxxxx is 2, 1110xxxx is 3, otherwise 4. The mask keeps
    // its payload bits, 0x1f for length 2, and the loop stops at the end of the text.
    length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
    if (length == 1) return c;
    uint32_t point = c & (0xff >> (length + 1));
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) point = (point << 6) | (text[i + k] & 0x3f);
    return point;
}

// C0 controls, DEL and the C1 range 0x80 to 0x9f; displayText turns bytes 0x80 to 0x9f into
// exactly these code points.
bool isControl(uint32_t point) { return point < 0x20 || (point >= 0x7f && point <= 0x9f); }

}  // namespace

std::string visibleText(const std::string& bytes) {
    std::string text = displayText(bytes);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0, length = 1; i < text.size(); i += length) {
        uint32_t point = codePoint(text, i, length);
        // A control prints as \xNN and a backslash is doubled, so printed escapes cannot be
        // mistaken for literal text; byte 0x0a prints as \x0a.
        if (isControl(point)) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(point));
            out += escape;
        } else if (point == '\\') {
            out += "\\\\";
        } else {
            out.append(text, i, length);
        }
    }
    return out;
}

std::string spreadsheetCell(const std::string& text) {
    // A leading apostrophe makes a spreadsheet show text that starts with =, +, - or @ as text
    // rather than as a formula.
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@')) return "'" + text;
    return text;
}

bool parseReportFormat(const std::string& text, ReportFormat& format) {
    if (text == "table") {
        format = ReportFormat::Table;
    } else if (text == "csv") {
        format = ReportFormat::Csv;
    } else if (text == "json") {
        format = ReportFormat::Json;
    } else {
        return false;
    }
    return true;
}

std::string jsonString(const std::string& bytes) {
    std::string text = displayText(bytes);
    std::string out = "\"";
    for (std::size_t i = 0, length = 1; i < text.size(); i += length) {
        uint32_t point = codePoint(text, i, length);
        if (point == '"' || point == '\\') {
            out += '\\';
            out += static_cast<char>(point);
        } else if (isControl(point)) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(point));
            out += escape;
        } else {
            out.append(text, i, length);
        }
    }
    return out + "\"";
}

std::string csvField(const std::string& bytes) {
    std::string text = spreadsheetCell(visibleText(bytes));
    // Newlines and other controls were already escaped by visibleText, so only commas and quotes
    // need quoting; quotes inside are doubled.
    if (text.find_first_of(",\"") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string tableCell(const std::string& bytes) { return visibleText(bytes); }

// Columns of the width of their widest cell; UTF-8 sequences count once.
std::size_t displayWidth(const std::string& text) {
    std::size_t width = 0;
    // Only bytes that are not 10xxxxxx continuation bytes count, so "é" in two bytes is one column
    // wide.
    for (unsigned char c : text) width += (c & 0xc0) != 0x80 ? 1 : 0;
    return width;
}

namespace {

std::string figuresJson(const ReportFigures& f) {
    // listening_hours is the rounded hoursText string, kept beside the exact listening_seconds.
    return "\"sessions\": " + std::to_string(f.sessions) + ", \"listening_hours\": \"" +
           hoursText(f.listeningSeconds) + "\", \"listening_seconds\": " + std::to_string(f.listeningSeconds) +
           ", \"clients\": " + std::to_string(f.clients) + ", \"peak\": " + std::to_string(f.peak);
}

std::vector<std::string> figureCells(const ReportFigures& f) {
    return {std::to_string(f.sessions), hoursText(f.listeningSeconds), std::to_string(f.clients),
            std::to_string(f.peak)};
}

}  // namespace

std::string formatReport(const Report& report, ReportFormat format) {
    const char* by = reportByName(report.by);
    std::string out;
    if (format == ReportFormat::Json) {
        // A bound equal to its open-ended value prints as null rather than a time.
        auto bound = [](int64_t at, int64_t open) { return at == open ? std::string("null") : "\"" + reportTimeText(at) + "\""; };
        out = std::string("{\"by\": \"") + by + "\", \"from\": " + bound(report.from, kReportFromStart) +
              ", \"to\": " + bound(report.to, kReportToEnd) + ", \"rows\": [";
        for (std::size_t i = 0; i < report.rows.size(); ++i) {
            out += (i == 0 ? "\n  {" : ",\n  {") + std::string("\"key\": ") + jsonString(report.rows[i].key) + ", " +
                   figuresJson(report.rows[i].figures) + "}";
        }
        out += report.rows.empty() ? "],\n" : "\n],\n";
        out += " \"total\": {" + figuresJson(report.total) + "}}\n";
        return out;
    }
    if (format == ReportFormat::Csv) {
        // CSV rows end in CRLF and carry listening_seconds as well as the rounded hours, which the
        // table leaves out.
        out = std::string(by) + ",sessions,listening_hours,listening_seconds,clients,peak\r\n";
        for (const ReportRow& row : report.rows) {
            const ReportFigures& f = row.figures;
            out += csvField(row.key) + "," + std::to_string(f.sessions) + "," + hoursText(f.listeningSeconds) + "," +
                   std::to_string(f.listeningSeconds) + "," + std::to_string(f.clients) + "," +
                   std::to_string(f.peak) + "\r\n";
        }
        return out;
    }
    std::vector<std::vector<std::string>> lines;
    lines.push_back({by, "sessions", "listening hours", "clients", "peak"});
    for (const ReportRow& row : report.rows) {
        std::vector<std::string> line = {tableCell(row.key)};
        for (std::string& cell : figureCells(row.figures)) line.push_back(std::move(cell));
        lines.push_back(std::move(line));
    }
    std::vector<std::string> total = {"total"};
    for (std::string& cell : figureCells(report.total)) total.push_back(std::move(cell));
    lines.push_back(std::move(total));
    // Five columns matching the header; the total row is included, so widths cover it too.
    std::vector<std::size_t> widths(5, 0);
    for (const auto& line : lines) {
        for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], displayWidth(line[i]));
    }
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const auto& line = lines[n];
        // The first column is padded on the right and the figures on the left, so names align left
        // and numbers align right, two spaces apart.
        std::string text = line[0] + std::string(widths[0] - displayWidth(line[0]), ' ');
        for (std::size_t i = 1; i < line.size(); ++i) {
            text += "  " + std::string(widths[i] - displayWidth(line[i]), ' ') + line[i];
        }
        out += text + "\n";
    }
    return out;
}
