#ifndef QV_RECEIVER_ADMIN_ADMIN_LISTENER_H
#define QV_RECEIVER_ADMIN_ADMIN_LISTENER_H

#include "receiver/store/credential_cache.h"
#include "receiver/store/login_backoff.h"
#include "receiver/net/http_request.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct AdminOptions {
    std::string host = "127.0.0.1";  // IPv4; loopback unless the operator says otherwise
    int port = 0;                    // 0: any free port, see AdminListener::port()
    int handlers = 2;                // threads that make answers (pages, password checks)
    int maxConnections = 256;        // open at once; when full, the oldest without a whole head makes room
    int headTimeoutMs = 5000;        // from accept to the end of the request head
    int writeTimeoutMs = 5000;       // for the whole answer
    std::size_t maxHeadBytes = 8192;
    LoginBackoff::Options backoff;   // how fast wrong admin passwords may be tried
    LoginBackoff::Clock clock;       // the back-off's clock (steady when empty)
};

// The receiver's admin side: a small plain HTTP/1.1 server (every answer
// closes its connection) for the operator's browser and for monitoring.
//
//   GET /         the dashboard (text/html), from the page source
//   GET /metrics  the counters in Prometheus's text format, from the metrics source
//   GET /healthz  "ok" (200) when the health check passes, else 503 with its reason
//
// HEAD is answered as GET without the body; any other method gets 405, an
// unknown path 404 and a head that cannot be read (or is over maxHeadBytes)
// 400. Every path but /healthz needs HTTP Basic with the user name "admin"
// and the admin password, checked against the stored hash (verifyPassword);
// a verified credential is remembered while the stored hash stays the same,
// so a page load costs one key derivation and not one per request, and
// checks run one at a time, so guessing costs at most one core. Wrong
// passwords are rationed per client address and for the admin user
// (LoginBackoff): a check that must wait is not run and gets 503 with
// Retry-After. Missing or wrong: 401 with a Basic challenge; no admin
// password set yet: 503 saying how to set one. No password and no
// Authorization value is ever written anywhere.
//
// One thread runs every connection's I/O over epoll, so an idle or slow
// client costs its head buffer (at most maxHeadBytes) and no thread; a
// whole head goes to a small pool of handler threads, which call the
// sources (several at once) and make the answer; /healthz goes ahead of
// every other request waiting for a handler.
class AdminListener {
public:
    enum class Lookup { Found, NotSet, Failed };
    // Fills hash with the stored admin password hash (the text of hashPassword).
    using PasswordHashSource = std::function<Lookup(std::string& hash, std::string& error)>;
    // Fills html with the page; false with a reason when it cannot.
    using PageSource = std::function<bool(std::string& html, std::string& error)>;
    // True when the receiver can serve; false with a short reason.
    using HealthCheck = std::function<bool(std::string& reason)>;
    using MetricsSource = std::function<std::string()>;

    struct Sources {
        PasswordHashSource passwordHash;
        PageSource dashboard;
        HealthCheck health;
        MetricsSource metrics;
    };

    AdminListener(const AdminOptions& options, const Sources& sources);
    ~AdminListener();  // stops
    AdminListener(const AdminListener&) = delete;
    AdminListener& operator=(const AdminListener&) = delete;

    // Binds, listens and starts the handlers. False with a message.
    bool start(std::string& error);

    // Closes the listener and every open connection (an answer being made
    // is finished first, not sent) and joins every thread. Idempotent.
    void stop();

    int port() const { return port_; }

    // Key derivations run so far (for tests).
    unsigned long passwordDerivations() { return credentials_.slowChecks(); }

    struct Answer {
        int status = 500;
        std::string contentType = "text/plain; charset=utf-8";
        std::string extraHeaders;  // whole lines, each ending in CR LF
        std::string body;
    };
    // What a request with this head, from the client address peer, gets.
    // Never throws.
    Answer respond(const HttpRequest& request, const std::string& peer = std::string());

    // The answer's bytes; HEAD leaves out the body.
    static std::string format(const Answer& answer, bool withBody);

private:
    struct Connection;
    struct Job {
        uint64_t connection = 0;
        HttpRequest request;
        std::string peer;
    };
    struct Done {
        uint64_t connection = 0;
        std::string bytes;
    };

    void loop();
    void handlerLoop();
    void acceptAll(long long now);
    void readSome(Connection& connection, long long now);
    void writeSome(Connection& connection, long long now);
    void lingerSome(Connection& connection, long long now);
    void startWriting(Connection& connection, std::string bytes, long long now);
    void collectAnswers(long long now);
    void sweep(long long now);
    bool makeRoom();
    void watch(Connection& connection, unsigned events);
    void drop(uint64_t id);
    Answer authenticated(const HttpRequest& request, const std::string& path, const std::string& peer);

    AdminOptions options_;
    Sources sources_;
    CredentialCache credentials_;
    LoginBackoff backoff_;
    std::mutex checkMutex_;  // around every password check
    int listenFd_;
    int wakeFd_;
    int epoll_;
    int port_;
    std::atomic<bool> stopping_;
    std::thread loopThread_;
    std::vector<std::thread> handlers_;

    // Owned by the loop thread.
    uint64_t nextId_ = 1;
    long long acceptPausedUntil_ = 0;  // 0: the listener is watched
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
    std::deque<uint64_t> acceptOrder_;  // oldest first; may hold ids already closed or past their head

    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<Job> jobs_;
    std::deque<Done> done_;
};

#endif
