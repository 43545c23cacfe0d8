// Every connection's I/O on one thread; why an epoll loop of our own rather
// than Boost.Asio is said beside ReceiverServer.
#include "receiver/intake/receiver_loop.h"

#include "receiver/net/proxy_header.h"
#include "receiver/net/tls_stream.h"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>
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

// Monotonic milliseconds: every deadline, acceptedAt and paidUntil on a connection is in this
// clock, so wall-clock changes move none of them; only the access log's stamp uses wall time.
int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Builds the whole closing reply for a status: the body is the reason phrase plus a newline, hence
// Content-Length reason.size() + 1; for 200 with reason OK the line is HTTP/1.0 200 OK and the
// length 3. Connection: close matches the half-close that follows every answer.
std::string replyFor(int status) {
    std::string reason = reasonPhrase(status);
    return "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(reason.size() + 1) + "\r\nConnection: close\r\n\r\n" + reason + "\n";
}

// A client's text in the one-line access log: no spaces (unless allowed),
// quotes, backslashes or control bytes, and not too long.
std::string logField(const std::string& text, bool spaces) {
    // An empty value is logged as a dash so every line keeps the same number of space-separated
    // fields.
    if (text.empty()) {
        return "-";
    }
    std::string out;
    // At most the first 200 bytes are looked at, and each unwanted byte becomes a four-character
    // escape, so a field is at most 800 characters; a quote becomes \x22 and a tab \x09.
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

// One accepted socket and everything about its request. It moves Fresh, then Proxy for a trusted
// proxy's connection, Handshake, Head, Body, Waiting while a worker has it, then Writing and
// Closing; Held takes the place of Writing for a silent answer. Any step can end in drop, which
// removes it from connections_, so code that calls something which may drop must look the id up
// again before touching the connection.
struct ReceiverServer::Connection {
    enum class State {
        Fresh,      // accepted, nothing read yet, no TLS object
        Proxy,      // from a trusted proxy: reading its PROXY header
        Handshake,
        Head,       // reading the request line and headers
        Body,
        Waiting,    // with a worker; not watched
        Held,       // a silent fault: read and ignored, never answered
        Writing,    // the answer
        Closing,    // answered; waiting for the client to hang up
    };
    // Key in connections_ and the value epoll reports in data.u64; the listener and wake
    // descriptors use the kListener and kWake values instead.
    uint64_t id = 0;
    int fd = -1;
    std::string peer;          // the client's address: a trusted proxy's once it named the client
    bool viaProxy = false;     // from a trusted proxy, before its PROXY header
    bool admitted = false;     // counted under peer
    State state = State::Fresh;
    // Attached in drive on the first event, with the TLS context current at that moment.
    TlsStream tls;
    uint32_t want = EPOLLIN;   // what the last TLS call waits for
    uint32_t watched = 0;      // what epoll watches now (0: not registered)
    int64_t acceptedAt = 0;
    int64_t deadline = 0;      // steady ms; 0: none
    uint64_t bytesIn = 0;      // request bytes, after TLS
    // Also charged to the address through useOf; releaseHeld gives it all back, and complete hands
    // it over to the job.
    std::size_t held = 0;      // bytes counted against the memory cap
    std::string received;      // the head as it arrives
    HttpRequest request;       // once the head is whole
    std::size_t bodyLength = 0;
    // Never passes bodyLength, since takeBody clamps each piece to what is still due.
    std::size_t bodyReceived = 0;
    std::size_t bodyHeld = 0;   // of held: the body's buffer as reserved
    int64_t bodyStartedAt = 0;
    int64_t paidUntil = 0;      // the minimum rate holds the body until then
    std::string broadcaster;    // for the access log, once authenticated
    std::unique_ptr<BodySpool> spool;
    bool spoolPending = false;  // over the spool threshold, not yet on disk
    int64_t waitingSince = 0;   // when the intake was asked about the sender
    std::string reply;
    // How much of reply has been written so far; writeSome resumes from there after a WantRead or
    // WantWrite.
    std::size_t replied = 0;
};

ReceiverServer::Loop::Loop(ReceiverServer& server) : server_(server) {}

// Closes only the epoll descriptor; run drops every connection before it returns.
ReceiverServer::Loop::~Loop() {
    if (epoll_ >= 0) {
        close(epoll_);
    }
}

// Registers the listener and the wake descriptor under the kListener and kWake values, which run
// tells apart from connection ids. The tick is a tenth of the shorter of the head and body idle
// timeouts, held between 10 and 250 ms: timeouts of 10000 and 30000 give 250, a head timeout of
// 500 gives 50, and one of 50 gives 10. Above the 10 ms floor, sweep checks deadlines at least ten
// times over the shortest timeout.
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
    trustedProxies_.insert(server_.options_.trustedProxies.begin(), server_.options_.trustedProxies.end());
    int shortest = std::min(server_.options_.headTimeoutMs, server_.options_.bodyIdleTimeoutMs);
    tickMs_ = std::max(10, std::min(250, shortest / 10));
    return true;
}

