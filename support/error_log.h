#ifndef QV_SUPPORT_ERROR_LOG_H
#define QV_SUPPORT_ERROR_LOG_H

#include "support/timed_lock.h"

#include <cstdint>
#include <functional>
#include <string>

// The system's own problem log: one text file, one line per written
// message, "***YYYY-MM-DD hh:mm:ss : <thread id> : <message>". A run of the
// same message is written once and summarised as
// "<previous error reported N times>" when a different message arrives.
class ErrorLog {
public:
    // Tells whether the log directory has been found writable; while it
    // says false every report is dropped without a trace.
    using Gate = std::function<bool()>;

    // path: the file to append to. verbose: write every message, suppress
    // nothing. gate: consulted at every report, under the lock.
    ErrorLog(const std::string& path, bool verbose, Gate gate);

    ErrorLog(const ErrorLog&) = delete;
    ErrorLog& operator=(const ErrorLog&) = delete;

    // The process-wide log, created on first call from Settings::instance()
    // (its LogDir + "QuorvelLog.error" and its VerboseErrors; the process-
    // wide log-directory flag as the gate). Takes no lock of its own; safe
    // from any thread. Raises what Settings::instance() raises. Never
    // destroyed.
    static ErrorLog& instance();

    // Applies the suppression rules and writes at most two lines (the
    // summary of the previous run and the message), under the log's lock,
    // from any thread. A null text counts as empty.
    // Throws std::bad_alloc when the file cannot be opened; the last message
    // and its count then keep their values, so a pending summary is tried
    // again at the next different message.
    void report(const char* text);

    const std::string& path() const { return path_; }
    bool verbose() const { return verbose_; }

private:
    void writeLine(const std::string& text);

    std::string lastMessage_;
    uint32_t repeatCount_ = 0;
    bool verbose_;
    TimedLock lock_;
    std::string path_;
    Gate gate_;
};

// The one way any part of the system records a problem: ErrorLog::instance()
// then report(). Raises what report() raises.
void reportError(const char* text);
void reportError(const std::string& text);

// Where a component's reports go: the function its owner gave it (tests
// capture messages this way), or the process-wide error log when none.
using Reporter = std::function<void(const std::string&)>;

// Hands text to report, or to reportError when report is empty. Raises what
// the reporting raises.
void reportTo(const Reporter& report, const std::string& text);

// The same for callers whose own outcome must not depend on the error log:
// a failure of the reporting itself is swallowed.
void reportQuietly(const Reporter& report, const std::string& text) noexcept;

#endif
