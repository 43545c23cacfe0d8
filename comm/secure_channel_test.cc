/*
 * Exercises SecureChannel against two servers. One is the CommTest receiver, whose fault setting
 * chooses a normal, empty, closing, long, zero-holding or silent reply. The other is a HostilePeer
 * whose scripts split, hold, step or withhold the reply, refuse the handshake or stop reading.
 * Results are compared as the reply text or as "failed: " plus the exception's message. For
 * time-outs, a test waits until the client thread sleeps on the simulated process clock, then
 * moves that clock by chosen seconds to show each phase gives up only after the time-out without
 * progress.
 */
#include "comm/comm_test_support.h"
#include "comm/hostile_peer.h"
#include "comm/secure_channel.h"
#include "support/qv_exception.h"

#include <qvplatform/clock.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

namespace {

// Copies of the channel's messages; whole strings are compared, so any change to a message shows
// here.
const char kSendFailed[] = "Error sending data to Quorvel data receiver service.";
const char kReadFailed[] = "Error reading reply from Quorvel data entry service.";
// Request bytes known in advance, so what each receiver recorded can be compared byte for byte.
const std::string kPing =
    "POST /auditor/ping.html HTTP/1.0\nAuthorization: Basic Tm9QbGFjZTpxdmF1\nContent-Length: 1\n\nx";

class SecureChannelTest : public CommTest {
protected:
    // The reply, or the failure's message.
    std::string exchange(SecureChannel& channel, const std::string& host = "127.0.0.1") {
        // Starts as "unset" so that an exchange that did not clear it would show; exchange clears
        // the reply first.
        std::string reply = "unset";
        try {
            channel.exchange(host, std::to_string(port_), kPing, reply);
        } catch (const QVException& failure) {
            return std::string("failed: ") + failure.what();
        }
        return reply;
    }
};

// A reply arriving in one record is read up to 63 bytes at once, since the line-end check follows
// each read; so the real answer keeps its later header lines although its first line end is its
// 17th byte.
TEST_F(SecureChannelTest, ReturnsTheFirstBytesOfTheReplyUpToAZero) {
    const std::string longReply = "HTTP/1.0 200 OK " + std::string(100, 'x');
    struct Case {
        const char* name;
        std::string fault;
        std::string reply;
    } cases[] = {
        {"a real answer", "none",
         std::string("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close")
             .substr(0, 63)},
        {"no bytes, orderly close", "reply:", ""},
        {"closed without a word", "close", ""},
        {"more than 63 bytes", "reply:" + longReply, longReply.substr(0, 63)},
        {"a zero byte", "reply:" + std::string("HTTP/1.0\0 200 OK", 16), "HTTP/1.0"},
    };
    // One channel for every case, so later exchanges to the same target may resume an earlier TLS
    // session.
    SecureChannel channel;
    for (const Case& c : cases) {
        ASSERT_TRUE(server_->setFault(c.fault)) << c.name;
        EXPECT_EQ(exchange(channel), c.reply) << c.name;
    }
    // The request went out byte for byte, every time.
    ASSERT_EQ(server_->requests().size(), 5u);
    for (const std::string& request : server_->requests()) {
        EXPECT_EQ(request, kPing);
    }
}

TEST_F(SecureChannelTest, AReceiverThatIsDownFailsTheSend) {
    stopReceiver();
    SecureChannel channel;
    EXPECT_EQ(exchange(channel), std::string("failed: ") + kSendFailed);
    // A refused connection and a name that cannot resolve both fail during connect, hence the send
    // message; the .invalid domain never resolves.
    EXPECT_EQ(exchange(channel, "no-such-host.invalid"), std::string("failed: ") + kSendFailed);
}

TEST_F(SecureChannelTest, ASilentReceiverIsGivenUpOnWhenTheProcessClockSaysSo) {
    setFault("silent");
    // With a silent receiver and a 30 second time-out, the client's real-time wait sees the
    // process clock stand still and falls back to one-second sleeps on it.
    SecureChannel channel(30);
    // Holds the outcome and the process clock, in seconds, when the exchange ended.
    std::promise<std::pair<std::string, int64_t>> ended;  // outcome, process clock at the end
    std::future<std::pair<std::string, int64_t>> outcome = ended.get_future();
    std::thread client([&] {
        std::string result = exchange(channel);
        ended.set_value({result, qvclock::nowMs() / 1000});
    });
    ASSERT_TRUE(server_->waitForRequests(1));
    // The client may still be between its send and its read: move on in
    // steps until it has given up, which it does within a second of a step.
    bool done = false;
    // An advance may land before the send has finished and reset the deadline, so the clock is
    // moved up to five times, with up to three real seconds after each for the client to react.
    for (int step = 0; step < 5 && !done; ++step) {
        qvclock::advanceBy(31);
        done = outcome.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    }
    if (!done) {
        server_->stop();  // lets the client go, so the test ends
    }
    client.join();
    ASSERT_TRUE(done) << "the exchange did not give up";
    std::pair<std::string, int64_t> result = outcome.get();
    EXPECT_EQ(result.first, std::string("failed: ") + kReadFailed);
    EXPECT_GE(result.second - kStart, 30);

    setFault("none");
    // The same channel still completes an exchange after the time-out.
    EXPECT_EQ(exchange(channel).substr(0, 12), "HTTP/1.0 200");
}

TEST_F(SecureChannelTest, WithACaFileOnlyTheRightReceiverIsTalkedTo) {
    // The receiver's own certificate serves as the CA file, and both its address and "localhost"
    // must verify, so the certificate names both.
    SecureChannel trusting(60, server_->certificatePath());
    EXPECT_EQ(exchange(trusting).substr(0, 12), "HTTP/1.0 200");
    EXPECT_EQ(exchange(trusting, "localhost").substr(0, 12), "HTTP/1.0 200");

    // Another receiver, under another name: the handshake fails and nothing is sent.
    TestReceiver other(dir_ + "/other", 0, "elsewhere.example");
    std::string error;
    ASSERT_TRUE(other.start(error)) << error;
    std::string otherPort = std::to_string(other.port());
    struct Case {
        const char* name;
        std::string caFile;
        std::string host;
        std::string reason;
    } cases[] = {
        {"another authority", server_->certificatePath(), "127.0.0.1", "self-signed certificate"},
        {"another name", other.certificatePath(), "localhost", "hostname mismatch"},
    };
    for (const Case& c : cases) {
        SecureChannel checking(60, c.caFile);
        std::string reply;
        try {
            checking.exchange(c.host, otherPort, kPing, reply);
            // ADD_FAILURE rather than FAIL so the loop goes on to the next case.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const QVException& failure) {
            EXPECT_EQ(std::string(failure.what()), "Certificate of Quorvel data receiver service " + c.host +
                                                       " could not be verified against " + c.caFile + ": " +
                                                       c.reason + ". Nothing was sent.")
                << c.name;
        }
    }
    // Neither refused handshake let a request through.
    EXPECT_EQ(other.stats().requests, 0u);
    SecureChannel right(60, other.certificatePath());
    std::string reply;
    right.exchange("127.0.0.1", otherPort, kPing, reply);  // its address is in its certificate
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.0 200");
    try {
        // Loading the CA file happens in the constructor, so the failure comes before any
        // connection.
        SecureChannel missing(60, dir_ + "/no-such-file.pem");
        FAIL() << "a missing certificate authority file was accepted";
    } catch (const QVException& failure) {
        EXPECT_EQ(std::string(failure.what()), "Unable to load the certificate authority file " + dir_ +
                                                   "/no-such-file.pem for communication with the Quorvel data "
                                                   "receiver service.");
    }
}

// Against a receiver that misbehaves on purpose. Every exchange runs on a
// thread of the module's kind; the test drives the simulated clock.
class HostileReceiverTest : public CommTest {
protected:
    void SetUp() override {
        CommTest::SetUp();
        std::string error;
        ASSERT_TRUE(peer_.start(error)) << error;
    }
    void TearDown() override {
        peer_.stop();
        CommTest::TearDown();
    }

