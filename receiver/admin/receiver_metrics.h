#ifndef QV_RECEIVER_ADMIN_RECEIVER_METRICS_H
#define QV_RECEIVER_ADMIN_RECEIVER_METRICS_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The receiver's counters for its operators: what the intake answered and
// stored, how long the store took, and every reason a connection or request
// was turned away. Every update is one relaxed atomic operation and takes no
// lock, so the I/O loop and the workers count as they go; a snapshot reads
// each counter once (the counters are not read at one instant together).
class ReceiverMetrics {
public:
    // Why a connection or request was turned away.
    enum class Refusal {
        PerAddress,   // closed at once: its address had too many open
        Capacity,     // closed at once: the receiver had too many open
        Evicted,      // closed to make room for a newcomer
        Handshake,    // not TLS, or a TLS handshake that failed
        HeadTimeout,  // no whole request head in time
        BodyTimeout,  // a body that stopped making progress
        Busy,         // answered 503: the memory cap was reached
        Forbidden,    // answered 403: no account, or a wrong password
        BadRequest,   // answered 400: not a request we could read
        Backoff,      // answered 503: too many failed password checks of its address or account
        Count
    };
    static const char* refusalLabel(Refusal reason);

    // Upper bounds, in seconds, of the store-time histogram's buckets.
    static const std::array<double, 13> kStoreBuckets;

    struct Snapshot {
        std::vector<std::pair<int, uint64_t>> byStatus;  // answered requests per status, rising; no zeros
        uint64_t notAnswered = 0;                        // requests that got no status
        uint64_t uploadsStored = 0;
        uint64_t duplicates = 0;
        uint64_t conflicts = 0;
        uint64_t heartbeats = 0;
        uint64_t sessions = 0;       // entries of stored uploads
        uint64_t receivedBytes = 0;  // request bytes read, after TLS
        std::array<uint64_t, 13> storeBuckets{};  // cumulative, as exposed: calls of at most kStoreBuckets[i]
        uint64_t storeCount = 0;
        double storeSeconds = 0;
        uint64_t openConnections = 0;
        std::array<uint64_t, static_cast<std::size_t>(Refusal::Count)> refused{};

        uint64_t refusedFor(Refusal reason) const { return refused[static_cast<std::size_t>(reason)]; }
    };

    ReceiverMetrics();
    ReceiverMetrics(const ReceiverMetrics&) = delete;
    ReceiverMetrics& operator=(const ReceiverMetrics&) = delete;

    // A request answered with status (100-999), or with none (0).
    void answered(int status);
    void uploadStored(std::size_t entries);
    void duplicate() { add(duplicates_); }
    void conflict() { add(conflicts_); }
    void heartbeat() { add(heartbeats_); }
    void received(std::size_t bytes) { received_.fetch_add(bytes, std::memory_order_relaxed); }
    // One store call of an upload or heartbeat.
    void storeTook(int64_t microseconds);
    void refused(Refusal reason, uint64_t count = 1) {
        refused_[static_cast<std::size_t>(reason)].fetch_add(count, std::memory_order_relaxed);
    }
    void setOpenConnections(std::size_t open) { open_.store(open, std::memory_order_relaxed); }

    Snapshot snapshot() const;

    // The snapshot in Prometheus's text exposition format (version 0.0.4).
    static std::string exposition(const Snapshot& snapshot);

private:
    static void add(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

    // The I/O loop's counters and the workers' sit on cache lines of their
    // own, so neither side's updates slow the other's.
    std::array<std::atomic<uint64_t>, 1000> byStatus_;  // [0]: not answered
    std::atomic<uint64_t> received_;
    std::atomic<uint64_t> open_;
    alignas(64) std::atomic<uint64_t> uploads_;
    std::atomic<uint64_t> duplicates_;
    std::atomic<uint64_t> conflicts_;
    std::atomic<uint64_t> heartbeats_;
    std::atomic<uint64_t> sessions_;
    std::array<std::atomic<uint64_t>, 14> storeBuckets_;  // per bucket, the last one past every bound
    std::atomic<uint64_t> storeMicros_;
    alignas(64) std::array<std::atomic<uint64_t>, static_cast<std::size_t>(Refusal::Count)> refused_;
};

#endif
