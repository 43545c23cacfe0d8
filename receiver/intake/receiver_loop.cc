// Every connection's I/O on one thread; why an epoll loop of our own rather
// than Boost.Asio is said beside ReceiverServer.
#include "receiver/intake/receiver_loop.h"

#include "receiver/net/tls_stream.h"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Bytes that are no HTTP status line at all.
const char kGarbage[] = "\x7f\x01garbage\x02<no-status-line>\x03";
// How long a connection that was answered may take to go away by itself.
const int kLingerMs = 2000;

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string replyFor(int status) {
    std::string reason = reasonPhrase(status);
    return "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(reason.size() + 1) + "\r\nConnection: close\r\n\r\n" + reason + "\n";
}

// A client's text in the one-line access log: no spaces (unless allowed),
// quotes, backslashes or control bytes, and not too long.
std::string logField(const std::string& text, bool spaces) {
    if (text.empty()) {
        return "-";
    }
    std::string out;
    for (unsigned char c : text.substr(0, 200)) {
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || (c == ' ' && !spaces)) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

struct ReceiverServer::Connection {
    enum class State {
        Fresh,      // accepted, nothing read yet, no TLS object
        Handshake,
        Head,       // reading the request line and headers
        Body,
        Waiting,    // with a worker; not watched
        Held,       // a silent fault: read and ignored, never answered
        Writing,    // the answer
        Closing,    // answered; waiting for the client to hang up
    };
    uint64_t id = 0;
    int fd = -1;
    std::string peer;
    State state = State::Fresh;
    TlsStream tls;
    uint32_t want = EPOLLIN;   // what the last TLS call waits for
    uint32_t watched = 0;      // what epoll watches now (0: not registered)
    int64_t acceptedAt = 0;
    int64_t deadline = 0;      // steady ms; 0: none
    uint64_t bytesIn = 0;      // request bytes, after TLS
    std::size_t held = 0;      // bytes counted against the memory cap
    std::string received;      // the head as it arrives
    HttpRequest request;       // once the head is whole
    std::size_t bodyLength = 0;
    std::size_t bodyReceived = 0;
    std::unique_ptr<BodySpool> spool;
    std::string reply;
    std::size_t replied = 0;
};

ReceiverServer::Loop::Loop(ReceiverServer& server) : server_(server) {}

ReceiverServer::Loop::~Loop() {
    if (epoll_ >= 0) {
        close(epoll_);
    }
}

bool ReceiverServer::Loop::open(std::string& error) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event listen{};
    listen.events = EPOLLIN;
    listen.data.u64 = kListener;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = kWake;
    if (epoll_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, server_.listenFd_, &listen) != 0 ||
        epoll_ctl(epoll_, EPOLL_CTL_ADD, server_.wakeFd_, &wake) != 0) {
        error = std::string("cannot set up epoll: ") + strerror(errno);
        return false;
    }
    listening_ = true;
    int shortest = std::min(server_.options_.headTimeoutMs, server_.options_.bodyIdleTimeoutMs);
    tickMs_ = std::max(10, std::min(250, shortest / 10));
    return true;
}

void ReceiverServer::Loop::run() {
    epoll_event events[256];
    while (!server_.stopping_.load()) {
        int count = epoll_wait(epoll_, events, 256, tickMs_);
        int64_t now = steadyMs();
        for (int i = 0; i < count; ++i) {
            uint64_t id = events[i].data.u64;
            try {
                if (id == kListener) {
                    acceptAll(now);
                } else if (id == kWake) {
                    uint64_t ignored;
                    ssize_t got = read(server_.wakeFd_, &ignored, sizeof ignored);
                    (void)got;
                    collectAnswers(now);
                } else {
                    auto found = connections_.find(id);
                    if (found != connections_.end()) {
                        drive(*found->second, now);
                    }
                }
            } catch (const std::exception& failure) {
                // Out of memory, most likely: this connection is given up,
                // every other one carries on.
                fprintf(stderr, "qvreceiver: a connection was dropped: %s\n", failure.what());
                if (id != kListener && id != kWake) {
                    drop(id);
                }
            }
        }
        if (now >= nextSweep_) {
            sweep(now);
            nextSweep_ = now + tickMs_;
        }
        flushLog();
        int64_t drainUntil = server_.drainDeadlineMs_.load();
        if (drainUntil != 0) {
            if (!draining_) {
                beginDrain();
            }
            if (connections_.empty() || now >= drainUntil) {
                break;
            }
        }
    }
    std::vector<uint64_t> ids;
    for (const auto& entry : connections_) {
        ids.push_back(entry.first);
    }
    for (uint64_t id : ids) {
        drop(id);
    }
    flushLog();
}

