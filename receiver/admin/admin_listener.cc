/*
 * Runs a small HTTP/1.1 admin server on two kinds of thread: one loop thread owns every socket and
 * the connections_ map, and a pool of handler threads turns whole request heads into answer bytes.
 * A connection moves from Head to Answering, then Writing, then Lingering. readSome parses the
 * head and queues a Job in jobs_. A handler calls respond, pushes a Done into done_ and writes to
 * the eventfd, which wakes the loop so collectAnswers can hand the bytes to startWriting. jobs_
 * and done_ are the only state the threads share, both under queueMutex_, and stopping_ plus the
 * eventfd end every thread.
 */
#include "receiver/admin/admin_listener.h"

#include "receiver/net/listen_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <exception>
#include <limits>
#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Sent with every 401, so a browser that sent no credential asks its user for one.
const char kChallenge[] = "WWW-Authenticate: Basic realm=\"qvreceiver\"\r\n";
// The only user name accepted; the back-off and the credential check are keyed with it as well.
const char kAdminUser[] = "admin";
// After the answer, how long and how much a client may still send before
// the connection is closed under it.
const int kLingerMs = 1000;
const std::size_t kLingerBytes = 64 * 1024;
// Loop keys of the listener and the wake-up descriptor; connections count from 2.
const uint64_t kListenerKey = 0;
const uint64_t kWakeKey = 1;

// Milliseconds on the monotonic clock, so deadlines do not move when the wall clock is changed.
long long steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A plain-text answer that keeps the Answer defaults for content type and adds no extra headers.
AdminListener::Answer text(int status, const std::string& body) {
    AdminListener::Answer answer;
    answer.status = status;
    answer.body = body;
    return answer;
}

// The 6-bit value of one character of the standard alphabet, or -1 for any other character, '='
// included.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64, padding optional. False on any other character.
bool decodeBase64(const std::string& text, std::string& out) {
    // Trailing '=' are cut off first and at most two are allowed: three of them give false, while
    // two alone give true with nothing decoded.
    std::string::size_type end = text.find_last_not_of('=');
    end = end == std::string::npos ? 0 : end + 1;
    if (text.size() - end > 2) return false;
    out.clear();
    unsigned bits = 0;
    int held = 0;
    for (std::string::size_type i = 0; i < end; ++i) {
        int value = base64Value(text[i]);
        if (value < 0) return false;
        // Bits build up six at a time and a byte is taken out whenever eight are held. Four
        // characters (24 bits) give three bytes with none left over, three give two bytes with 2
        // bits left, and two give one byte with 4 left; only the eight bits just above held are
        // read.
        bits = (bits << 6) | static_cast<unsigned>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>((bits >> held) & 0xff);
        }
    }
    return held < 6;  // a lone sixth of a byte is no encoding of anything
}

// The user name and password of an "Authorization: Basic ..." value.
bool basicCredential(const std::string* authorization, std::string& user, std::string& password) {
    // The scheme is matched without regard to case, so "basic " passes too, and any spaces after
    // it are skipped.
    if (authorization == nullptr || authorization->size() < 6 ||
        strncasecmp(authorization->c_str(), "Basic ", 6) != 0) {
        return false;
    }
    std::string::size_type start = authorization->find_first_not_of(' ', 6);
    std::string decoded;
    if (start == std::string::npos || !decodeBase64(authorization->substr(start), decoded)) {
        return false;
    }
    // The split is at the first colon, so a password may itself hold colons: "a:b:c" gives user
    // "a" and password "b:c".
    std::string::size_type colon = decoded.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

}  // namespace

// One accepted socket and the stage it has reached; connections_ owns it and only the loop thread
// touches it.
struct AdminListener::Connection {
    enum class State { Head, Answering, Writing, Lingering };
    uint64_t id = 0;
    int fd = -1;
    std::string peer;
    State state = State::Head;
    // Steady milliseconds after which sweep drops it; while a handler works on it this is the
    // maximum, so it cannot time out then.
    long long deadline = 0;
    std::string received;  // the head so far (at most maxHeadBytes and one read more)
    std::string out;       // the answer
    std::size_t sent = 0;
    // Bytes thrown away while lingering, counted against kLingerBytes.
    std::size_t discarded = 0;
    // 0 means not registered at all, which watch uses to choose between adding and modifying.
    unsigned events = 0;   // what epoll watches for
};

