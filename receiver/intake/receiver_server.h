#ifndef QV_RECEIVER_INTAKE_RECEIVER_SERVER_H
#define QV_RECEIVER_INTAKE_RECEIVER_SERVER_H

#include "receiver/admin/admin_listener.h"
#include "receiver/admin/dashboard.h"
#include "receiver/net/body_spool.h"
#include "receiver/net/http_request.h"
#include "receiver/admin/receiver_metrics.h"
#include "receiver/store/receiver_store.h"
#include "receiver/document/upload_document.h"
#include "receiver/intake/upload_intake.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

// How the receiver misbehaves, for tests. Applies to every request whose
// number (counting from 1 since start) is a multiple of every and, when first
// is not 0, is at most first (a run of faults, then normal service).
struct FaultMode {
    enum Kind { None, Status, Silent, Close, Garbage, Raw };
    Kind kind = None;
    int status = 500;  // for Status
    std::string raw;   // for Raw: these bytes are the whole answer
    int every = 1;
    uint64_t first = 0;

    // "status:CODE", "silent", "close", "garbage", "reply:TEXT" or "none".
    // False when text is none of these.
    static bool parse(const std::string& text, FaultMode& mode);
};

struct ReceiverOptions {
    std::string host = "127.0.0.1";
    int port = 0;                 // 0: any free port, see ReceiverServer::port()
    std::string dataDir;          // the certificate and key, and the SQLite store unless store is set
    StoreLocation store;          // empty target: the SQLite store of dataDir
    std::string certificateName = "localhost";
    std::string certificateFile;  // the operator's certificate chain and key; both empty: the
    std::string keyFile;          // self-signed pair made in dataDir on first start
    RequestLimits limits;
    FaultMode fault;
    int maxConnections = 0;       // open connections at once; 0: as many as the open-files limit allows.
                                  // When full, the oldest without a request head makes room, or
                                  // else the body that made no progress for the longest.
    int maxPerAddress = 64;       // open connections from one client address; when it is
                                  // reached, that address's oldest without a request head makes room
    int headTimeoutMs = 30000;    // from connect to the end of the request head (TLS handshake included)
    int bodyIdleTimeoutMs = 30000;  // a body that makes no progress this long is dropped
    // After its first bodyGraceMs, a body must average minBodyBytesPerSecond:
    // each byte buys 1/rate seconds, and at most bodyIdleTimeoutMs may be
    // bought ahead. 0: no minimum rate.
    int bodyGraceMs = 30000;
    std::size_t minBodyBytesPerSecond = 1024;
    // Request bytes held in memory at once. When reached, the slowest request
    // of an address over its fair share makes room; when there is none: 503.
    std::size_t memoryCapBytes = 128u << 20;
    // Load balancers (IPv4 addresses) that send a PROXY header (v1 or v2)
    // before each connection's bytes; the client it names counts as the peer.
    // Their connections without a valid header are closed.
    std::vector<std::string> trustedProxies;
    std::vector<Daypart> dayparts = defaultDayparts();  // the dashboard's (the settings file's table)
    std::size_t spoolThresholdBytes = 1u << 20;  // a larger body goes to a temporary file, once its
                                                 // auditor block checked out (UploadIntake::checkSender)
    std::size_t spoolCapBytes = 1u << 30;  // bodies on disk at once; one address at most a quarter of it
                                           // (never less than one largest body); beyond: 503
    int workers = 3;              // threads that hand complete requests to the intake
    bool keepRequests = false;    // keep every raw request (tests)
    bool verbose = false;         // the access log: one line per request on stdout
    bool openAccess = false;      // any broadcaster is accepted (tests)
    bool passwordBackoff = true;  // false: wrong passwords never wait (tests on a simulated clock)
    std::string adminHost = "127.0.0.1";  // the admin listener (dashboard, metrics, health)
    int adminPort = -1;           // -1: no admin listener; 0: any free port, see ReceiverServer::adminPort()
};

// The data receiver: a TLS HTTP/1.0 server that stores uploads and
// heartbeats. One thread runs every connection's I/O, so an idle or slow
// client costs a little memory and no thread; a small pool of workers hands
// complete requests to the intake, whose store commits block, and the answer
// goes out only after the intake returned it.
//
// The I/O thread is an epoll loop of our own over non-blocking OpenSSL, not
// Boost.Asio's SSL stream: the receiver already speaks OpenSSL directly; one
// loop keeps every connection's state and deadlines in one place, where a
// periodic sweep enforces them; a connection that has sent nothing costs one
// small struct and no TLS object (that is made when its first byte arrives,
// and OpenSSL's buffers are given back while it idles); and it adds no
// dependency, and none of Asio's compile time, to a build on small machines.
class ReceiverServer {
public:
    ReceiverServer(const ReceiverOptions& options, const Markup& markup);
    ~ReceiverServer();  // stops
    ReceiverServer(const ReceiverServer&) = delete;
    ReceiverServer& operator=(const ReceiverServer&) = delete;

    // Creates the data directory, the certificate and key (first start only)
    // and the database, binds and starts serving. False with a message.
    bool start(std::string& error);

    // Closes the listener and every open connection and waits for all
    // threads. A request the intake is handling is finished (and committed)
    // but not answered; requests not yet handed over are dropped unanswered.
    void stop();

