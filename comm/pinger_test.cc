/*
 * Tests Pinger against the test receiver. The first test checks the exact heartbeat bytes and the
 * 900-second due time. The second shows that any completed exchange counts whatever the reply
 * says. It also shows that a failed send keeps the due time and marks the pinger unhealthy, and
 * that the first success afterwards reports resumption once.
 */
#include "comm/comm_test_support.h"
#include "comm/pinger.h"
#include "comm/scrambled_text_table.h"
#include "comm/secure_channel.h"
#include "support/host_facts.h"
#include "support/qv_exception.h"

#include <qvplatform/clock.h>

namespace {

const char kSendFailed[] = "Error sending data to Quorvel data receiver service.";
const char kResumed[] = "Pinger's communication with Quorvel data receiver resumed.";

class PingerTest : public CommTest {
protected:
    // Turns a QVException into its message. Any other exception fails the test.
    static std::string runOnce(Pinger& pinger, SecureChannel& channel) {
        try {
            pinger.run(channel);
        } catch (const QVException& failure) {
            return failure.what();
        }
        return std::string();
    }
};

TEST_F(PingerTest, TheRequestIsExactlyTheAgreedBytes) {
    auto settings = makeSettings();
    Pinger pinger(*settings, reporter());
    SecureChannel channel;
    EXPECT_EQ(runOnce(pinger, channel), "");

    const ScrambledTextTable& t = ScrambledTextTable::instance();
    typedef ScrambledTextTable S;
    std::string body = std::string(t[S::kPingFirst]) + "\n" + t[S::kBroadcasterOpen] + "station&<one>" +
                       t[S::kBroadcasterClose] + "\n" + t[S::kLocalAddressOpen] + "10.1.2.3" +
                       t[S::kLocalAddressClose] + "\n" + t[S::kHostNameOpen] + "testhost" + t[S::kHostNameClose] +
                       "\n" + t[S::kKindOpen] + "wmt" + t[S::kKindClose] + "\n" + t[S::kVersionOpen] + "1.2.0.4.2" +
                       t[S::kVersionClose] + "\n" + t[S::kOsVersionOpen] + osVersionText() +
                       t[S::kOsVersionClose] + "\n" + t[S::kPingLast] + "\n";
    std::string expected =
        "POST /auditor/ping.html HTTP/1.0\nContent-Type: text/xml\nAuthorization: Basic Tm9QbGFjZTpxdmF1\n"
        "Content-Length: " + std::to_string(body.size()) + "\n\n" + body;
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(server_->requests()[0], expected);
    // The first run happens at kStart, so the next heartbeat is due 900 seconds later.
    EXPECT_EQ(pinger.nextPingTime(), kStart + 900);
    EXPECT_EQ(server_->stats().heartbeats, 1u);
}

TEST_F(PingerTest, AnyCompletedExchangeCountsAndAFailureIsRetriedUntilItResumes) {
    auto settings = makeSettings();
    Pinger pinger(*settings, reporter());
    SecureChannel channel;
    // Whatever the receiver answers, the heartbeat went through.
    for (const char* fault : {"status:500", "close", "garbage"}) {
        setFault(fault);
        EXPECT_EQ(runOnce(pinger, channel), "") << fault;
        EXPECT_EQ(pinger.nextPingTime(), qvclock::nowMs() / 1000 + 900) << fault;
        // A second run at the same moment is not due and sends nothing, which is why only three
        // requests arrive.
        EXPECT_EQ(runOnce(pinger, channel), "") << "not yet due";
        qvclock::advanceBy(900);
    }
    EXPECT_EQ(server_->requests().size(), 3u);
    setFault("none");

    __time32_t due = pinger.nextPingTime();
    // With the receiver stopped, each run fails, and the due time stays where it was.
    stopReceiver();
    EXPECT_EQ(runOnce(pinger, channel), kSendFailed);
    EXPECT_FALSE(pinger.isHealthy());
    EXPECT_EQ(pinger.nextPingTime(), due);
    qvclock::advanceBy(60);
    EXPECT_EQ(runOnce(pinger, channel), kSendFailed);

    startReceiver();
    qvclock::advanceBy(60);
    // The first success after the failures restores health and reports resumption. The later
    // heartbeat at +900 adds no message.
    EXPECT_EQ(runOnce(pinger, channel), "");
    EXPECT_TRUE(pinger.isHealthy());
    EXPECT_EQ(pinger.nextPingTime(), qvclock::nowMs() / 1000 + 900);
    qvclock::advanceBy(900);
    EXPECT_EQ(runOnce(pinger, channel), "");
    EXPECT_EQ(messages(), std::vector<std::string>{kResumed});
}

}  // namespace
