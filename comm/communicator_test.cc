#include "comm/comm_test_support.h"
#include "comm/communicator.h"

#include <qvplatform/clock.h>
#include <qvplatform/hooks.h>

#include <windows.h>

#include <atomic>
#include <memory>
#include <new>
#include <stdexcept>

namespace {

const char kSendFailed[] = "Error sending data to Quorvel data receiver service.";
const char kReadFailed[] = "Error reading reply from Quorvel data entry service.";
const char kRejected[] =
    "Quorvel data entry service failed to receive data files.  This process will automatically try again in a few minutes.";
const char kInvalid[] = "Cannot communicate with quorvel server due to invalid configuration";
const char kSenderResumed[] = "LogSender's communication with Quorvel data receiver resumed.";
const char kPingerResumed[] = "Pinger's communication with Quorvel data receiver resumed.";

class CommunicatorTest : public CommTest {
protected:
    void TearDown() override {
        for (auto& communicator : communicators_) {
            stop(*communicator);
        }
        communicators_.clear();
        settings_.clear();
        CommTest::TearDown();
    }

    // Settings and communicators live in the fixture, so that they outlive
    // the threads, which end in TearDown.
    Settings& settings(const std::string& extraLines = std::string()) {
        settings_.push_back(makeSettings(extraLines));
        return *settings_.back();
    }
    Communicator& makeCommunicator(Settings& settings, Communicator::Reporter report) {
        communicators_.emplace_back(new Communicator(settings, std::move(report)));
        return *communicators_.back();
    }

    // Starts the thread and lets its first cycle run to its sleep.
    static void start(Communicator& communicator) {
        ASSERT_TRUE(communicator.start());
        ASSERT_TRUE(qvclock::waitForSleepers(1));
    }

    // One more cycle: 60 seconds on, and wait until the thread sleeps again.
    static void nextCycle() { EXPECT_EQ(qvclock::advanceBy(60), 0); }