// The back-off is built from the options' own settings and clock; no descriptor is open until
// start.
AdminListener::AdminListener(const AdminOptions& options, const Sources& sources)
    : options_(options), sources_(sources), backoff_(options.backoff, options.clock), listenFd_(-1), wakeFd_(-1),
      epoll_(-1), port_(0), stopping_(false) {}

// stop returns at once when the listener was never started or is already stopped.
AdminListener::~AdminListener() {
    stop();
}

bool AdminListener::start(std::string& error) {
    // listenFd_ doubles as the running flag: stop sets it back to -1.
    if (listenFd_ >= 0) {
        error = "the admin listener is already running";
        return false;
    }
    // listenOn also fills port_ with the bound port, which is how a port of 0 becomes a real one.
    listenFd_ = listenOn(options_.host, options_.port, SOMAXCONN, port_, error);
    if (listenFd_ < 0) {
        error = "the admin listener: " + error;
        return false;
    }
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event listening{};
    listening.events = EPOLLIN;
    listening.data.u64 = kListenerKey;
    epoll_event waking{};
    waking.events = EPOLLIN;
    waking.data.u64 = kWakeKey;
    // If any of the four steps failed, everything opened so far is closed and the listener stays
    // not running.
    if (wakeFd_ < 0 || epoll_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, listenFd_, &listening) != 0 ||
        epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &waking) != 0) {
        error = std::string("the admin listener cannot watch its sockets: ") + strerror(errno);
        close(listenFd_);
        if (wakeFd_ >= 0) close(wakeFd_);
        if (epoll_ >= 0) close(epoll_);
        listenFd_ = wakeFd_ = epoll_ = -1;
        return false;
    }
    // Cleared before the threads start, since an earlier stop left it true.
    stopping_.store(false);
    try {
        loopThread_ = std::thread(&AdminListener::loop, this);
        // At least one handler runs, even when options_.handlers is 0 or negative.
        for (int i = 0; i < std::max(1, options_.handlers); ++i) {
            handlers_.emplace_back(&AdminListener::handlerLoop, this);
        }
    } catch (const std::exception& failure) {
        error = std::string("cannot start the admin listener's threads: ") + failure.what();
        // stop joins whatever threads did start, since listenFd_ is already set.
        stop();
        return false;
    }
    return true;
}

void AdminListener::stop() {
    if (listenFd_ < 0) {
        return;
    }
    stopping_.store(true);
    uint64_t one = 1;
    // stopping_ is set before this write, so the woken loop sees it and leaves.
    ssize_t ignored = write(wakeFd_, &one, sizeof one);
    (void)ignored;
    {
        // Taking and releasing the queue mutex after setting stopping_ means no handler can sit
        // between checking its predicate and waiting, so none sleeps through notify_all.
        std::lock_guard<std::mutex> guard(queueMutex_);
    }
    queueChanged_.notify_all();
    // The loop is joined first; it closes every connection's socket as it ends.
    if (loopThread_.joinable()) loopThread_.join();
    for (auto& handler : handlers_) {
        handler.join();
    }
    handlers_.clear();
    // Jobs no handler took and answers the loop never collected are thrown away, since their
    // connections are already closed.
    jobs_.clear();
    done_.clear();
    // The descriptors close only after every thread is joined, because handlers write to wakeFd_
    // and the loop uses all three.
    close(listenFd_);
    close(wakeFd_);
    close(epoll_);
    listenFd_ = wakeFd_ = epoll_ = -1;
}

