/*
 * Renders the receiver's dashboard as one self-contained HTML page in three sections: fleet,
 * delivery and audience. renderDashboard reads auditors, unverified heartbeats, hourly delivery
 * and conflicts from the store, and fails the whole page if any of these reads fails. Listening on
 * UTC and the per-station audience figures come from the rollups and audience reports; when either
 * fails, its section shows a note and the rest of the page still renders. Every shown value passes
 * through html(), and figures are wrapped in data-figure spans so each number has a stable name
 * that can be read by machine.
 */
#include "receiver/admin/dashboard.h"

#include "receiver/report/session_report.h"
#include "receiver/store/audience_rollup.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// Goes through displayText first, then escapes the five HTML-significant characters so the text is
// safe in element bodies and in quoted attributes alike.
std::string html(const std::string& bytes) {
    std::string text = displayText(bytes), out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
            // Control bytes below 0x20 and DEL become '?'. The cast keeps bytes of 0x80 and above,
            // which are negative as plain char, so multibyte text passes through untouched.
            out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
        }
    }
    return out;
}

std::string number(int64_t value) { return std::to_string(value); }

// A figure as the page shows it, named for whoever reads the page by machine.
std::string figure(const std::string& name, const std::string& text) {
    return "<span data-figure=\"" + html(name) + "\">" + html(text) + "</span>";
}

// A zero or negative time means no event was recorded, so it reads "never" rather than an age
// measured from the epoch.
std::string ago(int64_t then, int64_t now) {
    if (then <= 0) return "never";
    // A time in the future is clamped to zero, giving "0 s ago" instead of a negative age.
    int64_t seconds = std::max<int64_t>(0, now - then);
    if (seconds < 120) return number(seconds) + " s ago";
    // Each unit starts at twice its size and integer division truncates: 7199 s gives "119 min
    // ago", 7200 s gives "2 h ago", and 172800 s gives "2 days ago".
    if (seconds < 2 * 3600) return number(seconds / 60) + " min ago";
    if (seconds < 2 * 86400) return number(seconds / 3600) + " h ago";
    return number(seconds / 86400) + " days ago";
}

// A round number at or above value, for a chart's top line: 1, 2 or 5 times a power of ten.
double roundUp(double value) {
    if (value <= 0) return 1;
    // power is the largest power of ten not above value. For 37 it is 10, and the steps 10 and 20
    // fall short while 50 fits, so the top line is 50. For 0.3 it is 0.1, giving 0.5.
    double power = std::pow(10.0, std::floor(std::log10(value)));
    for (double step : {1.0, 2.0, 5.0, 10.0}) {
        if (value <= step * power) return step * power;
    }
    return 10 * power;
}

std::string shortNumber(double value) {
    char text[32];
    // Whole values print without decimals, so counts read "12" while fractional hours read e.g.
    // "2.50".
    if (value == std::floor(value)) {
        snprintf(text, sizeof text, "%.0f", value);
    } else {
        snprintf(text, sizeof text, "%.2f", value);
    }
    return text;
}

struct Bar {
    std::string label;   // under the bar, when shown; may be empty
    std::string tip;     // the bar's own title
    std::string figure;  // the bar's data-figure name, when it has one
    // Drawn against the chart's rounded top, so any value from zero up to the largest bar fits the
    // plot.
    double value = 0;
};

// A bar chart as inline SVG, scaled to the width of its box.
std::string barChart(const std::string& title, const std::vector<Bar>& bars, const std::string& cssClass) {
    // Fixed viewBox units: a 52-unit left margin for the tick text and 26 below for the labels
    // leave a plot 584 wide and 152 high. CSS scales the whole SVG to its box.
    const double width = 640, height = 190, left = 52, bottom = 26, top = 12;
    double most = 0;
    for (const Bar& bar : bars) most = std::max(most, bar.value);
    // Because roundUp never returns less than the largest value, no bar is taller than the plot.
    // With every value zero, the scale is 1 and all bars are zero high instead of dividing by
    // zero.
    double scale = roundUp(most);
    double plotWidth = width - left - 4, plotHeight = height - top - bottom;
    // Each bar gets an equal slot; 48 bars give slots of about 12.17 units. A bar fills the middle
    // 80% of its slot, leaving 10% gaps on either side.
    double step = bars.empty() ? plotWidth : plotWidth / static_cast<double>(bars.size());
    char buffer[256];
    std::string svg = "<svg class=\"chart " + cssClass + "\" viewBox=\"0 0 640 190\" role=\"img\" aria-label=\"" +
                      html(title) + "\"><title>" + html(title) + "</title>";
    // Axis: the base line and the top value.
    snprintf(buffer, sizeof buffer,
             "<line class=\"axis\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>"
             "<line class=\"grid\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>",
             left, top + plotHeight, width - 4, top + plotHeight, left, top, width - 4, top);
    svg += buffer;
    snprintf(buffer, sizeof buffer, "<text class=\"tick\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">", left - 4,
             top + 4);
    svg += buffer + html(shortNumber(scale)) + "</text>";
    snprintf(buffer, sizeof buffer, "<text class=\"tick\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">0</text>",
             left - 4, top + plotHeight + 4);
    svg += buffer;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        double x = left + step * static_cast<double>(i);
        // Height grows upward from the base line, so y is the base minus h: a value of 25 against
        // a scale of 50 gives a bar 76 units high.
        double h = plotHeight * bars[i].value / scale;
        snprintf(buffer, sizeof buffer, " x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\">", x + step * 0.1,
                 top + plotHeight - h, step * 0.8, h);
        // A data-figure attribute is added only for bars that name one, so hourly charts carry
        // just titles while quarter-hour bars can be read by name.
        svg += "<rect" + (bars[i].figure.empty() ? std::string() : " data-figure=\"" + html(bars[i].figure) + "\"") +
               buffer + "<title>" + html(bars[i].tip) + "</title></rect>";
        if (!bars[i].label.empty()) {
            // Labels are centred under their slot, 6 units above the bottom edge.
            snprintf(buffer, sizeof buffer, "<text class=\"tick\" x=\"%.2f\" y=\"%.1f\" text-anchor=\"middle\">",
                     x + step / 2, height - 6);
            svg += buffer + html(bars[i].label) + "</text>";
        }
    }
    return svg + "</svg>";
}

