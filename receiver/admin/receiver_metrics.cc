/*
 * Counts the receiver's requests, uploads, heartbeats, store times, connections and refusals with
 * relaxed atomic counters, and writes them in the Prometheus text exposition format. Recorders
 * such as answered, uploadStored and storeTook each bump a counter without locking. snapshot()
 * loads every counter once into a plain Snapshot and turns the per-bucket store times into
 * cumulative counts; exposition() then formats that Snapshot. Because every load is relaxed, a
 * snapshot's counters may be read at slightly different moments.
 */
#include "receiver/admin/receiver_metrics.h"

#include <cstdio>

// Upper bounds in seconds, ascending. storeBuckets_ has one more slot past these for store calls
// over 10 s, which only the +Inf bucket and the count show.
const std::array<double, 13> ReceiverMetrics::kStoreBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

namespace {

// The index of each label is its Refusal's numeric value, so the order must follow the
// enumeration; the static_assert below checks only the count.
const char* const kRefusalLabels[] = {"per_address", "capacity",    "evicted",   "handshake",  "head_timeout",
                                      "body_timeout", "busy",       "forbidden", "bad_request",
                                      "backoff"};
static_assert(sizeof kRefusalLabels / sizeof kRefusalLabels[0] ==
                  static_cast<std::size_t>(ReceiverMetrics::Refusal::Count),
              "a label for every refusal");

// Writes the HELP and TYPE lines that precede a metric's samples.
void family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// labels is either empty or a complete {name="value"} block, written directly after the metric
// name.
void sample(std::string& out, const char* name, const std::string& labels, uint64_t value) {
    out += name;
    out += labels;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

// Bucket bounds printed plainly ("0.0025", "10"), as Prometheus's own
// clients do.
std::string number(double value) {
    // %.6g keeps at most six significant digits and drops trailing zeros: 0.0025 prints as
    // "0.0025", 1 as "1", 10 as "10".
    char text[32];
    snprintf(text, sizeof text, "%.6g", value);
    return text;
}

}  // namespace

const char* ReceiverMetrics::refusalLabel(Refusal reason) {
    std::size_t index = static_cast<std::size_t>(reason);
    // A value at or past Count yields "unknown" rather than reading past the table.
    return index < static_cast<std::size_t>(Refusal::Count) ? kRefusalLabels[index] : "unknown";
}

ReceiverMetrics::ReceiverMetrics()
    : received_(0), open_(0), uploads_(0), duplicates_(0), conflicts_(0), heartbeats_(0), sessions_(0),
      storeMicros_(0) {
    // Every array counter is zeroed explicitly, alongside the scalars set in the initializer list.
    for (auto& counter : byStatus_) counter.store(0, std::memory_order_relaxed);
    for (auto& counter : storeBuckets_) counter.store(0, std::memory_order_relaxed);
    for (auto& counter : refused_) counter.store(0, std::memory_order_relaxed);
}

void ReceiverMetrics::answered(int status) {
    // Any status below 100 or past the array's end is counted in slot 0, which snapshot reports as
    // notAnswered and exposition as status="none".
    add(byStatus_[status >= 100 && status < static_cast<int>(byStatus_.size()) ? status : 0]);
}

void ReceiverMetrics::uploadStored(std::size_t entries) {
    add(uploads_);
    // sessions_ grows by the entry count, not by one, so it totals session entries across stored
    // uploads.
    sessions_.fetch_add(entries, std::memory_order_relaxed);
}

void ReceiverMetrics::storeTook(int64_t microseconds) {
    // A negative duration is counted as zero time.
    if (microseconds < 0) microseconds = 0;
    double seconds = static_cast<double>(microseconds) / 1e6;
    std::size_t bucket = 0;
    while (bucket < kStoreBuckets.size() && seconds > kStoreBuckets[bucket]) ++bucket;
    add(storeBuckets_[bucket]);
    // The sum is kept as integer microseconds and only turned into seconds at snapshot time.
    storeMicros_.fetch_add(static_cast<uint64_t>(microseconds), std::memory_order_relaxed);
}

ReceiverMetrics::Snapshot ReceiverMetrics::snapshot() const {
    Snapshot now;
    const auto relaxed = std::memory_order_relaxed;
    now.notAnswered = byStatus_[0].load(relaxed);
    // Only statuses with a nonzero count are listed, in ascending order.
    for (std::size_t status = 100; status < byStatus_.size(); ++status) {
        uint64_t count = byStatus_[status].load(relaxed);
        if (count != 0) now.byStatus.emplace_back(static_cast<int>(status), count);
    }
    now.uploadsStored = uploads_.load(relaxed);
    now.duplicates = duplicates_.load(relaxed);
    now.conflicts = conflicts_.load(relaxed);
    now.heartbeats = heartbeats_.load(relaxed);
    now.sessions = sessions_.load(relaxed);
    now.receivedBytes = received_.load(relaxed);
    uint64_t below = 0;
    // Each bucket's count is turned into a running total, so bucket i holds every call at or below
    // its bound; per-bucket counts 2, 0, 1 become 2, 2, 3.
    for (std::size_t i = 0; i < kStoreBuckets.size(); ++i) {
        below += storeBuckets_[i].load(relaxed);
        now.storeBuckets[i] = below;
    }
    // Adding the overflow slot makes storeCount the total number of store calls, which is the +Inf
    // bucket's value.
    now.storeCount = below + storeBuckets_[kStoreBuckets.size()].load(relaxed);
    now.storeSeconds = static_cast<double>(storeMicros_.load(relaxed)) / 1e6;
    now.openConnections = open_.load(relaxed);
    for (std::size_t i = 0; i < refused_.size(); ++i) now.refused[i] = refused_[i].load(relaxed);
    return now;
}

std::string ReceiverMetrics::exposition(const Snapshot& snapshot) {
    std::string out;
    family(out, "qvreceiver_requests_total", "counter",
           "Requests by the status they were answered with (none: not answered).");
    for (const auto& entry : snapshot.byStatus) {
        sample(out, "qvreceiver_requests_total", "{status=\"" + std::to_string(entry.first) + "\"}", entry.second);
    }
    // The unanswered count is always written, even at zero, after the per-status samples.
    sample(out, "qvreceiver_requests_total", "{status=\"none\"}", snapshot.notAnswered);

    family(out, "qvreceiver_uploads_total", "counter", "Uploads committed, by what they turned out to be.");
    sample(out, "qvreceiver_uploads_total", "{result=\"stored\"}", snapshot.uploadsStored);
    sample(out, "qvreceiver_uploads_total", "{result=\"duplicate\"}", snapshot.duplicates);
    sample(out, "qvreceiver_uploads_total", "{result=\"conflict\"}", snapshot.conflicts);

    family(out, "qvreceiver_heartbeats_total", "counter", "Heartbeats stored.");
    sample(out, "qvreceiver_heartbeats_total", "", snapshot.heartbeats);
    family(out, "qvreceiver_sessions_total", "counter", "Session entries of stored uploads.");
    sample(out, "qvreceiver_sessions_total", "", snapshot.sessions);
    family(out, "qvreceiver_received_bytes_total", "counter", "Request bytes read (after TLS).");
    sample(out, "qvreceiver_received_bytes_total", "", snapshot.receivedBytes);

    family(out, "qvreceiver_store_seconds", "histogram", "Time of the store call of one upload or heartbeat.");
    for (std::size_t i = 0; i < kStoreBuckets.size(); ++i) {
        sample(out, "qvreceiver_store_seconds_bucket", "{le=\"" + number(kStoreBuckets[i]) + "\"}",
               snapshot.storeBuckets[i]);
    }
    sample(out, "qvreceiver_store_seconds_bucket", "{le=\"+Inf\"}", snapshot.storeCount);
    char sum[48];
    // Six decimals keep the sum at microsecond resolution, the precision it was recorded in.
    snprintf(sum, sizeof sum, "%.6f", snapshot.storeSeconds);
    out += std::string("qvreceiver_store_seconds_sum ") + sum + "\n";
    sample(out, "qvreceiver_store_seconds_count", "", snapshot.storeCount);

    family(out, "qvreceiver_open_connections", "gauge", "Intake connections open now.");
    sample(out, "qvreceiver_open_connections", "", snapshot.openConnections);

    family(out, "qvreceiver_refused_total", "counter", "Connections and requests turned away, by reason.");
    // Sample i is labelled kRefusalLabels[i], so refused follows the same enumeration order as the
    // label table.
    for (std::size_t i = 0; i < snapshot.refused.size(); ++i) {
        sample(out, "qvreceiver_refused_total",
               std::string("{reason=\"") + kRefusalLabels[i] + "\"}", snapshot.refused[i]);
    }
    return out;
}
