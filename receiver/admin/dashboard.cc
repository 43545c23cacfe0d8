#include "receiver/admin/dashboard.h"

#include "receiver/report/session_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace {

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

std::string ago(int64_t then, int64_t now) {
    if (then <= 0) return "never";
    int64_t seconds = std::max<int64_t>(0, now - then);
    if (seconds < 120) return number(seconds) + " s ago";
    if (seconds < 2 * 3600) return number(seconds / 60) + " min ago";
    if (seconds < 2 * 86400) return number(seconds / 3600) + " h ago";
    return number(seconds / 86400) + " days ago";
}

// A round number at or above value, for a chart's top line: 1, 2 or 5 times a power of ten.
double roundUp(double value) {
    if (value <= 0) return 1;
    double power = std::pow(10.0, std::floor(std::log10(value)));
    for (double step : {1.0, 2.0, 5.0, 10.0}) {
        if (value <= step * power) return step * power;
    }
    return 10 * power;
}

std::string shortNumber(double value) {
    char text[32];
    if (value == std::floor(value)) {
        snprintf(text, sizeof text, "%.0f", value);
    } else {
        snprintf(text, sizeof text, "%.2f", value);
    }
    return text;
}

struct Bar {
    std::string label;  // under the bar, when shown; may be empty
    std::string tip;    // the bar's own title
    double value = 0;
};

// A bar chart as inline SVG, scaled to the width of its box.
std::string barChart(const std::string& title, const std::vector<Bar>& bars, const std::string& cssClass) {
    const double width = 640, height = 190, left = 52, bottom = 26, top = 12;
    double most = 0;
    for (const Bar& bar : bars) most = std::max(most, bar.value);
    double scale = roundUp(most);
    double plotWidth = width - left - 4, plotHeight = height - top - bottom;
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
        double h = plotHeight * bars[i].value / scale;
        snprintf(buffer, sizeof buffer, "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\">", x + step * 0.1,
                 top + plotHeight - h, step * 0.8, h);
        svg += buffer + std::string("<title>") + html(bars[i].tip) + "</title></rect>";
        if (!bars[i].label.empty()) {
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
    std::vector<Bar> bars;
    for (int i = 0; i < hours; ++i) {
        int64_t hour = from + static_cast<int64_t>(i) * 3600;
        Bar bar;
        auto found = values.find(hour);
        bar.value = found == values.end() ? 0 : found->second;
        std::string when = reportTimeText(hour);  // YYYY-MM-DDTHH:MM
        if (i % 12 == 0) bar.label = when.substr(11, 2) == "00" ? when.substr(5, 5) : when.substr(11, 5);
        bar.tip = when.substr(0, 10) + " " + when.substr(11, 5) + ": " + shortNumber(bar.value) + " " + unit;
        bars.push_back(bar);
    }
    return bars;
}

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
    "svg.chart.peak rect{fill:#c47f1c}"
    "svg.chart .axis{stroke:#889;stroke-width:1}svg.chart .grid{stroke:#dde;stroke-dasharray:3 3}"
    "svg.chart text{font-size:15px;fill:#556;font-family:system-ui,sans-serif}";

std::string card(const std::string& name, const std::string& value, const std::string& what) {
    return "<div class=\"card\"><b>" + figure(name, value) + "</b><small>" + html(what) + "</small></div>";
}

}  // namespace