void ReceiverServer::Loop::acceptAll(int64_t now) {
    const ReceiverOptions& options = server_.options_;
    for (int i = 0; i < 512; ++i) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(server_.listenFd_, reinterpret_cast<sockaddr*>(&peer), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int failure = errno;
            if (failure == EINTR || failure == ECONNABORTED) {
                continue;
            }
            if (failure == EMFILE || failure == ENFILE || failure == ENOBUFS || failure == ENOMEM) {
                // Out of descriptors: stop listening for a moment rather than
                // spin on a listener that stays readable.
                epoll_ctl(epoll_, EPOLL_CTL_DEL, server_.listenFd_, nullptr);
                listening_ = false;
                acceptPausedUntil_ = now + 100;
            }
            return;
        }
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        auto fromPeer = perAddress_.find(text);
        bool overShare = fromPeer != perAddress_.end() && fromPeer->second >= options.maxPerAddress;
        bool full = false;
        bool evicted = false;
        if (!overShare && connections_.size() >= static_cast<std::size_t>(options.maxConnections)) {
            // Full: someone else makes room, so a crowd of idle or slow
            // clients cannot keep a newcomer out.
            evicted = makeRoom(now);
            full = !evicted;
        }
        if (overShare || full || evicted) {
            server_.metrics_.refused(overShare ? ReceiverMetrics::Refusal::PerAddress
                                     : full    ? ReceiverMetrics::Refusal::Capacity
                                               : ReceiverMetrics::Refusal::Evicted);
        }
        if (overShare || full) {
            close(fd);  // refused at once rather than queued
            continue;
        }
        ++perAddress_[text];
        std::unique_ptr<Connection> connection(new Connection);
        connection->id = nextId_++;
        connection->fd = fd;
        connection->peer = text;
        connection->acceptedAt = now;
        connection->deadline = now + options.headTimeoutMs;
        Connection& added = *connection;
        acceptOrder_.push_back(added.id);
        connections_[added.id] = std::move(connection);
        update(added);
        server_.metrics_.setOpenConnections(connections_.size());
        std::lock_guard<std::mutex> guard(server_.mutex_);
        ++server_.stats_.connections;
    }
}

bool ReceiverServer::Loop::makeRoom(int64_t now) {
    trimAcceptOrder();
    if (!acceptOrder_.empty()) {
        drop(acceptOrder_.front());
        acceptOrder_.pop_front();
        return true;
    }
    // Every connection has sent its head: the body that made no progress
    // for the longest goes, so trickled bodies cannot fill the receiver
    // either. Rare enough (a full receiver) for a scan.
    uint64_t slowest = 0;
    int64_t earliest = 0;
    for (const auto& entry : connections_) {
        const Connection& connection = *entry.second;
        if (connection.state == Connection::State::Body && (slowest == 0 || connection.deadline < earliest)) {
            slowest = entry.first;
            earliest = connection.deadline;
        }
    }
    if (slowest == 0) {
        return false;
    }
    logRequest(*connections_[slowest], 0, now);
    drop(slowest);
    return true;
}

void ReceiverServer::Loop::trimAcceptOrder() {
    typedef Connection::State State;
    while (!acceptOrder_.empty()) {
        auto found = connections_.find(acceptOrder_.front());
        if (found != connections_.end()) {
            State state = found->second->state;
            if (state == State::Fresh || state == State::Handshake || state == State::Head) {
                return;
            }
        }
        acceptOrder_.pop_front();
    }
}

