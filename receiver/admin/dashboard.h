#ifndef QV_RECEIVER_ADMIN_DASHBOARD_H
#define QV_RECEIVER_ADMIN_DASHBOARD_H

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
//  - Fleet: every auditor that uploaded, its last verified heartbeat and
//    upload; one silent for more than kSilentSeconds is marked. Below it,
//    apart, the latest kUnverifiedShown unverified heartbeats (ones that
//    did not come from where that auditor's uploads came from): they
//    count for nothing in the fleet.
//  - Delivery: uploads and sessions received per hour over the last 48
//    hours of the receiver's clock, damaged entries and conflicts in them,
//    and the requests refused by reason since the receiver started.
//  - Audience (the auditors' clocks): listening hours per hour over the 48
//    hours up to the latest session stored, its totals and top
//    presentations (as `qvreceiver report` gives them for that window), and
//    each day's peak concurrency over the last 14 days of that clock.
// Every figure a test or a reader may compare carries data-figure="NAME".
struct DashboardOptions {
    static const int64_t kSilentSeconds = 30 * 60;
    static const int kTopPresentations = 10;
    static const int kUnverifiedShown = 50;
    int64_t now = 0;  // the receiver's clock, seconds since 1970
    std::string storeText;  // where the store is, for the page's header (no password)
};

bool renderDashboard(ReceiverStore& store, const DashboardOptions& options, const DashboardLive& live,
                     std::string& html, std::string& error);

#endif