    // Starts one exchange with the peer; its reply or failure lands in outcome_.
    std::unique_ptr<ModuleThread> startExchange(SecureChannel& channel, const std::string& request) {
        outcome_.clear();
        return std::unique_ptr<ModuleThread>(new ModuleThread([this, &channel, request] {
            std::string reply;
            try {
                channel.exchange("127.0.0.1", std::to_string(peer_.port()), request, reply);
                outcome_ = reply;
            } catch (const QVException& failure) {
                outcome_ = std::string("failed: ") + failure.what();
            }
        }));
    }

    std::string exchangeNow(SecureChannel& channel, const std::string& request = kPing) {
        std::unique_ptr<ModuleThread> client = startExchange(channel, request);
        EXPECT_TRUE(finish(*client));
        client.reset();
        return outcome_;
    }

    // Waits for the exchange to end; when it does not, lets it go (the peer
    // stops, the clock moves far on), so the test fails instead of hanging.
    bool finish(ModuleThread& client) {
        // If the thread is still running, stopping the peer and moving the clock an hour on pushes
        // every deadline past so it can end.
        if (client.finished(20000)) return true;
        peer_.stop();
        qvclock::advanceBy(3600);
        return false;
    }

    HostilePeer peer_;
    std::string outcome_;
};

// A script whose reply is sent as these pieces, with every other field left at its default.
HostilePeer::Script answering(std::vector<std::string> pieces) {
    HostilePeer::Script script;
    script.reply = std::move(pieces);
    return script;
}

TEST_F(HostileReceiverTest, AReplyInSeveralRecordsIsReadToItsLineEnd) {
    std::vector<std::string> oneByOne;
    // One byte per piece; the read stops at the first '\n', so "Server: slow" is never taken in.
    for (char c : std::string("HTTP/1.0 200 OK\r\nServer: slow\r\n")) oneByOne.push_back(std::string(1, c));
    std::vector<std::string> longLine;
    // 70 one-byte pieces with no line end, cut at 63.
    for (char c : std::string(70, 'x')) longLine.push_back(std::string(1, c));
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string reply;
    } cases[] = {
        {"status line in two records", {"HTTP/1.0", " 200 OK\r\n\r\n"}, "HTTP/1.0 200 OK\r\n\r\n"},
        {"byte by byte", oneByOne, "HTTP/1.0 200 OK\r\n"},
        {"cut short by the close", {"HTTP/1.0", " 200"}, "HTTP/1.0 200"},
        {"no line end within 63 bytes", longLine, std::string(63, 'x')},
        {"a zero byte ends the text", {std::string("HTTP/1.0\0", 9), " 200 OK\r\n"}, "HTTP/1.0"},
    };
    SecureChannel channel(5);
    for (const Case& c : cases) {
        peer_.setScript(answering(c.pieces));
        EXPECT_EQ(exchangeNow(channel), c.reply) << c.name;
    }
    std::vector<std::string> requests = peer_.requests();
    ASSERT_EQ(requests.size(), 5u);
    for (const std::string& request : requests) EXPECT_EQ(request, kPing);
}