void ReceiverServer::Loop::drive(Connection& connection, int64_t now) {
    typedef Connection::State State;
    uint64_t id = connection.id;
    if (connection.state == State::Fresh) {
        SSL_CTX* context = server_.acquireContext();
        bool attached = connection.tls.attach(context, connection.fd);
        SSL_CTX_free(context);  // the connection holds its own reference
        if (!attached) {
            drop(id);
            return;
        }
        connection.state = State::Handshake;
    }
    if (connection.state == State::Handshake) {
        TlsStream::Result result = connection.tls.handshake();
        if (result == TlsStream::Result::WantRead || result == TlsStream::Result::WantWrite) {
            connection.want = result == TlsStream::Result::WantRead ? EPOLLIN : EPOLLOUT;
            update(connection);
            return;
        }
        if (result != TlsStream::Result::Done) {
            server_.metrics_.refused(ReceiverMetrics::Refusal::Handshake);
            drop(id);
            return;
        }
        if (connection.tls.resumed()) {
            std::lock_guard<std::mutex> guard(server_.mutex_);
            ++server_.stats_.resumed;
        }
        connection.state = State::Head;
        connection.want = EPOLLIN;
    }
    switch (connection.state) {
    case State::Head:
    case State::Body:
    case State::Held:
        readSome(connection, now);
        break;
    case State::Writing:
        writeSome(connection, now);
        break;
    case State::Closing:
        linger(connection, now);
        break;
    default:
        break;
    }
}

void ReceiverServer::Loop::readSome(Connection& connection, int64_t now) {
    typedef Connection::State State;
    uint64_t id = connection.id;
    char buffer[16384];
    while (connection.state == State::Head || connection.state == State::Body ||
           connection.state == State::Held) {
        std::size_t got = 0;
        TlsStream::Result result = connection.tls.read(buffer, sizeof buffer, got);
        if (result == TlsStream::Result::WantRead || result == TlsStream::Result::WantWrite) {
            connection.want = result == TlsStream::Result::WantRead ? EPOLLIN : EPOLLOUT;
            update(connection);
            return;
        }
        if (result != TlsStream::Result::Done) {
            // The client went away before its request was whole; one that
            // had sent a head leaves its line, without a status.
            if (connection.state == State::Body) {
                logRequest(connection, 0, now);
            }
            drop(id);
            return;
        }
        connection.bytesIn += got;
        server_.metrics_.received(got);
        consume(connection, buffer, got, now);
        if (connections_.find(id) == connections_.end()) {
            return;
        }
    }
}

bool ReceiverServer::Loop::hold(Connection& connection, std::size_t bytes) {
    if (!server_.reserveMemory(bytes)) {
        return false;
    }
    connection.held += bytes;
    return true;
}

void ReceiverServer::Loop::refuseBusy(Connection& connection, int64_t now) {
    server_.metrics_.refused(ReceiverMetrics::Refusal::Busy);
    answer(connection, 503, now);
}