// The single thread that owns every Connection. Each turn waits at most one tick, so sweep still
// runs when no socket is active, takes one now for all events of the batch, and ends by writing
// the buffered access-log lines. Once drainDeadlineMs_ is set, beginDrain runs once and the loop
// ends when no connection is left or the drain deadline passes; any still open then are dropped
// unanswered.
void ReceiverServer::Loop::run() {
    epoll_event events[256];
    while (!server_.stopping_.load()) {
        // A failed wait, such as one cut short by a signal, gives -1 and so no events; the sweep
        // and drain checks below still run.
        int count = epoll_wait(epoll_, events, 256, tickMs_);
        int64_t now = steadyMs();
        for (int i = 0; i < count; ++i) {
            uint64_t id = events[i].data.u64;
            try {
                if (id == kListener) {
                    acceptAll(now);
                } else if (id == kWake) {
                    // Consumes the pending wake-up so the level-triggered registration stops
                    // reporting it, then takes the workers' answers.
                    uint64_t ignored;
                    ssize_t got = read(server_.wakeFd_, &ignored, sizeof ignored);
                    (void)got;
                    collectAnswers(now);
                } else {
                    // An earlier event of the same batch may have dropped this connection, by
                    // eviction for instance, so its id is looked up rather than trusted.
                    auto found = connections_.find(id);
                    if (found != connections_.end()) {
                        drive(*found->second, now);
                    }
                }
            } catch (const std::exception& failure) {
                // Out of memory, most likely: this connection is given up,
                // every other one carries on.
                fprintf(stderr, "qvreceiver: a connection was dropped: %s\n", failure.what());
                // The listener and wake entries are not connections, so a failure while handling
                // them drops nothing.
                if (id != kListener && id != kWake) {
                    drop(id);
                }
            }
        }
        // Sweeping is paced by nextSweep_, not by each wake, so a busy stream of events does not
        // sweep on every turn.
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
    // The ids are copied first because drop erases from connections_, which the loop would
    // otherwise still be walking.
    std::vector<uint64_t> ids;
    for (const auto& entry : connections_) {
        ids.push_back(entry.first);
    }
    for (uint64_t id : ids) {
        drop(id);
    }
    flushLog();
}

// Runs on a listener event and takes at most 512 pending connections, so a flood of new clients
// cannot hold back the others' I/O; the listener is level triggered, so any left over are reported
// on the next wait.
void ReceiverServer::Loop::acceptAll(int64_t now) {
    const ReceiverOptions& options = server_.options_;
    for (int i = 0; i < 512; ++i) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(server_.listenFd_, reinterpret_cast<sockaddr*>(&peer), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        // EAGAIN ends the round with the backlog empty; aborted and interrupted accepts only use
        // up one of the 512 tries.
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
                // sweep adds the listener back once acceptPausedUntil_ has passed, unless a drain
                // has begun.
                acceptPausedUntil_ = now + 100;
            }
            return;
        }
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        std::unique_ptr<Connection> connection(new Connection);
        connection->id = nextId_++;
        connection->fd = fd;
        connection->peer = text;
        // Matched on the dotted address text, so a trusted proxy is recognised only when listed in
        // that same IPv4 form.
        connection->viaProxy = trustedProxies_.count(text) != 0;
        connection->acceptedAt = now;
        // The head deadline starts at accept, so it covers the PROXY header and the TLS handshake
        // as well as the head itself.
        connection->deadline = now + options.headTimeoutMs;
        // A proxy's connections are counted under the client it names, once
        // its header is read.
        if (!connection->viaProxy && !admit(*connection, text, now)) {
            close(fd);  // refused at once rather than queued
            continue;
        }
        // The capacity check comes after admit, so a refusal here has to undo the address count
        // that admit added; a proxied connection was never admitted, so useOf gives null and
        // nothing is undone.
        if (connections_.size() >= static_cast<std::size_t>(options.maxConnections)) {
            // Full: someone else makes room, so a crowd of idle or slow
            // clients cannot keep a newcomer out.
            bool evicted = makeRoom(now);
            server_.metrics_.refused(evicted ? ReceiverMetrics::Refusal::Evicted : ReceiverMetrics::Refusal::Capacity);
            if (!evicted) {
                AddressUse* use = useOf(*connection);
                if (use != nullptr && --use->connections <= 0) {
                    addresses_.erase(connection->peer);
                }
                close(fd);
                continue;
            }
        }
        // The reference is taken before the unique_ptr moves into the map; the Connection itself
        // does not move, so the reference stays valid.
        Connection& added = *connection;
        acceptOrder_.push_back(added.id);
        connections_[added.id] = std::move(connection);
        // With watched still 0 this adds the socket to epoll for EPOLLIN.
        update(added);
        server_.metrics_.setOpenConnections(connections_.size());
        // stats_ is shared with other threads, so it is changed under the server's mutex.
        std::lock_guard<std::mutex> guard(server_.mutex_);
        ++server_.stats_.connections;
    }
}

