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
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

const char kAuthorization[] = "Authorization: Basic Tm9QbGFjZTpxdmF1\n";

// One client connection that sends what the test says, when it says so.
class Client {
public:
    Client() = default;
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
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, source, &address.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
        setTimeout(5000);
        if (!tls) return true;
        context_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        bool shaken = SSL_connect(ssl_) == 1;
        ERR_clear_error();
        return shaken;
    }

    bool send(const std::string& bytes) {
        if (ssl_ == nullptr) return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
        bool sent = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == int(bytes.size());
        ERR_clear_error();
        return sent;
    }

    // Everything until the receiver closes the connection; ended is false
    // when it was still open after timeoutMs.
    std::string readToEnd(int timeoutMs, bool& ended) {
        setTimeout(timeoutMs);
        std::string got;
        char buffer[4096];
        while (true) {
            errno = 0;
            int n = ssl_ != nullptr ? SSL_read(ssl_, buffer, sizeof buffer)
                                    : static_cast<int>(recv(fd_, buffer, sizeof buffer, 0));
            if (n > 0) {
                got.append(buffer, static_cast<size_t>(n));
                continue;
            }
            ended = !(errno == EAGAIN || errno == EWOULDBLOCK);
            ERR_clear_error();
            return got;
        }
    }

    std::string statusLine(int timeoutMs = 5000) {
        bool ended = false;
        std::string reply = readToEnd(timeoutMs, ended);
        return reply.substr(0, reply.find("\r\n"));
    }

private:
    void setTimeout(int ms) {
        timeval timeout{ms / 1000, (ms % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

    int fd_ = -1;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
};

std::string uploadBody(const std::string& fileId, int entries, const std::string& padding = "") {
    const ScrambledTextTable& t = ScrambledTextTable::instance();
    typedef ScrambledTextTable S;
    auto line = [&](int open, const std::string& value) { return std::string(t[open]) + value + t[open + 1] + "\n"; };
    std::string body = std::string(t[S::kUploadFirst]) + "\n" + t[S::kAuditorOpen] + "\n" +
                       line(S::kBroadcasterOpen, "bcast") + line(S::kPasswordOpen, "secret") +
                       line(S::kUploadTimeOpen, "06/15/2021 10:20:30") + line(S::kLocalAddressOpen, "10.1.1.1") +
                       line(S::kHostNameOpen, "host") + line(S::kVersionOpen, "1.2.0.4.2") + t[S::kAuditorClose] +
                       "\n" + t[S::kHeaderFirst] + "\n" + line(S::kFileIdOpen, fileId) + t[S::kHeaderThird] + "\n" +
                       t[S::kEntriesOpen] + "\n";
    for (int i = 0; i < entries; ++i) {
        body += std::string(t[S::kEntryOpen]) + "\n\t" + line(S::kPresentationOpen, fileId + "-" + std::to_string(i)) +
                "\t" + line(S::kStartOpen, "06/15/2021 10:00:00") + "\t" + line(S::kEndOpen, "06/15/2021 10:10:00") +
                "\t" + line(S::kClientIdOpen, "client" + padding) + "\t" + line(S::kClientAddressOpen, "10.2.2.2") +
                t[S::kEntryClose] + "\n";
    }
    return body + t[S::kEntriesClose] + "\n" + t[S::kUploadLast] + "\n";
}

std::string uploadHead(size_t length, const std::string& broadcaster = "bcast") {
    return "POST /log/receiver.html HTTP/1.0\nContent-Type: text/xml\n" + std::string(kAuthorization) +
           "BroadcasterId: " + broadcaster + "\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

class ReceiverGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        options_.dataDir = dir_ + "/data";
        options_.openAccess = true;
        options_.headTimeoutMs = 600;
        options_.bodyIdleTimeoutMs = 400;
    }
    void TearDown() override {
        server_.reset();
    }
    void start() {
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
    const std::string dir_ = temp_.path();
    ReceiverOptions options_;
    std::unique_ptr<ReceiverServer> server_;
};

TEST_F(ReceiverGuardTest, LateHeadsAndStalledBodiesAreDroppedWhileSteadyOnesGetThrough) {
    start();
    std::string body = uploadBody("steady", 2);
    std::string request = uploadHead(body.size()) + body;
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
        ASSERT_TRUE(client.open(server_->port(), "127.0.0.1", c.tls)) << c.name;
        ASSERT_TRUE(c.sendFirst == 0 || client.send(request.substr(0, c.sendFirst))) << c.name;
        std::string status;
        if (c.trickleMs == 0) {
            status = client.statusLine();
        } else {
            for (size_t at = c.sendFirst; at < request.size() && client.send(request.substr(at, 1)); ++at) {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.trickleMs));
            }
            status = client.statusLine();
        }
        EXPECT_EQ(status, c.expected) << c.name;
    }
    ReceiverServer::Stats stats = server_->stats();
    EXPECT_EQ(stats.headTimeouts, 3u);
    EXPECT_EQ(stats.bodyTimeouts, 1u);
    EXPECT_EQ(stats.uploadsStored, 1u);
}

