/*
 * Runs a real ReceiverServer on a temporary data directory and checks its admin listener from
 * outside. It covers the Prometheus text at /metrics after known uploads, the dashboard and
 * /healthz, Basic authentication against the hash kept in the store, and how a drain ends both
 * sides. The fixture starts the server with open access and an admin port, then stores an admin
 * password hash. Uploads go through a SecureChannel TLS exchange and admin requests through the
 * admin_client helpers, and refusal counts are checked against the server's own Stats.
 */
#include "receiver/intake/receiver_server.h"

#include "comm/secure_channel.h"
#include "receiver/store/password_hash.h"
#include "receiver/testing/admin_client.h"
#include "receiver/testing/temp_dir.h"
#include "receiver/testing/upload_fixture.h"
#include "support/qv_exception.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

// The admin side as the receiver runs it: its counters, its dashboard and
// its health beside the intake.
namespace {

using namespace admin_client;

const char kPassword[] = "correct horse";

// The admin side of a running receiver, with uploads made over TLS.
class AdminServerTest : public ::testing::Test {
protected:
    // With openAccess set, this fixture's uploads are answered 200, whereas AdminRefusals, without
    // it, gets a 403. An admin port of 0 still yields a listening port apart from the intake port,
    // while AdminOff shows that leaving the option untouched yields none.
    void SetUp() override {
        ReceiverOptions options;
        options.dataDir = dir_ + "/data";
        options.openAccess = true;
        options.adminPort = 0;
        server_.reset(new ReceiverServer(options, Markup::fromScrambledTable()));
        std::string error;
        ASSERT_TRUE(server_->start(error)) << error;
        ASSERT_GT(server_->adminPort(), 0);
        ASSERT_NE(server_->adminPort(), server_->port());
        // Until a hash is stored, the admin side answers 503, as SaysHowToSetOne shows.
        setAdminPassword(kPassword);
    }

    void setAdminPassword(const std::string& password) {
        std::string error;
        ASSERT_EQ(server_->store().setAdminPasswordHash(hashPassword(password, 1000), time(nullptr), error),
                  ReceiverStore::AccountResult::Done)
            << error;
    }
    void TearDown() override {
        server_.reset();
    }

    // A failed TLS exchange becomes the reply text, so the caller's status check fails with the
    // error in its message instead of the test ending on an exception.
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

