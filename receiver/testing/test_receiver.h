#ifndef QV_RECEIVER_TESTING_TEST_RECEIVER_H
#define QV_RECEIVER_TESTING_TEST_RECEIVER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ReceiverServer;

// A real TLS receiver on loopback that takes every broadcaster and keeps every
// raw request, for the tests of its clients. Nothing of the receiver's own
// headers shows through, so a client's tests depend on this page alone.
class TestReceiver {
public:
    // dataDir holds its certificate, key and store; port 0 takes any free one.
    explicit TestReceiver(const std::string& dataDir, int port = 0,
                          const std::string& certificateName = "localhost");
    ~TestReceiver();
    TestReceiver(const TestReceiver&) = delete;
    TestReceiver& operator=(const TestReceiver&) = delete;

    bool start(std::string& error);
    void stop();
    int port() const;
    std::string certificatePath() const;

    // How it misbehaves from now on, in the form of qvreceiver serve --fault:
    // "status:CODE", "silent", "close", "garbage", "reply:BYTES" or "none",
    // every every-th request. False when mode is none of these.
    bool setFault(const std::string& mode, int every = 1);

    struct Counts {
        uint64_t requests = 0;       // complete requests read
        uint64_t uploadsStored = 0;
        // Answered 200: the receiver keeps an auditor's heartbeat once per 10
        // minutes of its own clock, and an auditor on a simulated one sends faster.
        uint64_t heartbeats = 0;
        uint64_t resumed = 0;        // connections that resumed an earlier TLS session
    };
    Counts stats();

    // Every raw request read so far.
    std::vector<std::string> requests();
    // Waits (real time, at most timeoutMs) for at least n requests.
    bool waitForRequests(uint64_t n, int timeoutMs = 30000);
    // The stored sessions, as qvreceiver sessions lists them.
    bool listSessions(std::vector<std::vector<std::string>>& rows, std::string& error);

private:
    std::unique_ptr<ReceiverServer> server_;
};

#endif
