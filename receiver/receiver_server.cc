/*
 * Runs a TLS receiver that accepts IPv4 connections, reads one HTTP request from each, answers it
 * once and closes; a configurable fault can replace the answer on chosen requests. start prepares
 * the data directory, certificate, store, TLS context, listening socket and a wake pipe, then
 * starts acceptLoop. acceptLoop starts one serve thread per connection and reaps the finished
 * ones. serve parses the request, counts it, and either applies the fault or passes the request to
 * handle, which gives it to the intake and tallies the outcome. stats_, requests_, fault_,
 * connections_ and each connection's fd are shared under mutex_, and changed_ wakes
 * waitForRequests.
 */
#include "receiver/receiver_server.h"

#include "receiver/tls_identity.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Bytes that are no HTTP status line at all.
const char kGarbage[] = "\x7f\x01garbage\x02<no-status-line>\x03";

// An existing path is accepted only when stat shows a directory, so a plain file of that name
// fails.
bool makeDirectory(const std::string& path, std::string& error) {
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
        struct stat info;
        if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            return true;
        }
    }
    error = "cannot create data directory " + path;
    return false;
}

}  // namespace

// every and first come from the mode passed in, so only the kind and its argument change; mode
// stays untouched on any failure. "status:503" gives 503, while "status:50", "status:5x3" and
// "status:099" are refused; "reply:" with nothing after it gives a Raw fault with empty text.
bool FaultMode::parse(const std::string& text, FaultMode& mode) {
    FaultMode parsed;
    parsed.every = mode.every;
    parsed.first = mode.first;
    if (text == "none") {
        parsed.kind = None;
    } else if (text == "silent") {
        parsed.kind = Silent;
    } else if (text == "close") {
        parsed.kind = Close;
    } else if (text == "garbage") {
        parsed.kind = Garbage;
    } else if (text.compare(0, 6, "reply:") == 0) {
        parsed.kind = Raw;
        parsed.raw = text.substr(6);
    } else if (text.compare(0, 7, "status:") == 0) {
        std::string code = text.substr(7);
        if (code.size() != 3 || code.find_first_not_of("0123456789") != std::string::npos || code[0] == '0') {
            return false;
        }
        parsed.kind = Status;
        parsed.status = std::stoi(code);
    } else {
        return false;
    }
    mode = parsed;
    return true;
}

struct ReceiverServer::Connection {
    int fd = -1;  // -1 once closed; guarded by the server's mutex
    std::string peer;
    std::thread thread;
    // Set last, after the socket is closed, so the accept thread joins only threads that are about
    // to return.
    std::atomic<bool> finished{false};
};

ReceiverServer::ReceiverServer(const ReceiverOptions& options, const Markup& markup)
    : options_(options), markup_(markup), intake_(store_, markup, options.openAccess), context_(nullptr), listenFd_(-1), wakeFds_{-1, -1},
      port_(0), stopping_(false), fault_(options.fault) {}

// The context is freed only after stop has joined every worker, since each worker's connection was
// made from it.
ReceiverServer::~ReceiverServer() {
    stop();
    if (context_ != nullptr) {
        SSL_CTX_free(context_);
    }
}

std::string ReceiverServer::certificatePath() const {
    return options_.dataDir + "/receiver.crt";
}

bool ReceiverServer::start(std::string& error) {
    // A peer that goes away while we write must not end the process.
    signal(SIGPIPE, SIG_IGN);
    if (!makeDirectory(options_.dataDir, error)) {
        return false;
    }
    std::string keyPath = options_.dataDir + "/receiver.key";
    if (!ensureSelfSignedIdentity(certificatePath(), keyPath, options_.certificateName,
                                  options_.host == "0.0.0.0" ? std::string() : options_.host, error)) {
        return false;
    }
    if (!store_.open(options_.dataDir + "/receiver.db", error)) {
        return false;
    }
    context_ = SSL_CTX_new(TLS_server_method());
    if (context_ == nullptr ||
        SSL_CTX_use_certificate_chain_file(context_, certificatePath().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
        ERR_clear_error();
        error = "cannot load the certificate and key in " + options_.dataDir;
        // A failure here leaves context_ set; the destructor frees it.
        return false;
    }
    // A peer that closes without close_notify is taken as an ordinary end of stream rather than an
    // error.
    SSL_CTX_set_options(context_, SSL_OP_IGNORE_UNEXPECTED_EOF);

    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    // Lets a restarted server bind the port again while old connections linger in TIME_WAIT.
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options_.port));
    if (inet_pton(AF_INET, options_.host.c_str(), &address.sin_addr) != 1) {
        error = "not an IPv4 address: " + options_.host;
        close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenFd_, 128) != 0) {
        error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port) + ": " +
                strerror(errno);
        close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    socklen_t length = sizeof address;
    // With port 0 the kernel picks a port; getsockname reads the one actually bound into port_.
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (pipe2(wakeFds_, O_CLOEXEC) != 0) {
        error = "cannot create a pipe";
        close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    // Reset so a server that was stopped can be started again.
    stopping_.store(false);
    acceptThread_ = std::thread(&ReceiverServer::acceptLoop, this);
    return true;
}

