/*
 * Drives a running AdminListener end to end through the admin_client test helpers, over a real
 * socket on the port it picked. The fixture gives the listener sources that read lookup_,
 * storedHash_, pageWorks_ and healthy_ under mutex_. A test can therefore change what the sources
 * answer while handler threads call them. Each test starts its own listener with the options it
 * needs, and TearDown destroys it, which stops it.
 */
#include "receiver/admin/admin_listener.h"

#include "receiver/store/password_hash.h"
#include "receiver/testing/admin_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace admin_client;

// Every reply in the table test is checked not to contain this password.
const char kPassword[] = "correct horse";

// An admin listener over sources the test controls.
class AdminListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Made once per test before any listener starts; a test swaps storedHash_ under mutex_ to
        // stand for a new admin password.
        storedHash_ = hashPassword(kPassword, 1000);
        ASSERT_FALSE(storedHash_.empty());
    }

    void startListener(const AdminOptions& options = AdminOptions()) {
        AdminListener::Sources sources;
        // Runs on handler threads, hence the lock. On Failed it fills error with text the listener
        // must log but never send.
        sources.passwordHash = [this](std::string& hash, std::string& error) {
            std::lock_guard<std::mutex> guard(mutex_);
            if (lookup_ == AdminListener::Lookup::Failed) error = "database is locked";
            hash = storedHash_;
            return lookup_;
        };
        // error is always filled, but the listener reads it only when pageWorks_ is false.
        sources.dashboard = [this](std::string& html, std::string& error) {
            std::lock_guard<std::mutex> guard(mutex_);
            html = "<!doctype html><title>qvreceiver</title>";
            error = "the store did not answer";
            return pageWorks_;
        };
        // The reason given here is the one the 503 body must carry.
        sources.health = [this](std::string& reason) {
            std::lock_guard<std::mutex> guard(mutex_);
            reason = "the store does not answer";
            return healthy_;
        };
        sources.metrics = [] { return std::string("# TYPE x_total counter\nx_total 1\n"); };
        // reset destroys any earlier listener, which stops it, before the new one binds.
        listener_.reset(new AdminListener(options, sources));
        std::string error;
        ASSERT_TRUE(listener_->start(error)) << error;
        ASSERT_GT(listener_->port(), 0);
    }

    // The listener is stopped and its threads joined before the fixture's fields, which the source
    // lambdas use, go away.
    void TearDown() override { listener_.reset(); }

    std::mutex mutex_;
    std::string storedHash_;
    AdminListener::Lookup lookup_ = AdminListener::Lookup::Found;
    bool pageWorks_ = true;
    bool healthy_ = true;
    std::unique_ptr<AdminListener> listener_;
};

// Each case stands alone: a credential, method and path checked against the answer's status and
// one of its header lines.
TEST_F(AdminListenerTest, AnswersEachRequestByItsCredentialMethodAndPath) {
    startListener();
    const std::string right = basic("admin", kPassword);
    const std::string challenge = "WWW-Authenticate: Basic realm=\"qvreceiver\"";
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
    // Every reply, refused or not, is also checked for the password, so no answer echoes it.
    for (const Case& c : cases) {
        std::string reply = ask(listener_->port(), c.request);
        EXPECT_EQ(statusOf(reply), c.status) << c.name << ": " << reply;
        EXPECT_TRUE(hasHeader(reply, c.header)) << c.name << ": " << reply;
        EXPECT_EQ(reply.find(kPassword), std::string::npos) << c.name;
    }
    // The health and metrics bodies come through unchanged from their sources.
    EXPECT_EQ(bodyOf(ask(listener_->port(), get("/healthz"))), "ok\n");
    EXPECT_EQ(bodyOf(ask(listener_->port(), get("/metrics", right))), "# TYPE x_total counter\nx_total 1\n");
}

TEST_F(AdminListenerTest, HeadIsGetWithoutTheBody) {
    startListener();
    std::string full = ask(listener_->port(), get("/", basic("admin", kPassword)));
    std::string head = ask(listener_->port(), get("/", basic("admin", kPassword), "HEAD"));
    ASSERT_EQ(statusOf(head), 200);
    EXPECT_EQ(bodyOf(head), "");
    // Appending the GET body to the HEAD reply rebuilds the GET reply, so status, headers and
    // Content-Length match byte for byte.
    EXPECT_EQ(head + bodyOf(full), full);  // same head, Content-Length included
}

