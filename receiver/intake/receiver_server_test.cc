/*
 * Exercises a ReceiverServer started on a loopback port with a fresh temporary data directory per
 * test, sending raw HTTP/1.0 requests through SecureChannel and checking status lines, stats()
 * counters, session rows in its store, file modes and stderr. SetUp sets tight header and body
 * limits that several request cases are sized against, and keepRequests so received requests can
 * be read back. Fault modes set through setFault change how the running server answers, and each
 * test clears them before expecting normal service. The last test builds servers directly to check
 * the error text start() returns.
 */
#include "receiver/intake/receiver_server.h"

#include "comm/scrambled_text_table.h"
#include "comm/secure_channel.h"
#include "support/qv_exception.h"

#include "receiver/testing/temp_dir.h"
#include "receiver/testing/upload_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Credential header for every request meant to pass; it ends in a bare LF, as post() expects of
// the headers it is given.
const char kAuthorization[] = "Authorization: Basic Tm9QbGFjZTpxdmF1\n";

class ReceiverServerTest : public ::testing::Test {
protected:
    // Each test gets its own server under a fresh data directory; ASSERT_TRUE stops the test if
    // start fails, with start's error text as the message.
    void SetUp() override {
        ReceiverOptions options;
        options.dataDir = dir_ + "/data";
        options.openAccess = true;
        // keepRequests lets requests() be compared byte for byte with what was sent.
        options.keepRequests = true;
        // These limits, eight headers and 4096 body bytes, are what the 431 and 413 cases in the
        // first test exceed.
        options.limits.maxHeaderCount = 8;
        options.limits.maxBodyBytes = 4096;
        server_.reset(new ReceiverServer(options, Markup::fromScrambledTable()));
        std::string error;
        ASSERT_TRUE(server_->start(error)) << error;
    }
    void TearDown() override {
        server_.reset();
    }

    // Opens a new channel to the server's loopback port on each call; the close fault case shows
    // the reply is empty when the server hangs up without answering.
    std::string exchange(const std::string& request) {
        SecureChannel channel;
        std::string reply;
        channel.exchange("127.0.0.1", std::to_string(server_->port()), request, reply);
        return reply;
    }