void AdminListener::loop() {
    try {
        epoll_event events[64];
        while (!stopping_.load()) {
            long long now = steadyMs();
            // A listener taken out of epoll for lack of descriptors is put back once its 100 ms
            // pause is over.
            if (acceptPausedUntil_ != 0 && now >= acceptPausedUntil_) {
                epoll_event listening{};
                listening.events = EPOLLIN;
                listening.data.u64 = kListenerKey;
                epoll_ctl(epoll_, EPOLL_CTL_ADD, listenFd_, &listening);
                acceptPausedUntil_ = 0;
            }
            // The wait ends at the earliest connection deadline or pause end, and after 1 s at
            // most. A deadline 300 ms away gives a 300 ms timeout; one already past gives 0.
            long long next = acceptPausedUntil_ != 0 ? acceptPausedUntil_ : now + 1000;
            for (const auto& entry : connections_) next = std::min(next, entry.second->deadline);
            int timeout = static_cast<int>(std::max(0LL, next - now));
            int ready = epoll_wait(epoll_, events, 64, timeout);
            // On EINTR ready is -1, so no event is handled, but answers and deadlines are still
            // processed before the next wait.
            if (ready < 0 && errno != EINTR) {
                fprintf(stderr, "qvreceiver: the admin listener stopped: %s\n", strerror(errno));
                break;
            }
            now = steadyMs();
            for (int i = 0; i < ready; ++i) {
                uint64_t key = events[i].data.u64;
                if (key == kListenerKey) {
                    acceptAll(now);
                } else if (key == kWakeKey) {
                    // Draining the eventfd resets its count; the wake-up only matters because
                    // collectAnswers runs after every wait.
                    uint64_t count;
                    ssize_t ignored = read(wakeFd_, &count, sizeof count);
                    (void)ignored;
                } else {
                    auto found = connections_.find(key);
                    // An earlier event in the same batch may already have dropped this connection.
                    if (found == connections_.end()) continue;
                    Connection& connection = *found->second;
                    // Answering connections are not in epoll, so no event reaches them.
                    if (connection.state == Connection::State::Head) readSome(connection, now);
                    else if (connection.state == Connection::State::Writing) writeSome(connection, now);
                    else if (connection.state == Connection::State::Lingering) lingerSome(connection, now);
                }
            }
            collectAnswers(now);
            sweep(now);
        }
    } catch (const std::exception& failure) {
        fprintf(stderr, "qvreceiver: the admin listener stopped: %s\n", failure.what());
    }
    // Every connection is closed: unanswered ones without a word.
    for (auto& entry : connections_) close(entry.second->fd);
    connections_.clear();
    acceptOrder_.clear();
}

void AdminListener::acceptAll(long long now) {
    // A bounded batch, so heads already waiting are read before newcomers
    // can make them give way.
    for (int taken = 0; taken < 64; ++taken) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // When the process is out of descriptors or memory, one half-read connection is closed
            // to give a descriptor back, and the still-readable listener retries on the next wait.
            if ((errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) && !makeRoom()) {
                // Out of descriptors with none to give back: the listener
                // would stay readable, so it rests a moment instead of spinning.
                epoll_ctl(epoll_, EPOLL_CTL_DEL, listenFd_, nullptr);
                acceptPausedUntil_ = now + 100;
            }
            return;
        }
        // A maxConnections below 1 counts as 1. A newcomer that finds the table full, with no
        // half-read head to evict, is closed without an answer.
        if (static_cast<int>(connections_.size()) >= std::max(1, options_.maxConnections) && !makeRoom()) {
            close(fd);
            continue;
        }
        std::unique_ptr<Connection> connection(new Connection);
        // Ids never repeat, so a late Done or epoll event for a closed connection finds nothing.
        connection->id = ++nextId_;
        connection->fd = fd;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        connection->peer = text;
        // The head timeout runs from accept, not from the first byte.
        connection->deadline = now + options_.headTimeoutMs;
        Connection& added = *connection;
        connections_.emplace(added.id, std::move(connection));
        acceptOrder_.push_back(added.id);
        watch(added, EPOLLIN);
        // watch closes the socket and sets fd to -1 when epoll refuses it.
        if (added.fd < 0) drop(added.id);
    }
}

// Closes the oldest connection that has not sent a whole head.
bool AdminListener::makeRoom() {
    // acceptOrder_ may hold ids already closed or answered; those are popped and skipped on the
    // way to the first connection still in Head.
    while (!acceptOrder_.empty()) {
        uint64_t id = acceptOrder_.front();
        acceptOrder_.pop_front();
        auto found = connections_.find(id);
        if (found != connections_.end() && found->second->state == Connection::State::Head) {
            drop(id);
            return true;
        }
    }
    return false;
}

