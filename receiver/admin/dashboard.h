#ifndef QV_RECEIVER_ADMIN_DASHBOARD_H
#define QV_RECEIVER_ADMIN_DASHBOARD_H

#include "receiver/report/audience_report.h"
#include "receiver/store/receiver_store.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// What a serving receiver counted since it started, beside what its store holds.
struct DashboardLive {
    bool serving = false;
    std::vector<std::pair<std::string, uint64_t>> refusals;  // reason, count
    std::vector<std::pair<int, uint64_t>> statuses;          // status, requests answered with it
    uint64_t openConnections = 0;
};

// The dashboard: one HTML page with its charts drawn as inline SVG and its
// style inline, asking for nothing else (no scripts, fonts, styles or
// images from anywhere), readable on a laptop and on a phone.
//  - Fleet: every auditor that uploaded, its clock's offset from UTC, its
//    last verified heartbeat and upload; one silent for more than
//    kSilentSeconds is marked. Below it, apart, the latest kUnverifiedShown
//    unverified heartbeats (ones that did not come from where that
//    auditor's uploads came from): they count for nothing in the fleet.
//  - Delivery (UTC, the receiver's clock): uploads and sessions received per
//    hour over the last 48 hours, and beside them the listening hours of
//    those hours, each auditor's clock put on UTC with its offset of then;
//    damaged entries and conflicts, and the requests refused by reason
//    since the receiver started.
//  - Audience (each station's own clock): for the kStationsShown stations
//    with the most listening yesterday, the audience measures by daypart
//    (as `qvreceiver report --by broadcaster` gives them) for yesterday and
//    for the seven days up to and including yesterday, and the
//    quarter-hour audience of its last 96 whole quarter-hours. A station's
//    calendar is its auditors' clock: the receiver's now plus the offset
//    most of its auditors have (stationOffset).
// Every figure is read from the store's rollups, never from the pieces, so
// the page costs the same whatever the fleet sent. Every figure a test or a
// reader may compare carries data-figure="NAME".
struct DashboardOptions {
    static const int64_t kSilentSeconds = 30 * 60;
    static const int kUnverifiedShown = 50;
    static const int kStationsShown = 20;
    int64_t now = 0;  // the receiver's clock, seconds since 1970
    std::string storeText;  // where the store is, for the page's header (no password)
    std::vector<Daypart> dayparts = defaultDayparts();
};

// A station's clock: the offset that most of its auditors with a known
// one have (a tie goes to the one whose auditor uploaded last); false when
// none of them is known.
bool stationOffset(const std::vector<AuditorRow>& auditors, const std::string& broadcaster, int64_t& offset);

// "UTC+05:30", "UTC-03:00", "UTC+00:00".
std::string utcOffsetText(int64_t offset);

bool renderDashboard(ReceiverStore& store, const DashboardOptions& options, const DashboardLive& live,
                     std::string& html, std::string& error);

#endif
