#ifndef QV_COMM_COMMUNICATOR_H
#define QV_COMM_COMMUNICATOR_H

#include "comm/log_sender.h"
#include "comm/pinger.h"
#include "comm/worker_thread.h"

#include <atomic>
#include <functional>
#include <string>

class SecureChannel;
class Settings;

// Owns all traffic with the data receiver on its own thread, the communicator
// thread: cycles of LogSender::run, Pinger::run and a 60-second sleep on the
// process clock, for the life of the process. Every failure is caught on the
// thread and reported to the error log; the next cycle tries again.
//
// One log directory is served by at most one communicator thread in the
// process: a Communicator whose directory already has a running thread (for
// instance a second one built after Auditor::release) starts none, so two
// threads never send or delete the same files.
class Communicator : public WorkerThread {
public:
    static const int kCycleSleepSeconds = 60;

    using Reporter = std::function<void(const std::string&)>;

    // settings must outlive the Communicator and its thread. report receives
    // every message of the thread, the sender and the pinger (empty: the
    // process-wide reportError).
    explicit Communicator(const Settings& settings, Reporter report = Reporter());

    // Starts the communicator thread unless this object, or another one
    // serving the same log directory, already started one. Raises
    // QVException "Unable to create new thread" when the thread cannot be
    // created. Returns whether this call started a thread.
    bool start();

    // The thread body; argument is this Communicator. Returns 0 once a stop
    // was requested.
    unsigned run(void* argument) override;

    // The cycles of one working period over one channel, until a stop is
    // requested. Raises only what reporting a failure raises.
    void runCycles(SecureChannel& channel);

    bool isStopRequested() const { return stopRequested.load(); }

    // Asks the thread to end after its current sleep. Nothing in the product
    // calls it; tests and an orderly unload do. Any thread may call it.
    void requestStop() { stopRequested.store(true); }

    // True while this object's thread runs (between start and the end of run).
    bool isRunning() const { return running_.load(); }

    LogSender& logSender() { return logSender_; }
    Pinger& pinger() { return pinger_; }

private:
    void reportQuietly(const std::string& message) const;
    void report(const std::string& message) const;

    const Settings& settings_;
    Reporter report_;
    std::atomic<bool> stopRequested;
    std::atomic<bool> running_;
    Pinger pinger_;
    LogSender logSender_;
    std::string claimedDirectory_;
};

#endif
