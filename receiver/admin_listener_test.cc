/*
 * Tests the receiver's admin HTTP side: the status, headers and body each request gets by its
 * method, credential and path, how it copes with slow, oversized and half-sent heads, and how stop
 * and drain close it. The first fixture runs an AdminListener alone. Its password-hash, dashboard
 * and health sources read fields that the test changes under mutex_ while listener threads call
 * them. The second fixture runs a whole ReceiverServer with uploads over TLS, so its tests can
 * check the metrics exposition and the refusal counters against what the intake actually did. Each
 * request goes out on a fresh plain TCP connection through Client, and the helpers below read only
 * the status, head and body of HTTP/1.1 replies.
 */
#include "receiver/admin_listener.h"

#include "comm/secure_channel.h"
#include "receiver/password_hash.h"
#include "receiver/receiver_server.h"
#include "receiver/upload_fixture.h"
#include "support/qv_exception.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The single admin password the tests use; every reply in the first test is checked not to echo
// it.
const char kPassword[] = "correct horse";

// EVP_EncodeBlock writes 4 characters for each started 3-byte group, then a NUL, so the buffer is
// sized for that and cut to the returned length. For "admin:correct horse" (19 bytes) that is 4 *
// 7 + 1 = 29 bytes, trimmed to 28.
std::string base64(const std::string& text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                               reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(size));
    return out;
}

// A whole Basic credential header line, CRLF included, ready to pass as get's headers.
std::string basic(const std::string& user, const std::string& password) {
    return "Authorization: Basic " + base64(user + ":" + password) + "\r\n";
}

// Each header line the caller passes must end in CRLF; the final CRLF closes the head, so no body
// follows.
std::string get(const std::string& target, const std::string& headers = std::string(),
                const std::string& method = "GET") {
    return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
}