bool renderDashboard(ReceiverStore& store, const DashboardOptions& options, const DashboardLive& live,
                     std::string& page, std::string& error) {
    const int64_t now = options.now;
    std::string body;

    // Fleet.
    std::vector<AuditorRow> auditors;
    if (!store.listAuditors(auditors, error)) return false;
    int64_t silent = 0;
    std::string rows;
    for (const AuditorRow& a : auditors) {
        int64_t last = std::max(a.lastHeartbeat, a.lastUpload);
        bool quiet = now - last > DashboardOptions::kSilentSeconds;
        silent += quiet ? 1 : 0;
        rows += std::string(quiet ? "<tr class=\"silent\">" : "<tr>") + "<td class=\"name\">" + html(a.broadcaster) +
                (quiet ? " <span class=\"tag\">silent</span>" : "") + "</td><td class=\"name\">" + html(a.host) +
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
        body += "<div class=\"scroll\"><table><thead><tr><th>Broadcaster</th><th>Host</th><th>Address</th>"
                "<th>Version</th><th>OS</th><th>Last heartbeat</th><th>Last upload</th></tr></thead><tbody>" +
                rows + "</tbody></table></div>";
    }
    std::vector<UnverifiedHeartbeat> unverified;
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
    body += "<section id=\"delivery\"><h2>Delivery</h2><p class=\"note\">The last 48 hours, UTC, as received.</p>"
            "<div class=\"cards\">" +
            card("delivery.uploads", number(uploads), "uploads") +
            card("delivery.sessions", number(sessions), "sessions") +
            card("delivery.damaged", number(damaged), "damaged entries") +
            card("delivery.conflicts", number(conflicts), "conflicts") + "</div><h3>Uploads per hour</h3>" +
            barChart("Uploads per hour, last 48 hours", hourlyBars(deliveryFrom, 48, uploadsByHour, "uploads"),
                     "uploads") +
            "<h3>Sessions per hour</h3>" +
            barChart("Sessions per hour, last 48 hours", hourlyBars(deliveryFrom, 48, sessionsByHour, "sessions"),
                     "sessions");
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

    // Audience: the auditors' clocks, the 48 hours up to the latest session.
    int64_t latest = 0;
    bool found = false;
    if (!store.latestPieceStart(latest, found, error)) return false;
    body += "<section id=\"audience\"><h2>Audience</h2>";
    if (!found) {
        body += "<p class=\"note\">No sessions stored yet.</p>";
    } else {
        const int64_t to = floorTo(latest, 3600) + 3600, from = to - 48 * 3600;
        const int64_t daysTo = floorTo(to - 1, 86400) + 86400, daysFrom = daysTo - 14 * 86400;
        ReportPieces pieces;
        if (!store.readReportPieces(std::min(from, daysFrom), std::max(to, daysTo),
                                    [&pieces](const ReportPiece& piece) { pieces.add(piece); }, error)) {
            return false;
        }
        Report byHour = pieces.build(ReportBy::Hour, from, to);
        Report byPresentation = pieces.build(ReportBy::Presentation, from, to);
        Report byDay = pieces.build(ReportBy::Day, daysFrom, daysTo);
        std::map<int64_t, double> listening;
        for (const ReportRow& row : byHour.rows) {
            int64_t hour = 0;
            bool dateOnly = false;
            if (parseReportTime(row.key, hour, dateOnly)) {
                listening[hour] = static_cast<double>(row.figures.listeningSeconds) / 3600.0;
            }
        }
        const ReportFigures& t = byHour.total;
        body += "<p class=\"note\">From " + figure("audience.from", reportTimeText(from)) + " to " +
                figure("audience.to", reportTimeText(to)) +
                " on the auditors' clocks: the 48 hours up to the latest session stored.</p><div class=\"cards\">" +
                card("audience.sessions", number(t.sessions), "sessions") +
                card("audience.listening_hours", hoursText(t.listeningSeconds), "listening hours") +
                card("audience.clients", number(t.clients), "distinct clients") +
                card("audience.peak", number(t.peak), "peak concurrent listeners") +
                "</div><h3>Listening hours per hour</h3>" +
                barChart("Listening hours per hour", hourlyBars(from, 48, listening, "listening hours"), "listening");
        body += "<h3>Top presentations</h3><div class=\"scroll\"><table><thead><tr><th>#</th><th>Presentation</th>"
                "<th class=\"n\">Sessions</th><th class=\"n\">Listening hours</th><th class=\"n\">Clients</th>"
                "<th class=\"n\">Peak</th></tr></thead><tbody>";
        int rank = 0;
        for (const ReportRow& row : byPresentation.rows) {
            if (++rank > DashboardOptions::kTopPresentations) break;
            std::string prefix = "top." + number(rank) + ".";
            const ReportFigures& f = row.figures;
            body += "<tr><td>" + number(rank) + "</td><td class=\"name\">" + figure(prefix + "presentation", row.key) +
                    "</td><td class=\"n\">" + figure(prefix + "sessions", number(f.sessions)) +
                    "</td><td class=\"n\">" + figure(prefix + "listening_hours", hoursText(f.listeningSeconds)) +
                    "</td><td class=\"n\">" + figure(prefix + "clients", number(f.clients)) + "</td><td class=\"n\">" +
                    figure(prefix + "peak", number(f.peak)) + "</td></tr>";
        }
        body += "</tbody></table></div>";
        std::vector<Bar> peaks;
        std::string dayRows;
        std::map<std::string, const ReportFigures*> days;
        for (const ReportRow& row : byDay.rows) days[row.key] = &row.figures;
        for (int64_t day = daysFrom; day < daysTo; day += 86400) {
            std::string key = reportTimeText(day).substr(0, 10);
            auto d = days.find(key);
            Bar bar;
            bar.value = d == days.end() ? 0 : static_cast<double>(d->second->peak);
            bar.label = (day - daysFrom) % (3 * 86400) == 0 ? key.substr(5) : "";
            bar.tip = key + ": peak " + shortNumber(bar.value);
            peaks.push_back(bar);
            if (d != days.end()) {
                dayRows = "<tr><td>" + key + "</td><td class=\"n\">" + figure("day." + key + ".peak", number(d->second->peak)) +
                          "</td><td class=\"n\">" + number(d->second->sessions) + "</td><td class=\"n\">" +
                          hoursText(d->second->listeningSeconds) + "</td></tr>" + dayRows;
            }
        }
        body += "<h3>Peak concurrency per day</h3>" + barChart("Peak concurrent listeners per day, last 14 days", peaks, "peak") +
                "<div class=\"scroll\"><table><thead><tr><th>Day</th><th class=\"n\">Peak</th><th class=\"n\">Sessions</th>"
                "<th class=\"n\">Listening hours</th></tr></thead><tbody>" +
                dayRows + "</tbody></table></div>";
    }
    body += "</section>";

    page = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
           "img-src data:\">"
           "<link rel=\"icon\" href=\"data:,\">"
           "<title>qvreceiver dashboard</title><style>" +
           std::string(kStyle) + "</style></head><body><header><h1>qvreceiver</h1><p>" + html(options.storeText) +
           " &middot; " + html(utcText(now)) + " UTC</p></header><main>" + body + "</main></body></html>\n";
    return true;
}