void ReceiverServer::Loop::consume(Connection& connection, const char* data, std::size_t size, int64_t now) {
    typedef Connection::State State;
    if (connection.state == State::Held) {
        return;
    }
    if (connection.state == State::Body) {
        if (takeBody(connection, data, size, now) && connection.bodyReceived == connection.bodyLength) {
            complete(connection, now);
        }
        return;
    }
    if (!hold(connection, size)) {
        refuseBusy(connection, now);
        return;
    }
    connection.received.append(data, size);
    std::size_t bodyStart = 0;
    ParseStatus parsed =
        parseHead(connection.received, server_.options_.limits, connection.request, bodyStart, connection.bodyLength);
    if (parsed == ParseStatus::Incomplete) {
        return;
    }
    if (parsed != ParseStatus::Complete) {
        {
            std::lock_guard<std::mutex> guard(server_.mutex_);
            ++server_.stats_.requests;
            if (server_.options_.keepRequests) {
                server_.requests_.push_back(connection.received);
            }
        }
        server_.changed_.notify_all();
        answer(connection, statusForParse(parsed), now);
        return;
    }
    // The head is whole: what follows it is the body's beginning.
    std::string start = connection.received.substr(bodyStart, connection.bodyLength);
    connection.received.clear();
    connection.received.shrink_to_fit();
    server_.releaseMemory(connection.held);
    connection.held = 0;
    if (!hold(connection, connection.request.headerBlock.size())) {
        refuseBusy(connection, now);
        return;
    }
    connection.state = State::Body;
    connection.deadline = now + server_.options_.bodyIdleTimeoutMs;
    if (connection.bodyLength > server_.options_.spoolThresholdBytes) {
        connection.spool.reset(new BodySpool);
        std::string error;
        if (!connection.spool->open(server_.options_.dataDir, error)) {
            fprintf(stderr, "qvreceiver: %s\n", error.c_str());
            answer(connection, 503, now);
            return;
        }
    }
    if (takeBody(connection, start.data(), start.size(), now) && connection.bodyReceived == connection.bodyLength) {
        complete(connection, now);
    }
}

bool ReceiverServer::Loop::takeBody(Connection& connection, const char* data, std::size_t size, int64_t now) {
    size = std::min(size, connection.bodyLength - connection.bodyReceived);  // bytes after the body are ignored
    if (size == 0) {
        return true;
    }
    connection.deadline = now + server_.options_.bodyIdleTimeoutMs;
    if (connection.spool) {
        std::string error;
        if (!connection.spool->append(data, size, error)) {
            fprintf(stderr, "qvreceiver: %s\n", error.c_str());
            answer(connection, 503, now);
            return false;
        }
    } else {
        if (!hold(connection, size)) {
            refuseBusy(connection, now);
            return false;
        }
        connection.request.body.append(data, size);
    }
    connection.bodyReceived += size;
    return true;
}

void ReceiverServer::Loop::complete(Connection& connection, int64_t now) {
    FaultMode fault;
    uint64_t number;
    {
        std::lock_guard<std::mutex> guard(server_.mutex_);
        number = ++server_.stats_.requests;
        fault = server_.fault_;
        if (server_.options_.keepRequests) {
            std::string body = connection.request.body;
            std::string error;
            if (connection.spool) {
                connection.spool->readAll(body, error);
            }
            server_.requests_.push_back(connection.request.headerBlock + body);
        }
    }
    server_.changed_.notify_all();

    bool faulty = fault.kind != FaultMode::None && fault.every > 0 && number % fault.every == 0 &&
                  (fault.first == 0 || number <= fault.first);
    if (!faulty) {
        std::unique_ptr<Job> job(new Job);
        job->connection = connection.id;
        job->request = std::move(connection.request);
        job->spool = std::move(connection.spool);
        job->peer = connection.peer;
        job->receivedAt = static_cast<int64_t>(time(nullptr));
        job->held = connection.held;
        connection.held = 0;
        connection.request.headerBlock = job->request.headerBlock;  // for the access log
        connection.request.headers = job->request.headers;
        connection.state = Connection::State::Waiting;
        connection.deadline = 0;
        update(connection);
        {
            std::lock_guard<std::mutex> guard(server_.queueMutex_);
            server_.jobs_.push_back(std::move(job));
        }
        server_.queueChanged_.notify_one();
        return;
    }
    connection.request.body.clear();
    connection.spool.reset();
    server_.releaseMemory(connection.held);
    connection.held = 0;
    switch (fault.kind) {
    case FaultMode::Silent:
        // Held without a word until the client gives up, the deadline
        // passes or the server stops.
        logRequest(connection, 0, now);
        connection.state = Connection::State::Held;
        connection.deadline = now + server_.options_.headTimeoutMs;
        break;
    case FaultMode::Close:
        logRequest(connection, 0, now);
        drop(connection.id);
        break;
    case FaultMode::Garbage:
        logRequest(connection, 0, now);
        startWriting(connection, std::string(kGarbage, sizeof kGarbage - 1), now);
        break;
    case FaultMode::Raw:
        logRequest(connection, 0, now);
        startWriting(connection, fault.raw, now);
        break;
    default:
        answer(connection, fault.status, now);
        break;
    }
    if (fault.kind != FaultMode::Status) {
        std::lock_guard<std::mutex> guard(server_.mutex_);
        ++server_.stats_.rejected;
    }
}