// A plain TCP client of the admin side; every wait is bounded by a receive
// timeout, so a fault shows as a failed check and not as a hung test.
class Client {
public:
    // A failed connect is kept in connected_ rather than thrown, so tests can assert that a port
    // no longer accepts; the 10 s receive timeout bounds every recv.
    explicit Client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval timeout{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { close(fd_); }

    bool connected() const { return connected_; }
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; true
    // only when one call took every byte.
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything up to the server's close; closed tells whether it came
    // (an end of stream, or a reset of a connection never accepted) rather
    // than the receive timeout.
    std::string readAll(bool* closed = nullptr) {
        std::string reply;
        char buffer[4096];
        ssize_t got;
        while ((got = recv(fd_, buffer, sizeof buffer, 0)) > 0) {
            reply.append(buffer, static_cast<std::size_t>(got));
        }
        // recv gives 0 at an orderly close and -1 on an error; -1 with EAGAIN or EWOULDBLOCK is
        // the receive timeout running out, the only case that counts as not closed.
        if (closed != nullptr) *closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return reply;
    }
    // True while the server keeps the connection open and silent.
    bool stillOpen() {
        pollfd watch = {fd_, POLLIN, 0};
        // A zero timeout polls without waiting; a close also makes the socket readable, so 0 means
        // neither data nor an end of stream has come.
        return poll(&watch, 1, 0) == 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// An empty reply on a failed connect or send, which statusOf reads as 0.
std::string ask(int port, const std::string& request) {
    Client client(port);
    if (!client.connected() || !client.send(request)) return std::string();
    return client.readAll();
}

// Only HTTP/1.1 replies of at least 12 bytes yield a status; anything else gives 0, including the
// HTTP/1.0 answers of the upload side, which is why upload checks compare prefixes.
int statusOf(const std::string& reply) {
    return reply.compare(0, 9, "HTTP/1.1 ") == 0 && reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

std::string bodyOf(const std::string& reply) {
    std::string::size_type end = reply.find("\r\n\r\n");
    // Everything after the first blank line; empty when the head never ended.
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

bool hasHeader(const std::string& reply, const std::string& line) {
    // The head is cut just after the CRLF of its last header line, and the match needs CRLF on
    // both sides, so the status line cannot match and only a whole header line does. Without a
    // blank line find gives npos, and npos + 2 wraps to 1, leaving a one-character head that
    // matches nothing.
    return reply.substr(0, reply.find("\r\n\r\n") + 2).find("\r\n" + line + "\r\n") != std::string::npos;
}

// An admin listener over sources the test controls.
class AdminListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Made once per test; the passwordHash source hands this same hash out on every lookup
        // until a test replaces it.
        storedHash_ = hashPassword(kPassword, 1000);
        ASSERT_FALSE(storedHash_.empty());
    }

    void startListener(const AdminOptions& options = AdminOptions()) {
        AdminListener::Sources sources;
        // Every source locks mutex_ because the listener calls it from its own threads while tests
        // change these fields. hash is filled even on NotSet or Failed, so the listener must go by
        // the returned Lookup alone.
        sources.passwordHash = [this](std::string& hash, std::string& error) {
            std::lock_guard<std::mutex> guard(mutex_);
            if (lookup_ == AdminListener::Lookup::Failed) error = "database is locked";
            hash = storedHash_;
            return lookup_;
        };
        // error is set even when pageWorks_ is true, so the listener must ignore it on success;
        // the failure test checks it never reaches the client.
        sources.dashboard = [this](std::string& html, std::string& error) {
            std::lock_guard<std::mutex> guard(mutex_);
            html = "<!doctype html><title>qvreceiver</title>";
            error = "the store did not answer";
            return pageWorks_;
        };
        sources.health = [this](std::string& reason) {
            std::lock_guard<std::mutex> guard(mutex_);
            reason = "the store does not answer";
            return healthy_;
        };
        sources.metrics = [] { return std::string("# TYPE x_total counter\nx_total 1\n"); };
        listener_.reset(new AdminListener(options, sources));
        std::string error;
        ASSERT_TRUE(listener_->start(error)) << error;
        ASSERT_GT(listener_->port(), 0);
    }

    // The listener is destroyed first, before the mutex and the fields its sources reach through
    // this.
    void TearDown() override { listener_.reset(); }

    std::mutex mutex_;
    std::string storedHash_;
    AdminListener::Lookup lookup_ = AdminListener::Lookup::Found;
    bool pageWorks_ = true;
    bool healthy_ = true;
    std::unique_ptr<AdminListener> listener_;
};

TEST_F(AdminListenerTest, AnswersEachRequestByItsCredentialMethodAndPath) {
    startListener();
    const std::string right = basic("admin", kPassword);
    const std::string challenge = "WWW-Authenticate: Basic realm=\"qvreceiver\"";
    // Read together, the cases fix the order of checks: a wrong method is 405 before any
    // credential is weighed, a missing or bad credential is 401 before any path lookup, and only
    // an authorised request to an unknown path gets 404. /healthz alone needs no credential, and
    // the metrics path matches with a query string.
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string header;  // a header line the answer must have
    } cases[] = {
        {"no credential", get("/"), 401, challenge},
        {"wrong user", get("/", basic("root", kPassword)), 401, challenge},
        {"wrong password", get("/", basic("admin", "correct horse ")), 401, challenge},
        {"not Basic", get("/", "Authorization: Bearer " + base64(std::string("admin:") + kPassword) + "\r\n"), 401,
         challenge},
        {"not base64", get("/", "Authorization: Basic ad*min\r\n"), 401, challenge},
        {"no colon", get("/", "Authorization: Basic " + base64("admin") + "\r\n"), 401, challenge},
        {"right", get("/", right), 200, "Content-Type: text/html; charset=utf-8"},
        {"right, lower-case scheme", get("/", "authorization: basic " + base64(std::string("admin:") + kPassword) +
                                                  "\r\n"),
         200, "Cache-Control: no-store"},
        {"metrics without credential", get("/metrics"), 401, challenge},
        {"metrics", get("/metrics?x=1", right), 200, "Content-Type: text/plain; version=0.0.4; charset=utf-8"},
        {"health needs none", get("/healthz"), 200, "Connection: close"},
        {"unknown path", get("/admin", right), 404, "Connection: close"},
        {"unknown path without credential", get("/admin"), 401, challenge},
        {"POST", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 405, "Allow: GET, HEAD"},
        {"POST without length", "POST /healthz HTTP/1.1\r\n\r\n", 405, "Allow: GET, HEAD"},
        {"DELETE", get("/", right, "DELETE"), 405, "Allow: GET, HEAD"},
        {"garbage", "\x01\x02\x03\r\n\r\n", 400, "Connection: close"},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400, "Connection: close"},
    };
    for (const Case& c : cases) {
        // Each case has its own connection, so an answer that closes it cannot end the next
        // request.
        std::string reply = ask(listener_->port(), c.request);
        EXPECT_EQ(statusOf(reply), c.status) << c.name << ": " << reply;
        EXPECT_TRUE(hasHeader(reply, c.header)) << c.name << ": " << reply;
        EXPECT_EQ(reply.find(kPassword), std::string::npos) << c.name;
    }
    // The health body is a fixed "ok", and the metrics body is the metrics source's text passed on
    // unchanged.
    EXPECT_EQ(bodyOf(ask(listener_->port(), get("/healthz"))), "ok\n");
    EXPECT_EQ(bodyOf(ask(listener_->port(), get("/metrics", right))), "# TYPE x_total counter\nx_total 1\n");
}

TEST_F(AdminListenerTest, HeadIsGetWithoutTheBody) {
    startListener();
    std::string full = ask(listener_->port(), get("/", basic("admin", kPassword)));
    std::string head = ask(listener_->port(), get("/", basic("admin", kPassword), "HEAD"));
    ASSERT_EQ(statusOf(head), 200);
    EXPECT_EQ(bodyOf(head), "");
    // full is head plus body, so appending full's body to the HEAD reply gives full back only if
    // HEAD sent the very same head, Content-Length included.
    EXPECT_EQ(head + bodyOf(full), full);  // same head, Content-Length included
}

TEST_F(AdminListenerTest, WithoutAnAdminPasswordSaysHowToSetOne) {
    // NotSet is answered 503 with the setup command before any credential is judged, so the right
    // password gets it too; health does not depend on the password.
    lookup_ = AdminListener::Lookup::NotSet;
    startListener();
    for (const std::string& request : {get("/"), get("/metrics", basic("admin", kPassword))}) {
        std::string reply = ask(listener_->port(), request);
        EXPECT_EQ(statusOf(reply), 503) << reply;
        EXPECT_NE(bodyOf(reply).find("qvreceiver admin-password"), std::string::npos) << reply;
    }
    EXPECT_EQ(statusOf(ask(listener_->port(), get("/healthz"))), 200);
}

TEST_F(AdminListenerTest, FailuresOfItsSourcesAreAnsweredWithoutTheirDetails) {
    startListener();
    const std::string right = basic("admin", kPassword);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Both switched in one step under the mutex the sources take.
        pageWorks_ = false;
        healthy_ = false;
    }
    std::string page = ask(listener_->port(), get("/", right));
    EXPECT_EQ(statusOf(page), 500) << page;
    EXPECT_EQ(page.find("did not answer"), std::string::npos) << "the renderer's reason is for the error log";
    std::string health = ask(listener_->port(), get("/healthz"));
    EXPECT_EQ(statusOf(health), 503);
    // Unlike the page, health gives its reason as the body, with a newline added.
    EXPECT_EQ(bodyOf(health), "the store does not answer\n");
    {
        std::lock_guard<std::mutex> guard(mutex_);
        lookup_ = AdminListener::Lookup::Failed;
    }
    std::string locked = ask(listener_->port(), get("/", right));
    // A failed lookup is 503, not 401: the credential was never judged, and the lookup's error
    // text stays out of the reply.
    EXPECT_EQ(statusOf(locked), 503);
    EXPECT_EQ(locked.find("locked"), std::string::npos);
}