TEST_F(AdminListenerTest, WithoutAnAdminPasswordSaysHowToSetOne) {
    // Set before start, so the very first request already sees no password.
    lookup_ = AdminListener::Lookup::NotSet;
    startListener();
    // With or without the right credential the answer is 503, because the lookup comes before the
    // credential is read.
    for (const std::string& request : {get("/"), get("/metrics", basic("admin", kPassword))}) {
        std::string reply = ask(listener_->port(), request);
        EXPECT_EQ(statusOf(reply), 503) << reply;
        EXPECT_NE(bodyOf(reply).find("qvreceiver admin-password"), std::string::npos) << reply;
    }
    // Health is answered without looking the password up.
    EXPECT_EQ(statusOf(ask(listener_->port(), get("/healthz"))), 200);
}

TEST_F(AdminListenerTest, FailuresOfItsSourcesAreAnsweredWithoutTheirDetails) {
    startListener();
    const std::string right = basic("admin", kPassword);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Both sources fail at once; each request below shows what reaches the client and what
        // does not.
        pageWorks_ = false;
        healthy_ = false;
    }
    std::string page = ask(listener_->port(), get("/", right));
    EXPECT_EQ(statusOf(page), 500) << page;
    EXPECT_EQ(page.find("did not answer"), std::string::npos) << "the renderer's reason is for the error log";
    std::string health = ask(listener_->port(), get("/healthz"));
    EXPECT_EQ(statusOf(health), 503);
    // Unlike the page's reason, the health check's reason is sent as the body.
    EXPECT_EQ(bodyOf(health), "the store does not answer\n");
    {
        std::lock_guard<std::mutex> guard(mutex_);
        lookup_ = AdminListener::Lookup::Failed;
    }
    std::string locked = ask(listener_->port(), get("/", right));
    EXPECT_EQ(statusOf(locked), 503);
    // The store's error text stays in the log.
    EXPECT_EQ(locked.find("locked"), std::string::npos);
}

TEST_F(AdminListenerTest, DerivesTheKeyOncePerPasswordAndStoredHash) {
    startListener();
    const int port = listener_->port();
    // Three requests but one key derivation: the verified credential is remembered while the
    // stored hash stays unchanged.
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
    // One derivation from the first loop, one for the old password refused against the new hash
    // and one for the new password; /metrics reuses the last, so the total is 3.
    EXPECT_EQ(listener_->passwordDerivations(), 3u);
}

TEST_F(AdminListenerTest, ASlowClientDoesNotHoldUpAnother) {
    startListener();
    // The slow client sends half a head and keeps its connection open while three health probes
    // complete.
    Client slow(listener_->port());
    ASSERT_TRUE(slow.connected());
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: loc"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(statusOf(ask(listener_->port(), get("/healthz"))), 200);
    }
    EXPECT_TRUE(slow.stillOpen());
    // The slow one is still served once its head is whole.
    ASSERT_TRUE(slow.send("alhost\r\n" + basic("admin", kPassword) + "\r\n"));
    EXPECT_EQ(statusOf(slow.readAll()), 200);
}