TEST_F(ReceiverGuardTest, OneAddressCannotTakeMoreThanItsShare) {
    options_.maxPerAddress = 2;
    start();
    std::string ping = "POST /auditor/ping.html HTTP/1.0\n" + std::string(kAuthorization) + "Content-Length: 1\n\nx";
    std::unique_ptr<Client> first(new Client);
    Client second, third;
    ASSERT_TRUE(first->open(server_->port(), "127.0.0.1", false));
    ASSERT_TRUE(second.open(server_->port(), "127.0.0.1", false));
    ASSERT_TRUE(third.open(server_->port(), "127.0.0.1", false));
    bool ended = false;
    EXPECT_EQ(third.readToEnd(2000, ended), "");
    EXPECT_TRUE(ended) << "the third connection from one address is closed at once";

    Client elsewhere;
    ASSERT_TRUE(elsewhere.open(server_->port(), "127.0.0.2"));
    ASSERT_TRUE(elsewhere.send(ping));
    EXPECT_EQ(elsewhere.statusLine(), "HTTP/1.0 200 OK");

    // A connection that ends gives its place back.
    first.reset();
    for (int attempt = 0; attempt < 50 && server_->stats().open > 1; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Client again;
    ASSERT_TRUE(again.open(server_->port(), "127.0.0.1"));
    ASSERT_TRUE(again.send(ping));
    EXPECT_EQ(again.statusLine(), "HTTP/1.0 200 OK");
    EXPECT_EQ(server_->stats().refusedPerAddress, 1u);
}

TEST_F(ReceiverGuardTest, WhenFullTheOldestConnectionWithoutAHeadMakesRoom) {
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
    EXPECT_EQ(server_->stats().refusedCapacity, 0u);
}

TEST_F(ReceiverGuardTest, WhenEveryoneHasSentAHeadTheStalestBodyMakesRoom) {
    options_.maxConnections = 2;
    options_.headTimeoutMs = options_.bodyIdleTimeoutMs = 20000;
    start();
    std::string body = uploadBody("trickled", 1);
    std::string request = uploadHead(body.size()) + body;
    Client stale, moving;
    ASSERT_TRUE(stale.open(server_->port(), "127.0.0.1"));
    ASSERT_TRUE(stale.send(request.substr(0, request.size() - 20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(moving.open(server_->port(), "127.0.0.2"));
    ASSERT_TRUE(moving.send(request.substr(0, request.size() - 20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(moving.send(request.substr(request.size() - 20, 10)));  // progress
    for (int wait = 0; wait < 100 && server_->stats().memoryHeld < 2 * request.size() - 30; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    Client newcomer;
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
    options_.spoolThresholdBytes = 4096;
    options_.memoryCapBytes = 64 * 1024;
    options_.keepRequests = true;
    options_.headTimeoutMs = options_.bodyIdleTimeoutMs = 20000;  // nobody here is late
    start();

    // A body far over the memory cap arrives through a temporary file,
    // whole, and the intake reads it from there in pieces: the cap, this
    // small, does not stand in its way.
    std::string large = uploadBody("large", 400, std::string(300, 'p'));
    ASSERT_GT(large.size(), 2 * options_.memoryCapBytes);
    {
        Client client;
        ASSERT_TRUE(client.open(server_->port()));
        ASSERT_TRUE(client.send(uploadHead(large.size()) + large));
        EXPECT_EQ(client.statusLine(), "HTTP/1.0 200 OK");
    }
    EXPECT_EQ(server_->stats().busy, 0u);
    EXPECT_EQ(server_->requests().back(), uploadHead(large.size()) + large);
    EXPECT_EQ(storedSessions(), 400u);

    // Small bodies stay in memory: one held half-sent takes the room the next needs.
    std::string holder = uploadBody("holder", 1, std::string(3000, 'h'));
    Client holding;
    ASSERT_TRUE(holding.open(server_->port(), "127.0.0.2"));
    std::string held = uploadHead(holder.size()) + holder;
    ASSERT_TRUE(holding.send(held.substr(0, held.size() - 10)));
    std::vector<std::unique_ptr<Client>> crowd;
    std::string small = uploadBody("small", 1, std::string(2500, 's'));
    size_t busy = 0;
    for (int i = 0; i < 40 && busy == 0; ++i) {
        crowd.emplace_back(new Client);
        ASSERT_TRUE(crowd.back()->open(server_->port(), ("127.0.1." + std::to_string(i + 1)).c_str()));
        std::string request = uploadHead(small.size()) + small;
        uint64_t before = server_->stats().memoryHeld;
        ASSERT_TRUE(crowd.back()->send(request.substr(0, request.size() - 1)));
        // Wait until the receiver took the bytes in, or refused them.
        for (int wait = 0; wait < 500; ++wait) {
            ReceiverServer::Stats now = server_->stats();
            if (now.busy != 0 || now.memoryHeld >= before + small.size()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        busy = server_->stats().busy;
    }
    EXPECT_EQ(busy, 1u) << "the memory cap answered 503 to the one that reached it";
    EXPECT_EQ(crowd.back()->statusLine(), "HTTP/1.0 503 Service Unavailable");
    EXPECT_GT(crowd.size(), 5u);
    // Everyone else still finishes, and the memory comes back.
    ASSERT_TRUE(holding.send(held.substr(held.size() - 10)));
    EXPECT_EQ(holding.statusLine(), "HTTP/1.0 200 OK");
    crowd.clear();
    options_.memoryCapBytes = 1u << 20;
    server_.reset();
    start();
    Client after;
    ASSERT_TRUE(after.open(server_->port()));
    ASSERT_TRUE(after.send(uploadHead(large.size()) + large));
    EXPECT_EQ(after.statusLine(), "HTTP/1.0 200 OK");
    EXPECT_EQ(storedSessions(), 401u);
}

// A body too large for memory goes to disk only once its auditor block
// checked out, and the disk it may take has a cap, with a share for each
// address: a stranger is refused after its first bytes, whatever it says
// will follow, and past the share or the cap the answer is 503.
TEST_F(ReceiverGuardTest, NothingIsSpooledBeforeTheSenderChecksOutAndTheSpoolHasACap) {
    options_.openAccess = false;
    options_.spoolThresholdBytes = 64 * 1024;
    options_.limits.maxBodyBytes = 2u << 20;
    options_.spoolCapBytes = 8u << 20;  // 2 MiB for each address
    options_.headTimeoutMs = options_.bodyIdleTimeoutMs = 20000;  // nobody here is late
    start();
    std::string error;
    ASSERT_EQ(server_->store().addAccount("bcast", hashPassword("secret", 1000), false, 0, error),
              ReceiverStore::AccountResult::Done);

    const std::string genuine = uploadBody("held", 600, std::string(1000, 'p'));
    ASSERT_GT(genuine.size(), 600u * 1000);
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
    ASSERT_TRUE(inFlight.send(request.substr(0, request.size() - 5)));
    for (int wait = 0; wait < 100 && server_->stats().open < 2; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::thread draining([&] { server_->drain(5000); });
    bool ended = false;
    EXPECT_EQ(idle.readToEnd(3000, ended), "");
    EXPECT_TRUE(ended) << "a connection without a request is closed at once";
    Client late;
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
    ASSERT_TRUE(stuck.send(uploadHead(1000)));
    for (int wait = 0; wait < 100 && server_->stats().open < 1; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto begun = std::chrono::steady_clock::now();
    server_->drain(200);
    auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    bool ended = false;
    EXPECT_EQ(stuck.readToEnd(3000, ended), "");
    EXPECT_TRUE(ended);
}

TEST_F(ReceiverGuardTest, EveryRequestLeavesOneAccessLogLine) {
    options_.verbose = true;
    options_.limits.maxHeaderCount = 8;
    testing::internal::CaptureStdout();
    start();
    std::string body = uploadBody("logged", 1);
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
        client.statusLine();
    }
    server_->stop();
    std::string out = testing::internal::GetCapturedStdout();
    // time, client address, broadcaster, "request", status, bytes, milliseconds
    std::vector<std::vector<std::string>> lines;
    std::istringstream log(out);
    std::string text;
    while (std::getline(log, text)) {
        int year, month, day, hour, minute, second;
        char zone = 0;
        size_t open = text.find('"');
        size_t close = text.rfind('"');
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
        lines.push_back({broadcaster, text.substr(open + 1, close - open - 1), status, bytes});
    }
    ASSERT_EQ(lines.size(), 5u) << out;
    EXPECT_EQ(lines[0], (std::vector<std::string>{"bcast", "POST /log/receiver.html HTTP/1.0", "200",
                                                  std::to_string(sent[0].size())}));
    EXPECT_EQ(lines[1], (std::vector<std::string>{"-", "POST /a HTTP/1.0", "400", std::to_string(sent[1].size())}));
    EXPECT_EQ(lines[2], (std::vector<std::string>{"-", "POST /a HTTP/3", "400", std::to_string(sent[2].size())}));
    EXPECT_EQ(lines[3], (std::vector<std::string>{"two\\x20words\\x22", "POST /other.html HTTP/1.0", "404",
                                                  std::to_string(sent[3].size())}));
    EXPECT_EQ(lines[4], (std::vector<std::string>{"stalls", "POST /log/receiver.html HTTP/1.0", "-",
                                                  std::to_string(sent[4].size())}));
}

}  // namespace