TEST_F(AdminListenerTest, DerivesTheKeyOncePerPasswordAndStoredHash) {
    startListener();
    const int port = listener_->port();
    // Three checks of the same password against the same stored hash cost one derivation; the
    // later two reuse it.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(statusOf(ask(port, get("/", basic("admin", kPassword)))), 200);
    }
    EXPECT_EQ(listener_->passwordDerivations(), 1u);

    // The password is changed: the old one no longer opens anything, even
    // though it was verified a moment ago.
    {
        std::lock_guard<std::mutex> guard(mutex_);
        storedHash_ = hashPassword("new password", 1000);
    }
    EXPECT_EQ(statusOf(ask(port, get("/", basic("admin", kPassword)))), 401);
    EXPECT_EQ(statusOf(ask(port, get("/", basic("admin", "new password")))), 200);
    EXPECT_EQ(statusOf(ask(port, get("/metrics", basic("admin", "new password")))), 200);
    // Worked count: 1 from before, 1 for the old password against the new hash, and 1 for the new
    // password; the metrics request reuses that last one, so the total is 3.
    EXPECT_EQ(listener_->passwordDerivations(), 3u);
}

TEST_F(AdminListenerTest, ASlowClientDoesNotHoldUpAnother) {
    startListener();
    Client slow(listener_->port());
    ASSERT_TRUE(slow.connected());
    // The head stops inside the Host value, so the listener must keep waiting for more without
    // holding up other connections.
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: loc"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(statusOf(ask(listener_->port(), get("/healthz"))), 200);
    }
    // Still connected and unanswered: the partial head was neither timed out nor refused while
    // others were served.
    EXPECT_TRUE(slow.stillOpen());
    // The slow one is still served once its head is whole.
    ASSERT_TRUE(slow.send("alhost\r\n" + basic("admin", kPassword) + "\r\n"));
    EXPECT_EQ(statusOf(slow.readAll()), 200);
}