    // The request line and Content-Type end in bare LF but Content-Length ends in CRLF CRLF, so
    // every request mixes both endings; headers must bring their own line endings.
    static std::string post(const std::string& target, const std::string& headers, const std::string& body) {
        return "POST " + target + " HTTP/1.0\nContent-Type: text/xml\n" + headers +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // An upload document as the auditor builds it, for one log file.
    static std::string uploadBody(const std::string& fileId, const std::string& presentation) {
        // Tags are looked up by index, and line() takes each open tag's closing partner from the
        // next index.
        const ScrambledTextTable& t = ScrambledTextTable::instance();
        typedef ScrambledTextTable S;
        auto line = [&](int open, const std::string& value) {
            return std::string(t[open]) + value + t[open + 1] + "\n";
        };
        // One auditor block, a header carrying the file id, and a single entry; the broadcaster,
        // presentation, times, client id and client address here are what the first test reads
        // back from listSessions.
        return std::string(t[S::kUploadFirst]) + "\n" + t[S::kAuditorOpen] + "\n" +
               line(S::kBroadcasterOpen, "bcast") + line(S::kPasswordOpen, "secret") +
               line(S::kUploadTimeOpen, "06/15/2021 10:20:30") + line(S::kLocalAddressOpen, "10.1.1.1") +
               line(S::kHostNameOpen, "host") + line(S::kVersionOpen, "1.2.0.4.2") + t[S::kAuditorClose] +
               "\n" + t[S::kHeaderFirst] + "\n" + line(S::kFileIdOpen, fileId) + t[S::kHeaderThird] + "\n" +
               t[S::kEntriesOpen] + "\n" + t[S::kEntryOpen] + "\n\t" + line(S::kPresentationOpen, presentation) +
               "\t" + line(S::kStartOpen, "06/15/2021 10:00:00") + "\t" + line(S::kEndOpen, "06/15/2021 10:10:00") +
               "\t" + line(S::kClientIdOpen, "client") + "\t" + line(S::kClientAddressOpen, "10.2.2.2") +
               t[S::kEntryClose] + "\n" + t[S::kEntriesClose] + "\n" + t[S::kUploadLast] + "\n";
    }

    // temp_ is declared before dir_ so it exists when dir_ is initialised from its path, and
    // server_ comes last so it is destroyed before temp_.
    TempDir temp_{"qvreceiver"};
    const std::string dir_ = temp_.path();
    std::unique_ptr<ReceiverServer> server_;
};

// Cases run in order on one server, so the second send of the same body is the duplicate counted
// below, and the first case is requests().front().
TEST_F(ReceiverServerTest, AnswersEveryKindOfRequestWithItsStatus) {
    std::string upload = uploadBody("file-1", "news");
    // The 431 case carries ten headers (Content-Type, Authorization, a to g, Content-Length)
    // against a limit of eight; the 413 case sends 5000 bytes against 4096.
    struct Case {
        const char* name;
        std::string request;
        const char* statusLine;
    } cases[] = {
        {"upload", post("/log/receiver.html", kAuthorization, upload), "HTTP/1.0 200 OK\r\n"},
        {"same file again", post("/log/receiver.html", kAuthorization, upload), "HTTP/1.0 200 OK\r\n"},
        {"heartbeat with bare LF",
         "POST /auditor/ping.html HTTP/1.0\nContent-Type: text/xml\n" + std::string(kAuthorization) +
             "Content-Length: 3\n\nabc",
         "HTTP/1.0 200 OK\r\n"},
        {"wrong credential", post("/log/receiver.html", "Authorization: Basic Tm9QbGFjZTpxdmF2\n", upload),
         "HTTP/1.0 401 Unauthorized\r\n"},
        {"no credential", post("/auditor/ping.html", "", "x"), "HTTP/1.0 401 Unauthorized\r\n"},
        {"unknown page", post("/other.html", kAuthorization, "x"), "HTTP/1.0 404 Not Found\r\n"},
        {"not a POST", "GET /log/receiver.html HTTP/1.0\n\n", "HTTP/1.0 405 Method Not Allowed\r\n"},
        {"no length", "POST /log/receiver.html HTTP/1.0\n\nabc", "HTTP/1.0 411 Length Required\r\n"},
        {"too many headers", post("/auditor/ping.html", std::string(kAuthorization) + "a: 1\nb: 2\nc: 3\nd: 4\n"
                                  "e: 5\nf: 6\ng: 7\n", "x"),
         "HTTP/1.0 431 Request Header Fields Too Large\r\n"},
        {"body too large", post("/auditor/ping.html", kAuthorization, std::string(5000, 'x')),
         "HTTP/1.0 413 Payload Too Large\r\n"},
        {"garbage", "\x01\x02\x03\n\n", "HTTP/1.0 400 Bad Request\r\n"},
        {"length and chunked", post("/auditor/ping.html", std::string(kAuthorization) + "Transfer-Encoding: chunked\n",
                                    "x"),
         "HTTP/1.0 400 Bad Request\r\n"},
        {"a space before a colon", post("/auditor/ping.html", std::string(kAuthorization) + "X-Auditor : 1\n", "x"),
         "HTTP/1.0 400 Bad Request\r\n"},
    };
    for (const Case& c : cases) {
        std::string reply;
        // A thrown QVException's message is checked in place of a reply, so a failing case is
        // reported under its name and the loop goes on.
        try {
            reply = exchange(c.request);
        } catch (const QVException& failure) {
            reply = failure.what();
        }
        EXPECT_EQ(reply.substr(0, strlen(c.statusLine)), c.statusLine) << c.name;
        // Every reply, whatever its status, must fit in 63 bytes.
        EXPECT_LE(reply.size(), 63u);
    }
    // Of the thirteen cases only the first upload is stored, its repeat counts as a duplicate and
    // the bare-LF ping as the one heartbeat; the rejected requests add to none of these.
    ReceiverServer::Stats stats = server_->stats();
    EXPECT_EQ(stats.uploadsStored, 1u);
    EXPECT_EQ(stats.duplicates, 1u);
    EXPECT_EQ(stats.heartbeats, 1u);

    std::vector<std::vector<std::string>> rows;
    std::string error;
    ASSERT_TRUE(server_->store().listSessions(rows, error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    // Seven columns per session: the six entry values sent by uploadBody, then one left empty.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"bcast", "news", "06/15/2021 10:00:00", "06/15/2021 10:10:00",
                                                 "client", "10.2.2.2", ""}));
    // The raw requests are kept exactly as they arrived.
    EXPECT_EQ(server_->requests().front(), cases[0].request);
}