void AdminListener::watch(Connection& connection, unsigned events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = connection.id;
    // A connection with events 0 is not in epoll, either because it is new or because it was taken
    // out while answering, so it is added rather than modified.
    int op = connection.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    // Passing 0 takes the socket out of epoll, as readSome does while a handler answers.
    if (events == 0) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, connection.fd, nullptr);
    } else if (epoll_ctl(epoll_, op, connection.fd, &event) != 0) {
        close(connection.fd);
        connection.fd = -1;  // the caller drops it
    }
    connection.events = events;
}

void AdminListener::drop(uint64_t id) {
    auto found = connections_.find(id);
    if (found == connections_.end()) return;
    if (found->second->fd >= 0) close(found->second->fd);  // closing also takes it out of epoll
    // Erasing destroys the Connection, so a caller holding a reference to it returns right after
    // drop.
    connections_.erase(found);
}

void AdminListener::readSome(Connection& connection, long long now) {
    // parseHead is given all bytes received so far each time, not just the new ones.
    RequestLimits limits;
    limits.maxHeaderBytes = options_.maxHeadBytes;
    limits.maxHeaderCount = 100;  // the byte bound is the one that matters
    // No body bound: a body after the head is never read here and is left for lingering to
    // discard.
    limits.maxBodyBytes = std::numeric_limits<std::size_t>::max();
    HttpRequest request;
    std::size_t bodyStart = 0;
    std::size_t bodyLength = 0;
    ParseStatus parsed = ParseStatus::Incomplete;
    while (parsed == ParseStatus::Incomplete) {
        char buffer[4096];
        ssize_t got = recv(connection.fd, buffer, sizeof buffer, 0);
        // EAGAIN ends this turn with the head still partial; the next EPOLLIN resumes from
        // received.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (errno == EINTR) continue;
            return;
        }
        // 0 means the client closed and a negative value is any other error; both drop the
        // connection without an answer.
        if (got <= 0) {
            drop(connection.id);  // gone before its head was whole
            return;
        }
        connection.received.append(buffer, static_cast<std::size_t>(got));
        parsed = parseHead(connection.received, limits, request, bodyStart, bodyLength);
    }
    // Frees the buffer's memory, not only its length, now that the head is parsed or refused.
    std::string().swap(connection.received);
    // Any result other than Complete and LengthRequired, such as a head over maxHeadBytes, gets
    // 400. These answers are made here on the loop thread, without a handler.
    if (parsed != ParseStatus::Complete) {
        Answer answer;
        if (parsed == ParseStatus::LengthRequired) {
            answer = text(405, "only GET and HEAD are answered here\n");  // a POST without a length
            answer.extraHeaders = "Allow: GET, HEAD\r\n";
        } else {
            answer = text(400, "not a request this server can read\n");
        }
        startWriting(connection, format(answer, true), now);
        return;
    }
    // Out of epoll and out of sweep's reach until a handler's Done arrives.
    connection.state = Connection::State::Answering;
    connection.deadline = std::numeric_limits<long long>::max();
    watch(connection, 0);
    Job job;
    job.connection = connection.id;
    job.peer = connection.peer;
    // Only the path before any '?' counts, so "/healthz?x=1" is a health probe too.
    bool health = request.target.substr(0, request.target.find('?')) == "/healthz";
    job.request = std::move(request);
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        // A health probe is cheap and must answer promptly: it does not
        // wait behind pages and password checks.
        if (health) {
            jobs_.push_front(std::move(job));
        } else {
            jobs_.push_back(std::move(job));
        }
    }
    queueChanged_.notify_one();
}

void AdminListener::handlerLoop() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> guard(queueMutex_);
            // Woken by a new job or by stop; once stopping_ is set, a handler returns even if jobs
            // remain.
            queueChanged_.wait(guard, [this] { return stopping_.load() || !jobs_.empty(); });
            if (stopping_.load()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // bytes stays empty if making the answer throws, and collectAnswers takes an empty Done to
        // mean the connection is dropped.
        Done done;
        done.connection = job.connection;
        try {
            // HEAD gets the same head, Content-Length included, without the body.
            done.bytes = format(respond(job.request, job.peer), job.request.method != "HEAD");
        } catch (const std::exception&) {
            // Out of memory: the connection is closed without an answer.
        }
        try {
            std::lock_guard<std::mutex> guard(queueMutex_);
            done_.push_back(std::move(done));
        } catch (const std::exception&) {
            continue;  // the head deadline is gone; the connection waits for stop
        }
        uint64_t one = 1;
        // Wakes the loop out of epoll_wait, so collectAnswers runs now rather than at the next
        // timeout.
        ssize_t ignored = write(wakeFd_, &one, sizeof one);
        (void)ignored;
    }
}