TEST_F(HostileReceiverTest, AReplyThatKeepsComingIsReadPastTheTimeOutInAll) {
    HostilePeer::Script script = answering({"HTTP/1.0", " 200", " OK\r\n"});
    // stepPieces holds each piece until release, so gaps between pieces are set by the test's
    // clock advances.
    script.stepPieces = true;
    peer_.setScript(script);
    SecureChannel channel(5);
    std::unique_ptr<ModuleThread> client = startExchange(channel, kPing);
    ASSERT_TRUE(peer_.waitForPieces(1));
    // Confirms the client is asleep on the process clock before that clock is moved.
    ASSERT_TRUE(qvclock::waitForSleepers(1));
    // Three seconds between pieces, seven in all: each piece is progress.
    qvclock::advanceBy(3);
    for (size_t piece = 2; piece <= 3; ++piece) {
        peer_.release();
        ASSERT_TRUE(peer_.waitForPieces(piece));
        qvclock::advanceBy(3);
    }
    ASSERT_TRUE(finish(*client));
    client.reset();
    EXPECT_EQ(outcome_, "HTTP/1.0 200 OK\r\n");
    EXPECT_GT(qvclock::nowMs() / 1000 - kStart, 5);
}

TEST_F(HostileReceiverTest, AnAnswerThatCameWhileTheWaitSleptCounts) {
    HostilePeer::Script script = answering({"HTTP/1.0 200 OK\r\n"});
    script.holdReply = true;
    peer_.setScript(script);
    SecureChannel channel(5);
    std::unique_ptr<ModuleThread> client = startExchange(channel, kPing);
    ASSERT_TRUE(peer_.waitForRequests(1));
    ASSERT_TRUE(qvclock::waitForSleepers(1));  // given up on real time, asleep on the process clock
    // The reply is released only while the client sleeps, so the look after a sleep, or the last
    // look at the deadline, must find it.
    peer_.release();
    ASSERT_TRUE(peer_.waitForPieces(1));
    // Six seconds is past the five second deadline, yet the reply that came during the sleep is
    // still taken.
    qvclock::advanceBy(6);
    ASSERT_TRUE(finish(*client));
    client.reset();
    EXPECT_EQ(outcome_, "HTTP/1.0 200 OK\r\n");
}