// Null for a connection not yet admitted, so a proxied connection's memory and count are charged
// to no address before its header names the client.
ReceiverServer::Loop::AddressUse* ReceiverServer::Loop::useOf(const Connection& connection) {
    if (!connection.admitted) {
        return nullptr;
    }
    auto found = addresses_.find(connection.peer);
    return found == addresses_.end() ? nullptr : &found->second;
}

// Counts a connection under an address and adds its id to that address's waiting list, oldest
// first. With cap 4, the fifth to eighth connections get in and mark the address for sweep to
// trim; a ninth, arriving with eight counted, gets in only if idleOf offers one of the eight to
// drop, and otherwise is refused and counted as PerAddress.
bool ReceiverServer::Loop::admit(Connection& connection, const std::string& address, int64_t now) {
    const int cap = server_.options_.maxPerAddress;
    auto use = addresses_.find(address);
    if (use != addresses_.end() && use->second.connections >= cap) {
        // Let in at once, and trimmed back to the cap by the sweep, once the
        // connections have had a tick to say their first word; only at twice
        // the cap must one go now.
        if (use->second.connections >= 2 * cap) {
            uint64_t idle = idleOf(use->second, now, false);
            if (idle == 0) {
                server_.metrics_.refused(ReceiverMetrics::Refusal::PerAddress);
                return false;
            }
            server_.metrics_.refused(ReceiverMetrics::Refusal::Evicted);
            drop(idle);
        }
        // trimAddresses visits overCap_ on every sweep until the address is back at or under the
        // cap.
        overCap_.insert(address);
    }
    AddressUse& counted = addresses_[address];  // found again: the drop may have removed it
    ++counted.connections;
    counted.waiting.push_back(connection.id);
    connection.peer = address;
    connection.admitted = true;
    return true;
}

// First removes from waiting every id that is gone or has got past Head. Then returns the oldest
// connection accepted by acceptedBy that is still Fresh or Proxy with nothing readable on its
// socket; with none, silentOnly asks for 0, otherwise the oldest remaining pre-body connection is
// given, or 0 when the list is empty. 0 means no connection.
uint64_t ReceiverServer::Loop::idleOf(AddressUse& use, int64_t acceptedBy, bool silentOnly) {
    typedef Connection::State State;
    std::deque<uint64_t>& waiting = use.waiting;
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                 [this](uint64_t id) {
                                     auto found = connections_.find(id);
                                     if (found == connections_.end()) return true;
                                     State state = found->second->state;
                                     return state != State::Fresh && state != State::Proxy &&
                                            state != State::Handshake && state != State::Head;
                                 }),
                  waiting.end());
    for (uint64_t id : waiting) {
        // The pruning above removed ids missing from connections_, so this lookup never inserts.
        const Connection& connection = *connections_[id];
        // Fresh may only mean not yet looked at: a connection with bytes
        // waiting has sent something.
        char byte;
        // A one-byte peek failing with EAGAIN means no data and no hang-up; a closed socket reads
        // 0 and one with data reads 1, and neither counts as silent.
        if (connection.acceptedAt <= acceptedBy &&
            (connection.state == State::Fresh || connection.state == State::Proxy) &&
            recv(connection.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return id;
        }
    }
    return silentOnly || waiting.empty() ? 0 : waiting.front();
}

// For each address marked over the cap, drops connections silent for at least one tick, passing
// now - tickMs_ so one accepted within the last tick is spared. The entry is looked up again after
// each drop because drop erases it when its count reaches 0. An address leaves overCap_ when back
// at the cap or gone.
void ReceiverServer::Loop::trimAddresses(int64_t now) {
    const int cap = server_.options_.maxPerAddress;
    for (auto it = overCap_.begin(); it != overCap_.end();) {
        auto use = addresses_.find(*it);
        while (use != addresses_.end() && use->second.connections > cap) {
            uint64_t idle = idleOf(use->second, now - tickMs_, true);
            if (idle == 0) {
                break;  // none silent for a tick: over the cap a while longer, within twice it
            }
            server_.metrics_.refused(ReceiverMetrics::Refusal::Evicted);
            drop(idle);
            use = addresses_.find(*it);
        }
        if (use == addresses_.end() || use->second.connections <= cap) {
            it = overCap_.erase(it);
        } else {
            ++it;
        }
    }
}

