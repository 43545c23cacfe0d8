// What keeps one client from hurting the others: deadlines, the caps on
// connections and memory, spooled bodies, the graceful stop and the access
// log. The deadlines are shortened to fractions of a second.
#include "receiver/intake/receiver_server.h"

#include "comm/scrambled_text_table.h"

#include "receiver/store/password_hash.h"
#include "receiver/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

// The same header line goes into every request built here; SetUp turns openAccess on, so most
// tests do not depend on what it carries.
const char kAuthorization[] = "Authorization: Basic Tm9QbGFjZTpxdmF1\n";

// One client connection that sends what the test says, when it says so.
class Client {
public:
    Client() = default;
    // Frees the TLS object before the context it was made from, and closes the descriptor last,
    // since SSL_set_fd tied the TLS object to it. Each pointer may still be null when open or
    // startTls was never reached.
    ~Client() {
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (context_ != nullptr) SSL_CTX_free(context_);
        if (fd_ >= 0) close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects from source (a loopback address); with tls, completes the
    // handshake too. False when either fails.
    bool open(int port, const char* source = "127.0.0.1", bool tls = true) {
        // Binds to source before connecting so the receiver sees that address as the peer; on
        // Linux every 127.x.y.z address is loopback, which lets one test act as many clients. The
        // zeroed port asks for any free local port, and the same struct is then reused for the
        // receiver's address.
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, source, &address.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
        // A five-second receive timeout keeps a handshake against a silent receiver from blocking
        // the test forever; SSL_connect then fails and open returns false.
        setTimeout(5000);
        // Without tls the connection stays bare TCP, for clients that must stay silent, send a
        // partial TLS record or a PROXY header first, or call startTls later themselves.
        return !tls || startTls();
    }

    // The TLS handshake over the open connection, with a client context
    // that configure may restrict. False when it fails.
    bool startTls(const std::function<void(SSL_CTX*)>& configure = nullptr) {
        context_ = SSL_CTX_new(TLS_client_method());
        // configure runs before SSL_new so the TLS object takes the version and cipher limits it
        // sets.
        if (configure) configure(context_);
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        bool shaken = SSL_connect(ssl_) == 1;
        // OpenSSL keeps errors in a per-thread queue; clearing it keeps a failed handshake from
        // showing up as the cause of a later call on this thread.
        ERR_clear_error();
        return shaken;
    }

    // Bytes on the bare TCP connection, before any TLS.
    bool sendRaw(const std::string& bytes) {
        // MSG_NOSIGNAL makes a write to a connection the receiver already closed fail with an
        // error instead of raising SIGPIPE, which would end the whole test process. A short send
        // counts as failure.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }

    // True when the receiver closed the connection within timeoutMs.
    bool closedWithin(int timeoutMs) {
        // Closed means the stream ended within timeoutMs and not one byte came first, so a
        // receiver that answers, even with an error status, makes this false.
        bool ended = false;
        std::string got = readToEnd(timeoutMs, ended);
        return ended && got.empty();
    }

    bool send(const std::string& bytes) {
        // Before startTls the bytes go out in the clear, exactly as sendRaw sends them.
        if (ssl_ == nullptr) return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
        bool sent = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == int(bytes.size());
        ERR_clear_error();
        return sent;
    }

    // Everything until the receiver closes the connection; ended is false
    // when it was still open after timeoutMs.
    std::string readToEnd(int timeoutMs, bool& ended) {
        // Replaces the timeout for every later read on this connection, including those made by
        // statusLine.
        setTimeout(timeoutMs);
        std::string got;
        char buffer[4096];
        while (true) {
            // errno is cleared before each read so only this read's failure is examined: the
            // SO_RCVTIMEO timeout shows as EAGAIN or EWOULDBLOCK from the socket, through recv or
            // under SSL_read, while end of stream, a reset or a TLS alert leaves some other value.
            errno = 0;
            int n = ssl_ != nullptr ? SSL_read(ssl_, buffer, sizeof buffer)
                                    : static_cast<int>(recv(fd_, buffer, sizeof buffer, 0));
            if (n > 0) {
                got.append(buffer, static_cast<size_t>(n));
                continue;
            }
            // Any stop other than the timeout counts as the receiver ending the connection. With
            // 2000 ms against a receiver that keeps the connection open and silent, the read fails
            // with EAGAIN after two seconds and ended stays false.
            ended = !(errno == EAGAIN || errno == EWOULDBLOCK);
            ERR_clear_error();
            return got;
        }
    }

    // Reads until the receiver closes, as an HTTP/1.0 answer does, then keeps the text before the
    // first CRLF. Nothing received gives find npos and so an empty string, the value the cases
    // below use for a request dropped without a word.
    std::string statusLine(int timeoutMs = 5000) {
        bool ended = false;
        std::string reply = readToEnd(timeoutMs, ended);
        return reply.substr(0, reply.find("\r\n"));
    }

private:
    void setTimeout(int ms) {
        // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000
        // microseconds. A zero would mean no timeout at all under SO_RCVTIMEO.
        timeval timeout{ms / 1000, (ms % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

    int fd_ = -1;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
};

// Builds an upload: an auditor block naming broadcaster bcast with password secret, a header
// carrying fileId, and entries entries whose presentation values are fileId-0, fileId-1 and so on.
// padding lengthens every client id, so 400 entries with 300 bytes of padding add 120000 bytes;
// that is how the tests size bodies around the memory and spool limits.
std::string uploadBody(const std::string& fileId, int entries, const std::string& padding = "") {
    const ScrambledTextTable& t = ScrambledTextTable::instance();
    typedef ScrambledTextTable S;
    // Puts value between the strings at index open and open + 1, so every opening index used here
    // is taken to have its closing string right after it.
    auto line = [&](int open, const std::string& value) { return std::string(t[open]) + value + t[open + 1] + "\n"; };
    std::string body = std::string(t[S::kUploadFirst]) + "\n" + t[S::kAuditorOpen] + "\n" +
                       line(S::kBroadcasterOpen, "bcast") + line(S::kPasswordOpen, "secret") +
                       line(S::kUploadTimeOpen, "06/15/2021 10:20:30") + line(S::kLocalAddressOpen, "10.1.1.1") +
                       line(S::kHostNameOpen, "host") + line(S::kVersionOpen, "1.2.0.4.2") + t[S::kAuditorClose] +
                       "\n" + t[S::kHeaderFirst] + "\n" + line(S::kFileIdOpen, fileId) + t[S::kHeaderThird] + "\n" +
                       t[S::kEntriesOpen] + "\n";
    // Each entry becomes one stored session, as the storedSessions counts in the tests below show.
    for (int i = 0; i < entries; ++i) {
        body += std::string(t[S::kEntryOpen]) + "\n\t" + line(S::kPresentationOpen, fileId + "-" + std::to_string(i)) +
                "\t" + line(S::kStartOpen, "06/15/2021 10:00:00") + "\t" + line(S::kEndOpen, "06/15/2021 10:10:00") +
                "\t" + line(S::kClientIdOpen, "client" + padding) + "\t" + line(S::kClientAddressOpen, "10.2.2.2") +
                t[S::kEntryClose] + "\n";
    }
    return body + t[S::kEntriesClose] + "\n" + t[S::kUploadLast] + "\n";
}

// Every head line but the last ends in a bare newline and the head closes with CRLF CRLF, so the
// receiver is fed both endings. The broadcaster goes only into the BroadcasterId header, which the
// access-log test shows names no one by itself.
std::string uploadHead(size_t length, const std::string& broadcaster = "bcast") {
    return "POST /log/receiver.html HTTP/1.0\nContent-Type: text/xml\n" + std::string(kAuthorization) +
           "BroadcasterId: " + broadcaster + "\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

class ReceiverGuardTest : public ::testing::Test {
protected:
    // Polls (every 5 ms, at most 5 s) until done says so.
    static bool waitFor(const std::function<bool()>& done) {
        // 1000 rounds of 5 ms give the five-second bound, with one more check after the last
        // sleep.
        for (int wait = 0; wait < 1000; ++wait) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }

    void SetUp() override {
        // The deadlines are cut to 600 ms for a head and 400 ms of body silence; tests that must
        // not trip them raise both to 20000. openAccess lets uploads in without accounts.
        options_.dataDir = dir_ + "/data";
        options_.openAccess = true;
        options_.headTimeoutMs = 600;
        options_.bodyIdleTimeoutMs = 400;
    }
    void TearDown() override {
        // Stopping the server here, through its destructor, ends its threads before temp_, under
        // whose path its data directory lies, is destroyed.
        server_.reset();
    }
    void start() {
        // Each call builds a fresh server from options_ as they are now, so a test changes
        // options_, resets server_ and starts again; the data directory, and with it the store,
        // carries over.
        server_.reset(new ReceiverServer(options_, Markup::fromScrambledTable()));
        std::string error;
        ASSERT_TRUE(server_->start(error)) << error;
    }
    size_t storedSessions() {
        std::vector<std::vector<std::string>> rows;
        std::string error;
        EXPECT_TRUE(server_->store().listSessions(rows, error)) << error;
        return rows.size();
    }

    TempDir temp_{"qvreceiver"};
    // Initialized from temp_, which is declared first and so is constructed first.
    const std::string dir_ = temp_.path();
    ReceiverOptions options_;
    std::unique_ptr<ReceiverServer> server_;
};

TEST_F(ReceiverGuardTest, LateHeadsAndStalledBodiesAreDroppedWhileSteadyOnesGetThrough) {
    start();
    std::string body = uploadBody("steady", 2);
    std::string request = uploadHead(body.size()) + body;
    // With 600 ms for a head and 400 ms of allowed body silence: ten head bytes then one every 100
    // ms would need far longer than 600 ms to finish the head; a body cut 40 bytes short goes
    // silent past 400 ms; 12 final bytes at one per 50 ms take about 600 ms in all yet never leave
    // a 400 ms gap, and the default 30 s grace keeps the minimum rate out of play.
    struct Case {
        const char* name;
        bool tls;
        size_t sendFirst;  // bytes of the request sent at once
        int trickleMs;     // then one byte every so often, 0: nothing more
        const char* expected;  // status line, or "" for dropped without a word
    } cases[] = {
        {"connects and says nothing", false, 0, 0, ""},
        {"TLS, then nothing", true, 0, 0, ""},
        {"a head one byte at a time, too slowly in all", true, 10, 100, ""},
        {"a body that stops", true, request.size() - 40, 0, ""},
        {"a body that keeps coming, slower in all than the deadline", true, request.size() - 12, 50,
         "HTTP/1.0 200 OK"},
    };
    for (const Case& c : cases) {
        Client client;
        // The first case stays bare TCP: the head deadline counts from connect, so it also covers
        // a client that never begins its handshake.
        ASSERT_TRUE(client.open(server_->port(), "127.0.0.1", c.tls)) << c.name;
        ASSERT_TRUE(c.sendFirst == 0 || client.send(request.substr(0, c.sendFirst))) << c.name;
        std::string status;
        if (c.trickleMs == 0) {
            status = client.statusLine();
        } else {
            // Stops early when a send fails, which happens once the receiver has dropped the
            // connection.
            for (size_t at = c.sendFirst; at < request.size() && client.send(request.substr(at, 1)); ++at) {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.trickleMs));
            }
            status = client.statusLine();
        }
        EXPECT_EQ(status, c.expected) << c.name;
    }
    ReceiverServer::Stats stats = server_->stats();
    // Three head timeouts for the first three cases, one body timeout for the body that stopped,
    // and one stored upload from the steady trickle.
    EXPECT_EQ(stats.headTimeouts, 3u);
    EXPECT_EQ(stats.bodyTimeouts, 1u);
    EXPECT_EQ(stats.uploadsStored, 1u);
}

TEST_F(ReceiverGuardTest, AnAddressAtItsCapClosesItsOldestIdleConnectionForANewcomer) {
    // Long deadlines, so only the per-address cap, and never a timeout, closes anything here.
    options_.maxPerAddress = 2;
    options_.headTimeoutMs = options_.bodyIdleTimeoutMs = 20000;
    start();
    std::string ping = "POST /auditor/ping.html HTTP/1.0\n" + std::string(kAuthorization) + "Content-Length: 1\n\nx";
    Client oldest, idle;
    ASSERT_TRUE(oldest.open(server_->port(), "127.0.0.1", false));
    ASSERT_TRUE(idle.open(server_->port(), "127.0.0.1", false));
    // Waiting until both are accepted settles which one the receiver sees as older before the
    // newcomer arrives.
    waitFor([&] { return server_->stats().open == 2; });
    Client newcomer;
    ASSERT_TRUE(newcomer.open(server_->port(), "127.0.0.1"));
    ASSERT_TRUE(newcomer.send(ping));
    EXPECT_EQ(newcomer.statusLine(), "HTTP/1.0 200 OK");
    EXPECT_TRUE(oldest.closedWithin(2000)) << "the oldest connection without a head made room";
    EXPECT_FALSE(idle.closedWithin(100)) << "only one made room";
    EXPECT_EQ(server_->stats().evicted, 1u);

    // One that has begun its handshake stays while one that has sent nothing
    // makes room, though it is older.
    Client handshaking, silent, another;
    ASSERT_TRUE(handshaking.open(server_->port(), "127.0.0.3", false));
    // Four bytes that begin a TLS record: enough for this connection to count as started, though
    // it never finishes a head.
    ASSERT_TRUE(handshaking.sendRaw(std::string("\x16\x03\x01\x00", 4)));  // a TLS record's beginning
    // Gives the receiver time to read those bytes before the next connection opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // A snapshot rather than a fixed count, since earlier connections may still be closing on the
    // receiver's side.
    uint64_t open = server_->stats().open;
    ASSERT_TRUE(silent.open(server_->port(), "127.0.0.3", false));
    ASSERT_TRUE(waitFor([&] { return server_->stats().open == open + 1; }));
    ASSERT_TRUE(another.open(server_->port(), "127.0.0.3", false));
    EXPECT_TRUE(silent.closedWithin(2000)) << "the connection that sent nothing made room";
    EXPECT_FALSE(handshaking.closedWithin(100)) << "the one in its handshake stays";
    EXPECT_EQ(server_->stats().evicted, 2u);

    // Connections that have sent their head are not idle: with two of them
    // open, a third from their address is turned away, and they finish.
    std::string body = uploadBody("busy", 1);
    std::string request = uploadHead(body.size()) + body;
    Client first, second, third;
    ASSERT_TRUE(first.open(server_->port(), "127.0.0.5"));
    ASSERT_TRUE(second.open(server_->port(), "127.0.0.5"));
    uint64_t before = server_->metrics().receivedBytes;
    // Each sends all but its last 5 bytes, so both heads are whole and both bodies wait.
    ASSERT_TRUE(first.send(request.substr(0, request.size() - 5)));
    ASSERT_TRUE(second.send(request.substr(0, request.size() - 5)));
    // Waits until the receiver's count of received bytes has grown by at least both partial
    // requests, so the heads are read before the third connects.
    ASSERT_TRUE(waitFor([&] { return server_->metrics().receivedBytes >= before + 2 * (request.size() - 5); }));
    ASSERT_TRUE(third.open(server_->port(), "127.0.0.5", false));
    EXPECT_TRUE(third.closedWithin(2000)) << "the one connection from that address without a head made room";
    EXPECT_EQ(server_->stats().evicted, 3u);
    // Over its cap only while the newcomers speak, and never past twice it:
    // with four busy connections, a fifth is turned away at once.
    Client fourth, fifth, sixth;
    ASSERT_TRUE(fourth.open(server_->port(), "127.0.0.5"));
    ASSERT_TRUE(fifth.open(server_->port(), "127.0.0.5"));
    before = server_->metrics().receivedBytes;
    ASSERT_TRUE(fourth.send(request.substr(0, request.size() - 5)));
    ASSERT_TRUE(fifth.send(request.substr(0, request.size() - 5)));
    ASSERT_TRUE(waitFor([&] { return server_->metrics().receivedBytes >= before + 2 * (request.size() - 5); }));
    // first, second, fourth and fifth are all busy, twice the cap of two, so the sixth is refused
    // at once; it counts in refusedPerAddress, not in evicted.
    ASSERT_TRUE(sixth.open(server_->port(), "127.0.0.5", false));
    EXPECT_TRUE(sixth.closedWithin(2000));
    EXPECT_EQ(server_->stats().refusedPerAddress, 1u);
    // Each busy connection sends its last 5 bytes and is served, so the eviction and refusal above
    // touched none of them.
    for (Client* busy : {&first, &second, &fourth, &fifth}) {
        ASSERT_TRUE(busy->send(request.substr(request.size() - 5)));
        EXPECT_EQ(busy->statusLine(), "HTTP/1.0 200 OK");
    }
}

TEST_F(ReceiverGuardTest, WhenFullTheOldestConnectionWithoutAHeadMakesRoom) {
    // A cap of three on all connections, and each client from its own address, so the per-address
    // cap of 64 never comes into play.
    options_.maxConnections = 3;
    options_.headTimeoutMs = options_.bodyIdleTimeoutMs = 20000;
    start();
    std::string body = uploadBody("busy", 1);
    std::string request = uploadHead(body.size()) + body;
    Client busy, oldestIdle, idle;
    ASSERT_TRUE(busy.open(server_->port(), "127.0.0.1"));
    ASSERT_TRUE(busy.send(request.substr(0, request.size() - 5)));  // its head is whole: it stays
    ASSERT_TRUE(oldestIdle.open(server_->port(), "127.0.0.2", false));
    ASSERT_TRUE(idle.open(server_->port(), "127.0.0.3", false));
    for (int wait = 0; wait < 100 && server_->stats().open < 3; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(server_->stats().open, 3u);

    Client newcomer;
    // The fourth connection is not refused: the oldest connection without a head, oldestIdle, is
    // closed for it, while busy, older still, stays because its head is whole.
    ASSERT_TRUE(newcomer.open(server_->port(), "127.0.0.4"));
    ASSERT_TRUE(newcomer.send("POST /auditor/ping.html HTTP/1.0\n" + std::string(kAuthorization) +
                              "Content-Length: 1\n\nx"));
    EXPECT_EQ(newcomer.statusLine(), "HTTP/1.0 200 OK");
    bool ended = false;
    EXPECT_EQ(oldestIdle.readToEnd(2000, ended), "");
    EXPECT_TRUE(ended) << "the oldest idle connection made room";
    ASSERT_TRUE(busy.send(request.substr(request.size() - 5)));
    EXPECT_EQ(busy.statusLine(), "HTTP/1.0 200 OK");
    EXPECT_EQ(server_->stats().evicted, 1u);
    // Room was made by eviction, so nothing was refused for capacity.
    EXPECT_EQ(server_->stats().refusedCapacity, 0u);
}

TEST_F(ReceiverGuardTest, WhenEveryoneHasSentAHeadTheStalestBodyMakesRoom) {
    // Two connections at most, both with whole heads, so room can only come from a body.
    options_.maxConnections = 2;
    options_.headTimeoutMs = options_.bodyIdleTimeoutMs = 20000;
    start();
    std::string body = uploadBody("trickled", 1);
    std::string request = uploadHead(body.size()) + body;
    Client stale, moving;
    ASSERT_TRUE(stale.open(server_->port(), "127.0.0.1"));
    ASSERT_TRUE(stale.send(request.substr(0, request.size() - 20)));
    // The sleeps give stale and moving different ages and leave stale's last progress the oldest.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(moving.open(server_->port(), "127.0.0.2"));
    ASSERT_TRUE(moving.send(request.substr(0, request.size() - 20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Ten more bytes: moving now made progress after stale last did.
    ASSERT_TRUE(moving.send(request.substr(request.size() - 20, 10)));  // progress
    // stale holds size - 20 bytes and moving size - 10, together 2 * size - 30; the wait lasts
    // until the receiver holds all of them.
    for (int wait = 0; wait < 100 && server_->stats().memoryHeld < 2 * request.size() - 30; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    Client newcomer;
    // A third connection over the cap of two: both present ones have heads, so the body that made
    // no progress for the longest, stale's, is closed for it.
    ASSERT_TRUE(newcomer.open(server_->port(), "127.0.0.3"));
    ASSERT_TRUE(newcomer.send("POST /auditor/ping.html HTTP/1.0\n" + std::string(kAuthorization) +
                              "Content-Length: 1\n\nx"));
    EXPECT_EQ(newcomer.statusLine(), "HTTP/1.0 200 OK");
    bool ended = false;
    EXPECT_EQ(stale.readToEnd(2000, ended), "");
    EXPECT_TRUE(ended) << "the body that made no progress for the longest made room";
    ASSERT_TRUE(moving.send(request.substr(request.size() - 10)));
    EXPECT_EQ(moving.statusLine(), "HTTP/1.0 200 OK");
    EXPECT_EQ(server_->stats().evicted, 1u);
}

TEST_F(ReceiverGuardTest, LargeBodiesGoToDiskAndMemoryHasACap) {
    // A 4096-byte spool threshold under a 64 KiB memory cap, and every raw request kept so the
    // spooled one can be compared byte for byte.
    options_.spoolThresholdBytes = 4096;
    options_.memoryCapBytes = 64 * 1024;
    options_.keepRequests = true;
    options_.headTimeoutMs = options_.bodyIdleTimeoutMs = 20000;  // nobody here is late
    start();

    // A body far over the memory cap arrives through a temporary file,
    // whole, and the intake reads it from there in pieces: the cap, this
    // small, does not stand in its way.
    std::string large = uploadBody("large", 400, std::string(300, 'p'));
    // More than twice the memory cap, so only the trip through the temporary file lets it in.
    ASSERT_GT(large.size(), 2 * options_.memoryCapBytes);
    {
        Client client;
        ASSERT_TRUE(client.open(server_->port()));
        ASSERT_TRUE(client.send(uploadHead(large.size()) + large));
        EXPECT_EQ(client.statusLine(), "HTTP/1.0 200 OK");
    }
    EXPECT_EQ(server_->stats().busy, 0u);
    // The kept request, read back from the spool, equals what was sent.
    EXPECT_EQ(server_->requests().back(), uploadHead(large.size()) + large);
    EXPECT_EQ(storedSessions(), 400u);

    // A body kept in memory that is larger than the cap has no one to make
    // room for it: 503.
    options_.spoolThresholdBytes = 1u << 20;
    server_.reset();
    start();
    std::string over = uploadBody("over", 200, std::string(300, 'o'));
    ASSERT_GT(over.size(), options_.memoryCapBytes);
    {
        Client client;
        ASSERT_TRUE(client.open(server_->port()));
        ASSERT_TRUE(client.send(uploadHead(over.size()) + over));
        // No other request holds memory to give up, so the answer is 503 and busy counts it.
        EXPECT_EQ(client.statusLine(), "HTTP/1.0 503 Service Unavailable");
    }
    EXPECT_EQ(server_->stats().busy, 1u);
    // The memory reserved for the refused body comes back once its connection is done.
    EXPECT_TRUE(waitFor([&] { return server_->stats().memoryHeld == 0; })) << "the memory comes back";
    options_.memoryCapBytes = 1u << 20;
    // A 1 MiB cap and the 4096-byte threshold again: the large upload succeeds after the refusal.
    options_.spoolThresholdBytes = 4096;
    server_.reset();
    start();
    Client after;
    ASSERT_TRUE(after.open(server_->port()));
    ASSERT_TRUE(after.send(uploadHead(large.size()) + large));
    EXPECT_EQ(after.statusLine(), "HTTP/1.0 200 OK");
    // Still 400: the data directory, and so the store, survived the restarts, and sending the same
    // upload again adds no sessions.
    EXPECT_EQ(storedSessions(), 400u);
}

// A body too large for memory goes to disk only once its auditor block
// checked out, and the disk it may take has a cap, with a share for each
// address: a stranger is refused after its first bytes, whatever it says
// will follow, and past the share or the cap the answer is 503.
TEST_F(ReceiverGuardTest, NothingIsSpooledBeforeTheSenderChecksOutAndTheSpoolHasACap) {
    // Accounts are checked here, so the one account, bcast with password secret, is the only
    // sender the default auditor block of uploadBody matches.
    options_.openAccess = false;
    options_.spoolThresholdBytes = 64 * 1024;
    options_.limits.maxBodyBytes = 2u << 20;
    // Bodies above 64 KiB go to disk, up to the 2 MiB body limit, and with an 8 MiB spool cap each
    // address may hold a quarter, 2 MiB, at once.
    options_.spoolCapBytes = 8u << 20;  // 2 MiB for each address
    options_.headTimeoutMs = options_.bodyIdleTimeoutMs = 20000;  // nobody here is late
    start();
    std::string error;
    ASSERT_EQ(server_->store().addAccount("bcast", hashPassword("secret", 1000), false, 0, error),
              ReceiverStore::AccountResult::Done);

    const std::string genuine = uploadBody("held", 600, std::string(1000, 'p'));
    ASSERT_GT(genuine.size(), 600u * 1000);
    // Replaces the first occurrence of from in the genuine body, giving the auditor block another
    // broadcaster or password, or the header another file id.
    auto as = [&genuine](const std::string& from, const std::string& to) {
        std::string body = genuine;
        body.replace(body.find(from), from.size(), to);
        return body;
    };
    const struct {
        const char* what;
        std::string broadcaster;
        std::string body;
    } strangers[] = {
        {"an unknown broadcaster", "stranger", as(">bcast<", ">stranger<")},
        {"a wrong password", "bcast", as(">secret<", ">guess<")},
    };
    for (const auto& stranger : strangers) {
        Client client;
        ASSERT_TRUE(client.open(server_->port(), "127.0.0.4"));
        // It says 1.5 MiB will follow and sends 100 KiB.
        ASSERT_TRUE(client.send(uploadHead(3u << 19, stranger.broadcaster) + stranger.body.substr(0, 100 * 1024)));
        EXPECT_EQ(client.statusLine().substr(0, 12), "HTTP/1.0 403") << stranger.what;
        EXPECT_EQ(server_->stats().spoolHeld, 0u) << stranger.what;
    }

    // Only an upload's body goes to disk: a heartbeat that large is none.
    {
        Client client;
        ASSERT_TRUE(client.open(server_->port(), "127.0.0.4"));
        std::string body = std::string(200 * 1024, ' ');
        ASSERT_TRUE(client.send("POST /auditor/ping.html HTTP/1.0\n" + std::string(kAuthorization) +
                                "Content-Length: " + std::to_string(body.size()) + "\n\n" + body));
        // A heartbeat of 200 KiB, above the spool threshold, is answered 413 instead of being
        // written to disk.
        EXPECT_EQ(client.statusLine().substr(0, 12), "HTTP/1.0 413");
        EXPECT_EQ(server_->stats().spoolHeld, 0u);
    }

    // Two bodies on disk from one address, both waiting for their last bytes.
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 2; ++i) {
        std::string body = as(">held<", ">held-" + std::to_string(i) + "<");
        held.emplace_back(new Client);
        ASSERT_TRUE(held.back()->open(server_->port(), "127.0.0.5"));
        std::string request = uploadHead(body.size()) + body;
        ASSERT_TRUE(held.back()->send(request.substr(0, request.size() - 10)));
    }
    for (int wait = 0; wait < 500 && server_->stats().spoolHeld < 2 * genuine.size(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The file ids held-0 and held-1 are two characters longer than held, so each body is
    // genuine.size() + 2 bytes and the two reserve 2 * genuine.size() + 4.
    ASSERT_EQ(server_->stats().spoolHeld, 2 * genuine.size() + 4);
    // A third from that address is past its share; another address still spools.
    Client third, other;
    ASSERT_TRUE(third.open(server_->port(), "127.0.0.5"));
    ASSERT_TRUE(other.open(server_->port(), "127.0.0.6"));
    std::string thirdBody = as(">held<", ">third<"), otherBody = as(">held<", ">other<");
    ASSERT_TRUE(third.send(uploadHead(thirdBody.size()) + thirdBody));
    EXPECT_EQ(third.statusLine(), "HTTP/1.0 503 Service Unavailable");
    ASSERT_TRUE(other.send(uploadHead(otherBody.size()) + otherBody));
    EXPECT_EQ(other.statusLine(), "HTTP/1.0 200 OK");
    for (int i = 0; i < 2; ++i) {
        std::string body = as(">held<", ">held-" + std::to_string(i) + "<");
        std::string request = uploadHead(body.size()) + body;
        // The last 10 bytes of each held body; both are then served.
        ASSERT_TRUE(held[i]->send(request.substr(request.size() - 10)));
        EXPECT_EQ(held[i]->statusLine(), "HTTP/1.0 200 OK");
    }
    EXPECT_EQ(storedSessions(), 3 * 600u);
    EXPECT_EQ(server_->stats().spoolHeld, 0u);
}

TEST_F(ReceiverGuardTest, ADrainFinishesRequestsInFlightAndTurnsTheRestAway) {
    start();
    int port = server_->port();
    std::string body = uploadBody("in-flight", 1);
    std::string request = uploadHead(body.size()) + body;
    Client idle, inFlight;
    ASSERT_TRUE(idle.open(port));
    ASSERT_TRUE(inFlight.open(port));
    // inFlight has a whole head and waits on 5 body bytes when the drain begins; idle finished its
    // handshake but sent no request.
    ASSERT_TRUE(inFlight.send(request.substr(0, request.size() - 5)));
    for (int wait = 0; wait < 100 && server_->stats().open < 2; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // drain blocks until its requests are done or its grace ends, so it runs on a thread of its
    // own while this one plays the clients.
    std::thread draining([&] { server_->drain(5000); });
    bool ended = false;
    EXPECT_EQ(idle.readToEnd(3000, ended), "");
    EXPECT_TRUE(ended) << "a connection without a request is closed at once";
    Client late;
    // The listener is closed: either connect or the handshake fails, and either makes open return
    // false.
    EXPECT_FALSE(late.open(port)) << "no new connections while draining";
    ASSERT_TRUE(inFlight.send(request.substr(request.size() - 5)));
    EXPECT_EQ(inFlight.statusLine(), "HTTP/1.0 200 OK");
    draining.join();
    EXPECT_EQ(storedSessions(), 1u);
}

TEST_F(ReceiverGuardTest, ADrainGivesUpAfterItsGrace) {
    start();
    Client stuck;
    ASSERT_TRUE(stuck.open(server_->port()));
    // A head that promises 1000 body bytes, none of which ever follow.
    ASSERT_TRUE(stuck.send(uploadHead(1000)));
    for (int wait = 0; wait < 100 && server_->stats().open < 1; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto begun = std::chrono::steady_clock::now();
    // A grace of 200 ms; the three-second bound on the call shows drain gives up on a body that
    // never comes rather than waiting for it.
    server_->drain(200);
    auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    bool ended = false;
    EXPECT_EQ(stuck.readToEnd(3000, ended), "");
    EXPECT_TRUE(ended);
}

TEST_F(ReceiverGuardTest, EveryRequestLeavesOneAccessLogLine) {
    // The access log goes to standard output, captured from before start so no line is missed; a
    // limit of 8 header lines is set as well.
    options_.verbose = true;
    options_.limits.maxHeaderCount = 8;
    testing::internal::CaptureStdout();
    start();
    std::string body = uploadBody("logged", 1);
    // Five requests: an upload that is stored, two Content-Length headers, an HTTP/3 version, an
    // unknown path whose BroadcasterId holds a space and a quote, and an upload whose body stops
    // after 10 bytes.
    std::vector<std::string> sent = {
        uploadHead(body.size()) + body,
        "POST /a HTTP/1.0\nContent-Length: 1\nContent-Length: 1\n\nx",
        "POST /a HTTP/3\nContent-Length: 1\n\nx",
        "POST /other.html HTTP/1.0\nBroadcasterId: two words\"\nContent-Length: 1\n\nx",
        uploadHead(body.size(), "stalls") + body.substr(0, 10),  // then nothing: dropped, no status
    };
    for (const std::string& request : sent) {
        Client client;
        ASSERT_TRUE(client.open(server_->port()));
        ASSERT_TRUE(client.send(request));
        // Waits for each to be answered or dropped; the stalled one is dropped once 400 ms pass
        // without body bytes.
        client.statusLine();
    }
    // Stopping first makes sure every access line is written before the capture ends.
    server_->stop();
    std::string out = testing::internal::GetCapturedStdout();
    // time, client address, broadcaster, "request", status, bytes, milliseconds
    std::vector<std::vector<std::string>> lines;
    std::istringstream log(out);
    std::string text;
    while (std::getline(log, text)) {
        int year, month, day, hour, minute, second;
        char zone = 0;
        // The request text lies between the first and the last quote on the line, so the fields
        // before and after it split on spaces.
        size_t open = text.find('"');
        size_t close = text.rfind('"');
        // The time must be YYYY-MM-DDTHH:MM:SS directly followed by Z: the seventh conversion, %c,
        // reads the single character after the seconds.
        ASSERT_EQ(sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &year, &month, &day, &hour, &minute, &second,
                         &zone), 7) << text;
        ASSERT_EQ(zone, 'Z') << text;
        ASSERT_TRUE(open != std::string::npos && close > open) << text;
        std::istringstream head(text.substr(0, open)), tail(text.substr(close + 1));
        std::string time, peer, broadcaster, status, bytes, ms, extra;
        head >> time >> peer >> broadcaster;
        tail >> status >> bytes >> ms;
        EXPECT_EQ(peer, "127.0.0.1") << text;
        EXPECT_FALSE(ms.empty() || ms.find_first_not_of("0123456789") != std::string::npos) << text;
        EXPECT_FALSE(tail >> extra) << text;
        // Keeps broadcaster, request line, status and bytes; the byte count is the whole request
        // as sent, head and body.
        lines.push_back({broadcaster, text.substr(open + 1, close - open - 1), status, bytes});
    }
    ASSERT_EQ(lines.size(), 5u) << out;
    EXPECT_EQ(lines[0], (std::vector<std::string>{"bcast", "POST /log/receiver.html HTTP/1.0", "200",
                                                  std::to_string(sent[0].size())}));
    EXPECT_EQ(lines[1], (std::vector<std::string>{"-", "POST /a HTTP/1.0", "400", std::to_string(sent[1].size())}));
    EXPECT_EQ(lines[2], (std::vector<std::string>{"-", "POST /a HTTP/3", "400", std::to_string(sent[2].size())}));
    // A broadcaster is named only once it is authenticated: a header alone
    // names no one.
    EXPECT_EQ(lines[3], (std::vector<std::string>{"-", "POST /other.html HTTP/1.0", "404",
                                                  std::to_string(sent[3].size())}));
    // The stalled upload still leaves a line, with - for the status it never got, and its head and
    // 10 body bytes counted.
    EXPECT_EQ(lines[4], (std::vector<std::string>{"-", "POST /log/receiver.html HTTP/1.0", "-",
                                                  std::to_string(sent[4].size())}));
}

// Ten-to-one in miniature: a few addresses fill the memory cap with bodies
// one byte short; a genuine upload from elsewhere still gets in, because the
// slowest body of an address over its fair share makes room.
TEST_F(ReceiverGuardTest, StalledBodiesMakeRoomWhenTheMemoryCapIsReached) {
    // A 64 KiB cap and 8 KiB threshold: each stalled body, between 5000 and 8192 bytes, stays in
    // memory, so 24 of them, over 120000 bytes, must overflow the cap partway through.
    options_.memoryCapBytes = 64 * 1024;
    options_.spoolThresholdBytes = 8 * 1024;
    options_.headTimeoutMs = options_.bodyIdleTimeoutMs = 20000;
    start();
    std::string stalled = uploadBody("stalled", 10, std::string(400, 's'));
    ASSERT_GT(stalled.size(), 5000u);
    ASSERT_LT(stalled.size(), options_.spoolThresholdBytes);
    std::string request = uploadHead(stalled.size()) + stalled;
    std::vector<std::unique_ptr<Client>> attackers;
    for (int i = 0; i < 24; ++i) {
        attackers.emplace_back(new Client);
        ASSERT_TRUE(attackers.back()->open(server_->port(), ("127.0.2." + std::to_string(i % 3 + 1)).c_str()));
        uint64_t before = server_->metrics().receivedBytes;
        ASSERT_TRUE(attackers.back()->send(request.substr(0, request.size() - 1)));
        // Each one waits until its bytes were read, so its place in memory is taken before the
        // next arrives.
        ASSERT_TRUE(waitFor([&] { return server_->metrics().receivedBytes >= before + request.size() - 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // each one older than the next
    }
    ReceiverServer::Stats filled = server_->stats();
    EXPECT_GT(filled.evicted, 0u) << "the attackers' own slowest bodies made room for their newer ones";
    EXPECT_EQ(filled.busy, 0u);
    EXPECT_LE(filled.memoryHeld, options_.memoryCapBytes);
    // The memory held is within the cap and no more than one request plus 16384 bytes below it, so
    // the cap was reached and then kept.
    EXPECT_GT(filled.memoryHeld, options_.memoryCapBytes - request.size() - 16384) << "the cap is reached";

    // A body that went to disk needs its room in memory when the intake
    // reads it back: it is made the same way, within the address's share.
    std::string spooled = uploadBody("spooled", 20, std::string(400, 'b'));
    ASSERT_GT(spooled.size(), options_.spoolThresholdBytes);
    // Above the 8 KiB threshold so it is spooled, yet under a fifth of the cap, since it needs
    // room in memory when the intake reads it back.
    ASSERT_LT(spooled.size(), options_.memoryCapBytes / 5);
    Client large;
    ASSERT_TRUE(large.open(server_->port(), "127.0.0.10"));
    uint64_t before = server_->metrics().receivedBytes;
    // The head goes first on its own and is read before the body arrives.
    ASSERT_TRUE(large.send(uploadHead(spooled.size())));  // the head alone needs little room
    ASSERT_TRUE(waitFor([&] { return server_->metrics().receivedBytes > before; }));
    ASSERT_TRUE(large.send(spooled));
    EXPECT_EQ(large.statusLine(), "HTTP/1.0 200 OK");
    EXPECT_EQ(storedSessions(), 20u);
    // Two entries with 2000 bytes of padding, kept in memory; the session count goes from 20 to
    // 22.
    std::string body = uploadBody("genuine", 2, std::string(2000, 'g'));
    Client genuine;
    ASSERT_TRUE(genuine.open(server_->port(), "127.0.0.9"));
    ASSERT_TRUE(genuine.send(uploadHead(body.size()) + body));
    EXPECT_EQ(genuine.statusLine(), "HTTP/1.0 200 OK");
    EXPECT_EQ(storedSessions(), 22u);
    // The first stalled connection, the oldest and slowest to advance, was closed to make room,
    // while the newest still holds its place.
    EXPECT_TRUE(attackers.front()->closedWithin(1000)) << "the body that advanced slowest made room";
    EXPECT_FALSE(attackers.back()->closedWithin(100)) << "the newest attacker still holds its place";
    EXPECT_EQ(server_->stats().busy, 0u);
}

// After its grace, a body must keep up a minimum rate: a byte now and then
// keeps the idle deadline away but not this one.
TEST_F(ReceiverGuardTest, ABodyMustKeepAMinimumRateAfterItsGrace) {
    // Only the body deadlines matter here: 400 ms of silence, a 300 ms grace, then 2000 bytes per
    // second.
    options_.headTimeoutMs = 20000;
    options_.bodyIdleTimeoutMs = 400;
    options_.bodyGraceMs = 300;
    options_.minBodyBytesPerSecond = 2000;
    start();
    std::string body = uploadBody("rate", 10, std::string(300, 'r'));
    std::string request = uploadHead(body.size()) + body;
    size_t head = uploadHead(body.size()).size();
    // One byte every 25 ms is 40 bytes per second: never silent for 400 ms, but far under 2000
    // once the grace ends. Sending most at once buys at most 400 ms ahead, so a trickle after it
    // falls behind as well. 100 bytes every 25 ms is 4000 bytes per second.
    struct Case {
        const char* name;
        size_t sendFirst;   // bytes at once
        size_t chunk;       // then so many every 25 ms
        bool dropped;
    } cases[] = {
        {"a byte every 25 ms from the start", head, 1, true},
        {"most of it at once, then a byte every 25 ms", request.size() - 200, 1, true},
        {"100 bytes every 25 ms: twice the rate", head, 100, false},
    };
    // During the 300 ms grace, twelve 25 ms rounds of 100 bytes carry 1200 bytes, which is 100 *
    // 1500 / 25 / 5; a longer body keeps sending after the grace, so the rate is checked at all.
    ASSERT_GT(request.size() - head, 100u * 1500 / 25 / 5) << "the steady one takes longer than its grace";
    uint64_t timeouts = 0;
    for (const Case& c : cases) {
        Client client;
        ASSERT_TRUE(client.open(server_->port())) << c.name;
        ASSERT_TRUE(client.send(request.substr(0, c.sendFirst))) << c.name;
        auto begun = std::chrono::steady_clock::now();
        size_t at = c.sendFirst;
        // At most 2 s: long past grace and idle deadline together.
        while (at < request.size() && server_->stats().bodyTimeouts == timeouts &&
               std::chrono::steady_clock::now() - begun < std::chrono::seconds(2)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            size_t n = std::min(c.chunk, request.size() - at);
            // A failed send means the receiver has closed the connection.
            if (!client.send(request.substr(at, n))) break;
            at += n;
        }
        if (c.dropped) {
            // Dropped while it still sent: no idle deadline was ever reached.
            EXPECT_EQ(server_->stats().bodyTimeouts, ++timeouts) << c.name;
            // Under 1500 ms and with bytes left unsent, so the rate ended it, not the idle
            // deadline.
            EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(1500)) << c.name;
            EXPECT_LT(at, request.size()) << c.name;
            EXPECT_TRUE(client.closedWithin(1000)) << c.name;
            // Resynchronizes the count for the next case.
            timeouts = server_->stats().bodyTimeouts;
        } else {
            EXPECT_EQ(client.statusLine(), "HTTP/1.0 200 OK") << c.name;
            // It ran longer than the grace, so it was served while the rate was being enforced.
            EXPECT_GT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(options_.bodyGraceMs))
                << c.name;
            EXPECT_EQ(server_->stats().bodyTimeouts, timeouts) << c.name;
        }
    }
}

// A v2 header: signature, command, family, length and payload.
std::string proxyV2(unsigned char command, unsigned char family, const std::string& payload) {
    // Built with an explicit length of 12 because the signature holds a NUL byte, where a plain C
    // string would end.
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += static_cast<char>(command);
    header += static_cast<char>(family);
    // The payload length follows as two bytes, high byte first: a 12-byte payload gives 0 and 12.
    header += static_cast<char>(payload.size() >> 8);
    header += static_cast<char>(payload.size() & 0xff);
    return header + payload;
}

// Connections from a trusted load balancer name their client in a PROXY
// header; caps and the access log see that client. A connection from the
// proxy without a valid header is closed, and so is a header from anyone else.
TEST_F(ReceiverGuardTest, ATrustedProxyNamesItsClients) {
    options_.trustedProxies = {"127.0.0.1"};
    options_.maxPerAddress = 1;
    options_.verbose = true;
    options_.headTimeoutMs = options_.bodyIdleTimeoutMs = 20000;
    std::string v6(16, '\0');
    v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = static_cast<char>(0xb8), v6[15] = 0x42;
    std::string v6Payload = v6 + std::string(15, '\0') + "\x01" + std::string("\x30\x39\x01\xbb", 4);
    std::string v4Payload("\xc6\x33\x64\x07\x7f\x00\x00\x01\x30\x39\x01\xbb", 12);
    std::string ping = "POST /auditor/ping.html HTTP/1.0\n" + std::string(kAuthorization) + "Content-Length: 1\n\nx";
    struct Case {
        const char* name;
        const char* source;
        std::vector<std::string> pieces;  // sent apart, 20 ms between them
        const char* logged;               // the client address in the access log; "" for closed
    } cases[] = {
        {"v1 TCP4", "127.0.0.1", {"PROXY TCP4 203.0.113.7 127.0.0.1 54321 443\r\n"}, "203.0.113.7"},
        {"v1 TCP6, in three pieces", "127.0.0.1", {"PROXY TCP6 2001:db8", "::43 ::1 1234", "5 443\r\n"},
         "2001:db8::43"},
        {"v1 UNKNOWN", "127.0.0.1", {"PROXY UNKNOWN\r\n"}, "127.0.0.1"},
        {"v2 IPv4", "127.0.0.1", {proxyV2(0x21, 0x11, v4Payload)}, "198.51.100.7"},
        {"v2 IPv6, the signature cut", "127.0.0.1",
         {proxyV2(0x21, 0x21, v6Payload).substr(0, 7), proxyV2(0x21, 0x21, v6Payload).substr(7)}, "2001:db8::42"},
        {"v2 LOCAL: the proxy's health check", "127.0.0.1", {proxyV2(0x20, 0x00, "")}, "127.0.0.1"},
        {"the proxy without a header", "127.0.0.1", {}, ""},
        {"the proxy with a malformed v1 header", "127.0.0.1", {"PROXY TCP4 203.0.113.7 127.0.0.1 54321\r\n"}, ""},
        {"the proxy with a malformed v2 header", "127.0.0.1", {proxyV2(0x21, 0x11, v4Payload.substr(0, 8))}, ""},
        {"the proxy with plain HTTP", "127.0.0.1", {ping}, ""},
        {"a header from an address that is no proxy", "127.0.0.2",
         {"PROXY TCP4 203.0.113.8 127.0.0.1 54321 443\r\n"}, ""},
    };
    size_t served = 0;
    // Its assertions end it early, never the capture of the log.
    auto serve = [&] {
        for (const Case& c : cases) {
            Client client;
            ASSERT_TRUE(client.open(server_->port(), c.source, false)) << c.name;
            for (size_t i = 0; i < c.pieces.size(); ++i) {
                // Pieces 20 ms apart reach the receiver in separate reads, so a header cut
                // anywhere, even inside the v2 signature, must be put back together.
                if (i != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ASSERT_TRUE(client.sendRaw(c.pieces[i])) << c.name;
            }
            if (*c.logged == '\0') {
                // For a case expected to be closed, any failing step passes: the handshake, the
                // send, or reading a status line.
                EXPECT_FALSE(client.startTls() && client.send(ping) && !client.statusLine().empty()) << c.name;
                continue;
            }
            ASSERT_TRUE(client.startTls()) << c.name;
            ASSERT_TRUE(client.send(ping)) << c.name;
            EXPECT_EQ(client.statusLine(), "HTTP/1.0 200 OK") << c.name;
            // Counts answered requests; each must leave exactly one access-log line.
            ++served;
        }

        // The cap of one connection per address holds for the named client: its
        // idle connection makes room for its next one; another client's stays.
        Client idle, other, next;
        ASSERT_TRUE(idle.open(server_->port(), "127.0.0.1", false));
        ASSERT_TRUE(idle.sendRaw("PROXY TCP4 192.0.2.1 127.0.0.1 1000 443\r\n"));
        ASSERT_TRUE(other.open(server_->port(), "127.0.0.1", false));
        ASSERT_TRUE(other.sendRaw("PROXY TCP4 192.0.2.2 127.0.0.1 1000 443\r\n"));
        ASSERT_TRUE(waitFor([&] { return server_->stats().open == 2; }));
        uint64_t evicted = server_->stats().evicted;
        ASSERT_TRUE(next.open(server_->port(), "127.0.0.1", false));
        ASSERT_TRUE(next.sendRaw("PROXY TCP4 192.0.2.1 127.0.0.1 1001 443\r\n"));
        ASSERT_TRUE(next.startTls());
        ASSERT_TRUE(next.send(ping));
        EXPECT_EQ(next.statusLine(), "HTTP/1.0 200 OK");
        ++served;
        EXPECT_TRUE(idle.closedWithin(1000)) << "192.0.2.1 was at its cap";
        EXPECT_FALSE(other.closedWithin(100)) << "192.0.2.2 was not";
        EXPECT_EQ(server_->stats().evicted, evicted + 1);
    };
    testing::internal::CaptureStdout();
    start();
    serve();
    // stop ends the server before the log is read, so every line is in the capture.
    server_->stop();

    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> peers;
    std::istringstream log(out);
    std::string line;
    while (std::getline(log, line)) {
        std::istringstream fields(line);
        std::string time, peer;
        // The client address is the second field of each line.
        fields >> time >> peer;
        peers.push_back(peer);
    }
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        if (*c.logged != '\0') expected.push_back(c.logged);
    }
    expected.push_back("192.0.2.1");
    EXPECT_EQ(peers, expected) << out;
    // One line per answered request: connections closed without a request leave none.
    EXPECT_EQ(peers.size(), served);
}

// At least TLS 1.2, and only AEAD suites; the auditor's own client (the
// library's defaults) is served, as ReceiverServerTest shows with it.
TEST_F(ReceiverGuardTest, OnlyTls12OrLaterWithAeadSuitesIsSpoken) {
    start();
    struct Case {
        const char* name;
        std::function<void(SSL_CTX*)> configure;
        bool connects;
    } cases[] = {
        {"the library's defaults", nullptr, true},
        {"TLS 1.3", [](SSL_CTX* c) { SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION); }, true},
        {"TLS 1.2 with AES-GCM",
         [](SSL_CTX* c) {
             // ECDHE-ECDSA suites can only be agreed when the receiver's certificate has an ECDSA
             // key, so these cases also depend on the key start created.
             SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
             SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES128-GCM-SHA256");
         },
         true},
        {"TLS 1.2 with ChaCha20-Poly1305",
         [](SSL_CTX* c) {
             SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
             SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-CHACHA20-POLY1305");
         },
         true},
        {"TLS 1.2 with CBC suites only",
         [](SSL_CTX* c) {
             SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
             // Only CBC suites are offered, leaving the receiver no AEAD suite to pick.
             SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:AES128-SHA:AES256-SHA256");
         },
         false},
        {"TLS 1.1",
         [](SSL_CTX* c) {
             // The client lowers its own security level so OpenSSL lets it offer TLS 1.1 at all;
             // the refusal then comes from the receiver's side.
             SSL_CTX_set_security_level(c, 0);
             SSL_CTX_set_cipher_list(c, "ALL:@SECLEVEL=0");
             SSL_CTX_set_min_proto_version(c, TLS1_VERSION);
             SSL_CTX_set_max_proto_version(c, TLS1_1_VERSION);
         },
         false},
        {"TLS 1.3 with a CCM suite only",
         [](SSL_CTX* c) {
             SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
             // A TLS 1.3 client offering only TLS_AES_128_CCM_8_SHA256, which the receiver is
             // expected to refuse.
             SSL_CTX_set_ciphersuites(c, "TLS_AES_128_CCM_8_SHA256");
         },
         false},
    };
    std::string ping = "POST /auditor/ping.html HTTP/1.0\n" + std::string(kAuthorization) + "Content-Length: 1\n\nx";
    for (const Case& c : cases) {
        Client client;
        ASSERT_TRUE(client.open(server_->port(), "127.0.0.1", false)) << c.name;
        // A refused handshake fails inside startTls; only a connected client goes on to send a
        // heartbeat.
        bool connected = client.startTls(c.configure);
        EXPECT_EQ(connected, c.connects) << c.name;
        if (connected) {
            ASSERT_TRUE(client.send(ping)) << c.name;
            EXPECT_EQ(client.statusLine(), "HTTP/1.0 200 OK") << c.name;
        }
    }
}

}  // namespace