TEST_F(HostileReceiverTest, EachPhaseGivesUpAfterTheTimeOutWithoutProgress) {
    HostilePeer::Script noHandshake;
    noHandshake.handshake = false;
    HostilePeer::Script noReading;
    noReading.readBytes = 0;
    noReading.holdReply = true;
    HostilePeer::Script noAnswer;
    noAnswer.holdReply = true;
    // Far more than the socket buffers of both ends hold.
    const std::string large = "POST /log/receiver.html HTTP/1.0\nContent-Length: 33554432\r\n\r\n" +
                              std::string(32u << 20, 'b');
    struct Case {
        const char* name;
        HostilePeer::Script script;
        std::string request;
        std::string outcome;
    } cases[] = {
        {"the handshake never comes", noHandshake, kPing, std::string("failed: ") + kSendFailed},
        {"the request is never read", noReading, large, std::string("failed: ") + kSendFailed},
        {"the answer never comes", noAnswer, kPing, std::string("failed: ") + kReadFailed},
    };
    for (const Case& c : cases) {
        peer_.setScript(c.script);
        SecureChannel channel(5);
        int64_t began = qvclock::nowMs() / 1000;
        std::unique_ptr<ModuleThread> client = startExchange(channel, c.request);
        // Each case opens one more connection on the same peer, so case n waits for n connections
        // in all.
        ASSERT_TRUE(peer_.waitForConnections(&c - cases + 1)) << c.name;
        ASSERT_TRUE(qvclock::waitForSleepers(1)) << c.name;
        // Four seconds is short of the five second time-out, so the client must still be running;
        // two more seconds pass it.
        qvclock::advanceBy(4);
        EXPECT_FALSE(client->finished(0)) << c.name << ": gave up early";
        qvclock::advanceBy(2);
        ASSERT_TRUE(finish(*client)) << c.name;
        client.reset();
        EXPECT_EQ(outcome_, c.outcome) << c.name;
        EXPECT_GE(qvclock::nowMs() / 1000 - began, 5) << c.name;
        peer_.release();  // lets the peer drop the connection
    }
}

TEST_F(HostileReceiverTest, AnEarlyAnswerAndCloseIsASendFailure) {
    // The peer reads 100 bytes, answers 401 and closes abruptly while the client is still writing
    // 32 MiB. The write fails after connect, so the result is the send message even though a reply
    // was waiting.
    HostilePeer::Script script = answering({"HTTP/1.0 401 Unauthorized\r\n\r\n"});
    script.readBytes = 100;
    script.closeAbruptly = true;
    peer_.setScript(script);
    const std::string large = "POST /log/receiver.html HTTP/1.0\nContent-Length: 33554432\r\n\r\n" +
                              std::string(32u << 20, 'b');
    SecureChannel channel(5);
    EXPECT_EQ(exchangeNow(channel, large), std::string("failed: ") + kSendFailed);
    ASSERT_EQ(peer_.requests().size(), 1u);
    EXPECT_EQ(peer_.requests()[0], large.substr(0, 100));
    // The same channel then completes a normal exchange.
    peer_.setScript(answering({"HTTP/1.0 200 OK\r\n"}));
    EXPECT_EQ(exchangeNow(channel), "HTTP/1.0 200 OK\r\n");
}

}  // namespace