// Hourly bars over [from, from + hours * 3600), labelled every twelve hours.
std::vector<Bar> hourlyBars(int64_t from, int hours, const std::map<int64_t, double>& values,
                            const std::string& unit) {
    // Builds exactly hours bars, one per hour from from. Hours absent from values show as
    // zero-height bars, so gaps in the data still take their place on the time axis.
    std::vector<Bar> bars;
    for (int i = 0; i < hours; ++i) {
        int64_t hour = from + static_cast<int64_t>(i) * 3600;
        Bar bar;
        auto found = values.find(hour);
        bar.value = found == values.end() ? 0 : found->second;
        std::string when = reportTimeText(hour);  // YYYY-MM-DDTHH:MM
        // Relies on the YYYY-MM-DDTHH:MM layout. A label landing on midnight shows the date part
        // MM-DD to mark the day change; any other label shows HH:MM.
        if (i % 12 == 0) bar.label = when.substr(11, 2) == "00" ? when.substr(5, 5) : when.substr(11, 5);
        bar.tip = when.substr(0, 10) + " " + when.substr(11, 5) + ": " + shortNumber(bar.value) + " " + unit;
        bars.push_back(bar);
    }
    return bars;
}

// Inline stylesheet for the whole page. The chart classes sessions, listening and aqh match the
// cssClass arguments given to barChart; uploads falls back to the plain rect fill.
const char kStyle[] =
    "*{box-sizing:border-box}"
    "body{margin:0;font:15px/1.45 system-ui,-apple-system,'Segoe UI',sans-serif;color:#1d2733;background:#f3f5f8}"
    "header{background:#1d2733;color:#fff;padding:12px 16px}header h1{margin:0;font-size:1.25rem}"
    "header p{margin:2px 0 0;color:#c5cfdb;font-size:.85rem;overflow-wrap:anywhere}"
    "main{max-width:1100px;margin:0 auto;padding:8px 12px 24px}"
    "section{background:#fff;border-radius:8px;padding:12px 14px;margin:12px 0;box-shadow:0 1px 2px #0002}"
    "h2{margin:0 0 8px;font-size:1.1rem}h3{margin:14px 0 4px;font-size:.95rem;color:#445}"
    ".cards{display:flex;flex-wrap:wrap;gap:8px;margin:4px 0 8px}"
    ".card{flex:1 1 130px;background:#eef2f7;border-radius:6px;padding:6px 10px}"
    ".card b{display:block;font-size:1.3rem}.card small{color:#556}"
    ".scroll{overflow-x:auto;-webkit-overflow-scrolling:touch}"
    "table{border-collapse:collapse;width:100%;font-size:.88rem}"
    "th,td{text-align:left;padding:4px 8px;border-bottom:1px solid #e3e7ee;vertical-align:top}"
    "td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}"
    "td.name{overflow-wrap:anywhere;min-width:8em}"
    "tr.silent td{background:#fde8e6}tr.silent td:first-child{border-left:4px solid #c0392b}"
    ".tag{display:inline-block;background:#c0392b;color:#fff;border-radius:4px;padding:0 6px;font-size:.75rem}"
    ".ok{color:#1e7b45}.note{color:#556;font-size:.85rem;margin:4px 0}"
    "svg.chart{display:block;width:100%;height:auto;max-height:260px}"
    "svg.chart rect{fill:#3b6fb6}svg.chart.sessions rect{fill:#5b9a68}svg.chart.listening rect{fill:#8a5bb0}"
    "svg.chart.aqh rect{fill:#c47f1c}"
    "svg.chart .axis{stroke:#889;stroke-width:1}svg.chart .grid{stroke:#dde;stroke-dasharray:3 3}"
    "svg.chart text{font-size:15px;fill:#556;font-family:system-ui,sans-serif}";