TEST_F(AdminListenerTest, AHeadOverTheLimitIsRefusedAndClosed) {
    startListener();
    // Each case sends over 9000 bytes: one long target, bytes with no CRLF at all, and 9213 bytes
    // of short lines (16 + 305 for the first two, 8890 for the 900 numbered ones, 2 for the end).
    // So the limit covers the whole head, not only one line.
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        {"one long line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n"},
        {"no line end", std::string(9000, 'a')},
        {"many header lines", "GET / HTTP/1.1\r\n" + std::string(300, 'x') + ": y\r\n" +
                             [] {
                                 std::string lines;
                                 for (int i = 0; i < 900; ++i) lines += "X-" + std::to_string(i) + ": 1\r\n";
                                 return lines;
                             }() + "\r\n"},
    };
    for (const Case& c : cases) {
        Client client(listener_->port());
        ASSERT_TRUE(client.send(c.request)) << c.name;
        bool closed = false;
        std::string reply = client.readAll(&closed);
        EXPECT_EQ(statusOf(reply), 400) << c.name;
        // Over the limit the connection is closed after the 400, not kept for another request.
        EXPECT_TRUE(closed) << c.name;
    }
    // Just under the limit is still a request.
    std::string fits = get("/healthz", "X-Pad: " + std::string(8000, 'p') + "\r\n");
    // fits is 23 + 17 + 8009 + 2 = 8051 bytes, within the 8192 the assertion allows.
    ASSERT_LE(fits.size(), 8192u);
    EXPECT_EQ(statusOf(ask(listener_->port(), fits)), 200);
}

TEST_F(AdminListenerTest, AHeadNotWholeInTimeIsClosedWithoutAnAnswer) {
    AdminOptions options;
    // 200 ms lets the close arrive long before the client's 10 s receive timeout, which readAll
    // would report as not closed.
    options.headTimeoutMs = 200;
    startListener(options);
    Client slow(listener_->port());
    ASSERT_TRUE(slow.send("GET /healthz HTTP/1.1\r\n"));
    bool closed = false;
    // An incomplete head gets no status at all, only the close.
    EXPECT_EQ(slow.readAll(&closed), "");
    EXPECT_TRUE(closed);
}

TEST_F(AdminListenerTest, StopsWithConnectionsOpen) {
    AdminOptions options;
    // A ten-minute head timeout, so only stop can close these connections within the 5 s the test
    // allows.
    options.headTimeoutMs = 600000;
    startListener(options);
    // idle never sends and partial has half a head: stop must close both kinds rather than wait
    // for either to finish.
    Client idle(listener_->port());
    Client partial(listener_->port());
    ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\n"));
    ASSERT_TRUE(partial.stillOpen());
    std::chrono::steady_clock::time_point before = std::chrono::steady_clock::now();
    listener_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    bool closed = false;
    partial.readAll(&closed);
    EXPECT_TRUE(closed);
    // The listening socket is gone too, so a new connect fails.
    EXPECT_FALSE(Client(listener_->port()).connected());
    listener_->stop();  // again: nothing left to do
}

