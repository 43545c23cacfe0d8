/*
 * Tests LogSender's upload cycle, first against the receiver CommTest provides and then, in
 * LogSenderPeerTest, against a HostilePeer scripted to misbehave. Each test writes log files into
 * the log directory and runs one or more cycles through runCycle. It then checks which files are
 * left, what the receiver read and what the reporter collected. Between them the tests cover
 * delivery order, a refused reply and where the next cycle starts, files that cannot be read or
 * deleted, a cipher that cannot be set up, the exact request bytes, the notice after ten refused
 * cycles in a row, an unreachable receiver and a receiver that closes early.
 */
#include "comm/comm_test_support.h"
#include "comm/hostile_peer.h"
#include "comm/log_cipher.h"
#include "comm/log_sender.h"
#include "comm/scrambled_text_table.h"
#include "comm/secure_channel.h"
#include "support/host_facts.h"
#include "support/qv_exception.h"
#include "platform/testing/qv_test_os.h"

#include <qvplatform/clock.h>

#include <cstdlib>
#include <filesystem>
#include <list>
#include <system_error>

namespace {

// The failure message a cycle ends with when the receiver refuses a file or gives an empty or
// unparseable reply.
const char kRejected[] =
    "Quorvel data entry service failed to receive data files.  This process will automatically try again "
    "in a few minutes.";
// Reported once, by the first cycle that succeeds after a failed one.
const char kResumed[] = "LogSender's communication with Quorvel data receiver resumed.";

class LogSenderTest : public CommTest {
protected:
    // The failure's message, or "" when the cycle went through.
    static std::string runCycle(LogSender& sender, SecureChannel& channel) {
        // Only QVException is caught, so any other exception escapes and fails the test.
        try {
            sender.run(channel);
        } catch (const QVException& failure) {
            return failure.what();
        }
        return std::string();
    }