std::string card(const std::string& name, const std::string& value, const std::string& what) {
    return "<div class=\"card\"><b>" + figure(name, value) + "</b><small>" + html(what) + "</small></div>";
}

// Listening seconds per hour of UTC in [from, to), from the rollups: each
// feed's quarter-hours, on its auditor's clock, put on UTC with that
// auditor's offset of then. An auditor whose offset is not known is taken
// as UTC; unknown counts their seconds. audience gets the fleet's
// quarter-hour audience on UTC: per quarter-hour (its first second), the
// listeners of every feed with at least kRollupMinQuarter seconds in it,
// so stations in different zones add up where their listening meets.
bool listeningOnUtc(ReceiverStore& store, const std::vector<AuditorRow>& auditors, int64_t from, int64_t to,
                    std::map<int64_t, int64_t>& hours, std::map<int64_t, int64_t>& audience, int64_t& unknown,
                    std::string& error) {
    std::vector<ReceiverStore::AudienceFeed> feeds;
    if (!store.listAudienceFeeds(feeds, error)) return false;
    // Auditors are looked up by broadcaster and host. If two rows share both, the later one wins.
    std::map<std::pair<std::string, std::string>, const AuditorRow*> byName;
    for (const AuditorRow& a : auditors) byName[{a.broadcaster, a.host}] = &a;
    std::map<int64_t, const AuditorRow*> feedAuditor;
    for (const ReceiverStore::AudienceFeed& f : feeds) {
        // A feed is tied to its auditor by broadcaster and server. A feed with no matching auditor
        // gets nullptr, so its quarters are read as UTC and counted as unknown.
        auto found = byName.find({f.broadcaster, f.server});
        feedAuditor[f.id] = found == byName.end() ? nullptr : found->second;
    }
    std::vector<AudienceEntry> entries;
    std::vector<std::pair<int, int64_t>> slots;  // a row's seconds per slot
    std::string bad;
    // The month range is widened by the largest UTC offset on each side, so months whose local
    // quarters fall inside [from, to) on UTC are still read.
    bool read = store.readAudience(
        auditorMonth(from - kLargestUtcOffset), auditorMonth(to + kLargestUtcOffset),
        [&](const ReceiverStore::AudienceRow& row) {
            entries.clear();  // decoding appends
            // A row that cannot be decoded stops only its own callback. The message is kept in bad
            // and turned into a failure after the read, so the hours already gathered are not
            // trusted.
            if (!decodeAudienceEntries(row.entries, row.size, entries)) {
                bad = "a rollup row cannot be read";
                return;
            }
            slots.clear();
            for (const AudienceEntry& e : entries) {
                if (e.kind == AudienceKind::Seconds) slots.emplace_back(e.slot, e.value);
            }
            // Sorting by slot puts every entry of one slot next to the others, so the loop below
            // can sum each slot in a single pass.
            std::sort(slots.begin(), slots.end());
            auto found = feedAuditor.find(row.feed);
            const AuditorRow* auditor = found == feedAuditor.end() ? nullptr : found->second;
            for (std::size_t i = 0; i < slots.size();) {
                int64_t seconds = 0;
                std::size_t j = i;
                // j advances past every entry sharing slot i, summing their seconds. i then jumps
                // to j, so each slot is handled once.
                for (; j < slots.size() && slots[j].first == slots[i].first; ++j) seconds += slots[j].second;
                // at is the quarter's first second on the auditor's own clock, found from the
                // row's month and the slot.
                int64_t at = slotQuarter(row.month, slots[i].first) * kQuarterSeconds, offset = 0;
                i = j;
                bool known = auditor != nullptr && auditor->offsetAt(at, offset);
                // The offset is local minus UTC. With an offset of 3600 (UTC+01:00), a quarter
                // starting at 10:15 local lands at 09:15 UTC. An unknown offset stays 0.
                int64_t utc = at - offset;
                if (utc < from || utc >= to || seconds == 0) continue;
                hours[floorTo(utc, 3600)] += seconds;
                if (!known) unknown += seconds;
                // Each slot group of at least kRollupMinQuarter seconds adds one to its UTC
                // quarter-hour, so feeds from different zones add up in the same quarter-hour.
                if (seconds >= kRollupMinQuarter) ++audience[floorTo(utc, kQuarterSeconds)];
            }
        },
        error);
    // A store failure keeps the store's own error. A decode failure during an otherwise good read
    // reports bad instead.
    if (read && !bad.empty()) error = bad;
    return read && bad.empty();
}