    TempDir temp_{"qvadmin"};
    const std::string dir_ = temp_.path();
    std::unique_ptr<ReceiverServer> server_;
};

// name{labels} value, one sample per line, as Prometheus's text format has it.
std::map<std::string, std::string> samples(const std::string& text) {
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

// Only non-empty names of lowercase letters and underscores pass, fewer than Prometheus allows, so
// a digit or capital in a name fails the test.
bool isMetricName(const std::string& name) {
    return !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos;
}

// name, then at most one label="value" in braces, a space and a plain number.
bool parseSample(const std::string& line, std::string& name, double& value) {
    std::string::size_type end = line.find_first_of("{ ");
    if (end == std::string::npos) return false;
    name = line.substr(0, end);
    if (!isMetricName(name)) return false;
    if (line[end] == '{') {
        std::string::size_type close = line.find('}', end);
        std::string::size_type equals = line.find('=', end);
        // The label value sits between the quote after '=' and the quote before '}', so for
        // le="+Inf" it is the four bytes +Inf. close < equals + 3 refuses one quote doing duty as
        // both. A quote, backslash or newline inside the value is refused as well.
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
    // The value must be plain decimal, with digits and at most one dot, not first or last, so NaN,
    // +Inf, 1e3 or -1 are refused.
    if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos ||
        number.front() == '.' || number.back() == '.' || number.find('.') != number.rfind('.')) {
        return false;
    }
    value = std::stod(number);
    return true;
}

TEST_F(AdminServerTest, MetricsCountWhatTheIntakeDid) {
    using namespace upload_fixture;
    // One upload sent twice, a heartbeat and a body that is no request at all; the duplicate still
    // gets 200, and the garbage 400.
    std::string body = uploadBody("bcast", "secret", logFile("file-1", entries(3, "a")));
    std::string first = uploadRequest("bcast", "f1.log", body);
    std::string heartbeat = heartbeatRequest(heartbeatBody("bcast"));
    std::string garbage = "\x01\x02\x03\n\n";
    EXPECT_EQ(upload(first).substr(0, 15), "HTTP/1.0 200 OK");
    EXPECT_EQ(upload(first).substr(0, 15), "HTTP/1.0 200 OK");  // a duplicate
    EXPECT_EQ(upload(heartbeat).substr(0, 15), "HTTP/1.0 200 OK");
    EXPECT_EQ(upload(garbage).substr(0, 12), "HTTP/1.0 400");

    std::string reply = admin("/metrics");
    ASSERT_EQ(statusOf(reply), 200) << reply;
    std::string text = bodyOf(reply);
    std::map<std::string, std::string> values = samples(text);
    // The expected counts follow from those four requests: three 200s and one 400, one upload
    // stored and one counted as a duplicate. The received bytes are the summed sizes of every
    // request sent, and labels with a zero count still appear as samples.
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
    // open_connections is a gauge, so it is compared with the server's own count rather than a
    // fixed number.
    EXPECT_EQ(values["qvreceiver_open_connections"], std::to_string(stats.open));

    // Every line is a HELP, a TYPE or a sample of a declared family;
    // counters end in _total and histogram buckets never fall.
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
    std::istringstream lines(text);
    std::string line;
    // Bucket values are compared in the order they appear, starting from 0, for the one histogram
    // family named below.
    double lastBucket = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string hash, keyword, name, rest;
        if (line.compare(0, 7, "# HELP ") == 0) {
            words >> hash >> keyword >> name;
            std::getline(words, rest);
            EXPECT_TRUE(isMetricName(name) && rest.size() > 1) << line;
            helped.insert(name);
        } else if (line.compare(0, 7, "# TYPE ") == 0) {
            words >> hash >> keyword >> name >> rest;
            // words.eof() after the type word means nothing followed it on the line.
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
            // A name ending in _bucket, _sum or _count belongs to the family without that suffix,
            // unless the full name is itself declared, so a family that really ends in _count
            // keeps its own name.
            for (const std::string tail : {"_bucket", "_sum", "_count"}) {
                if (types.count(name) == 0 && name.size() > tail.size() &&
                    name.compare(name.size() - tail.size(), tail.size(), tail) == 0) {
                    family = name.substr(0, name.size() - tail.size());
                }
            }
            // types and helped hold only what earlier lines declared, so each family's TYPE and
            // HELP must come before its samples.
            ASSERT_EQ(types.count(family), 1u) << "no TYPE before " << line;
            EXPECT_EQ(helped.count(family), 1u) << "no HELP before " << line;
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
    // byStatus lists only statuses that occurred, in ascending order, while the text output also
    // prints a zero sample for status none.
    EXPECT_EQ(snapshot.byStatus, (std::vector<std::pair<int, uint64_t>>{{200, 3}, {400, 1}}));
}

TEST_F(AdminServerTest, ServesTheDashboardItIsGivenAndItsHealth) {
    // By default the dashboard of the server's own store and counters.
    std::string dashboard = admin("/");
    EXPECT_EQ(statusOf(dashboard), 200);
    // The fresh store has no auditors, so the default page's fleet.auditors figure shows 0.
    EXPECT_NE(bodyOf(dashboard).find("data-figure=\"fleet.auditors\">0<"), std::string::npos) << dashboard;
    // A page that cannot be made is a 500, not a half page.
    server_->setDashboard([](std::string& html, std::string& error) {
        html = "<p>half";
        error = "the store is gone";
        return false;
    });
    EXPECT_EQ(statusOf(admin("/")), 500);
    // A dashboard callback may read the server's own metrics; this test has made no upload, so it
    // reports 0.
    server_->setDashboard([this](std::string& html, std::string&) {
        html = "<p>" + std::to_string(server_->metrics().uploadsStored) + " uploads</p>";
        return true;
    });
    std::string page = admin("/");
    EXPECT_EQ(statusOf(page), 200);
    EXPECT_EQ(bodyOf(page), "<p>0 uploads</p>");
    // /healthz is asked without credentials and still answers.
    std::string health = ask(server_->adminPort(), get("/healthz"));
    EXPECT_EQ(statusOf(health), 200);
    EXPECT_EQ(bodyOf(health), "ok\n");
}

TEST_F(AdminServerTest, TakesTheAdminPasswordFromTheStore) {
    EXPECT_EQ(statusOf(admin("/metrics")), 200);
    setAdminPassword("changed");
    // The old password stops working at once after the store changes, with no restart.
    EXPECT_EQ(statusOf(admin("/metrics")), 401);
    EXPECT_EQ(statusOf(ask(server_->adminPort(), get("/metrics", basic("admin", "changed")))), 200);
}

TEST_F(AdminServerTest, HealthSaysStoppingWhileADrainWaitsForARequest) {
    // An upload whose body has not arrived keeps the drain waiting.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    // Polls up to 500 times at 10 ms until the server counts the connection as open, so the drain
    // begins with it in place.
    for (int wait = 0; wait < 500 && server_->stats().open < 1; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(statusOf(ask(server_->adminPort(), get("/healthz"))), 200);

    // The drain runs on its own thread because it waits for connections to end, with 10000 as its
    // limit.
    std::thread draining([this] { server_->drain(10000); });
    std::string health;
    // health starts empty, so the loop always asks at least once, and it stops at the first 503.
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

// With no admin password stored, even well-formed credentials get a 503 whose body names the
// admin-password command.
TEST(AdminServerWithoutPassword, SaysHowToSetOne) {
    TempDir temp("qvadmin");
    const std::string dir = temp.path();
    {
        ReceiverOptions options;
        options.dataDir = dir + "/data";
        options.adminPort = 0;
        ReceiverServer server(options, Markup::fromScrambledTable());
        std::string error;
        ASSERT_TRUE(server.start(error)) << error;
        std::string reply = ask(server.adminPort(), get("/metrics", basic("admin", kPassword)));
        EXPECT_EQ(statusOf(reply), 503);
        EXPECT_NE(bodyOf(reply).find("qvreceiver admin-password"), std::string::npos);
    }
}

TEST_F(AdminServerTest, ADrainEndsTheAdminSideWithAConnectionOpen) {
    // The client sends only the first line of an admin request. drain(1000) must still close that
    // connection, and afterwards the admin port takes no new connections.
    Client partial(server_->adminPort());
    ASSERT_TRUE(partial.send("GET /metrics HTTP/1.1\r\n"));
    server_->drain(1000);
    bool closed = false;
    partial.readAll(&closed);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(Client(server_->adminPort()).connected());
}

TEST(AdminRefusals, CountedByReasonAsTheServerCountsThem) {
    TempDir temp("qvadmin");
    const std::string dir = temp.path();
    {
        ReceiverOptions options;
        options.dataDir = dir + "/data";
        // The short headTimeoutMs lets the idle client below be closed within the test.
        options.headTimeoutMs = 300;
        ReceiverServer server(options, Markup::fromScrambledTable());
        std::string error;
        ASSERT_TRUE(server.start(error)) << error;

        using namespace upload_fixture;
        // Without openAccess, the upload from broadcaster nobody is refused with 403 and counted
        // as Forbidden.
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
        // Handshake and head-timeout refusals must equal the server's own Stats, each of which
        // must be exactly 1; no request was malformed, so BadRequest stays 0.
        struct Case {
            ReceiverMetrics::Refusal reason;
            uint64_t expected;
        } cases[] = {
            {ReceiverMetrics::Refusal::Forbidden, 1},
            {ReceiverMetrics::Refusal::Handshake, stats.handshakeFailures},
            {ReceiverMetrics::Refusal::HeadTimeout, stats.headTimeouts},
            {ReceiverMetrics::Refusal::BadRequest, 0},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(metrics.refusedFor(c.reason), c.expected) << ReceiverMetrics::refusalLabel(c.reason);
        }
        EXPECT_EQ(stats.handshakeFailures, 1u);
        EXPECT_EQ(stats.headTimeouts, 1u);
        // Only the refused upload got an HTTP status; the plain and idle connections ended without
        // one.
        EXPECT_EQ(metrics.byStatus, (std::vector<std::pair<int, uint64_t>>{{403, 1}}));
    }
}

TEST(AdminOff, NoListenerUnlessAsked) {
    TempDir temp("qvadmin");
    const std::string dir = temp.path();
    {
        ReceiverOptions options;
        options.dataDir = dir + "/data";
        ReceiverServer server(options, Markup::fromScrambledTable());
        std::string error;
        ASSERT_TRUE(server.start(error)) << error;
        // No adminPort was set in the options, so adminPort() reports 0.
        EXPECT_EQ(server.adminPort(), 0);
    }
}

}  // namespace
