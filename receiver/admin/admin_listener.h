#ifndef QV_RECEIVER_ADMIN_ADMIN_LISTENER_H
#define QV_RECEIVER_ADMIN_ADMIN_LISTENER_H

#include "receiver/store/credential_cache.h"
#include "receiver/net/http_request.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct AdminOptions {
    std::string host = "127.0.0.1";  // IPv4; loopback unless the operator says otherwise
    int port = 0;                    // 0: any free port, see AdminListener::port()
    int handlers = 4;                // connections served at once; more wait in the backlog
    int headTimeoutMs = 5000;        // from accept to the end of the request head
    int writeTimeoutMs = 5000;       // for the whole answer
    std::size_t maxHeadBytes = 8192;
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
// checks run one at a time, so guessing costs at most one core. Missing
// or wrong: 401 with a Basic challenge; no admin password set yet: 503
// saying how to set one. No password and no Authorization value is ever
// written anywhere.
//
// A fixed set of handler threads each serves one connection at a time with
// its own deadlines, so a slow client holds one handler and no other
// request. The sources are called on those threads, several at once.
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
    // What a request with this head gets. Never throws.
    Answer respond(const HttpRequest& request);

    // The answer's bytes; HEAD leaves out the body.
    static std::string format(const Answer& answer, bool withBody);

private:
    void handlerLoop();
    void serve(int fd);
    Answer authenticated(const HttpRequest& request, const std::string& path);
    bool waitFor(int fd, short events, long long deadlineMs);
    void sendAll(int fd, const std::string& bytes);
    void linger(int fd);

    AdminOptions options_;
    Sources sources_;
    CredentialCache credentials_;
    std::mutex checkMutex_;  // around every password check
    int listenFd_;
    int wakeFd_;
    int port_;
    std::atomic<bool> stopping_;
    std::vector<std::thread> handlers_;
};

#endif