// A measure as the page shows it: its name in figures and its heading.
struct Measure {
    const char* name;
    const char* heading;
};
// Names and headings in column order. measuresTable names the i-th text of audienceMeasureTexts by
// the i-th entry here, so this order has to follow that function's.
const Measure kMeasures[] = {
    {"sessions", "Sessions"}, {"short", "Short"},  {"tlh", "TLH"},   {"aqh", "AQH"},
    {"peak", "Peak"},         {"cume", "Cume"},    {"tsl", "TSL"},   {"active", "Avg active"},
};


// What the page shows of one station.
struct Station {
    std::string name;
    // Set from stationOffset. When false, offset stays 0 and the station is shown on UTC.
    bool clockKnown = false;
    // Seconds to add to UTC to get the station's clock.
    int64_t offset = 0;
    int64_t today = 0;  // its day number on its clock
    int64_t chartTo = 0;  // the end of its last whole quarter-hour, its clock
    std::vector<AudienceMeasures> yesterday, week;  // per daypart
    std::vector<std::pair<int64_t, int64_t>> quarters;  // its last 96 quarter-hours
    // The most listening of one daypart yesterday, then over the week, then
    // of one quarter-hour of the chart: the stations shown are the first.
    std::vector<int64_t> rank;
};

// Groups by broadcaster, so each report row's key is a broadcaster name that can be matched
// against Station::name.
AudienceQuery stationQuery(const std::vector<Daypart>& dayparts, int64_t from, int64_t to) {
    AudienceQuery query;
    query.by = ReportBy::Broadcaster;
    query.from = from;
    query.to = to;
    query.dayparts = dayparts;
    return query;
}

// Each station's measures. Stations whose clocks fall on the same day share
// their yesterday and week: one run of the report per range serves them all
// (two or three days at most, whatever the zones). The charts' quarter-hours
// come from one run over the stretch that holds every station's last 96
// (a quarter-hour's count does not depend on the range around it).
bool stationFigures(ReceiverStore& store, const std::vector<Daypart>& dayparts, int64_t now,
                    std::vector<Station>& stations, std::string& error) {
    // With no stations, no report is run at all.
    if (stations.empty()) return true;
    std::map<int64_t, std::map<std::string, Station*>> byDay;
    std::map<std::string, Station*> all;
    int64_t chartFrom = INT64_MAX, chartTo = INT64_MIN;
    for (Station& s : stations) {
        // Shifting now by the offset before taking the day number gives the station's own calendar
        // day, which can differ from the UTC day near midnight.
        s.today = utcDay(now + s.offset);
        s.chartTo = floorTo(now + s.offset, kQuarterSeconds);
        s.yesterday.assign(dayparts.size(), AudienceMeasures());
        s.week.assign(dayparts.size(), AudienceMeasures());
        // Stations on the same local day share one yesterday run and one week run. Stations are
        // keyed by name, so a repeated name keeps only the last Station.
        byDay[s.today][s.name] = &s;
        all[s.name] = &s;
        // The chart stretch runs from the earliest station's 24 hours back to the latest station's
        // end, so one run covers every station's 96 quarter-hours.
        chartFrom = std::min(chartFrom, s.chartTo - 86400);
        chartTo = std::max(chartTo, s.chartTo);
    }
    // Holds pointers into stations, which must not be resized while this runs. Rows for unknown
    // keys or out-of-range dayparts are dropped, and a failed report stops with the report's
    // error.
    auto run = [&](const AudienceQuery& query, const std::map<std::string, Station*>& named,
                   const std::function<void(Station&, AudienceRow&)>& take) {
        AudienceReport report;
        if (!runAudienceReport(store, query, report, error)) return false;
        for (AudienceRow& row : report.rows) {
            auto found = named.find(row.key);
            if (found != named.end() && row.daypart < query.dayparts.size()) take(*found->second, row);
        }
        return true;
    };
    for (const auto& day : byDay) {
        const int64_t today = day.first;
        // Day numbers times 86400 give the bounds: yesterday is [today-1, today) and the week is
        // the seven days [today-7, today), both ending before the current day.
        if (!run(stationQuery(dayparts, (today - 1) * 86400, today * 86400), day.second,
                 [](Station& s, AudienceRow& row) { s.yesterday[row.daypart] = row.measures; }) ||
            !run(stationQuery(dayparts, (today - 7) * 86400, today * 86400), day.second,
                 [](Station& s, AudienceRow& row) { s.week[row.daypart] = row.measures; })) {
            return false;
        }
    }
    // A single whole-day daypart is used, because the quarter counts, not the daypart measures,
    // are what this run is for.
    AudienceQuery chart = stationQuery({Daypart{"Whole day", 0x7f, 0, kQuartersPerDay}}, chartFrom, chartTo);
    chart.quarterCounts = true;
    bool charted = run(chart, all, [](Station& s, AudienceRow& row) {
        const int64_t last = s.chartTo / kQuarterSeconds;
        for (const auto& q : row.quarterCounts) {
            // Keeps only this station's own 96 quarters, [last-96, last), out of the shared
            // stretch. With chartTo at 10:00 local, these run from 10:00 the day before up to
            // 09:45.
            if (q.first >= last - kQuartersPerDay && q.first < last) s.quarters.push_back(q);
        }
    });
    if (!charted) return false;
    for (Station& s : stations) {
        s.rank.assign(3, 0);
        // rank holds three maxima: the busiest daypart of yesterday, then of the week, then the
        // busiest quarter-hour. They are compared in that order.
        for (const AudienceMeasures& m : s.yesterday) s.rank[0] = std::max(s.rank[0], m.listeningSeconds);
        for (const AudienceMeasures& m : s.week) s.rank[1] = std::max(s.rank[1], m.listeningSeconds);
        for (const auto& q : s.quarters) s.rank[2] = std::max(s.rank[2], q.second);
    }
    return true;
}