// Peeks rather than reads, so the header's bytes stay in the socket until the parser has them
// whole and knows their length; only then are exactly those bytes consumed, leaving the client's
// own bytes after them for TLS.
void ReceiverServer::Loop::readProxy(Connection& connection, int64_t now) {
    char buffer[kProxyHeaderMax];
    ssize_t got = recv(connection.fd, buffer, sizeof buffer, MSG_PEEK);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    ProxyHeader header;
    std::size_t length = 0;
    // A read of 0, the client hanging up, or any error other than would-block is treated as
    // malformed.
    ProxyParse parsed = got <= 0 ? ProxyParse::Malformed : parseProxyHeader(buffer, static_cast<std::size_t>(got),
                                                                            header, length);
    if (parsed == ProxyParse::Incomplete) {
        // The bytes stay in the socket until the header is whole: edge
        // triggered, so only more of them wake this connection again.
        connection.want = EPOLLIN | EPOLLET;
        update(connection);
        return;
    }
    if (parsed == ProxyParse::Malformed || recv(connection.fd, buffer, length, 0) != static_cast<ssize_t>(length)) {
        // Only a client that sent bytes is counted as a handshake refusal; one that closed without
        // a word is just dropped.
        if (got > 0) {
            server_.metrics_.refused(ReceiverMetrics::Refusal::Handshake);
        }
        drop(connection.id);
        return;
    }
    connection.viaProxy = false;
    // Counted under the client the header names, or under the proxy's own address when the header
    // gives no source; viaProxy was cleared first so drive does not read a header again from
    // Fresh.
    if (!admit(connection, header.source.empty() ? connection.peer : header.source, now)) {
        drop(connection.id);
        return;
    }
    // Fresh again: the client's own first bytes wake it, and until they come
    // it counts as one that has sent nothing.
    connection.state = Connection::State::Fresh;
    // Back to plain level-triggered reading: EPOLLET is no longer in want, so update changes the
    // registration.
    connection.want = EPOLLIN;
    update(connection);
}

// Called when the connection cap is reached: the oldest connection still before its body goes
// first, found at the front of acceptOrder_. The connection being accepted is not yet in
// connections_, so it is never the one dropped. Returns false when no connection is before or in
// its body.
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
        // A body's deadline moves forward only as its bytes arrive, so the earliest deadline marks
        // the body paid up least.
        if (connection.state == Connection::State::Body && (slowest == 0 || connection.deadline < earliest)) {
            slowest = entry.first;
            earliest = connection.deadline;
        }
    }
    if (slowest == 0) {
        return false;
    }
    // It had a head, so it leaves an access-log line with no status.
    logRequest(*connections_[slowest], 0, now);
    drop(slowest);
    return true;
}

// Pops finished or dropped entries only from the front, stopping at the first live connection
// still before its body; entries further back stay until they reach the front.
void ReceiverServer::Loop::trimAcceptOrder() {
    typedef Connection::State State;
    while (!acceptOrder_.empty()) {
        auto found = connections_.find(acceptOrder_.front());
        if (found != connections_.end()) {
            State state = found->second->state;
            if (state == State::Fresh || state == State::Proxy || state == State::Handshake || state == State::Head) {
                return;
            }
        }
        acceptOrder_.pop_front();
    }
}

// Advances the connection's state on each epoll event. A Fresh connection gets its TLS object
// here, from whatever context acquireContext gives at that moment, so a reload reaches only
// connections whose first event comes after it. A finished handshake falls through to reading, so
// request bytes that came with it are read without waiting for another event; Waiting needs
// nothing here.
void ReceiverServer::Loop::drive(Connection& connection, int64_t now) {
    typedef Connection::State State;
    uint64_t id = connection.id;
    if (connection.state == State::Fresh && connection.viaProxy) {
        connection.state = State::Proxy;
    }
    if (connection.state == State::Proxy) {
        readProxy(connection, now);
        return;
    }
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
        // TLS needs the socket readable or writable first; want records which, and update watches
        // for it.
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
        // Counts handshakes that resumed an earlier session.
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

// Keeps reading while the state takes input, because bytes TLS has already decrypted and buffered
// raise no new epoll event. The loop ends when TLS must wait, when the connection is dropped, or
// when consume moves it on to Waiting or Writing.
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
        // consume may have dropped the connection, leaving the reference dangling, so it is looked
        // up by id before the next read.
        if (connections_.find(id) == connections_.end()) {
            return;
        }
    }
}

// Reserves bytes against the server-wide memory cap. Each eviction frees some memory but maybe not
// enough, so it keeps evicting until the reservation succeeds or no connection may be evicted, and
// then fails. The bytes are charged to the connection and, once admitted, to its address.
bool ReceiverServer::Loop::hold(Connection& connection, std::size_t bytes, int64_t now) {
    while (!server_.reserveMemory(bytes)) {
        if (!evictForMemory(connection, bytes, now)) {
            return false;
        }
    }
    connection.held += bytes;
    if (AddressUse* use = useOf(connection)) {
        use->held += bytes;
    }
    return true;
}