void ReceiverServer::Loop::answer(Connection& connection, int status, int64_t now) {
    if (status == 400) {
        server_.metrics_.refused(ReceiverMetrics::Refusal::BadRequest);
    }
    if (status != 200) {
        std::lock_guard<std::mutex> guard(server_.mutex_);
        ++server_.stats_.rejected;
    }
    logRequest(connection, status, now);
    startWriting(connection, replyFor(status), now);
}

void ReceiverServer::Loop::startWriting(Connection& connection, std::string reply, int64_t now) {
    connection.request.body.clear();
    connection.spool.reset();
    connection.received.clear();
    server_.releaseMemory(connection.held);
    connection.held = 0;
    connection.reply = std::move(reply);
    connection.replied = 0;
    connection.state = Connection::State::Writing;
    connection.want = EPOLLOUT;
    connection.deadline = now + server_.options_.bodyIdleTimeoutMs;
    writeSome(connection, now);
}

void ReceiverServer::Loop::writeSome(Connection& connection, int64_t now) {
    while (connection.replied < connection.reply.size()) {
        std::size_t written = 0;
        TlsStream::Result result = connection.tls.write(connection.reply.data() + connection.replied,
                                                        connection.reply.size() - connection.replied, written);
        if (result == TlsStream::Result::WantRead || result == TlsStream::Result::WantWrite) {
            connection.want = result == TlsStream::Result::WantRead ? EPOLLIN : EPOLLOUT;
            update(connection);
            return;
        }
        if (result != TlsStream::Result::Done) {
            drop(connection.id);
            return;
        }
        connection.replied += written;
    }
    // Answered: say goodbye, and let the client hang up first, so unread
    // request bytes do not turn our close into a reset that eats the answer.
    connection.tls.closeNotify();
    shutdown(connection.fd, SHUT_WR);
    connection.state = Connection::State::Closing;
    connection.want = EPOLLIN;
    connection.deadline = now + std::min(kLingerMs, server_.options_.headTimeoutMs);
    linger(connection, now);
}

void ReceiverServer::Loop::linger(Connection& connection, int64_t) {
    char buffer[4096];
    while (true) {
        ssize_t got = recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            update(connection);
            return;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        drop(connection.id);
        return;
    }
}

void ReceiverServer::Loop::collectAnswers(int64_t now) {
    std::deque<std::unique_ptr<Done>> done;
    {
        std::lock_guard<std::mutex> guard(server_.queueMutex_);
        done.swap(server_.done_);
    }
    for (auto& item : done) {
        auto found = connections_.find(item->connection);
        if (found == connections_.end()) {
            continue;
        }
        Connection& connection = *found->second;
        if (!item->answer.broadcaster.empty()) {
            connection.request.headers.emplace_back("BroadcasterId", item->answer.broadcaster);
        }
        connection.want = EPOLLOUT;
        answer(connection, item->answer.status, now);
    }
}

