#include "comm/communicator.h"

#include "comm/secure_channel.h"
#include "support/error_log.h"
#include "support/host_facts.h"
#include "support/qv_exception.h"
#include "support/settings.h"

#include <mutex>
#include <set>

namespace {

const char kInvalidConfiguration[] =
    "Cannot communicate with quorvel server due to invalid configuration";
const char kThreadEnded[] = "Quorvel Server Communicator service ended unexpectedly";
const char kCycleFailed[] = "Communicator encountered an unexpected exception";

// The log directories that have a communicator thread, process-wide. Never
// destroyed, so a thread still running at process exit finds them intact.
std::mutex& claimsLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::set<std::string>& claims() {
    static std::set<std::string>* directories = new std::set<std::string>;
    return *directories;
}

bool claimDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> guard(claimsLock());
    return claims().insert(directory).second;
}

void releaseDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> guard(claimsLock());
    claims().erase(directory);
}

}  // namespace

Communicator::Communicator(const Settings& settings, Reporter report)
    : settings_(settings),
      report_(std::move(report)),
      stopRequested(false),
      running_(false),
      pinger_(settings, report_),
      logSender_(settings, report_) {}

bool Communicator::start() {
    if (threadHandle() != 0 || running_.load()) {
        return false;
    }
    std::string directory = settings_.LogDir;
    if (!claimDirectory(directory)) {
        return false;
    }
    claimedDirectory_ = directory;
    running_.store(true);
    try {
        WorkerThread::start(this);
    } catch (...) {
        running_.store(false);
        releaseDirectory(directory);
        claimedDirectory_.clear();
        throw;
    }
    return true;
}

void Communicator::report(const std::string& message) const {
    reportTo(report_, message);
}

void Communicator::reportQuietly(const std::string& message) const {
    // The error log itself may fail; the thread must go on regardless.
    ::reportQuietly(report_, message);
}

unsigned Communicator::run(void* /*argument*/) {
    while (!isStopRequested()) {
        try {
            if (!settings_.ready()) {
                throw QVException(kInvalidConfiguration);
            }
            SecureChannel channel(settings_.NetworkTimeout, settings_.CaFile);
            runCycles(channel);
        } catch (const QVException& failure) {
            reportQuietly(failure.what());
        } catch (...) {
            reportQuietly(kThreadEnded);
        }
        if (!isStopRequested()) {
            try {
                sleepSeconds(kCycleSleepSeconds);
            } catch (...) {
            }
        }
    }
    releaseDirectory(claimedDirectory_);
    running_.store(false);
    return 0;
}

void Communicator::runCycles(SecureChannel& channel) {
    while (!isStopRequested()) {
        auto reported = [this](auto&& work) {
            try {
                work();
            } catch (const QVException& failure) {
                report(failure.what());
            } catch (...) {
                report(kCycleFailed);
            }
        };
        bool delivered = false;
        reported([&] {
            logSender_.run(channel);
            delivered = true;
        });
        // A receiver that refused a file was reached: the heartbeat still
        // goes out, so an auditor held up by one file it will never take is
        // not taken for a silent one. An unreachable receiver gets no second
        // attempt in the same cycle.
        if (delivered || logSender_.endedOnRefusal()) reported([&] { pinger_.run(channel); });
        if (!isStopRequested()) {
            sleepSeconds(kCycleSleepSeconds);
        }
    }
}