    // Stops taking connections and closes those that have not sent a whole
    // request head; lets every request in flight finish and be answered
    // within graceMs; then stops.
    void drain(int graceMs);

    int port() const { return port_; }
    std::string certificatePath() const;
    std::string keyPath() const;

    // Presents the certificate chain in certificateFile with the key in
    // keyFile to every connection accepted from now on (both empty: the
    // self-signed pair of the data directory, made when missing); connections already open keep
    // the pair they began with. When the pair cannot be loaded, or the key
    // does not belong to the certificate, the pair in use stays and the
    // result is false with the reason. Any thread, once start succeeded.
    bool reloadIdentity(const std::string& certificateFile, const std::string& keyFile, std::string& error);

    // The admin listener's port once start bound it; 0 when there is none.
    int adminPort() const { return admin_ ? admin_->port() : 0; }

    // The page the admin listener serves at /: by default the dashboard
    // (renderDashboard) over this server's store and counters. May be set
    // at any time, from any thread.
    void setDashboard(AdminListener::PageSource page);

    // The counters as the admin listener's /metrics shows them. Any thread.
    ReceiverMetrics::Snapshot metrics() const { return metrics_.snapshot(); }

    // True when the receiver can take uploads: not draining, and the store
    // answers a query. False with a short reason. Any thread.
    bool healthy(std::string& reason);

    void setFault(const FaultMode& fault);

    struct Stats {
        uint64_t requests = 0;      // complete requests read (and unparsable ones answered)
        uint64_t uploadsStored = 0;
        uint64_t duplicates = 0;
        uint64_t conflicts = 0;
        uint64_t heartbeats = 0;    // kept
        uint64_t heartbeatsAnswered = 0;  // answered 200, kept or not
        uint64_t rejected = 0;      // answered with a status other than 200, or not answered
        uint64_t resumed = 0;       // connections that resumed an earlier TLS session
        uint64_t connections = 0;   // accepted since start
        uint64_t open = 0;          // open now
        uint64_t refusedPerAddress = 0;  // closed at once: their address had too many open
        uint64_t refusedCapacity = 0;    // closed at once: the receiver had too many open
        uint64_t evicted = 0;            // closed to make room for a newcomer
        uint64_t handshakeFailures = 0;  // not TLS, or a TLS handshake that failed
        uint64_t headTimeouts = 0;       // no whole request head in time
        uint64_t bodyTimeouts = 0;       // a body that stopped making progress
        uint64_t busy = 0;               // answered 503: the memory cap was reached
        uint64_t memoryHeld = 0;         // request bytes held in memory now
        uint64_t spoolHeld = 0;          // bytes reserved for spooled bodies now
    };
    Stats stats();

    // Waits (real time, at most timeoutMs) until at least n requests were
    // read; false when they were not.
    bool waitForRequests(uint64_t n, int timeoutMs = 30000);

    // Every raw request read so far, when keepRequests is set.
    std::vector<std::string> requests();

    // The store, once start opened it.
    ReceiverStore& store() { return *store_; }

private:
    struct Connection;
    struct Job;
    struct Done;
    class Loop;

    void workerLoop();
    void finishJob(Job& job);
    void countAnswer(const IntakeAnswer& answer);
    bool startAdmin(std::string& error);
    LoginBackoff::Options backoffOptions() const;
    bool reserveMemory(std::size_t bytes);
    void releaseMemory(std::size_t bytes);
    void wake();
    // The context new connections start from, with a reference the caller
    // gives back (SSL_CTX_free).
    SSL_CTX* acquireContext();

    ReceiverOptions options_;
    Markup markup_;
    std::unique_ptr<ReceiverStore> store_;
    std::unique_ptr<UploadIntake> intake_;
    std::unique_ptr<SpoolBudget> spoolBudget_;
    mutable std::mutex contextMutex_;  // context_ and the pair's paths, which a reload changes
    SSL_CTX* context_;
    int listenFd_;
    int wakeFd_;
    int port_;
    std::atomic<bool> stopping_;
    std::atomic<int64_t> drainDeadlineMs_;  // 0: not draining
    std::atomic<std::size_t> heldBytes_;
    std::atomic<uint64_t> heartbeatsAnswered_{0};
    std::unique_ptr<Loop> loop_;
    std::thread loopThread_;
    std::vector<std::thread> workers_;

    // Jobs for the workers and their answers for the loop.
    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<std::unique_ptr<Job>> jobs_;
    std::deque<std::unique_ptr<Done>> done_;

    // A store that fails says why on standard error: each text once a
    // minute at most, with the count of its repeats.
    void reportStoreProblem(const std::string& problem);
    std::mutex problemMutex_;
    std::string lastProblem_;
    std::chrono::steady_clock::time_point lastProblemAt_;
    uint64_t problemRepeats_ = 0;

    ReceiverMetrics metrics_;
    std::mutex adminMutex_;
    AdminListener::PageSource dashboard_;
    bool renderDefaultDashboard(std::string& html, std::string& error);
    std::unique_ptr<AdminListener> admin_;

    std::mutex mutex_;
    std::condition_variable changed_;
    FaultMode fault_;
    Stats stats_;
    std::vector<std::string> requests_;
};

#endif
