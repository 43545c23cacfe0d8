#ifndef QV_RECEIVER_RECEIVER_SERVER_H
#define QV_RECEIVER_RECEIVER_SERVER_H

#include "receiver/http_request.h"
#include "receiver/receiver_store.h"
#include "receiver/upload_intake.h"
#include "receiver/upload_document.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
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
    std::string dataDir;
    std::string certificateName = "localhost";
    RequestLimits limits;
    FaultMode fault;
    int maxConnections = 64;
    int ioTimeoutSeconds = 30;    // a client silent this long is dropped
    bool keepRequests = false;    // keep every raw request (tests)
    bool verbose = false;         // one line per request on stdout
    bool openAccess = false;      // any broadcaster is accepted (tests)
};

// The data receiver: a TLS HTTP/1.0 server that stores uploads and
// heartbeats. One thread accepts; every connection has its own thread, so a
// slow or silent client holds back no other.
class ReceiverServer {
public:
    ReceiverServer(const ReceiverOptions& options, const Markup& markup);
    ~ReceiverServer();  // stops
    ReceiverServer(const ReceiverServer&) = delete;
    ReceiverServer& operator=(const ReceiverServer&) = delete;

    // Creates the data directory, the certificate and key (first start only)
    // and the database, binds and starts serving. False with a message.
    bool start(std::string& error);

    // Closes the listener and every open connection and waits for all threads.
    void stop();

    int port() const { return port_; }
    std::string certificatePath() const;

    void setFault(const FaultMode& fault);

    struct Stats {
        uint64_t requests = 0;      // complete requests read
        uint64_t uploadsStored = 0;
        uint64_t duplicates = 0;
        uint64_t heartbeats = 0;
        uint64_t rejected = 0;      // answered with a status other than 200
        uint64_t resumed = 0;       // connections that resumed an earlier TLS session
    };
    Stats stats();

    // Waits (real time, at most timeoutMs) until at least n requests were
    // read; false when they were not.
    bool waitForRequests(uint64_t n, int timeoutMs = 30000);

    // Every raw request read so far, when keepRequests is set.
    std::vector<std::string> requests();

    ReceiverStore& store() { return store_; }

private:
    struct Connection;
    void acceptLoop();
    void serve(std::shared_ptr<Connection> connection);
    int handle(const HttpRequest& request, const std::string& peer);
    void reapFinished();

    ReceiverOptions options_;
    Markup markup_;
    ReceiverStore store_;
    UploadIntake intake_;
    SSL_CTX* context_;
    int listenFd_;
    int wakeFds_[2];
    int port_;
    std::atomic<bool> stopping_;
    std::thread acceptThread_;

    std::mutex mutex_;
    std::condition_variable changed_;
    FaultMode fault_;
    Stats stats_;
    std::vector<std::string> requests_;
    std::list<std::shared_ptr<Connection>> connections_;
};

#endif