void AdminListener::collectAnswers(long long now) {
    std::deque<Done> done;
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        // Taking the whole deque at once keeps the lock short; all writing happens outside it.
        done.swap(done_);
    }
    for (Done& answer : done) {
        auto found = connections_.find(answer.connection);
        // An answer whose connection is no longer in the table is skipped.
        if (found == connections_.end()) continue;
        if (answer.bytes.empty()) {
            drop(answer.connection);
            continue;
        }
        startWriting(*found->second, std::move(answer.bytes), now);
    }
}

void AdminListener::startWriting(Connection& connection, std::string bytes, long long now) {
    connection.state = Connection::State::Writing;
    connection.out = std::move(bytes);
    connection.sent = 0;
    // The write timeout covers the whole answer, not each send.
    connection.deadline = now + options_.writeTimeoutMs;
    // Sends at once; only what the socket will not take yet waits for EPOLLOUT.
    writeSome(connection, now);
}

void AdminListener::writeSome(Connection& connection, long long now) {
    while (connection.sent < connection.out.size()) {
        // MSG_NOSIGNAL makes a client that has gone away give an error here instead of raising
        // SIGPIPE.
        ssize_t wrote = send(connection.fd, connection.out.data() + connection.sent,
                             connection.out.size() - connection.sent, MSG_NOSIGNAL);
        if (wrote > 0) {
            connection.sent += static_cast<std::size_t>(wrote);
        } else if (wrote < 0 && errno == EINTR) {
            continue;
        } else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Switches to EPOLLOUT only once; later partial writes keep the same registration.
            if (connection.events != EPOLLOUT) watch(connection, EPOLLOUT);
            if (connection.fd < 0) drop(connection.id);
            return;
        } else {
            drop(connection.id);
            return;
        }
    }
    // Says goodbye and lets the client hang up first: request bytes left
    // unread would turn the close into a reset that can eat the answer.
    std::string().swap(connection.out);
    shutdown(connection.fd, SHUT_WR);
    connection.state = Connection::State::Lingering;
    // The client then has kLingerMs to hang up before sweep closes the socket.
    connection.deadline = now + kLingerMs;
    watch(connection, EPOLLIN);
    if (connection.fd < 0) {
        drop(connection.id);
        return;
    }
    lingerSome(connection, now);
}