void ReceiverServer::Loop::sweep(int64_t now) {
    typedef Connection::State State;
    if (!listening_ && !draining_ && now >= acceptPausedUntil_) {
        epoll_event listen{};
        listen.events = EPOLLIN;
        listen.data.u64 = kListener;
        listening_ = epoll_ctl(epoll_, EPOLL_CTL_ADD, server_.listenFd_, &listen) == 0;
    }
    std::vector<uint64_t> late;
    uint64_t headLate = 0;
    uint64_t bodyLate = 0;
    for (const auto& entry : connections_) {
        const Connection& connection = *entry.second;
        if (connection.deadline == 0 || now < connection.deadline) {
            continue;
        }
        late.push_back(entry.first);
        if (connection.state == State::Fresh || connection.state == State::Handshake ||
            connection.state == State::Head) {
            ++headLate;
        } else if (connection.state == State::Body) {
            ++bodyLate;
            logRequest(connection, 0, now);
        }
    }
    // Counted before the close, so a client that sees it sees the count.
    if (headLate != 0) server_.metrics_.refused(ReceiverMetrics::Refusal::HeadTimeout, headLate);
    if (bodyLate != 0) server_.metrics_.refused(ReceiverMetrics::Refusal::BodyTimeout, bodyLate);
    for (uint64_t id : late) {
        drop(id);
    }
    trimAcceptOrder();
}

void ReceiverServer::Loop::beginDrain() {
    typedef Connection::State State;
    draining_ = true;
    // Closed rather than only unwatched, so new clients are refused at once
    // instead of waiting in the backlog.
    epoll_ctl(epoll_, EPOLL_CTL_DEL, server_.listenFd_, nullptr);
    listening_ = false;
    close(server_.listenFd_);
    server_.listenFd_ = -1;
    std::vector<uint64_t> idle;
    for (const auto& entry : connections_) {
        State state = entry.second->state;
        if (state == State::Fresh || state == State::Handshake || state == State::Head || state == State::Held) {
            idle.push_back(entry.first);
        }
    }
    for (uint64_t id : idle) {
        drop(id);
    }
}

void ReceiverServer::Loop::update(Connection& connection) {
    uint32_t wanted = connection.state == Connection::State::Waiting ? 0 : connection.want;
    if (wanted == connection.watched) {
        return;
    }
    epoll_event event{};
    event.events = wanted;
    event.data.u64 = connection.id;
    if (wanted == 0) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, connection.fd, nullptr);
    } else {
        epoll_ctl(epoll_, connection.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, connection.fd, &event);
    }
    connection.watched = wanted;
}

void ReceiverServer::Loop::drop(uint64_t id) {
    auto found = connections_.find(id);
    if (found == connections_.end()) {
        return;
    }
    Connection& connection = *found->second;
    if (connection.watched != 0) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, connection.fd, nullptr);
    }
    close(connection.fd);
    server_.releaseMemory(connection.held);
    auto peer = perAddress_.find(connection.peer);
    if (peer != perAddress_.end() && --peer->second <= 0) {
        perAddress_.erase(peer);
    }
    connections_.erase(found);
    server_.metrics_.setOpenConnections(connections_.size());
}

// Every request that leaves an access-log line is counted by its status here,
// so the counters and the log agree.
void ReceiverServer::Loop::logRequest(const Connection& connection, int status, int64_t now) {
    server_.metrics_.answered(status);
    if (!server_.options_.verbose) {
        return;
    }
    const HttpRequest& request = connection.request;
    std::string line = request.headerBlock.empty() ? connection.received : request.headerBlock;
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    const std::string* broadcaster = nullptr;
    for (auto it = request.headers.rbegin(); it != request.headers.rend() && broadcaster == nullptr; ++it) {
        if (strcasecmp(it->first.c_str(), "BroadcasterId") == 0) {
            broadcaster = &it->second;
        }
    }
    time_t wall = time(nullptr);
    struct tm utc;
    gmtime_r(&wall, &utc);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    log_ += std::string(stamp) + " " + connection.peer + " " + logField(broadcaster ? *broadcaster : "", false) +
            " \"" + logField(line, true) + "\" " + (status == 0 ? std::string("-") : std::to_string(status)) + " " +
            std::to_string(connection.bytesIn) + " " + std::to_string(now - connection.acceptedAt) + "\n";
}

void ReceiverServer::Loop::flushLog() {
    if (!log_.empty()) {
        fwrite(log_.data(), 1, log_.size(), stdout);
        fflush(stdout);
        log_.clear();
    }
}