// The admin side of a running receiver, with uploads made over TLS.
class AdminServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvadmin.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ReceiverOptions options;
        options.dataDir = dir_ + "/data";
        // Open access lets uploads from any account be stored; setting adminPort to 0 turns the
        // admin side on, and the port it gets is read back and checked to differ from the upload
        // port.
        options.openAccess = true;
        options.adminPort = 0;
        server_.reset(new ReceiverServer(options, Markup::fromScrambledTable()));
        std::string error;
        ASSERT_TRUE(server_->start(error)) << error;
        ASSERT_GT(server_->adminPort(), 0);
        ASSERT_NE(server_->adminPort(), server_->port());
        setAdminPassword(kPassword);
    }

    // Writes a fresh hash into the store the running server reads, which is how tests change the
    // password of a live admin side.
    void setAdminPassword(const std::string& password) {
        std::string error;
        ASSERT_EQ(server_->store().setAdminPasswordHash(hashPassword(password, 1000), time(nullptr), error),
                  ReceiverStore::AccountResult::Done)
            << error;
    }
    // The server is destroyed before its data directory is removed.
    void TearDown() override {
        server_.reset();
        (void)system(("rm -rf '" + dir_ + "'").c_str());
    }

    // A failed exchange returns the exception's text as the reply, so a status check fails and
    // shows the reason instead of the test ending on an exception.
    std::string upload(const std::string& request) {
        SecureChannel channel;
        std::string reply;
        try {
            channel.exchange("127.0.0.1", std::to_string(server_->port()), request, reply);
        } catch (const QVException& failure) {
            reply = failure.what();
        }
        return reply;
    }

    std::string admin(const std::string& target) {
        return ask(server_->adminPort(), get(target, basic("admin", kPassword)));
    }

    std::string dir_;
    std::unique_ptr<ReceiverServer> server_;
};

// name{labels} value, one sample per line, as Prometheus's text format has it.
std::map<std::string, std::string> samples(const std::string& text) {
    // Keyed by everything before the last space, so a labelled sample keeps its braces in the key:
    // "qvreceiver_heartbeats_total 1" maps qvreceiver_heartbeats_total to "1". HELP, TYPE and
    // blank lines are skipped.
    std::map<std::string, std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::string::size_type space = line.rfind(' ');
        out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

bool isMetricName(const std::string& name) {
    // Stricter than the format itself: every emitted name must be lower-case letters and
    // underscores only.
    return !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos;
}

// name, then at most one label="value" in braces, a space and a plain number.
bool parseSample(const std::string& line, std::string& name, double& value) {
    // For qvreceiver_requests_total{status="200"} 3 the name ends at '{', the label status is
    // checked, end moves past '}', and "3" becomes the value.
    std::string::size_type end = line.find_first_of("{ ");
    if (end == std::string::npos) return false;
    name = line.substr(0, end);
    if (!isMetricName(name)) return false;
    if (line[end] == '{') {
        std::string::size_type close = line.find('}', end);
        std::string::size_type equals = line.find('=', end);
        // A second label fails here: with {a="1",b="2"} the text between the first equals and the
        // brace holds a quote. close < equals + 3 rejects a single quote serving as both ends,
        // while an empty "" value passes.
        if (close == std::string::npos || equals == std::string::npos || equals > close ||
            !isMetricName(line.substr(end + 1, equals - end - 1)) || line[equals + 1] != '"' ||
            line[close - 1] != '"' || close < equals + 3 ||
            line.substr(equals + 2, close - equals - 3).find_first_of("\"\\\n") != std::string::npos) {
            return false;
        }
        end = close + 1;
    }
    if (end >= line.size() || line[end] != ' ') return false;
    std::string number = line.substr(end + 1);
    // Digits with at most one inner dot: no sign, exponent, NaN or +Inf, so every value the
    // receiver writes must be a plain non-negative number.
    if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos ||
        number.front() == '.' || number.back() == '.' || number.find('.') != number.rfind('.')) {
        return false;
    }
    value = std::stod(number);
    return true;
}