void ReceiverServer::Loop::releaseHeld(Connection& connection) {
    server_.releaseMemory(connection.held);
    if (AddressUse* use = useOf(connection)) {
        // The min keeps the address total from wrapping below zero.
        use->held -= std::min(use->held, connection.held);
    }
    connection.held = 0;
    connection.bodyHeld = 0;
}

// Picks a connection to drop so asking can get memory. Each address holding memory, plus the
// asker's, gets an equal share of the cap; only Head or Body connections other than the asker,
// from an address over its share, qualify, counting the pending bytes when the address is the
// asker's. Of those, the slowest in bytes per millisecond since its head or body began goes, and
// on a tie the one started earlier.
bool ReceiverServer::Loop::evictForMemory(const Connection& asking, std::size_t bytes, int64_t now) {
    typedef Connection::State State;
    std::size_t holding = 0;
    for (const auto& entry : addresses_) {
        if (entry.second.held != 0 || entry.first == asking.peer) {
            ++holding;
        }
    }
    // With a 64 MiB cap and four addresses counted, the share is 16 MiB, and only connections from
    // an address holding more than that can be picked; the max with 1 keeps the division defined.
    std::size_t share = server_.options_.memoryCapBytes / std::max<std::size_t>(1, holding);
    // Rare enough (the cap is reached) for a scan.
    const Connection* victim = nullptr;
    double slowest = 0;
    int64_t victimSince = 0;
    for (const auto& entry : connections_) {
        const Connection& connection = *entry.second;
        if (&connection == &asking || connection.held == 0 ||
            (connection.state != State::Head && connection.state != State::Body)) {
            continue;
        }
        auto use = addresses_.find(connection.peer);
        if (!connection.admitted || use == addresses_.end() ||
            use->second.held + (connection.peer == asking.peer ? bytes : 0) <= share) {
            continue;
        }
        bool body = connection.state == State::Body;
        int64_t since = body ? connection.bodyStartedAt : connection.acceptedAt;
        // The + 1 keeps a connection started this millisecond from dividing by zero: 100000 body
        // bytes over 9999 ms give 10 bytes per millisecond.
        double rate = static_cast<double>(body ? connection.bodyReceived : connection.received.size()) /
                      static_cast<double>(now - since + 1);
        if (victim == nullptr || rate < slowest || (rate == slowest && since < victimSince)) {
            victim = &connection;
            slowest = rate;
            victimSince = since;
        }
    }
    if (victim == nullptr) {
        return false;
    }
    // A victim in its body leaves a line without a status; one still in its head does not.
    if (victim->state == State::Body) {
        logRequest(*victim, 0, now);
    }
    server_.metrics_.refused(ReceiverMetrics::Refusal::Evicted);
    drop(victim->id);
    return true;
}

void ReceiverServer::Loop::refuseBusy(Connection& connection, int64_t now) {
    server_.metrics_.refused(ReceiverMetrics::Refusal::Busy);
    answer(connection, 503, now);
}

// Feeds decrypted bytes to the connection's state. While in the head, the new bytes are reserved
// first, then the whole buffer is parsed again; a bad head is counted as a request, kept when
// keepRequests is set, and answered with its parse status. A complete head starts the body with
// the bytes after it.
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
    if (!hold(connection, size, now)) {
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
        // Wakes threads waiting on changed_ now that the request count has moved.
        server_.changed_.notify_all();
        answer(connection, statusForParse(parsed), now);
        return;
    }
    // The head is whole: what follows it is the body's beginning.
    std::string start = connection.received.substr(bodyStart, connection.bodyLength);
    // start stopped at bodyLength, so bytes past the body from the same read are dropped; the raw
    // head buffer and its reservation go, and only the parsed header block stays charged.
    connection.received.clear();
    connection.received.shrink_to_fit();
    releaseHeld(connection);
    if (!hold(connection, connection.request.headerBlock.size(), now)) {
        refuseBusy(connection, now);
        return;
    }
    connection.state = State::Body;
    connection.bodyStartedAt = now;
    // The body gets bodyGraceMs before the minimum rate applies; with no minimum rate, paidUntil
    // is put so far ahead that only the idle timeout can end the body, and INT64_MAX / 2 leaves
    // room to add to it without overflow.
    connection.paidUntil =
        server_.options_.minBodyBytesPerSecond == 0 ? INT64_MAX / 2 : now + server_.options_.bodyGraceMs;
    connection.deadline = std::min(now + server_.options_.bodyIdleTimeoutMs, connection.paidUntil);
    // A body larger than spoolThresholdBytes goes to disk, but only after the sender has been
    // checked.
    connection.spoolPending = connection.bodyLength > server_.options_.spoolThresholdBytes;
    if (takeBody(connection, start.data(), start.size(), now) && connection.bodyReceived == connection.bodyLength) {
        complete(connection, now);
    }
}