// A store that cannot commit: every upload gets 500 and stays with its
// auditor, and the operator reads why once, not once per upload.
// The data directory holds the TLS key and the store: nobody but the
// receiver's own user may read any of it.
TEST_F(ReceiverServerTest, ItsDataIsItsOwnersAlone) {
    // The first row names the data directory itself, which must be 0700; the key, the database and
    // its write-ahead-log file must each exist and be 0600.
    const struct {
        std::string name;
        mode_t mode;
    } files[] = {
        {"", 0700},
        {"/receiver.key", 0600},
        {"/receiver.db", 0600},
        {"/receiver.db-wal", 0600},
    };
    for (const auto& f : files) {
        struct stat info;
        ASSERT_EQ(stat((dir_ + "/data" + f.name).c_str(), &info), 0) << f.name;
        // Masking with 0777 drops the file-type bits stat puts in st_mode, leaving only the
        // permissions.
        EXPECT_EQ(info.st_mode & 0777, f.mode) << "data" << f.name;
    }
}

TEST_F(ReceiverServerTest, AFailingStoreSaysWhyOnceAndServesAgainWhenMended) {
    // Opens the database on a second SQLite connection while the server holds its own, so the
    // schema changes made here reach the running store.
    auto tamper = [this](const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir_ + "/data/receiver.db").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    // The trigger makes every insert into uploads abort with the message the stderr check looks
    // for.
    tamper("CREATE TRIGGER refuse BEFORE INSERT ON uploads BEGIN SELECT RAISE(ABORT, 'disk on fire'); END;");
    testing::internal::CaptureStderr();
    // Three different file ids, so each one is a new upload rather than a duplicate.
    for (int i = 0; i < 3; ++i) {
        std::string reply =
            exchange(post("/log/receiver.html", kAuthorization, uploadBody("f" + std::to_string(i), "x")));
        EXPECT_EQ(reply.substr(0, 12), "HTTP/1.0 500") << reply;
    }
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("the store failed (answered 500; the auditor sends it again): disk on fire"), std::string::npos)
        << said;
    // find equals rfind only if the message occurs at most once, so three failures must print it a
    // single time.
    EXPECT_EQ(said.find("disk on fire"), said.rfind("disk on fire")) << said;
    tamper("DROP TRIGGER refuse;");
    // f0 was never stored while the trigger stood, so once it is dropped the same file is
    // accepted, and uploadsStored counts only this one.
    EXPECT_EQ(exchange(post("/log/receiver.html", kAuthorization, uploadBody("f0", "x"))).substr(0, 12),
              "HTTP/1.0 200");
    EXPECT_EQ(server_->stats().uploadsStored, 1u);
}

TEST_F(ReceiverServerTest, FaultModesAnswerAsAsked) {
    std::string ping = "POST /auditor/ping.html HTTP/1.0\n" + std::string(kAuthorization) + "Content-Length: 1\n\nx";
    struct Case {
        const char* mode;
        int every;
        std::vector<std::string> replies;  // status lines or whole replies, request by request
    } cases[] = {
        {"status:503", 2, {"HTTP/1.0 200", "HTTP/1.0 503", "HTTP/1.0 200", "HTTP/1.0 503"}},
        {"close", 1, {"", ""}},
        {"reply:  HTTP/1.0 200 OK", 1, {"  HTTP/1.0 200 OK"}},
        {"garbage", 1, {"\x7f\x01garbage\x02<no-status-line>\x03"}},
        {"status:403", 1, {"HTTP/1.0 403 Forbidden\r\n"}},
        {"status:418", 1, {"HTTP/1.0 418 Client Error\r\n"}},
    };
    for (const Case& c : cases) {
        // every is set before parse, which must leave it alone, as the next test checks for first.
        FaultMode fault;
        fault.every = c.every;
        ASSERT_TRUE(FaultMode::parse(c.mode, fault)) << c.mode;
        server_->setFault(fault);
        // Request numbers count from the server's start.
        uint64_t before = server_->stats().requests;
        for (size_t i = 0; i < c.replies.size(); ++i) {
            std::string reply = exchange(ping);
            // For status:503 with every 2 on a fresh server, requests 1 to 4 answer 200, 503, 200,
            // 503, since only even numbers are faulty.
            uint64_t number = before + i + 1;
            bool faulty = number % c.every == 0;
            // With every 1 each request is faulty and takes its own table entry; otherwise a
            // non-faulty request only has to begin with a plain 200.
            const std::string& expected = faulty || c.every == 1 ? c.replies[i] : std::string("HTTP/1.0 200");
            EXPECT_EQ(reply.substr(0, expected.size()), expected) << c.mode << " request " << number;
            // An empty expectation is a prefix of any reply, so the close case also requires the
            // whole reply to be empty.
            if (expected.empty()) {
                EXPECT_EQ(reply, "") << c.mode;
            }
        }
        server_->setFault(FaultMode());
        // Realign so the next table row starts on a request number divisible by its period.
        while (server_->stats().requests % 2 != 0) {
            exchange(ping);
        }
    }
    FaultMode unknown;
    // A status without a number and an unknown mode name are both rejected.
    EXPECT_FALSE(FaultMode::parse("status:abc", unknown));
    EXPECT_FALSE(FaultMode::parse("sometimes", unknown));
}