    static void stop(Communicator& communicator) {
        if (communicator.threadHandle() == 0) return;
        HANDLE thread = reinterpret_cast<HANDLE>(communicator.threadHandle());
        communicator.requestStop();
        qvclock::advanceBy(60);
        EXPECT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
        EXPECT_FALSE(communicator.isRunning());
    }

private:
    std::vector<std::unique_ptr<Settings>> settings_;
    std::vector<std::unique_ptr<Communicator>> communicators_;
};

TEST_F(CommunicatorTest, HeartbeatsGoOutInTheFirstCycleAndThenOnceThe900SecondsArePast) {
    Settings& config = settings();
    Communicator& communicator = makeCommunicator(config, reporter());
    start(communicator);
    std::vector<uint64_t> heartbeats{server_->stats().heartbeats};
    for (int cycle = 1; cycle <= 16; ++cycle) {
        nextCycle();
        heartbeats.push_back(server_->stats().heartbeats);
    }
    //                                   0s  60 ... 840          900 960
    std::vector<uint64_t> expected{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2};
    EXPECT_EQ(heartbeats, expected);
    EXPECT_TRUE(messages().empty());
}

TEST_F(CommunicatorTest, AReceiverThatIsDownThenUpIsReportedAndResumedOnce) {
    Settings& config = settings();
    stopReceiver();
    Communicator& communicator = makeCommunicator(config, reporter());
    start(communicator);  // no files: the heartbeat fails
    writeLogFile("Quorvel20210615100000.log", "f", {"p"});
    nextCycle();  // the upload fails, the heartbeat is skipped
    startReceiver();
    nextCycle();  // both go through and say so
    nextCycle();
    nextCycle();
    EXPECT_EQ(messages(), (std::vector<std::string>{kSendFailed, kSendFailed, kSenderResumed, kPingerResumed}));
    EXPECT_FALSE(exists("Quorvel20210615100000.log"));
    EXPECT_EQ(server_->stats().uploadsStored, 1u);
    EXPECT_EQ(server_->stats().heartbeats, 1u);
}

// A receiver that answers but refuses a file it will never take was reached:
// the heartbeats still go out, so the auditor is not taken for a silent one.
TEST_F(CommunicatorTest, HeartbeatsGoOutWhileTheReceiverRefusesAFile) {
    Settings& config = settings();
    setFault("status:413");
    writeLogFile("Quorvel20210615100000.log", "f", {"p"});
    Communicator& communicator = makeCommunicator(config, reporter());
    start(communicator);
    for (int cycle = 1; cycle <= 15; ++cycle) nextCycle();
    size_t pings = 0;
    for (const std::string& request : server_->requests()) {
        if (request.compare(0, 23, "POST /auditor/ping.html") == 0) ++pings;
    }
    EXPECT_EQ(pings, 2u);  // at 0 s and at 900 s
    EXPECT_TRUE(exists("Quorvel20210615100000.log"));
    for (const std::string& message : messages()) {  // the refusals only: no heartbeat failed
        EXPECT_TRUE(message == kRejected || message.find("has not been accepted") != std::string::npos) << message;
    }
}

TEST_F(CommunicatorTest, ASilentReceiverTimesOutAndTheNextCycleDelivers) {
    Settings& config = settings("networktimeout=5\n");
    writeLogFile("Quorvel20210615100000.log", "f", {"p"});
    setFault("silent");
    Communicator& communicator = makeCommunicator(config, reporter());
    ASSERT_TRUE(communicator.start());
    ASSERT_TRUE(server_->waitForRequests(1));
    // The thread is held in the exchange, not asleep, so an advance cannot
    // wait for it; and it may still be between its send and its read. Move
    // on in steps until it has given up and sleeps.
    qvclock::setSettleBound(1500);
    bool asleep = false;
    for (int step = 0; step < 5 && !asleep; ++step) {
        qvclock::advanceBy(6);
        asleep = qvclock::waitForSleepers(1);
    }
    qvclock::setSettleBound(10000);
    ASSERT_TRUE(asleep);
    EXPECT_TRUE(exists("Quorvel20210615100000.log"));
    EXPECT_EQ(messages(), std::vector<std::string>{kReadFailed});

    setFault("none");
    nextCycle();
    EXPECT_FALSE(exists("Quorvel20210615100000.log"));
    EXPECT_EQ(messages(), (std::vector<std::string>{kReadFailed, kSenderResumed}));
    EXPECT_EQ(server_->stats().uploadsStored, 1u);
    EXPECT_EQ(server_->stats().heartbeats, 1u);
}

TEST_F(CommunicatorTest, InvalidSettingsNeverConnectAndSaySoEveryCycle) {
    Settings& config = settings("password=\n");
    ASSERT_FALSE(config.ready());
    writeLogFile("Quorvel20210615100000.log", "f", {"p"});
    Communicator& communicator = makeCommunicator(config, reporter());
    start(communicator);
    nextCycle();
    nextCycle();
    EXPECT_EQ(messages(), (std::vector<std::string>{kInvalid, kInvalid, kInvalid}));
    EXPECT_EQ(server_->stats().requests, 0u);
    EXPECT_TRUE(exists("Quorvel20210615100000.log"));
}

TEST_F(CommunicatorTest, OneThreadPerLogDirectory) {
    Settings& config = settings();
    for (int i = 0; i < 3; ++i) {
        writeLogFile("Quorvel2021061510000" + std::to_string(i) + ".log", "f" + std::to_string(i), {"p"});
    }
    Communicator& first = makeCommunicator(config, reporter());
    start(first);
    Communicator& second = makeCommunicator(config, reporter());
    EXPECT_FALSE(second.start());
    EXPECT_FALSE(second.isRunning());
    EXPECT_EQ(second.threadHandle(), 0u);
    EXPECT_FALSE(first.start());  // and only once per object
    nextCycle();
    EXPECT_EQ(server_->stats().requests, 4u);  // three files and one heartbeat, each once

    // Once the first thread has ended, the directory is free again; a thread
    // that cannot be created is a clear failure and claims nothing.
    stop(first);
    qvhooks::setFailThreadCreate(true);
    try {
        second.start();
        ADD_FAILURE() << "started without a thread";
    } catch (const QVException& failure) {
        EXPECT_STREQ(failure.what(), "Unable to create new thread");
    }
    qvhooks::setFailThreadCreate(false);
    EXPECT_FALSE(second.isRunning());
    start(second);
    EXPECT_TRUE(second.isRunning());
}

TEST_F(CommunicatorTest, AnUnexpectedKindOfFailureIsNamedAndTheCyclesGoOn) {
    Settings& config = settings();
    stopReceiver();
    writeLogFile("Quorvel20210615100000.log", "f", {"p"});
    // The first "resumed" report fails with something that is no QVException.
    auto sink = reporter();
    auto thrown = std::make_shared<std::atomic<bool>>(false);
    Communicator& communicator = makeCommunicator(config, [sink, thrown](const std::string& message) {
        sink(message);
        if (message == kSenderResumed && !thrown->exchange(true)) {
            throw std::logic_error("not a QVException");
        }
    });
    start(communicator);  // the upload fails
    startReceiver();
    nextCycle();  // delivered; reporting that fails in an unexpected way
    nextCycle();  // the sender says again that it has resumed
    nextCycle();
    EXPECT_EQ(messages(), (std::vector<std::string>{kSendFailed, kSenderResumed,
                                                    "Communicator encountered an unexpected exception",
                                                    kSenderResumed}));
    EXPECT_FALSE(exists("Quorvel20210615100000.log"));
    EXPECT_EQ(server_->stats().heartbeats, 1u);  // skipped while the sender failed, then sent once
    // One working period throughout: every connection after the first resumed its session.
    EXPECT_EQ(server_->stats().resumed + 1, server_->stats().requests);
}

TEST_F(CommunicatorTest, NoFailureEndsTheThreadNotEvenOneOfTheErrorLog) {
    Settings& config = settings();
    stopReceiver();
    writeLogFile("Quorvel20210615100000.log", "f", {"p"});
    // Shared with the thread, which runs until TearDown.
    auto reports = std::make_shared<std::atomic<int>>(0);
    Communicator& communicator = makeCommunicator(config, [reports](const std::string&) {
        ++*reports;
        throw std::bad_alloc();
    });
    start(communicator);
    nextCycle();
    nextCycle();
    EXPECT_TRUE(communicator.isRunning());
    startReceiver();
    nextCycle();
    EXPECT_FALSE(exists("Quorvel20210615100000.log"));
    EXPECT_GE(reports->load(), 3);
}

}  // namespace