// Hands the head and the body's first bytes to a worker that judges only the sender, before a
// large body is spooled; the connection waits unwatched until collectAnswers passes the verdict to
// spoolBody.
void ReceiverServer::Loop::askSender(Connection& connection, int64_t now) {
    connection.waitingSince = now;
    std::unique_ptr<Job> job(new Job);
    job->connection = connection.id;
    job->request = connection.request;  // the head and the body's first bytes
    job->peer = connection.peer;
    job->senderOnly = true;
    queue(connection, std::move(job));
}

// While Waiting the socket is out of epoll, so the client's further bytes wake nothing, and
// deadline 0 keeps sweep from timing it out; one worker is woken per job.
void ReceiverServer::Loop::queue(Connection& connection, std::unique_ptr<Job> job) {
    connection.state = Connection::State::Waiting;
    connection.deadline = 0;
    update(connection);
    {
        std::lock_guard<std::mutex> guard(server_.queueMutex_);
        server_.jobs_.push_back(std::move(job));
    }
    server_.queueChanged_.notify_one();
}

// Runs on the sender verdict: a refused sender gets its status; for an accepted one the body so
// far is written to a spool file, and the rest goes there as it arrives. The spool first claims
// its size from spoolBudget_ for this peer, and a refusal there answers 503 as busy.
void ReceiverServer::Loop::spoolBody(Connection& connection, const Done& verdict, int64_t now) {
    if (!verdict.senderAccepted) {
        answer(connection, verdict.answer.status, now);
        return;
    }
    std::unique_ptr<BodySpool> spool(new BodySpool);
    if (!spool->claim(*server_.spoolBudget_, connection.peer, connection.bodyLength)) {
        refuseBusy(connection, now);
        return;
    }
    std::string error;
    if (!spool->open(server_.options_.dataDir, error) ||
        !spool->append(connection.request.body.data(), connection.request.body.size(), error)) {
        fprintf(stderr, "qvreceiver: %s\n", error.c_str());
        answer(connection, 503, now);
        return;
    }
    connection.spool = std::move(spool);
    connection.spoolPending = false;
    // Swapping with an empty string frees the buffer's capacity, which clear would keep.
    std::string().swap(connection.request.body);
    // The body's buffer is given back; what the head holds stays counted.
    std::size_t body = std::min(connection.bodyHeld, connection.held);
    server_.releaseMemory(body);
    if (AddressUse* use = useOf(connection)) {
        use->held -= std::min(use->held, body);
    }
    connection.held -= body;
    connection.bodyHeld = 0;
    // The time the check took is not the client's: its rate clock resumes.
    connection.paidUntil += now - connection.waitingSince;
    connection.state = Connection::State::Body;
    connection.want = EPOLLIN;
    // A check that took 300 ms has moved paidUntil 300 ms later; the idle deadline restarts from
    // now, capped by it.
    connection.deadline = std::min(now + server_.options_.bodyIdleTimeoutMs, connection.paidUntil);
    update(connection);
    if (connection.bodyReceived == connection.bodyLength) {
        complete(connection, now);
    } else {
        readSome(connection, now);  // what TLS already holds would raise no event
    }
}