std::string measuresTable(const std::string& prefix, const std::vector<Daypart>& dayparts,
                          const std::vector<AudienceMeasures>& measures) {
    std::string table = "<div class=\"scroll\"><table><thead><tr><th>Daypart</th>";
    for (const Measure& m : kMeasures) table += std::string("<th class=\"n\">") + m.heading + "</th>";
    table += "</tr></thead><tbody>";
    // Stops at the shorter of the two lists, so a missing daypart's row is left out rather than
    // read out of range.
    for (std::size_t d = 0; d < dayparts.size() && d < measures.size(); ++d) {
        std::vector<std::string> texts = audienceMeasureTexts(measures[d]);
        // Figure names take the form prefix.d.measure, e.g. station.1.yesterday.0.aqh, with
        // dayparts counted from 0.
        std::string name = prefix + "." + number(static_cast<int64_t>(d)) + ".";
        table += "<tr><td class=\"name\">" + figure(name + "daypart", dayparts[d].name) + "</td>";
        for (std::size_t i = 0; i < texts.size(); ++i) {
            table += "<td class=\"n\">" + figure(name + kMeasures[i].name, texts[i]) + "</td>";
        }
        table += "</tr>";
    }
    return table + "</tbody></table></div>";
}

std::string audienceSection(ReceiverStore& store, const DashboardOptions& options,
                            const std::vector<AuditorRow>& auditors) {
    std::string body = "<section id=\"audience\"><h2>Audience</h2><p class=\"note\">Per station, on its own "
                       "clock: yesterday and the 7 days up to it are the calendar days of its auditors (the "
                       "receiver's time plus the offset from UTC most of them have), and the chart its last 96 "
                       "quarter-hours. TLH: listening hours; AQH: average quarter-hour audience; cume: distinct "
                       "listeners; TSL: time spent listening (TLH / cume, hours:minutes); short: sessions under "
                       "the qualifying length, left out of the rest.</p>";
    std::vector<Station> stations;
    for (const AuditorRow& a : auditors) {
        // Only neighbouring auditors with the same broadcaster are merged, so each run of equal
        // names makes one Station.
        if (!stations.empty() && stations.back().name == a.broadcaster) continue;
        Station s;
        s.name = a.broadcaster;
        // The station's clock comes from the vote among all its auditors, not only the first one
        // seen here.
        s.clockKnown = stationOffset(auditors, a.broadcaster, s.offset);
        stations.push_back(s);
    }
    std::string error;
    // A failure here costs only this section. The page still renders, with the error shown as a
    // note.
    if (!stationFigures(store, options.dayparts, options.now, stations, error)) {
        return body + "<p class=\"note\">The audience figures cannot be read: " + html(error) + "</p></section>";
    }
    // Sorted by rank in descending order. The stable sort keeps auditor order among equal ranks.
    std::stable_sort(stations.begin(), stations.end(),
                     [](const Station& a, const Station& b) { return a.rank > b.rank; });
    std::size_t shown = 0;
    for (const Station& s : stations) {
        // Stops at the first station with no listening in any of the three ranks, or once
        // kStationsShown stations are drawn.
        if (s.rank == std::vector<int64_t>(3, 0) || shown == static_cast<std::size_t>(DashboardOptions::kStationsShown)) {
            break;
        }
        // Stations are numbered from 1 in display order, so station.1 is always the busiest shown.
        std::string prefix = "station." + number(static_cast<int64_t>(++shown));
        std::string clock = s.clockKnown ? utcOffsetText(s.offset) : "UTC (its clock is not known yet)";
        body += "<h3>" + figure(prefix + ".name", s.name) + " <small>" + figure(prefix + ".clock", clock) +
                "</small></h3><p class=\"note\">Yesterday, " + figure(prefix + ".yesterday", dayText(s.today - 1)) +
                "</p>" + measuresTable(prefix + ".yesterday", options.dayparts, s.yesterday) +
                "<p class=\"note\">The 7 days from " + figure(prefix + ".week.from", dayText(s.today - 7)) + " to " +
                figure(prefix + ".week.to", dayText(s.today - 1)) + "</p>" +
                measuresTable(prefix + ".week", options.dayparts, s.week);
        std::map<int64_t, int64_t> counts(s.quarters.begin(), s.quarters.end());
        std::vector<Bar> bars;
        // first is the quarter index 96 quarters before chartTo, matching the quarters that
        // stationFigures kept.
        const int64_t first = s.chartTo / kQuarterSeconds - kQuartersPerDay;
        for (int64_t q = first; q < first + kQuartersPerDay; ++q) {
            Bar bar;
            auto found = counts.find(q);
            bar.value = found == counts.end() ? 0 : static_cast<double>(found->second);
            std::string when = reportTimeText(q * kQuarterSeconds);
            // One label every 24 quarters, i.e. every six hours, showing HH:MM on the station's
            // clock.
            if ((q - first) % 24 == 0) bar.label = when.substr(11, 5);
            bar.figure = prefix + ".aqh." + when;
            bar.tip = when.substr(0, 10) + " " + when.substr(11, 5) + ": " + shortNumber(bar.value) + " listeners";
            bars.push_back(bar);
        }
        body += "<p class=\"note\">Quarter-hour audience (listeners with at least 5 minutes in the quarter-hour), "
                "from " + figure(prefix + ".chart.from", reportTimeText(first * kQuarterSeconds)) + "</p>" +
                barChart("Quarter-hour audience of " + displayText(s.name) + ", last 24 hours", bars, "aqh");
    }
    if (shown == 0) body += "<p class=\"note\">No station had listeners in the last 7 days.</p>";
    // Counts every station not drawn, including those with no listening at all, whenever at least
    // one was shown.
    if (stations.size() > shown && shown != 0) {
        body += "<p class=\"note\">" + number(static_cast<int64_t>(stations.size() - shown)) +
                " more stations, with less listening: see <code>qvreceiver report --by "
                "broadcaster</code>.</p>";
    }
    return body + "</section>";
}

}  // namespace