void ReceiverServer::stop() {
    // Returns when the server was never started or is already stopped, so the destructor may call
    // it after an explicit stop.
    if (!acceptThread_.joinable()) {
        return;
    }
    stopping_.store(true);
    // One byte in the pipe wakes the accept thread's poll at once, instead of after its one-second
    // timeout.
    ssize_t ignored = write(wakeFds_[1], "x", 1);
    (void)ignored;
    acceptThread_.join();
    std::list<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto& connection : connections_) {
            if (connection->fd >= 0) {
                // shutdown rather than close: a worker blocked in SSL_read returns, while the fd
                // stays the worker's to close in finish. Holding the mutex keeps it from being
                // closed or reused meanwhile.
                shutdown(connection->fd, SHUT_RDWR);
            }
        }
        // Joined outside the lock, because each worker takes the mutex in finish before it can
        // return.
        connections.swap(connections_);
    }
    for (auto& connection : connections) {
        if (connection->thread.joinable()) {
            connection->thread.join();
        }
    }
    close(listenFd_);
    close(wakeFds_[0]);
    close(wakeFds_[1]);
    listenFd_ = wakeFds_[0] = wakeFds_[1] = -1;
    // Wakes waitForRequests, whose predicate also checks stopping_.
    changed_.notify_all();
}

void ReceiverServer::setFault(const FaultMode& fault) {
    std::lock_guard<std::mutex> guard(mutex_);
    fault_ = fault;
}

ReceiverServer::Stats ReceiverServer::stats() {
    std::lock_guard<std::mutex> guard(mutex_);
    return stats_;
}

bool ReceiverServer::waitForRequests(uint64_t n, int timeoutMs) {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                      [&] { return stats_.requests >= n || stopping_.load(); });
    // True only when n requests have been counted, so a timeout or a stop before then gives false.
    return stats_.requests >= n;
}

std::vector<std::string> ReceiverServer::requests() {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

// Threads are collected under the lock and joined outside it. A thread marked finished has already
// closed its socket, so each join is short.
void ReceiverServer::reapFinished() {
    std::list<std::shared_ptr<Connection>> finished;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->finished.load()) {
                finished.push_back(*it);
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& connection : finished) {
        connection->thread.join();
    }
}