// Appends body bytes to the spool or the in-memory buffer and moves the deadlines; returns false
// only when it has already answered the connection.
bool ReceiverServer::Loop::takeBody(Connection& connection, const char* data, std::size_t size, int64_t now) {
    size = std::min(size, connection.bodyLength - connection.bodyReceived);  // bytes after the body are ignored
    if (size == 0) {
        return true;
    }
    const ReceiverOptions& options = server_.options_;
    if (options.minBodyBytesPerSecond == 0) {
        connection.paidUntil = INT64_MAX / 2;
    } else {
        // Bytes buy time at the minimum rate; a fast start buys no more than
        // one idle deadline ahead (or the grace), so a stall or a trickle
        // after it is not carried for long.
        int64_t bought = static_cast<int64_t>(size * 1000 / options.minBodyBytesPerSecond);
        connection.paidUntil = std::min(std::max(now + options.bodyIdleTimeoutMs,
                                                 connection.bodyStartedAt + options.bodyGraceMs),
                                        connection.paidUntil + bought);
    }
    connection.deadline = std::min(now + options.bodyIdleTimeoutMs, connection.paidUntil);
    if (connection.spool) {
        std::string error;
        if (!connection.spool->append(data, size, error)) {
            fprintf(stderr, "qvreceiver: %s\n", error.c_str());
            answer(connection, 503, now);
            return false;
        }
    } else {
        // Counted as reserved, not as received: a growing buffer holds up to
        // twice what it carries.
        std::string& body = connection.request.body;
        if (body.size() + size > connection.bodyHeld) {
            // The reservation at least doubles, from 16384 upward, and never passes bodyLength:
            // with bodyLength 100000, a first 3000 bytes reserve 16384, and the next overflow
            // reserves 32768, holding 16384 more.
            std::size_t grown = std::max<std::size_t>(2 * connection.bodyHeld, 16384);
            std::size_t reserve = std::min(connection.bodyLength, std::max(body.size() + size, grown));
            if (!hold(connection, reserve - connection.bodyHeld, now)) {
                refuseBusy(connection, now);
                return false;
            }
            body.reserve(reserve);
            connection.bodyHeld = reserve;
        }
        body.append(data, size);
    }
    connection.bodyReceived += size;
    // Once the buffered start of a large body is enough for the intake to read the sender, the
    // check is asked for, only while more body is due; askSender sets Waiting, which ends
    // readSome's loop.
    if (connection.spoolPending && connection.bodyReceived < connection.bodyLength &&
        server_.intake_->senderReadable(connection.request.body)) {
        askSender(connection, now);
    }
    return true;
}

// Runs when the whole body is in. The request is counted and the fault mode read under one lock,
// so the number and the mode agree. Without a fault it becomes a job, taking the request, spool
// and held memory with it; with one, the buffers are freed and the configured fault decides the
// answer.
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

    // Every fault.every-th request is faulty, limited to the first fault.first requests when that
    // is nonzero: every 3 with first 0 hits requests 3, 6, 9 and on; every 3 with first 5 hits
    // only 3.
    bool faulty = fault.kind != FaultMode::None && fault.every > 0 && number % fault.every == 0 &&
                  (fault.first == 0 || number <= fault.first);
    if (!faulty) {
        std::unique_ptr<Job> job(new Job);
        job->connection = connection.id;
        job->request = std::move(connection.request);
        job->spool = std::move(connection.spool);
        job->peer = connection.peer;
        job->receivedAt = static_cast<int64_t>(time(nullptr));
        // The reservation travels with the job, so the connection no longer gives it back on drop.
        job->held = connection.held;
        // The memory goes with the job: no longer this address's to give back.
        if (AddressUse* use = useOf(connection)) {
            use->held -= std::min(use->held, connection.held);
        }
        connection.held = 0;
        connection.bodyHeld = 0;
        connection.request.headerBlock = job->request.headerBlock;  // for the access log
        connection.request.headers = job->request.headers;
        queue(connection, std::move(job));
        return;
    }
    std::string().swap(connection.request.body);
    connection.spool.reset();
    releaseHeld(connection);
    switch (fault.kind) {
    case FaultMode::Silent:
        // Held without a word until the client gives up, the deadline
        // passes or the server stops.
        logRequest(connection, 0, now);
        connection.state = Connection::State::Held;
        // sweep drops a Held connection once this head timeout passes, with no further log line.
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
    // For a status fault, answer has already counted it as rejected when the status is not 200.
    if (fault.kind != FaultMode::Status) {
        std::lock_guard<std::mutex> guard(server_.mutex_);
        ++server_.stats_.rejected;
    }
}

// Every answer is logged with its status, and any status but 200 counts as rejected.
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

// Frees the body, spool, head buffer and their reservations, since only the reply remains; the
// write gets one body idle timeout to finish.
void ReceiverServer::Loop::startWriting(Connection& connection, std::string reply, int64_t now) {
    std::string().swap(connection.request.body);
    connection.spool.reset();
    std::string().swap(connection.received);
    releaseHeld(connection);
    connection.reply = std::move(reply);
    connection.replied = 0;
    connection.state = Connection::State::Writing;
    connection.want = EPOLLOUT;
    connection.deadline = now + server_.options_.bodyIdleTimeoutMs;
    writeSome(connection, now);
}

// Writes the reply in as many pieces as TLS allows, resuming from replied after each wait.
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
    // The client gets at most 2000 ms, or the head timeout if shorter, to hang up before sweep
    // drops it.
    connection.deadline = now + std::min(kLingerMs, server_.options_.headTimeoutMs);
    // Reads at once whatever the client has already sent.
    linger(connection, now);
}

// Discards whatever the client still sends, read below TLS since the answer is done. A would-block
// read means wait for more; a read of 0, the hang-up, or an error ends the connection.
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