TEST_F(AdminServerTest, MetricsCountWhatTheIntakeDid) {
    using namespace upload_fixture;
    // entries(3, ...) gives the upload three entries, which is where sessions_total = 3 comes
    // from.
    std::string body = uploadBody("bcast", "secret", logFile("file-1", entries(3, "a")));
    std::string first = uploadRequest("bcast", "f1.log", body);
    std::string heartbeat = heartbeatRequest(heartbeatBody("bcast"));
    std::string garbage = "\x01\x02\x03\n\n";
    EXPECT_EQ(upload(first).substr(0, 15), "HTTP/1.0 200 OK");
    EXPECT_EQ(upload(first).substr(0, 15), "HTTP/1.0 200 OK");  // a duplicate
    EXPECT_EQ(upload(heartbeat).substr(0, 15), "HTTP/1.0 200 OK");
    // The upload side answers in HTTP/1.0, so prefixes are compared directly rather than through
    // statusOf.
    EXPECT_EQ(upload(garbage).substr(0, 12), "HTTP/1.0 400");

    std::string reply = admin("/metrics");
    ASSERT_EQ(statusOf(reply), 200) << reply;
    std::string text = bodyOf(reply);
    std::map<std::string, std::string> values = samples(text);
    // There are three 200s: the stored upload, its duplicate and the heartbeat. There are three
    // store calls because the duplicate and the heartbeat each make one too. Received bytes are
    // the request bytes as sent, with no TLS overhead, and the status="none" and zero refusal
    // series are written even at 0.
    struct Expected {
        const char* sample;
        std::string value;
    } expected[] = {
        {"qvreceiver_requests_total{status=\"200\"}", "3"},
        {"qvreceiver_requests_total{status=\"400\"}", "1"},
        {"qvreceiver_requests_total{status=\"none\"}", "0"},
        {"qvreceiver_uploads_total{result=\"stored\"}", "1"},
        {"qvreceiver_uploads_total{result=\"duplicate\"}", "1"},
        {"qvreceiver_uploads_total{result=\"conflict\"}", "0"},
        {"qvreceiver_heartbeats_total", "1"},
        {"qvreceiver_sessions_total", "3"},
        {"qvreceiver_received_bytes_total", std::to_string(2 * first.size() + heartbeat.size() + garbage.size())},
        {"qvreceiver_store_seconds_count", "3"},
        {"qvreceiver_store_seconds_bucket{le=\"+Inf\"}", "3"},
        {"qvreceiver_refused_total{reason=\"bad_request\"}", "1"},
        {"qvreceiver_refused_total{reason=\"forbidden\"}", "0"},
        {"qvreceiver_refused_total{reason=\"busy\"}", "0"},
    };
    for (const Expected& e : expected) {
        ASSERT_EQ(values.count(e.sample), 1u) << e.sample << " missing in\n" << text;
        EXPECT_EQ(values[e.sample], e.value) << e.sample;
    }
    ReceiverServer::Stats stats = server_->stats();
    // The gauge and the server's own count are both read after every request has ended.
    EXPECT_EQ(values["qvreceiver_open_connections"], std::to_string(stats.open));

    // Every line is a HELP, a TYPE or a sample of a declared family;
    // counters end in _total and histogram buckets never fall.
    std::map<std::string, std::string> types;
    // HELP and TYPE must precede a family's samples, since these sets fill only as lines are read.
    std::set<std::string> helped;
    std::istringstream lines(text);
    std::string line;
    double lastBucket = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string hash, keyword, name, rest;
        if (line.compare(0, 7, "# HELP ") == 0) {
            words >> hash >> keyword >> name;
            std::getline(words, rest);
            // rest keeps the space after the name, so a size over 1 means some help text follows.
            EXPECT_TRUE(isMetricName(name) && rest.size() > 1) << line;
            helped.insert(name);
        } else if (line.compare(0, 7, "# TYPE ") == 0) {
            words >> hash >> keyword >> name >> rest;
            // words.eof() rejects anything after the type word.
            EXPECT_TRUE(isMetricName(name) && words.eof()) << line;
            EXPECT_TRUE(rest == "counter" || rest == "gauge" || rest == "histogram") << line;
            EXPECT_EQ(types.count(name), 0u) << "declared twice: " << line;
            types[name] = rest;
            if (rest == "counter") {
                EXPECT_EQ(name.substr(name.size() - 6), "_total") << line;
            }
        } else {
            double value = 0;
            ASSERT_TRUE(parseSample(line, name, value)) << "not an exposition line: " << line;
            std::string family = name;
            // A sample name that is not itself declared and ends in _bucket, _sum or _count
            // belongs to the family without that tail, so qvreceiver_store_seconds_bucket is
            // checked against the qvreceiver_store_seconds histogram.
            for (const std::string tail : {"_bucket", "_sum", "_count"}) {
                if (types.count(name) == 0 && name.size() > tail.size() &&
                    name.compare(name.size() - tail.size(), tail.size(), tail) == 0) {
                    family = name.substr(0, name.size() - tail.size());
                }
            }
            ASSERT_EQ(types.count(family), 1u) << "no TYPE before " << line;
            EXPECT_EQ(helped.count(family), 1u) << "no HELP before " << line;
            // Only one bucket series exists, so a single running lastBucket suffices; cumulative
            // buckets never fall.
            if (name == "qvreceiver_store_seconds_bucket") {
                EXPECT_GE(value, lastBucket) << line;
                lastBucket = value;
            }
        }
    }
    EXPECT_EQ(types["qvreceiver_store_seconds"], "histogram");
    EXPECT_EQ(types["qvreceiver_open_connections"], "gauge");

    // The snapshot the dashboard reads says the same.
    ReceiverMetrics::Snapshot snapshot = server_->metrics();
    EXPECT_EQ(snapshot.refusedFor(ReceiverMetrics::Refusal::BadRequest), 1u);
    // Snapshot statuses rise and leave out zeros, with no entry for unanswered requests even
    // though the exposition prints status="none".
    EXPECT_EQ(snapshot.byStatus, (std::vector<std::pair<int, uint64_t>>{{200, 3}, {400, 1}}));
}

