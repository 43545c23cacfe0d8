#include "comm/comm_test_support.h"
#include "comm/secure_channel.h"
#include "support/qv_exception.h"

#include <qvplatform/clock.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

namespace {

const char kSendFailed[] = "Error sending data to Quorvel data receiver service.";
const char kReadFailed[] = "Error reading reply from Quorvel data entry service.";
const std::string kPing =
    "POST /auditor/ping.html HTTP/1.0\nAuthorization: Basic Tm9QbGFjZTpxdmF1\nContent-Length: 1\n\nx";

class SecureChannelTest : public CommTest {
protected:
    // The reply, or the failure's message.
    std::string exchange(SecureChannel& channel, const std::string& host = "127.0.0.1") {
        std::string reply = "unset";
        try {
            channel.exchange(host, std::to_string(port_), kPing, reply);
        } catch (const QVException& failure) {
            return std::string("failed: ") + failure.what();
        }
        return reply;
    }
};

FaultMode rawReply(const std::string& bytes) {
    FaultMode fault;
    fault.kind = FaultMode::Raw;
    fault.raw = bytes;
    return fault;
}

TEST_F(SecureChannelTest, ReturnsTheFirstBytesOfTheReplyUpToAZero) {
    const std::string longReply = "HTTP/1.0 200 OK " + std::string(100, 'x');
    struct Case {
        const char* name;
        FaultMode fault;
        std::string reply;
    } cases[] = {
        {"a real answer", FaultMode(),
         std::string("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close")
             .substr(0, 63)},
        {"no bytes, orderly close", rawReply(""), ""},
        {"closed without a word", [] { FaultMode f; f.kind = FaultMode::Close; return f; }(), ""},
        {"more than 63 bytes", rawReply(longReply), longReply.substr(0, 63)},
        {"a zero byte", rawReply(std::string("HTTP/1.0\0 200 OK", 16)), "HTTP/1.0"},
    };
    SecureChannel channel;
    for (const Case& c : cases) {
        server_->setFault(c.fault);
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
    EXPECT_EQ(exchange(channel, "no-such-host.invalid"), std::string("failed: ") + kSendFailed);
}

TEST_F(SecureChannelTest, ASilentReceiverIsGivenUpOnWhenTheProcessClockSaysSo) {
    setFault("silent");
    SecureChannel channel(30);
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
    EXPECT_EQ(exchange(channel).substr(0, 12), "HTTP/1.0 200");
}

TEST_F(SecureChannelTest, WithACaFileOnlyTheRightReceiverIsTalkedTo) {
    SecureChannel trusting(60, server_->certificatePath());
    EXPECT_EQ(exchange(trusting).substr(0, 12), "HTTP/1.0 200");
    EXPECT_EQ(exchange(trusting, "localhost").substr(0, 12), "HTTP/1.0 200");

    // Another receiver, under another name: the handshake fails and nothing is sent.
    ReceiverOptions options;
    options.openAccess = true;
    options.dataDir = dir_ + "/other";
    options.certificateName = "elsewhere.example";
    ReceiverServer other(options, Markup::fromScrambledTable());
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
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const QVException& failure) {
            EXPECT_EQ(std::string(failure.what()), "Certificate of Quorvel data receiver service " + c.host +
                                                       " could not be verified against " + c.caFile + ": " +
                                                       c.reason + ". Nothing was sent.")
                << c.name;
        }
    }
    EXPECT_EQ(other.stats().requests, 0u);
    SecureChannel right(60, other.certificatePath());
    std::string reply;
    right.exchange("127.0.0.1", otherPort, kPing, reply);  // its address is in its certificate
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.0 200");
    try {
        SecureChannel missing(60, dir_ + "/no-such-file.pem");
        FAIL() << "a missing certificate authority file was accepted";
    } catch (const QVException& failure) {
        EXPECT_EQ(std::string(failure.what()), "Unable to load the certificate authority file " + dir_ +
                                                   "/no-such-file.pem for communication with the Quorvel data "
                                                   "receiver service.");
    }
}

}  // namespace