// Reads and throws away data until the client hangs up, an error occurs or kLingerBytes is
// reached, and waits for more on EAGAIN. A client that keeps sending is closed after 16 full reads
// of 4096 bytes, that is 65536.
void AdminListener::lingerSome(Connection& connection, long long) {
    char buffer[4096];
    while (connection.discarded < kLingerBytes) {
        ssize_t got = recv(connection.fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (got <= 0) break;
        connection.discarded += static_cast<std::size_t>(got);
    }
    drop(connection.id);
}

void AdminListener::sweep(long long now) {
    std::vector<uint64_t> late;
    for (const auto& entry : connections_) {
        if (entry.second->deadline <= now) late.push_back(entry.first);
    }
    // No head in time: closed without a word; an answer not taken in time
    // or a client that does not hang up: closed under it.
    for (uint64_t id : late) drop(id);
    // Only the front of acceptOrder_ is trimmed, so makeRoom reaches a Head connection sooner and
    // served ids do not pile up. Ids further back stay until they reach the front.
    while (!acceptOrder_.empty()) {
        auto found = connections_.find(acceptOrder_.front());
        if (found != connections_.end() && found->second->state == Connection::State::Head) break;
        acceptOrder_.pop_front();
    }
}

// Content-Length is the body's size even when withBody is false, so a HEAD answer reports what GET
// would send: body "ok\n" gives Content-Length: 3 either way.
std::string AdminListener::format(const Answer& answer, bool withBody) {
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonPhrase(answer.status) +
                      "\r\nContent-Type: " + answer.contentType +
                      "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                      "\r\nCache-Control: no-store\r\nConnection: close\r\n" + answer.extraHeaders + "\r\n";
    if (withBody) out += answer.body;
    return out;
}

// Uses only the sources, the back-off and the credential cache, never a socket, so it can be
// called without start.
AdminListener::Answer AdminListener::respond(const HttpRequest& request, const std::string& peer) {
    try {
        if (request.method != "GET" && request.method != "HEAD") {
            Answer answer = text(405, "only GET and HEAD are answered here\n");
            answer.extraHeaders = "Allow: GET, HEAD\r\n";
            return answer;
        }
        std::string path = request.target.substr(0, request.target.find('?'));
        if (path == "/healthz") {
            std::string reason;
            // Without a health source, the probe is always ok.
            if (!sources_.health) return text(200, "ok\n");
            // The check's reason goes out in the body, and no credential is asked for.
            return sources_.health(reason) ? text(200, "ok\n") : text(503, reason + "\n");
        }
        return authenticated(request, path, peer);
    } catch (const std::exception&) {
        return text(500, "the answer could not be made\n");
    }
}

AdminListener::Answer AdminListener::authenticated(const HttpRequest& request, const std::string& path,
                                                   const std::string& peer) {
    std::string stored;
    std::string error;
    // Looked up on every request before the credential is read. A new password therefore applies
    // at once, and a missing one is reported even to a client without a credential.
    Lookup found = sources_.passwordHash ? sources_.passwordHash(stored, error) : Lookup::NotSet;
    // The store's error goes only to stderr; the client gets a fixed text.
    if (found == Lookup::Failed) {
        fprintf(stderr, "qvreceiver: the admin password could not be read: %s\n", error.c_str());
        return text(503, "the store did not answer; try again\n");
    }
    if (found == Lookup::NotSet) {
        return text(503, "no admin password is set yet: run qvreceiver admin-password\n");
    }
    std::string user;
    std::string password;
    // Only a password for the admin user is a guess: anything else (no
    // credential, which is how a browser asks for the challenge, or one
    // that cannot be read) is refused without a check.
    bool accepted = basicCredential(request.header("Authorization"), user, password) && user == kAdminUser;
    if (accepted) {
        int64_t waitMs = 0;
        if (!backoff_.admit(peer, kAdminUser, waitMs)) {
            Answer answer = text(503, "too many wrong passwords; try again later\n");
            // The wait is given in whole seconds, rounded up: 4000 ms gives 4, 4001 gives 5 and 1
            // gives 1.
            answer.extraHeaders = "Retry-After: " + std::to_string((waitMs + 999) / 1000) + "\r\n";
            return answer;
        }
        {
            // One check at a time: a client guessing passwords costs the
            // receiver one core's worth of key derivations at most, whatever
            // the number of handlers.
            std::lock_guard<std::mutex> guard(checkMutex_);
            accepted = credentials_.verify(kAdminUser, password, stored);
        }
        // Reports the outcome to the back-off, which admit consults for the next attempt.
        backoff_.settle(peer, kAdminUser, accepted);
    }
    if (!accepted) {
        Answer answer = text(401, "the admin user name and password are needed\n");
        answer.extraHeaders = kChallenge;
        return answer;
    }
    if (path == "/") {
        Answer answer;
        // The page source's error is logged, not sent.
        if (!sources_.dashboard || !sources_.dashboard(answer.body, error)) {
            fprintf(stderr, "qvreceiver: the dashboard could not be made: %s\n",
                    sources_.dashboard ? error.c_str() : "no dashboard");
            return text(500, "the dashboard could not be made\n");
        }
        answer.status = 200;
        answer.contentType = "text/html; charset=utf-8";
        return answer;
    }
    if (path == "/metrics") {
        // Without a metrics source the answer is an empty 200.
        Answer answer = text(200, sources_.metrics ? sources_.metrics() : std::string());
        answer.contentType = "text/plain; version=0.0.4; charset=utf-8";
        return answer;
    }
    return text(404, "no such page\n");
}