TEST_F(AdminServerTest, ServesTheDashboardItIsGivenAndItsHealth) {
    // By default the dashboard of the server's own store and counters.
    std::string dashboard = admin("/");
    EXPECT_EQ(statusOf(dashboard), 200);
    // The default page is built from the server's own store; a fresh store shows 0 for this
    // figure.
    EXPECT_NE(bodyOf(dashboard).find("data-figure=\"fleet.auditors\">0<"), std::string::npos) << dashboard;
    // A page that cannot be made is a 500, not a half page.
    server_->setDashboard([](std::string& html, std::string& error) {
        html = "<p>half";
        error = "the store is gone";
        return false;
    });
    EXPECT_EQ(statusOf(admin("/")), 500);
    server_->setDashboard([this](std::string& html, std::string&) {
        // A renderer may read the live counters; nothing was uploaded in this test, so the page
        // says 0.
        html = "<p>" + std::to_string(server_->metrics().uploadsStored) + " uploads</p>";
        return true;
    });
    std::string page = admin("/");
    EXPECT_EQ(statusOf(page), 200);
    EXPECT_EQ(bodyOf(page), "<p>0 uploads</p>");
    std::string health = ask(server_->adminPort(), get("/healthz"));
    EXPECT_EQ(statusOf(health), 200);
    EXPECT_EQ(bodyOf(health), "ok\n");
}

TEST_F(AdminServerTest, TakesTheAdminPasswordFromTheStore) {
    EXPECT_EQ(statusOf(admin("/metrics")), 200);
    // A password change in the store takes effect on the next admin request, without a restart.
    setAdminPassword("changed");
    EXPECT_EQ(statusOf(admin("/metrics")), 401);
    EXPECT_EQ(statusOf(ask(server_->adminPort(), get("/metrics", basic("admin", "changed")))), 200);
}

TEST_F(AdminServerTest, HealthSaysStoppingWhileADrainWaitsForARequest) {
    // An upload whose body has not arrived keeps the drain waiting.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A raw TLS client, so the upload can stay unfinished: the head promises 1000 body bytes that
    // never come.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server_->port()));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* tls = SSL_new(context);
    SSL_set_fd(tls, fd);
    ASSERT_EQ(SSL_connect(tls), 1);
    std::string head = "POST /log/receiver.html HTTP/1.0\nContent-Length: 1000\n\n";
    ASSERT_EQ(SSL_write(tls, head.data(), static_cast<int>(head.size())), static_cast<int>(head.size()));
    // Up to 5 s for the server to count the connection, so the drain has it to wait on.
    for (int wait = 0; wait < 500 && server_->stats().open < 1; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(statusOf(ask(server_->adminPort(), get("/healthz"))), 200);

    // drain blocks for up to 10 s while a request is open, so it runs on its own thread while
    // health is polled.
    std::thread draining([this] { server_->drain(10000); });
    std::string health;
    // Polled up to 500 times, 10 ms apart, until health turns 503.
    for (int wait = 0; wait < 500 && statusOf(health) != 503; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        health = ask(server_->adminPort(), get("/healthz"));
    }
    EXPECT_EQ(statusOf(health), 503);
    EXPECT_EQ(bodyOf(health), "stopping\n");
    SSL_free(tls);
    SSL_CTX_free(context);
    close(fd);  // the drain ends with its last connection
    draining.join();
}

TEST(AdminServerWithoutPassword, SaysHowToSetOne) {
    char pattern[] = "/tmp/qvadmin.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    {
        // The inner scope ends the server before its directory is removed.
        ReceiverOptions options;
        options.dataDir = dir + "/data";
        options.adminPort = 0;
        ReceiverServer server(options, Markup::fromScrambledTable());
        std::string error;
        ASSERT_TRUE(server.start(error)) << error;
        // No admin password was ever stored, so even this credential gets the 503 with the setup
        // command.
        std::string reply = ask(server.adminPort(), get("/metrics", basic("admin", kPassword)));
        EXPECT_EQ(statusOf(reply), 503);
        EXPECT_NE(bodyOf(reply).find("qvreceiver admin-password"), std::string::npos);
    }
    (void)system(("rm -rf '" + dir + "'").c_str());
}