TEST_F(ReceiverServerTest, ARunOfFaultsThenNormalService) {
    FaultMode fault;
    // With first set to 2 the first two requests are faulted and later ones answered normally.
    fault.first = 2;
    ASSERT_TRUE(FaultMode::parse("status:503", fault));
    EXPECT_EQ(fault.first, 2u);
    server_->setFault(fault);
    std::vector<std::string> statuses;
    for (int i = 0; i < 4; ++i) {
        // Each from a broadcaster of its own: one auditor's heartbeats a
        // moment apart are kept once.
        std::string ping = upload_fixture::heartbeatRequest(upload_fixture::heartbeatBody("b" + std::to_string(i)));
        statuses.push_back(exchange(ping).substr(0, 12));
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"HTTP/1.0 503", "HTTP/1.0 503", "HTTP/1.0 200", "HTTP/1.0 200"}));
    // Only the two pings answered 200 count as heartbeats; the two answered 503 do not.
    EXPECT_EQ(server_->stats().heartbeats, 2u);
}

TEST_F(ReceiverServerTest, SilentAndSlowClientsHoldBackNoOne) {
    // A client that connects and never says a word.
    int idle = socket(AF_INET, SOCK_STREAM, 0);
    // The idle connection stays open, sending nothing, until after the server is stopped.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server_->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // A request the receiver takes in and never answers.
    FaultMode silent;
    ASSERT_TRUE(FaultMode::parse("silent", silent));
    server_->setFault(silent);
    std::string ping = "POST /auditor/ping.html HTTP/1.0\n" + std::string(kAuthorization) + "Content-Length: 1\n\nx";
    std::string heldReply = "unset";
    std::thread held([&] {
        try {
            heldReply = exchange(ping);
        } catch (const QVException& failure) {
            heldReply = failure.what();
        }
    });
    // Waits until the server has taken in the held request, so the silent fault is in force for it
    // before being cleared.
    ASSERT_TRUE(server_->waitForRequests(1));
    server_->setFault(FaultMode());

    // Answered while the idle socket and the held request are both still open; heartbeats stays at
    // 1, so the silent request is not counted.
    EXPECT_EQ(exchange(ping).substr(0, 12), "HTTP/1.0 200");
    EXPECT_EQ(server_->stats().heartbeats, 1u);

    server_->stop();  // lets go of both
    held.join();
    close(idle);
    // The held client must get no HTTP reply at all, whether its read comes back empty or the
    // channel throws.
    EXPECT_EQ(heldReply.find("HTTP"), std::string::npos) << heldReply;
}

// The second server gets the first one's port and its own directory so only the port can fail; the
// third asks for a directory two levels below one that does not exist.
TEST(ReceiverServerStartTest, ABusyPortOrABadDirectoryIsAClearError) {
    TempDir temp("qvreceiver");
    const std::string dir = temp.path();
    ReceiverOptions options;
    options.dataDir = dir + "/a";
    ReceiverServer first(options, Markup::fromScrambledTable());
    std::string error;
    ASSERT_TRUE(first.start(error)) << error;

    options.dataDir = dir + "/b";
    options.port = first.port();
    ReceiverServer second(options, Markup::fromScrambledTable());
    EXPECT_FALSE(second.start(error));
    EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(first.port())), std::string::npos) << error;

    options.dataDir = dir + "/missing/deeper";
    // Port 0 rather than the first server's port, so the third server's failure comes from the
    // directory.
    options.port = 0;
    ReceiverServer third(options, Markup::fromScrambledTable());
    EXPECT_FALSE(third.start(error));
    EXPECT_NE(error.find("cannot create data directory"), std::string::npos) << error;
    first.stop();
}

}  // namespace