std::string utcOffsetText(int64_t offset) {
    // Works in whole minutes of the absolute offset, with the sign printed apart: -19800 gives 330
    // minutes, i.e. "UTC-05:30". Leftover seconds are dropped.
    int64_t minutes = (offset < 0 ? -offset : offset) / 60;
    char text[40];
    snprintf(text, sizeof text, "UTC%c%02lld:%02lld", offset < 0 ? '-' : '+', static_cast<long long>(minutes / 60),
             static_cast<long long>(minutes % 60));
    return text;
}

bool stationOffset(const std::vector<AuditorRow>& auditors, const std::string& broadcaster, int64_t& offset) {
    std::map<int64_t, std::pair<int, int64_t>> votes;  // offset -> (auditors, their latest upload)
    for (const AuditorRow& a : auditors) {
        if (a.broadcaster != broadcaster || !a.offsetKnown) continue;
        // Each distinct offset among the station's auditors with a known clock collects a count
        // and its latest upload.
        auto& vote = votes[a.utcOffset];
        vote.first += 1;
        vote.second = std::max(vote.second, a.lastUpload);
    }
    // When no auditor of the station has a known offset, false is returned and offset is left as
    // it was.
    if (votes.empty()) return false;
    auto best = votes.begin();
    for (auto v = votes.begin(); v != votes.end(); ++v) {
        // The pairs compare by auditor count first, then by latest upload. Two at +3600 beat one
        // at +7200. A full tie keeps the lowest offset, since the map is ascending and only a
        // strictly larger pair replaces best.
        if (v->second > best->second) best = v;
    }
    offset = best->first;
    return true;
}