TEST_F(AdminServerTest, ADrainEndsTheAdminSideWithAConnectionOpen) {
    // A half-sent admin request: the drain must close it rather than wait for its head.
    Client partial(server_->adminPort());
    ASSERT_TRUE(partial.send("GET /metrics HTTP/1.1\r\n"));
    server_->drain(1000);
    bool closed = false;
    partial.readAll(&closed);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(Client(server_->adminPort()).connected());
}

TEST(AdminRefusals, CountedByReasonAsTheServerCountsThem) {
    char pattern[] = "/tmp/qvadmin.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    {
        ReceiverOptions options;
        options.dataDir = dir + "/data";
        // 300 ms lets the idle client below be closed quickly.
        options.headTimeoutMs = 300;
        ReceiverServer server(options, Markup::fromScrambledTable());
        std::string error;
        ASSERT_TRUE(server.start(error)) << error;

        using namespace upload_fixture;
        // Without open access this account's upload is refused 403, the one Forbidden refusal.
        std::string body = uploadBody("nobody", "secret", logFile("file-1", entries(1, "a")));
        SecureChannel channel;
        std::string reply;
        channel.exchange("127.0.0.1", std::to_string(server.port()), uploadRequest("nobody", "f.log", body), reply);
        EXPECT_EQ(reply.substr(0, 12), "HTTP/1.0 403");
        bool closed = false;
        Client plain(server.port());  // no TLS at all
        ASSERT_TRUE(plain.send("GET / HTTP/1.0\r\n\r\n"));
        plain.readAll(&closed);
        EXPECT_TRUE(closed);
        Client idle(server.port());  // connects and says nothing
        idle.readAll(&closed);
        EXPECT_TRUE(closed);

        ReceiverMetrics::Snapshot metrics = server.metrics();
        ReceiverServer::Stats stats = server.stats();
        struct Case {
            ReceiverMetrics::Refusal reason;
            uint64_t expected;
        } cases[] = {
            {ReceiverMetrics::Refusal::Forbidden, 1},
            {ReceiverMetrics::Refusal::Handshake, stats.handshakeFailures},
            {ReceiverMetrics::Refusal::HeadTimeout, stats.headTimeouts},
            {ReceiverMetrics::Refusal::BadRequest, 0},
        };
        // The refusal counters must agree with the server's own stats for handshake failures and
        // head timeouts, and the 403 must not also count as a bad request.
        for (const Case& c : cases) {
            EXPECT_EQ(metrics.refusedFor(c.reason), c.expected) << ReceiverMetrics::refusalLabel(c.reason);
        }
        EXPECT_EQ(stats.handshakeFailures, 1u);
        EXPECT_EQ(stats.headTimeouts, 1u);
        // Only the 403 got a status; the plain and idle connections were closed without one.
        EXPECT_EQ(metrics.byStatus, (std::vector<std::pair<int, uint64_t>>{{403, 1}}));
    }
    (void)system(("rm -rf '" + dir + "'").c_str());
}

TEST(AdminOff, NoListenerUnlessAsked) {
    char pattern[] = "/tmp/qvadmin.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    {
        ReceiverOptions options;
        options.dataDir = dir + "/data";
        ReceiverServer server(options, Markup::fromScrambledTable());
        std::string error;
        ASSERT_TRUE(server.start(error)) << error;
        // Without adminPort set no admin listener starts, and adminPort() stays 0.
        EXPECT_EQ(server.adminPort(), 0);
    }
    (void)system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