void ReceiverServer::acceptLoop() {
    while (!stopping_.load()) {
        pollfd waits[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        // The one-second timeout lets finished connections be reaped even when none arrive. EINTR
        // falls through to another round.
        if (poll(waits, 2, 1000) < 0 && errno != EINTR) {
            break;
        }
        reapFinished();
        if (waits[1].revents != 0 || stopping_.load()) {
            break;
        }
        if ((waits[0].revents & POLLIN) == 0) {
            continue;
        }
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        auto connection = std::make_shared<Connection>();
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        connection->peer = text;
        connection->fd = fd;
        std::lock_guard<std::mutex> guard(mutex_);
        // The count covers only connections the reap above has not removed, so a full server
        // refuses new clients until a worker finishes.
        if (connections_.size() >= static_cast<size_t>(options_.maxConnections)) {
            close(fd);  // over the limit: refused at once rather than queued
            continue;
        }
        connections_.push_back(connection);
        connection->thread = std::thread(&ReceiverServer::serve, this, connection);
    }
}

void ReceiverServer::serve(std::shared_ptr<Connection> connection) {
    int fd = connection->fd;
    // These timeouts make the blocking SSL_read and SSL_write calls give up after ioTimeoutSeconds
    // rather than hang on a silent client.
    timeval timeout{options_.ioTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(context_);
    bool orderlyClose = true;
    // Runs on every exit. It sends close_notify only when orderlyClose is set, and closes the fd
    // and sets it to -1 under the mutex so stop never shuts down a closed or reused number.
    // finished is marked last.
    auto finish = [&]() {
        if (ssl != nullptr) {
            if (orderlyClose) {
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
        }
        ERR_clear_error();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            close(connection->fd);
            connection->fd = -1;
        }
        connection->finished.store(true);
    };
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
        orderlyClose = false;
        finish();
        return;
    }

    if (SSL_session_reused(ssl)) {
        std::lock_guard<std::mutex> guard(mutex_);
        ++stats_.resumed;
    }
    std::string received;
    HttpRequest request;
    ParseStatus parsed;
    char chunk[16384];
    // Parsing runs first on the empty buffer and again after each chunk. The loop stops at
    // Complete or at the first error status, which is answered through statusForParse.
    while ((parsed = parseRequest(received, options_.limits, request)) == ParseStatus::Incomplete) {
        int got = SSL_read(ssl, chunk, sizeof chunk);
        // A read error, timeout or peer close before a whole request ends the connection with no
        // reply and no count.
        if (got <= 0) {
            orderlyClose = false;
            finish();
            return;
        }
        received.append(chunk, static_cast<size_t>(got));
    }

    FaultMode fault;
    uint64_t number;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The number and the fault are taken under one lock, so a setFault during the reply cannot
        // change this request. A request that did not parse is kept as its raw bytes.
        number = ++stats_.requests;
        fault = fault_;
        if (options_.keepRequests) {
            requests_.push_back(parsed == ParseStatus::Complete ? request.headerBlock + request.body
                                                                : received);
        }
    }
    changed_.notify_all();

    // For example, every = 3 and first = 7 make requests 3 and 6 faulty but not 9. first = 0 sets
    // no upper bound, and every = 0 turns the fault off.
    bool faulty = fault.kind != FaultMode::None && fault.every > 0 && number % fault.every == 0 &&
                  (fault.first == 0 || number <= fault.first);
    int status = 0;
    if (faulty && fault.kind == FaultMode::Silent) {
        // Hold the connection without a word until the client gives up or
        // the server stops.
        while (!stopping_.load()) {
            int got = SSL_read(ssl, chunk, sizeof chunk);
            // Under the receive timeout an idle read comes back as WANT_READ, which only re-checks
            // stopping_. Any other outcome, such as the peer closing, ends the wait.
            if (got <= 0 && SSL_get_error(ssl, got) != SSL_ERROR_WANT_READ) {
                break;
            }
        }
        orderlyClose = false;
    } else if (faulty && fault.kind == FaultMode::Close) {
        // Close writes nothing and skips close_notify, so the client sees the connection drop.
        orderlyClose = false;
    } else if (faulty && fault.kind == FaultMode::Garbage) {
        // sizeof - 1 leaves out the array's terminating NUL.
        SSL_write(ssl, kGarbage, sizeof kGarbage - 1);
    } else if (faulty && fault.kind == FaultMode::Raw) {
        if (!fault.raw.empty()) {
            SSL_write(ssl, fault.raw.data(), static_cast<int>(fault.raw.size()));
        }
    } else {
        if (faulty) {
            status = fault.status;
        } else if (parsed != ParseStatus::Complete) {
            status = statusForParse(parsed);
        } else {
            status = handle(request, connection->peer);
        }
        std::string reason = reasonPhrase(status);
        // Content-Length counts the phrase plus its newline, so a nine-character phrase gives 10.
        std::string reply = "HTTP/1.0 " + std::to_string(status) + " " + reason +
                            "\r\nContent-Type: text/plain\r\nContent-Length: " +
                            std::to_string(reason.size() + 1) + "\r\nConnection: close\r\n\r\n" + reason + "\n";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // status stays 0 for Silent, Close, Garbage and Raw faults, so each of these counts as
        // rejected, along with every answer other than 200.
        if (status != 200) {
            ++stats_.rejected;
        }
    }
    finish();
    changed_.notify_all();
}

int ReceiverServer::handle(const HttpRequest& request, const std::string& peer) {
    // The intake runs without the mutex held, so other connections are not blocked while it
    // stores; only the tallies take the lock. Outcomes other than Stored and Duplicate change no
    // counter, and the status is returned either way.
    IntakeAnswer answer = intake_.handle(request, peer, static_cast<int64_t>(time(nullptr)));
    std::lock_guard<std::mutex> guard(mutex_);
    if (answer.outcome == IntakeAnswer::Outcome::Stored) {
        if (answer.kind == IntakeAnswer::Kind::Heartbeat) {
            ++stats_.heartbeats;
        } else {
            ++stats_.uploadsStored;
        }
    } else if (answer.outcome == IntakeAnswer::Outcome::Duplicate) {
        ++stats_.duplicates;
    }
    return answer.status;
}