bool renderDashboard(ReceiverStore& store, const DashboardOptions& options, const DashboardLive& live,
                     std::string& page, std::string& error) {
    const int64_t now = options.now;
    std::string body;

    // Fleet.
    std::vector<AuditorRow> auditors;
    if (!store.listAuditors(auditors, error)) return false;
    int64_t silent = 0;
    std::string rows;
    int64_t index = 0;
    for (const AuditorRow& a : auditors) {
        // The latest of heartbeat and upload counts as the last sign of life. An auditor with
        // neither has last 0, so it is silent.
        int64_t last = std::max(a.lastHeartbeat, a.lastUpload);
        bool quiet = now - last > DashboardOptions::kSilentSeconds;
        silent += quiet ? 1 : 0;
        rows += std::string(quiet ? "<tr class=\"silent\">" : "<tr>") + "<td class=\"name\">" + html(a.broadcaster) +
                (quiet ? " <span class=\"tag\">silent</span>" : "") + "</td><td class=\"name\">" + html(a.host) +
                "</td><td>" + figure("fleet." + number(++index) + ".clock",
                                     a.offsetKnown ? utcOffsetText(a.utcOffset) : "unknown") +
                "</td><td>" + html(a.address) + "</td><td>" + html(a.version) + "</td><td class=\"name\">" +
                html(a.os) + "</td><td title=\"" + html(a.lastHeartbeat > 0 ? utcText(a.lastHeartbeat) + " UTC" : "") +
                "\">" + html(ago(a.lastHeartbeat, now)) + "</td><td title=\"" +
                html(a.lastUpload > 0 ? utcText(a.lastUpload) + " UTC" : "") + "\">" + html(ago(a.lastUpload, now)) +
                "</td></tr>";
    }
    body += "<section id=\"fleet\"><h2>Fleet</h2><div class=\"cards\">" +
            card("fleet.auditors", number(static_cast<int64_t>(auditors.size())), "auditors") +
            card("fleet.silent", number(silent), "silent for more than 30 minutes") + "</div>";
    if (auditors.empty()) {
        body += "<p class=\"note\">No auditor has uploaded yet.</p>";
    } else {
        body += "<p class=\"note\">Clock: the auditor's offset from UTC, learnt from the time each upload gives "
                "against the time it arrived.</p>"
                "<div class=\"scroll\"><table><thead><tr><th>Broadcaster</th><th>Host</th><th>Clock</th>"
                "<th>Address</th><th>Version</th><th>OS</th><th>Last heartbeat</th><th>Last upload</th></tr></thead>"
                "<tbody>" +
                rows + "</tbody></table></div>";
    }
    std::vector<UnverifiedHeartbeat> unverified;
    // At most kUnverifiedShown rows are returned, and the count shown below is the number of rows
    // returned.
    if (!store.listUnverifiedHeartbeats(DashboardOptions::kUnverifiedShown, unverified, error)) return false;
    if (!unverified.empty()) {
        std::string beats;
        for (const UnverifiedHeartbeat& b : unverified) {
            beats += "<tr><td class=\"name\">" + html(b.broadcaster) + "</td><td class=\"name\">" + html(b.host) +
                     "</td><td>" + html(b.peer) + "</td><td>" + html(b.address) + "</td><td>" + html(b.version) +
                     "</td><td class=\"name\">" + html(b.os) + "</td><td title=\"" + html(utcText(b.lastSeen)) +
                     " UTC\">" + html(ago(b.lastSeen, now)) + "</td><td class=\"n\">" + number(b.beats) +
                     "</td></tr>";
        }
        body += "<h3 id=\"unverified\">Unverified heartbeats</h3><p class=\"note\">" +
                figure("fleet.unverified", number(static_cast<int64_t>(unverified.size()))) +
                " broadcaster and host names were given by heartbeats that did not come from the address of "
                "that auditor's uploads (or named one that never uploaded): anyone can send those, so they "
                "count for nothing above.</p><div class=\"scroll\"><table><thead><tr><th>Broadcaster</th>"
                "<th>Host</th><th>From</th><th>Address given</th><th>Version</th><th>OS</th><th>Last seen</th>"
                "<th>Heartbeats</th></tr></thead><tbody>" +
                beats + "</tbody></table></div>";
    }
    body += "</section>";

    // Delivery: the receiver's clock, the 48 hours up to this one.
    const int64_t deliveryTo = floorTo(now, 3600) + 3600, deliveryFrom = deliveryTo - 48 * 3600;
    std::vector<DeliveryHour> hours;
    int64_t conflicts = 0;
    // Either read failing fails the whole page with the store's error.
    if (!store.deliveryByHour(deliveryFrom, deliveryTo, hours, error) ||
        !store.countConflicts(deliveryFrom, deliveryTo, conflicts, error)) {
        return false;
    }
    int64_t uploads = 0, sessions = 0, damaged = 0;
    std::map<int64_t, double> uploadsByHour, sessionsByHour;
    for (const DeliveryHour& h : hours) {
        uploads += h.uploads;
        sessions += h.sessions;
        damaged += h.damaged;
        uploadsByHour[h.hour] = static_cast<double>(h.uploads);
        sessionsByHour[h.hour] = static_cast<double>(h.sessions);
    }
    body += "<section id=\"delivery\"><h2>Delivery</h2><p class=\"note\">The last 48 hours, UTC, as received: from " +
            figure("delivery.from", reportTimeText(deliveryFrom)) + " to " +
            figure("delivery.to", reportTimeText(deliveryTo)) + ".</p><div class=\"cards\">" +
            card("delivery.uploads", number(uploads), "uploads") +
            card("delivery.sessions", number(sessions), "sessions") +
            card("delivery.damaged", number(damaged), "damaged entries") +
            card("delivery.conflicts", number(conflicts), "conflicts");
    std::map<int64_t, int64_t> listeningSeconds, fleetAudience;
    int64_t unknownClock = 0;
    std::string listeningError;
    // Runs before the cards div is closed so that its cards join the delivery cards. A failure
    // here does not fail the page.
    bool listened = listeningOnUtc(store, auditors, deliveryFrom, deliveryTo, listeningSeconds, fleetAudience,
                                   unknownClock, listeningError);
    std::pair<int64_t, int64_t> fleetPeak(0, 0);  // (listeners, quarter-hour), the earliest of the largest
    for (const auto& q : fleetAudience) {
        // fleetAudience is ascending by quarter, and only a strictly larger count replaces the
        // peak, so the earliest of equal peaks is kept.
        if (q.second > fleetPeak.first) fleetPeak = {q.second, q.first};
    }
    std::map<int64_t, double> listening;
    int64_t listeningTotal = 0;
    for (const auto& h : listeningSeconds) {
        // Seconds are turned into hours for the chart, while the total stays in whole seconds for
        // hoursText.
        listening[h.first] = static_cast<double>(h.second) / 3600.0;
        listeningTotal += h.second;
    }
    // The listening cards appear only when the rollups were read. Otherwise the chart's place gets
    // the error note below.
    if (listened) {
        body += card("delivery.listening_hours", hoursText(listeningTotal), "listening hours");
        body += "<div class=\"card\"><b>" + figure("delivery.peak", number(fleetPeak.first)) + "</b><small>" +
                (fleetPeak.first > 0 ? "listeners at the fleet's peak quarter-hour, " +
                                           figure("delivery.peak.at", reportTimeText(fleetPeak.second)) + " UTC"
                                     : std::string("listeners at the fleet's peak quarter-hour")) +
                "</small></div>";
    }
    // Closes the cards div opened with the delivery cards. All three charts use the same 48 hours
    // from deliveryFrom, so their bars line up.
    body += "</div><h3>Uploads per hour</h3>" +
            barChart("Uploads per hour, last 48 hours", hourlyBars(deliveryFrom, 48, uploadsByHour, "uploads"),
                     "uploads") +
            "<h3>Sessions per hour</h3>" +
            barChart("Sessions per hour, last 48 hours", hourlyBars(deliveryFrom, 48, sessionsByHour, "sessions"),
                     "sessions") +
            "<h3>Listening hours per hour</h3>";
    if (!listened) {
        body += "<p class=\"note\">The listening hours cannot be read: " + html(listeningError) + "</p>";
    } else {
        body += "<p class=\"note\">Each auditor's clock put on UTC with its offset of then" +
                std::string(unknownClock > 0 ? "; " + hoursText(unknownClock) +
                                                   " hours from auditors whose clock is not known are taken as UTC"
                                             : "") +
                ".</p>" +
                barChart("Listening hours per hour, last 48 hours, UTC",
                         hourlyBars(deliveryFrom, 48, listening, "listening hours"), "listening");
    }
    // The refusal and status tables appear only while the receiver is serving. Their counts come
    // from the live state, not from the store.
    if (live.serving) {
        uint64_t refused = 0;
        std::string refusalRows;
        for (const auto& r : live.refusals) {
            refused += r.second;
            refusalRows += "<tr><td>" + html(r.first) + "</td><td class=\"n\">" +
                           figure("refused." + r.first, number(static_cast<int64_t>(r.second))) + "</td></tr>";
        }
        std::string statusRows;
        for (const auto& s : live.statuses) {
            statusRows += "<tr><td>" + number(s.first) + "</td><td class=\"n\">" +
                          number(static_cast<int64_t>(s.second)) + "</td></tr>";
        }
        // An empty status list still gets one row, so the table never renders empty.
        if (statusRows.empty()) statusRows = "<tr><td colspan=\"2\">none yet</td></tr>";
        body += "<h3>Requests refused, by reason</h3><p class=\"note\">Since this receiver started; " +
                number(static_cast<int64_t>(live.openConnections)) + " connections open now.</p>" +
                "<div class=\"scroll\"><table><thead><tr><th>Reason</th><th class=\"n\">Refused</th></tr></thead>"
                "<tbody>" +
                refusalRows + "<tr><th>all</th><th class=\"n\">" + number(static_cast<int64_t>(refused)) +
                "</th></tr></tbody></table></div>" +
                "<h3>Requests by status</h3><div class=\"scroll\"><table><thead><tr><th>Status</th>"
                "<th class=\"n\">Requests</th></tr></thead><tbody>" +
                statusRows + "</tbody></table></div>";
    }
    body += "</section>";

    body += audienceSection(store, options, auditors);

    // The Content-Security-Policy allows only inline styles and data: images, so the page carries
    // its own stylesheet and inline SVG and loads nothing else. The data: icon keeps the browser
    // from asking for one.
    page = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
           "img-src data:\">"
           "<link rel=\"icon\" href=\"data:,\">"
           "<title>qvreceiver dashboard</title><style>" +
           std::string(kStyle) + "</style></head><body><header><h1>qvreceiver</h1><p>" + html(options.storeText) +
           " &middot; " + html(utcText(now)) + " UTC</p></header><main>" + body + "</main></body></html>\n";
    // page is assigned only here, so on any failure above it is left as it was.
    return true;
}