// Takes the whole done_ queue in one swap under the lock, so workers are held up only that long.
// An answer whose connection was dropped meanwhile, by timeout, eviction or drain, is skipped.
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
        if (item->senderOnly) {
            spoolBody(connection, *item, now);
            continue;
        }
        if (item->answer.authenticated) {
            // Set before answer so the access-log line names the broadcaster.
            connection.broadcaster = item->answer.broadcaster;
        }
        connection.want = EPOLLOUT;
        answer(connection, item->answer.status, now);
    }
}

// Once per tick: restores the listener after an accept pause, drops every connection past its
// deadline, then trims crowded addresses and the accept order.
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
        // A deadline of 0, as while Waiting, never expires.
        if (connection.deadline == 0 || now < connection.deadline) {
            continue;
        }
        late.push_back(entry.first);
        // Late before the body counts as a head timeout, late in the body as a body timeout with a
        // log line; late Held, Writing or Closing connections are dropped without either.
        if (connection.state == State::Fresh || connection.state == State::Proxy ||
            connection.state == State::Handshake || connection.state == State::Head) {
            ++headLate;
        } else if (connection.state == State::Body) {
            ++bodyLate;
            logRequest(connection, 0, now);
        }
    }
    // Counted before the close, so a client that sees it sees the count.
    if (headLate != 0) server_.metrics_.refused(ReceiverMetrics::Refusal::HeadTimeout, headLate);
    if (bodyLate != 0) server_.metrics_.refused(ReceiverMetrics::Refusal::BodyTimeout, bodyLate);
    // Dropped only after the scan, since drop erases from the map being walked.
    for (uint64_t id : late) {
        drop(id);
    }
    trimAddresses(now);
    trimAcceptOrder();
}

// Starts a drain: stops accepting and drops connections with no request under way, those before
// their body and the Held ones. Bodies, waiting requests and answers being written may finish
// until the drain deadline.
void ReceiverServer::Loop::beginDrain() {
    typedef Connection::State State;
    draining_ = true;
    // Closed rather than only unwatched, so new clients are refused at once
    // instead of waiting in the backlog.
    epoll_ctl(epoll_, EPOLL_CTL_DEL, server_.listenFd_, nullptr);
    listening_ = false;
    close(server_.listenFd_);
    // -1 marks the listener closed; draining_ keeps sweep from adding it back.
    server_.listenFd_ = -1;
    std::vector<uint64_t> idle;
    for (const auto& entry : connections_) {
        State state = entry.second->state;
        if (state == State::Fresh || state == State::Proxy || state == State::Handshake || state == State::Head ||
            state == State::Held) {
            idle.push_back(entry.first);
        }
    }
    for (uint64_t id : idle) {
        drop(id);
    }
}

// Brings epoll in line with what the connection wants: nothing while Waiting, otherwise want. An
// unchanged interest makes no system call; 0 removes the socket, and otherwise it is added the
// first time and modified after.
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

// Closes and forgets a connection; an unknown id is ignored, so callers may drop an id already
// dropped. Memory is released before the address count falls, since useOf needs the address entry,
// and the Connection is destroyed last, so every reference to it dangles afterwards.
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
    releaseHeld(connection);
    if (AddressUse* use = useOf(connection)) {
        // The address entry goes with its last connection, so addresses_ keeps no address without
        // an open connection.
        if (--use->connections <= 0) {
            addresses_.erase(connection.peer);
        }
    }
    connections_.erase(found);
    server_.metrics_.setOpenConnections(connections_.size());
}

// Every request that leaves an access-log line is counted by its status here,
// so the counters and the log agree.
void ReceiverServer::Loop::logRequest(const Connection& connection, int status, int64_t now) {
    // The metric is counted even when verbose is off; status 0 stands for a request left without
    // an answer.
    server_.metrics_.answered(status);
    if (!server_.options_.verbose) {
        return;
    }
    const HttpRequest& request = connection.request;
    // The request line comes from the parsed header block, or from the raw head bytes when the
    // head was never parsed.
    std::string line = request.headerBlock.empty() ? connection.received : request.headerBlock;
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    time_t wall = time(nullptr);
    struct tm utc;
    gmtime_r(&wall, &utc);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    // Fields: UTC time, client address, broadcaster or a dash, quoted request line, status or a
    // dash, request bytes after TLS, and milliseconds since accept.
    log_ += std::string(stamp) + " " + connection.peer + " " + logField(connection.broadcaster, false) +
            " \"" + logField(line, true) + "\" " + (status == 0 ? std::string("-") : std::to_string(status)) + " " +
            std::to_string(connection.bytesIn) + " " + std::to_string(now - connection.acceptedAt) + "\n";
}

// Writes one turn's lines at once and flushes, so they show promptly even when stdout is a pipe or
// a file.
void ReceiverServer::Loop::flushLog() {
    if (!log_.empty()) {
        fwrite(log_.data(), 1, log_.size(), stdout);
        fflush(stdout);
        log_.clear();
    }
}