    // Returns the value of a request header, or "" when the header is absent. Searching for the
    // newline before the name matches only a header at the start of a line, never the request
    // line.
    static std::string headerValue(const std::string& request, const std::string& name) {
        std::string::size_type start = request.find("\n" + name + ": ");
        if (start == std::string::npos) return std::string();
        // Skips the newline, the name and ": ". For "OriginalFilename" (16 characters) that is 19
        // bytes past the newline that was found.
        start += name.size() + 3;
        // With no newline after the value, find returns npos and substr takes the rest of the
        // request.
        return request.substr(start, request.find('\n', start) - start);
    }
};

TEST_F(LogSenderTest, DeliversEveryFileInListingOrderAndDeletesIt) {
    auto settings = makeSettings();
    writeLogFile("Quorvel20210615100000.log", "id-a", {"a"});
    writeLogFile("Quorvel20210615100100.log", "id-b", {"b1", "b2"});
    writeLogFile("Quorvel20210615100200.log", "id-c", {"c"});
    writeLogFile("QuorvelLog.77.new", "id-working", {"w"});  // still being written
    std::list<std::string> listed;
    // The ".new" working file does not match the ".log" suffix, so only three names are listed.
    // Their order is the order the requests must arrive in.
    listFiles(logDir_, "Quorvel", ".log", listed);
    ASSERT_EQ(listed.size(), 3u);

    LogSender sender(*settings, reporter());
    SecureChannel channel;
    EXPECT_EQ(runCycle(sender, channel), "");

    std::vector<std::string> requests = server_->requests();
    ASSERT_EQ(requests.size(), 3u);
    auto name = listed.begin();
    for (const std::string& request : requests) {
        EXPECT_EQ(headerValue(request, "OriginalFilename"), *name);
        EXPECT_FALSE(exists(*name++));
    }
    EXPECT_TRUE(exists("QuorvelLog.77.new"));
    EXPECT_EQ(server_->stats().uploadsStored, 3u);
    // Three uploads with two resumed sessions means only the first exchange made a full handshake.
    EXPECT_EQ(server_->stats().resumed, 2u);  // one full handshake per channel, not per file
    std::vector<std::vector<std::string>> rows;
    std::string error;
    ASSERT_TRUE(server_->listSessions(rows, error));
    EXPECT_EQ(rows.size(), 4u);
    // A cycle that goes through on a healthy sender reports nothing.
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(sender.isHealthy());
}

TEST_F(LogSenderTest, ARejectedFileEndsTheCycleAndKeepsItAndTheRest) {
    auto settings = makeSettings();
    const char* names[] = {"Quorvel20210615100000.log", "Quorvel20210615100100.log", "Quorvel20210615100200.log"};
    for (const char* name : names) {
        writeLogFile(name, name, {"p"});
    }
    // The second request is answered with status 500, so the first file is delivered and the cycle
    // stops at the second. The third file is never tried.
    setFault("status:500", 2);
    LogSender sender(*settings, reporter());
    SecureChannel channel;
    EXPECT_EQ(runCycle(sender, channel), kRejected);
    EXPECT_FALSE(exists(names[0]));
    EXPECT_TRUE(exists(names[1]));
    EXPECT_TRUE(exists(names[2]));
    EXPECT_EQ(server_->requests().size(), 2u);
    // The refusal marks the sender unhealthy. That is why the later success reports kResumed.
    EXPECT_FALSE(sender.isHealthy());
    EXPECT_TRUE(messages().empty());  // the communicator reports the failure, not the sender

    // This cycle starts after the refused file and wraps round to it, sending names[2] and then
    // names[1]. That makes four requests in all.
    setFault("none");
    EXPECT_EQ(runCycle(sender, channel), "");
    EXPECT_FALSE(exists(names[1]));
    EXPECT_FALSE(exists(names[2]));
    EXPECT_EQ(runCycle(sender, channel), "");  // an empty directory: no request, no second message
    // Two successful cycles in a row, yet the resumed message appears only once.
    EXPECT_EQ(messages(), std::vector<std::string>{kResumed});
    EXPECT_EQ(server_->requests().size(), 4u);
}

// All cases share one sender and one file name. A refused case leaves the file in place, and the
// next case writes it again with the fault text as its id.
TEST_F(LogSenderTest, AcceptsOnlyA2xxStatusAfterTheFirstSpace) {
    auto settings = makeSettings();
    struct Case {
        const char* fault;
        bool accepted;
    } cases[] = {
        {"status:204", true},
        {"reply:  HTTP/1.0 200 OK", true},
        {"reply:HTTP/1.0 299 Odd", true},
        {"reply:", false},  // empty
        {"close", false},   // empty, without a close alert
        {"status:500", false},
        {"status:301", false},
        {"reply:HTTP/1.0\t200 OK", false},
        {"reply:200", false},
        {"reply:   ", false},
        {"reply:HTTP/1.0 ", false},
        {"garbage", false},
    };
    LogSender sender(*settings, reporter());
    SecureChannel channel;
    for (const Case& c : cases) {
        // A rejected case leaves the file behind, so each case writes it afresh.
        writeLogFile("Quorvel20210615100000.log", c.fault, {"p"});
        setFault(c.fault);
        std::string failure = runCycle(sender, channel);
        EXPECT_EQ(failure, c.accepted ? "" : kRejected) << c.fault;
        EXPECT_EQ(exists("Quorvel20210615100000.log"), !c.accepted) << c.fault;
    }
    for (const char* reply : {"HTTP/1.0 200 OK", " HTTP/1.1 201 Created"}) {
        // checkReply is given a bare status line. A leading space before the version is still
        // accepted.
        EXPECT_NO_THROW(sender.checkReply(reply)) << reply;
    }
    // An empty reply is refused by throwing, not by returning.
    EXPECT_THROW(sender.checkReply(""), QVException);
}

TEST_F(LogSenderTest, AFileThatCannotBeReadHoldsBackNoOther) {
    auto settings = makeSettings();
    writeLogFile("Quorvel1.log", "one", {"p"});
    std::error_code error;
    // A directory under a log-file name can be listed but not read as a file.
    ASSERT_TRUE(std::filesystem::create_directory(path("Quorvel2.log"), error)) << error.message();  // read fails
    // A dangling symbolic link makes the open itself fail.
    std::filesystem::create_symlink("/nonexistent/target", path("Quorvel3.log"), error);  // open fails
    ASSERT_FALSE(error) << error.message();
    writeLogFile("Quorvel4.log", "four", {"p"});

    LogSender sender(*settings, reporter());
    SecureChannel channel;
    // Neither kind of unreadable file fails the cycle. Each is reported and kept, and the readable
    // files around it are still sent and deleted.
    EXPECT_EQ(runCycle(sender, channel), "");
    EXPECT_FALSE(exists("Quorvel1.log"));
    EXPECT_TRUE(exists("Quorvel2.log"));
    EXPECT_TRUE(exists("Quorvel3.log"));
    EXPECT_FALSE(exists("Quorvel4.log"));
    std::vector<std::string> reported = messages();
    // One message per unreadable file, in listing order.
    ASSERT_EQ(reported.size(), 2u);
    // The cipher names the read error; a size it cannot hold is reported here.
    EXPECT_TRUE(reported[0].compare(0, 27, "Failure reading log file : ") == 0 ||
                reported[0] == "Log file " + path("Quorvel2.log") + " could not be read!")
        << reported[0];
    EXPECT_EQ(reported[1], "Log file " + path("Quorvel3.log") + " could not be opened!");
    // A file that cannot be read is not a communication failure, so the sender stays healthy.
    EXPECT_TRUE(sender.isHealthy());
}

TEST_F(LogSenderTest, ACipherThatCannotBeSetUpSendsAndDeletesNothing) {
    auto settings = makeSettings();
    writeLogFile("Quorvel1.log", "one", {"p"});
    writeLogFile("Quorvel2.log", "two", {"p"});
    // The legacy provider is looked for where there is none.
    const char* old = std::getenv("OPENSSL_MODULES");
    // The value is copied because setenv may invalidate the pointer getenv returned.
    std::string saved = old ? old : "";
    // OpenSSL looks for provider modules in the directory this variable names. Pointing it at a
    // missing path makes only this cipher's setup fail, since the old value is restored right
    // after construction.
    setenv("OPENSSL_MODULES", "/nonexistent-qv-modules", 1);
    LogCipher broken(ScrambledTextTable::instance(), reporter());
    if (old) setenv("OPENSSL_MODULES", saved.c_str(), 1); else unsetenv("OPENSSL_MODULES");
    ASSERT_FALSE(broken.ready());

    // The sender uses the broken cipher passed by pointer instead of setting up its own.
    LogSender sender(*settings, reporter(), &broken);
    SecureChannel channel;
    // The cycle still returns no failure. Each file is reported once with the cipher's error and
    // kept, and not a single request reaches the receiver.
    EXPECT_EQ(runCycle(sender, channel), "");
    EXPECT_TRUE(exists("Quorvel1.log"));
    EXPECT_TRUE(exists("Quorvel2.log"));
    EXPECT_EQ(server_->stats().requests, 0u);
    const std::string unreadable = "Failure reading log file : Could not create algorithm object for decryption.";
    EXPECT_EQ(messages(), (std::vector<std::string>{unreadable, unreadable}));
}

TEST_F(LogSenderTest, TheRequestIsExactlyTheAgreedBytes) {
    auto settings = makeSettings();
    // writeLogFile returns the clear text the request body must carry between the descriptive
    // block and the ending.
    std::string plain = writeLogFile("Quorvel20210615100000.log", "6f9619ff-8b86-d011-b42d-00c04fc964ff",
                                     {"news & <weather>"});
    // A zero-byte log file adds nothing between the block and the ending.
    FILE* empty = fopen(path("Quorvel20210615100100.log").c_str(), "wb");
    ASSERT_NE(empty, nullptr);
    fclose(empty);

    LogSender sender(*settings, reporter());
    SecureChannel channel;
    EXPECT_EQ(runCycle(sender, channel), "");

    const ScrambledTextTable& t = ScrambledTextTable::instance();
    typedef ScrambledTextTable S;
    // The settings values from makeSettings appear unescaped between the table's markup texts.
    // kStartText is the upload time.
    std::string block = std::string(t[S::kUploadFirst]) + "\n" + t[S::kAuditorOpen] + "\n" +
                        t[S::kBroadcasterOpen] + "station&<one>" + t[S::kBroadcasterClose] + "\n" +
                        t[S::kPasswordOpen] + "pa&ss<w>rd" + t[S::kPasswordClose] + "\n" + t[S::kUploadTimeOpen] +
                        kStartText + t[S::kUploadTimeClose] + "\n" + t[S::kLocalAddressOpen] + "10.1.2.3" +
                        t[S::kLocalAddressClose] + "\n" + t[S::kHostNameOpen] + "testhost" + t[S::kHostNameClose] +
                        "\n" + t[S::kVersionOpen] + "1.2.0.4.2" + t[S::kVersionClose] + "\n" + t[S::kAuditorClose] +
                        "\n";
    std::string ending = std::string(t[S::kEntriesClose]) + "\n" + t[S::kUploadLast] + "\n";
    // Header lines end in "\n", but the header block ends in "\r\n\r\n". Content-Length counts
    // only the body.
    auto request = [](const std::string& name, const std::string& body) {
        return "POST /log/receiver.html HTTP/1.0\nContent-Type: text/xml\n"
               "Authorization: Basic Tm9QbGFjZTpxdmF1\nBroadcasterId: station&<one>\nOriginalFilename: " +
               name + "\nAuditorVersion: 1.2.0.4.2\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    std::vector<std::string> requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], request("Quorvel20210615100000.log", block + plain + ending));
    EXPECT_EQ(requests[1], request("Quorvel20210615100100.log", block + ending));
}

// The sender against a receiver that misbehaves on purpose.
class LogSenderPeerTest : public LogSenderTest {
protected:
    // The peer starts before any settings are made, so makeSettings in each test points at it.
    void SetUp() override {
        LogSenderTest::SetUp();
        std::string error;
        ASSERT_TRUE(peer_.start(error)) << error;
        port_ = peer_.port();  // the settings made from here on point at the peer
    }
    void TearDown() override {
        // The peer stops before the base fixture tears down.
        peer_.stop();
        LogSenderTest::TearDown();
    }

    // The file names of the requests the peer read, in order.
    std::vector<std::string> sentNames() {
        // Reads each recorded request's OriginalFilename header in arrival order.
        std::vector<std::string> names;
        for (const std::string& request : peer_.requests()) names.push_back(headerValue(request, "OriginalFilename"));
        return names;
    }

    // One cycle on a thread of the module's kind while the test moves the
    // clock on a second at a time, so a reply that takes the peer more than
    // a moment (a large request, a slow machine) is still waited for.
    static std::string runCycleWhileTimePasses(LogSender& sender, SecureChannel& channel) {
        std::string outcome;
        ModuleThread communicator([&] { outcome = runCycle(sender, channel); });
        // Each round waits up to 1000 for the cycle to end and otherwise moves the test clock on
        // one second, for at most 50 rounds.
        for (int second = 0; second < 50 && !communicator.finished(1000); ++second) qvclock::advanceBy(1);
        // finished(0) checks the state without waiting.
        if (!communicator.finished(0)) {
            ADD_FAILURE() << "the cycle did not end";
            qvclock::advanceBy(3600);  // every wait gives up, so the test ends
        }
        return outcome;
    }

    // A script that answers every request with a 200 status line.
    static HostilePeer::Script accepting() {
        HostilePeer::Script script;
        script.reply = {"HTTP/1.0 200 OK\r\n"};
        return script;
    }

    HostilePeer peer_;
};

// A refused file ends its cycle. The next cycle starts after that file in the listing and wraps
// round to end on it again, which is why the newcomer Quorvel0 is sent before the third refusal.
TEST_F(LogSenderPeerTest, AFileRefusedForGoodHoldsBackNoOther) {
    auto settings = makeSettings();
    for (const char* name : {"Quorvel1.log", "Quorvel2.log", "Quorvel3.log", "Quorvel4.log"}) {
        writeLogFile(name, name, {"p"});
    }
    HostilePeer::Script script = accepting();
    script.refuseIfContains = "OriginalFilename: Quorvel2.log\n";
    script.refusal = "HTTP/1.0 413 Request Entity Too Large\r\n";
    peer_.setScript(script);
    LogSender sender(*settings, reporter());
    SecureChannel channel;
    EXPECT_EQ(runCycle(sender, channel), kRejected);
    EXPECT_EQ(runCycle(sender, channel), kRejected);  // begins after the refused file
    writeLogFile("Quorvel0.log", "zero", {"p"});        // a newcomer listed before it
    EXPECT_EQ(runCycle(sender, channel), kRejected);
    EXPECT_EQ(sentNames(), (std::vector<std::string>{"Quorvel1.log", "Quorvel2.log", "Quorvel3.log", "Quorvel4.log",
                                                     "Quorvel2.log", "Quorvel0.log", "Quorvel2.log"}));
    for (const char* gone : {"Quorvel0.log", "Quorvel1.log", "Quorvel3.log", "Quorvel4.log"}) {
        EXPECT_FALSE(exists(gone)) << gone;
    }
    EXPECT_TRUE(exists("Quorvel2.log"));
    EXPECT_TRUE(messages().empty());

    // The tenth cycle in a row that ends on it says so, once.
    const std::string notice = "Log file " + path("Quorvel2.log") +
                               " has not been accepted by the Quorvel data receiver service in 10 cycles in a "
                               "row. The other log files are still delivered, and this one is tried again in "
                               "every cycle.";
    // Cycles four to nine end on the same file with no message yet.
    for (int cycle = 4; cycle <= 9; ++cycle) EXPECT_EQ(runCycle(sender, channel), kRejected);
    EXPECT_TRUE(messages().empty());
    // The tenth cycle in a row that ends on the file produces the notice.
    EXPECT_EQ(runCycle(sender, channel), kRejected);
    EXPECT_EQ(messages(), std::vector<std::string>{notice});
    // Cycles 11 to 13 do not repeat the notice.
    for (int cycle = 11; cycle <= 13; ++cycle) EXPECT_EQ(runCycle(sender, channel), kRejected);
    EXPECT_EQ(messages(), std::vector<std::string>{notice});

    // Once the file is accepted, the resumed message follows the notice.
    peer_.setScript(accepting());
    EXPECT_EQ(runCycle(sender, channel), "");
    EXPECT_FALSE(exists("Quorvel2.log"));
    EXPECT_EQ(messages(), (std::vector<std::string>{notice, kResumed}));
}

// Two files that the receiver refuses in turn end one cycle each, by turns:
// neither has been refused in ten cycles in a row, however long that goes
// on. Only cycles in a row that end on the same file count, and a cycle
// that cannot reach the receiver breaks the row.
TEST_F(LogSenderPeerTest, TheNoticeCountsOnlyCyclesInARowThatEndOnTheSameFile) {
    auto settings = makeSettings();
    writeLogFile("Quorvel1.log", "one", {"p"});
    writeLogFile("Quorvel2.log", "two", {"p"});
    HostilePeer::Script refuseAll = accepting();
    refuseAll.reply = {"HTTP/1.0 500 Internal Server Error\r\n"};
    peer_.setScript(refuseAll);
    LogSender sender(*settings, reporter());
    SecureChannel channel;
    std::vector<std::string> inTurn;
    for (int cycle = 1; cycle <= 20; ++cycle) {
        EXPECT_EQ(runCycle(sender, channel), kRejected);
        inTurn.push_back(cycle % 2 ? "Quorvel1.log" : "Quorvel2.log");
    }
    EXPECT_EQ(sentNames(), inTurn);
    EXPECT_TRUE(messages().empty());

    // From here on the receiver refuses only the first file (the second goes
    // through on the way): nine cycles in a row end on it.
    HostilePeer::Script refuseOne = accepting();
    // The first cycle under this script wraps round to Quorvel1. The next one starts after it,
    // delivers Quorvel2 and then ends on Quorvel1 again.
    refuseOne.refuseIfContains = "OriginalFilename: Quorvel1.log\n";
    refuseOne.refusal = "HTTP/1.0 413 Request Entity Too Large\r\n";
    peer_.setScript(refuseOne);
    for (int cycle = 1; cycle <= 9; ++cycle) EXPECT_EQ(runCycle(sender, channel), kRejected);
    EXPECT_FALSE(exists("Quorvel2.log"));
    EXPECT_TRUE(messages().empty());
    // Starting and stopping a peer yields a port that nothing listens on.
    HostilePeer gone;
    std::string error;
    ASSERT_TRUE(gone.start(error)) << error;
    const std::string reachable = settings->LogServerPort;
    // The test relies on the sender reading the port from these settings at each cycle.
    settings->LogServerPort = std::to_string(gone.port());
    gone.stop();
    // This cycle cannot reach the receiver, which breaks the row. Nine more refusals therefore
    // give no notice, and only the tenth after the break does.
    EXPECT_EQ(runCycle(sender, channel), "Error sending data to Quorvel data receiver service.");
    settings->LogServerPort = reachable;
    for (int cycle = 1; cycle <= 9; ++cycle) EXPECT_EQ(runCycle(sender, channel), kRejected);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(runCycle(sender, channel), kRejected);
    EXPECT_EQ(messages(), std::vector<std::string>{
                              "Log file " + path("Quorvel1.log") +
                              " has not been accepted by the Quorvel data receiver service in 10 cycles in a row. "
                              "The other log files are still delivered, and this one is tried again in every "
                              "cycle."});
}

// The peer is stopped so the first cycle cannot connect.
TEST_F(LogSenderPeerTest, AReceiverThatCannotBeReachedKeepsTheOrder) {
    auto settings = makeSettings();
    writeLogFile("Quorvel1.log", "one", {"p"});
    writeLogFile("Quorvel2.log", "two", {"p"});
    peer_.setScript(accepting());
    LogSender sender(*settings, reporter());
    SecureChannel channel;
    peer_.stop();
    EXPECT_EQ(runCycle(sender, channel), "Error sending data to Quorvel data receiver service.");
    std::string error;
    HostilePeer again;
    // A new peer on the same port takes over.
    ASSERT_TRUE(again.start(error, port_)) << error;
    again.setScript(accepting());
    EXPECT_EQ(runCycle(sender, channel), "");
    ASSERT_EQ(again.requests().size(), 2u);
    // The failed connection did not move the starting point: the listing begins again with
    // Quorvel1.
    EXPECT_EQ(headerValue(again.requests()[0], "OriginalFilename"), "Quorvel1.log");
    again.stop();
}

TEST_F(LogSenderPeerTest, AnEarlyAnswerAndCloseEndsNoProcessAndKeepsTheFile) {
    auto settings = makeSettings();
    // Far more than the socket buffers of both ends hold, so the receiver
    // closes while the request is still being written.
    std::vector<std::string> presentations(260, std::string(60000, 'n'));
    // 260 presentations of 60000 bytes make about 15.6 million bytes.
    writeLogFile("Quorvel1.log", "large", presentations);
    HostilePeer::Script early;
    early.readBytes = 100;
    early.reply = {"HTTP/1.0 401 Unauthorized\r\n\r\n"};
    // The peer reads 100 bytes, replies 401 and closes while the sender is still writing.
    early.closeAbruptly = true;
    peer_.setScript(early);
    LogSender sender(*settings, reporter());
    SecureChannel channel;
    // The process is made to end on a broken pipe during this cycle. Surviving it shows the write
    // failure is handled as an error.
    bool wasFatal = qvtestos::setBrokenPipeEndsProcess(true);  // as a host of ours may have it
    std::string outcome = runCycleWhileTimePasses(sender, channel);
    qvtestos::setBrokenPipeEndsProcess(wasFatal);
    // The failed write wins over the early 401, so the result is the send error, not kRejected,
    // and the file is kept.
    EXPECT_EQ(outcome, "Error sending data to Quorvel data receiver service.");
    EXPECT_TRUE(exists("Quorvel1.log"));

    peer_.setScript(accepting());
    EXPECT_EQ(runCycleWhileTimePasses(sender, channel), "");
    EXPECT_FALSE(exists("Quorvel1.log"));
    ASSERT_EQ(peer_.requests().size(), 2u);
    // The second request carries the whole file, more than 260 × 60000 bytes.
    EXPECT_GT(peer_.requests()[1].size(), 260u * 60000);
}

TEST_F(LogSenderPeerTest, AFileAcceptedButNotDeletedIsSaidAndTheCycleGoesOn) {
    auto settings = makeSettings();
    writeLogFile("Quorvel1.log", "one", {"p"});
    writeLogFile("Quorvel2.log", "two", {"p"});
    HostilePeer::Script held = accepting();
    // The peer holds its reply until release is called, so the test can act while the first
    // request waits.
    held.holdReply = true;
    peer_.setScript(held);
    LogSender sender(*settings, reporter());
    SecureChannel channel;
    std::string outcome;
    ModuleThread communicator([&] { outcome = runCycle(sender, channel); });
    ASSERT_TRUE(peer_.waitForRequests(1));
    // While the receiver takes its time, the file becomes something that
    // cannot be deleted as a file.
    std::error_code error;
    // The file is replaced by a directory, so deleting it as a file fails after the receiver
    // accepts it.
    std::filesystem::remove(path("Quorvel1.log"), error);
    ASSERT_TRUE(std::filesystem::create_directory(path("Quorvel1.log"), error)) << error.message();
    peer_.release();
    ASSERT_TRUE(peer_.waitForRequests(2));
    peer_.release();
    // The cycle is given up to 20000 to end.
    ASSERT_TRUE(communicator.finished(20000));
    // The failed deletion is reported but does not fail the cycle, and the second file is still
    // delivered and deleted.
    EXPECT_EQ(outcome, "");
    EXPECT_FALSE(exists("Quorvel2.log"));
    EXPECT_EQ(messages(), std::vector<std::string>{"Log file " + path("Quorvel1.log") +
                                                   " was accepted by the Quorvel data receiver service but could "
                                                   "not be deleted."});
}

}  // namespace
