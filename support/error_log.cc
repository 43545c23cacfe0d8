#include "support/error_log.h"

#include "support/path.h"
#include "support/settings.h"
#include "support/startup_paths.h"

#include <windows.h>
#include <share.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <new>

namespace {

std::atomic<ErrorLog*> g_errorLog{nullptr};

const char kErrorLogFileName[] = "QuorvelLog.error";

}  // namespace

ErrorLog::ErrorLog(const std::string& path, bool verbose, Gate gate)
    : verbose_(verbose), lock_(path), path_(path), gate_(std::move(gate)) {}

ErrorLog& ErrorLog::instance() {
    if (ErrorLog* log = g_errorLog.load(std::memory_order_acquire)) return *log;
    const Settings& settings = Settings::instance();
    // Reading the settings may itself have reported, and so created the log.
    if (ErrorLog* log = g_errorLog.load(std::memory_order_acquire)) return *log;
    ErrorLog* created = new ErrorLog(joinPath(settings.LogDir, kErrorLogFileName), settings.VerboseErrors,
                                     [] { return Settings::processLogDirectoryUsable(); });
    ErrorLog* expected = nullptr;
    if (g_errorLog.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) return *created;
    delete created;  // another thread was first
    return *expected;
}

void ErrorLog::report(const char* text) {
    const char* message = text ? text : "";
    TimedLock::Guard guard(lock_);
    if (gate_ && !gate_()) return;
    if (verbose_) {
        writeLine(message);
        lastMessage_ = message;
        repeatCount_ = 1;
        return;
    }
    if (lastMessage_ == message) {
        if (repeatCount_ != UINT32_MAX) ++repeatCount_;
        return;
    }
    if (repeatCount_ >= 2) {
        char summary[64];
        std::snprintf(summary, sizeof summary, "<previous error reported %u times>",
                      static_cast<unsigned int>(repeatCount_));
        writeLine(summary);
    }
    writeLine(message);
    lastMessage_ = message;
    repeatCount_ = 1;
}

void ErrorLog::writeLine(const std::string& text) {
    __time32_t now = _time32(nullptr);
    struct tm local = {};
    // A time the clock cannot convert (past 2038-01-19 03:14:07 the 32-bit
    // time turns negative) reads as all zeros, as the entries' time text does,
    // instead of the fields the failed conversion left behind.
    if (_localtime32_s(&local, &now) != 0) {
        local = tm();
        local.tm_year = -1900;
        local.tm_mon = -1;
    }
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, "***%4.4d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d : %d : ",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, static_cast<int>(GetCurrentThreadId()));
    std::string line = prefix;
    line += text;
    line += '\n';

    FILE* file = _fsopen(path_.c_str(), "a+", _SH_DENYNO);
    // Callers' boundary handlers already treat bad_alloc as the one failure
    // that reporting can raise; an unopenable log file travels the same road.
    if (!file) throw std::bad_alloc();
    std::fprintf(file, "%s", line.c_str());
    std::fflush(file);
    std::fclose(file);
}

void reportError(const char* text) {
    // Before start-up has found the plug-in's directory there are neither
    // settings nor a log directory to write to; creating them now would fix
    // the settings from the wrong place for the life of the process.
    if (!g_errorLog.load(std::memory_order_acquire) && moduleDirectory().empty()) return;
    ErrorLog::instance().report(text);
}

void reportError(const std::string& text) { reportError(text.c_str()); }

void reportTo(const Reporter& report, const std::string& text) {
    if (report)
        report(text);
    else
        reportError(text);
}

void reportQuietly(const Reporter& report, const std::string& text) noexcept {
    try {
        reportTo(report, text);
    } catch (...) {
    }
}
