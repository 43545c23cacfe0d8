#include "receiver/admin/dashboard.h"

#include "receiver/report/session_report.h"
#include "receiver/testing/store_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace fx = upload_fixture;

namespace {

using Kind = StoreLocation::Kind;

class DashboardTest : public StoreFixture {};

INSTANTIATE_TEST_SUITE_P(BothStores, DashboardTest, ::testing::Values(Kind::Sqlite, Kind::Postgresql),
                         storeKindName);

// The page's figure NAME, as shown.
std::string pageFigure(const std::string& page, const std::string& name) {
    std::string mark = "data-figure=\"" + name + "\">";
    std::string::size_type at = page.find(mark);
    if (at == std::string::npos) return "(missing " + name + ")";
    at += mark.size();
    return page.substr(at, page.find('<', at) - at);
}

TEST_P(DashboardTest, ShowsWhatTheStoreAndTheReportSay) {
    const int64_t now = 1800000000;
    std::vector<fx::Entry> entries = fx::entries(4, "one");
    entries[0].presentation = "&lt;script&gt;alert(1)&lt;/script&gt;";  // as the auditor escapes it
    entries[1].start = "06/15/2021 09:30:00";                           // one visit in two pieces
    entries[1].end = "06/15/2021 10:00:00";
    entries[1].presentation = entries[2].presentation = "/live/long";
    entries[1].clientId = entries[2].clientId = "wmt-long";
    entries[2].start = "06/15/2021 10:00:00";
    entries[2].end = "06/15/2021 10:45:00";
    ASSERT_EQ(store("a", fx::uploadBody("a", "pw", fx::logFile("f1", entries)), now - 5000),
              ReceiverStore::StoreResult::Stored);
    ASSERT_EQ(store("a", body("a", "f2", 2, "old"), now - 49 * 3600), ReceiverStore::StoreResult::Stored);
    std::string error;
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
    EXPECT_EQ(pageFigure(page, "fleet.silent"), "1");  // a: last heard 5000 s ago
    EXPECT_NE(page.find("<tr class=\"silent\"><td class=\"name\">a <span"), std::string::npos);
    EXPECT_EQ(pageFigure(page, "fleet.unverified"), "2");
    std::string apart = page.substr(page.find("id=\"unverified\""));
    EXPECT_NE(apart.find("<tr><td class=\"name\">b</td>"), std::string::npos);
    EXPECT_NE(apart.find("<tr><td class=\"name\">a</td>"), std::string::npos);
    EXPECT_EQ(pageFigure(page, "delivery.uploads"), "1");  // the other upload is 49 hours old
    EXPECT_EQ(pageFigure(page, "delivery.sessions"), "4");
    EXPECT_EQ(pageFigure(page, "refused.forbidden"), "3");

    // The audience figures are the report's for the window the page names.
    int64_t from = 0, to = 0;
    bool dateOnly = false;
    ASSERT_TRUE(parseReportTime(pageFigure(page, "audience.from"), from, dateOnly));
    ASSERT_TRUE(parseReportTime(pageFigure(page, "audience.to"), to, dateOnly));
    EXPECT_EQ(pageFigure(page, "audience.to"), "2021-06-15T11:00");  // the hour after the latest start
    Report report;
    ASSERT_TRUE(runReport(*store_, ReportBy::Hour, from, to, report, error)) << error;
    EXPECT_EQ(report.total.sessions, 5);  // six pieces, two of them one visit
    EXPECT_EQ(pageFigure(page, "audience.sessions"), std::to_string(report.total.sessions));
    EXPECT_EQ(pageFigure(page, "audience.listening_hours"), hoursText(report.total.listeningSeconds));
    EXPECT_EQ(pageFigure(page, "audience.clients"), std::to_string(report.total.clients));
    EXPECT_EQ(pageFigure(page, "audience.peak"), std::to_string(report.total.peak));
    ASSERT_TRUE(runReport(*store_, ReportBy::Presentation, from, to, report, error)) << error;
    EXPECT_EQ(pageFigure(page, "top.1.presentation"), report.rows[0].key);
    EXPECT_EQ(pageFigure(page, "top.1.listening_hours"), hoursText(report.rows[0].figures.listeningSeconds));

    // Nothing from elsewhere, and a name from an auditor is only ever text.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    for (const char* outside : {"http:", "https:", "//", "src=", "@import", "url("}) {
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    }
}

}  // namespace