TEST_F(AdminListenerTest, IdleSocketsHoldNoHandlerAndTheOldestMakeRoom) {
    AdminOptions options;
    options.headTimeoutMs = 600000;  // idle clients would hold a handler for good
    options.maxConnections = 24;
    startListener(options);
    std::vector<std::unique_ptr<Client>> idle;
    // 40 connections against room for 24, every one still in its head: odd ones sent half a head,
    // even ones nothing.
    for (int i = 0; i < 40; ++i) {
        idle.emplace_back(new Client(listener_->port()));
        ASSERT_TRUE(idle.back()->connected());
        if (i % 2 == 1) {
            ASSERT_TRUE(idle.back()->send("GET / HTTP/1.1\r\n"));  // half a head
        }
    }
    // Each probe needs room too, and each one evicts the oldest connection that has no whole head.
    for (int i = 0; i < 5; ++i) {
        std::string reply = ask(listener_->port(), get("/healthz"));
        EXPECT_EQ(statusOf(reply), 200) << i << ": " << reply;
    }
    EXPECT_EQ(statusOf(ask(listener_->port(), get("/", basic("admin", kPassword)))), 200);
    // The oldest made room for the newcomers; the newest are still waiting.
    bool closed = false;
    // The first idle socket was closed without a byte.
    EXPECT_EQ(idle.front()->readAll(&closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(idle.back()->stillOpen());
    ASSERT_TRUE(idle.back()->send("Host: x\r\n\r\n"));
    // The newest finishes its head without a credential and gets 401, which shows it was kept and
    // served.
    EXPECT_EQ(statusOf(idle.back()->readAll()), 401);
}

TEST_F(AdminListenerTest, WrongPasswordsMakeTheirAddressWaitWithoutACheck) {
    long long now = 0;
    AdminOptions options;
    // Three wrong passwords from one address, then a 4000 ms wait; the fake clock below moves only
    // when the test adds to now.
    options.backoff.perAddress = {3, 4000};
    options.clock = [&now] { return static_cast<int64_t>(now); };
    startListener(options);
    const int port = listener_->port();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(statusOf(ask(port, get("/", basic("admin", "guess" + std::to_string(i))))), 401) << i;
    }
    EXPECT_EQ(listener_->passwordDerivations(), 3u);
    // While the address waits, even the right password gets 503 and runs no derivation.
    for (const char* password : {"guess", kPassword}) {
        std::string reply = ask(port, get("/metrics", basic("admin", password)));
        EXPECT_EQ(statusOf(reply), 503) << reply;
        // The 4000 ms wait shows as Retry-After: 4.
        EXPECT_TRUE(hasHeader(reply, "Retry-After: 4")) << reply;
    }
    EXPECT_EQ(listener_->passwordDerivations(), 3u) << "no check while waiting";
    EXPECT_EQ(statusOf(ask(port, get("/healthz"))), 200) << "health needs no password, so it never waits";
    // A request without a credential gets 401 rather than 503, since it is no guess.
    EXPECT_EQ(statusOf(ask(port, get("/"))), 401) << "no credential is no guess";
    // Moving the fake clock past the wait lets the right password through.
    now += 4000;
    EXPECT_EQ(statusOf(ask(port, get("/", basic("admin", kPassword)))), 200);
}

TEST_F(AdminListenerTest, AHeadOverTheLimitIsRefusedAndClosed) {
    startListener();
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        {"one long line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n"},
        {"no line end", std::string(9000, 'a')},
        {"many header lines", "GET / HTTP/1.1\r\n" + std::string(300, 'x') + ": y\r\n" +
                             [] {
                                 // 900 short header lines plus the long one exceed both the
                                 // 100-line count and the default 8192-byte bound.
                                 std::string lines;
                                 for (int i = 0; i < 900; ++i) lines += "X-" + std::to_string(i) + ": 1\r\n";
                                 return lines;
                             }() + "\r\n"},
    };
    // Each over-limit head gets a 400, and then the connection closes.
    for (const Case& c : cases) {
        Client client(listener_->port());
        ASSERT_TRUE(client.send(c.request)) << c.name;
        bool closed = false;
        std::string reply = client.readAll(&closed);
        EXPECT_EQ(statusOf(reply), 400) << c.name;
        EXPECT_TRUE(closed) << c.name;
    }
    // Just under the limit is still a request.
    std::string fits = get("/healthz", "X-Pad: " + std::string(8000, 'p') + "\r\n");
    ASSERT_LE(fits.size(), 8192u);
    EXPECT_EQ(statusOf(ask(listener_->port(), fits)), 200);
}

TEST_F(AdminListenerTest, AHeadNotWholeInTimeIsClosedWithoutAnAnswer) {
    AdminOptions options;
    // A 200 ms head timeout lets sweep close the half-sent request quickly.
    options.headTimeoutMs = 200;
    startListener(options);
    Client slow(listener_->port());
    ASSERT_TRUE(slow.send("GET /healthz HTTP/1.1\r\n"));
    bool closed = false;
    // The head never finished, so the connection closes silently, with no answer at all.
    EXPECT_EQ(slow.readAll(&closed), "");
    EXPECT_TRUE(closed);
}

TEST_F(AdminListenerTest, StopsWithConnectionsOpen) {
    AdminOptions options;
    options.headTimeoutMs = 600000;
    startListener(options);
    Client idle(listener_->port());
    Client partial(listener_->port());
    ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\n"));
    ASSERT_TRUE(partial.stillOpen());
    // stop wakes the loop through its eventfd rather than waiting out the 600 s head timeout; 5 s
    // is a generous bound.
    std::chrono::steady_clock::time_point before = std::chrono::steady_clock::now();
    listener_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    bool closed = false;
    partial.readAll(&closed);
    EXPECT_TRUE(closed);
    // After stop the listening socket is closed, so a new connection to the old port fails.
    EXPECT_FALSE(Client(listener_->port()).connected());
    // listenFd_ is -1 now, so the second stop returns at once.
    listener_->stop();  // again: nothing left to do
}

}  // namespace
