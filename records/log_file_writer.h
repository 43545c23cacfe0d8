#ifndef QV_RECORDS_LOG_FILE_WRITER_H
#define QV_RECORDS_LOG_FILE_WRITER_H

#include "support/timed_lock.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

class LogCipher;
class ScrambledTextTable;

// Stores encrypted log entries until the uploader takes them. Every writing
// thread appends to its own working file, "QuorvelLog.<thread id>.new" in the
// log directory; a working file is finished (renamed to
// "Quorvel<YYYYMMDDhhmmss>[<n>].log") when it holds maxRecords entries and at
// every finishAll. A working file always starts with one header chunk.
//
// All operations take the writer's lock for their whole work on the files
// (write encrypts its entry before it takes the lock), so they may be called
// from any thread. Lock order: SessionTable, then this, then ErrorLog.
// One writer per log directory per process: two writers would share the
// working files of the same thread ids.
class LogFileWriter {
public:
    using Reporter = std::function<void(const std::string&)>;

    struct Options {
        std::string logDirectory;
        int32_t maxRecords = 200;          // entries per finished file, 1..1000
        int32_t minimumDiskSpaceKb = 2000; // logging stops below this
    };

    static const char* const kWorkingPrefix;   // "QuorvelLog."
    static const char* const kWorkingSuffix;   // ".new"
    static const char* const kFinishedPrefix;  // "Quorvel"
    static const char* const kFinishedSuffix;  // ".log"
    static const char* const kDiskSpaceBackMessage;  // "Disk space freed up, ..."

    // report receives the guard's messages and the failures the writer
    // survives (empty: the process-wide reportError).
    LogFileWriter(const Options& options, LogCipher& cipher, const ScrambledTextTable& texts,
                  Reporter report = Reporter());
    // Closes the open handles; working files stay under their names.
    ~LogFileWriter();

    LogFileWriter(const LogFileWriter&) = delete;
    LogFileWriter& operator=(const LogFileWriter&) = delete;

    // Appends entry, encrypted, to the calling thread's working file, opening
    // it (with a header chunk) when needed, and finishes the file when it
    // reaches maxRecords. Throws QVException "Failed to create log file
    // <path>" when the file cannot be opened, and the cipher's QVException
    // when encryption fails; the entry is then lost and nothing of it is
    // written. The entry must not exceed LogCipher::kMaxChunkText bytes.
    void write(const std::string& entry);

    // Finishes the non-empty working files found in the log directory and
    // deletes the empty ones; a file that cannot be opened is left alone.
    // Files this writer holds open are not leftovers and are skipped.
    void recoverLeftovers();

    // Finishes (or deletes, when it holds no entry) every open working file,
    // except those started by a rotation since the previous finishAll.
    void finishAll();

    // The disk-space guard: switches loggingEnabled() off (with one report)
    // while the free space of the log directory is below the minimum, and
    // on again (with one report) when it has come back.
    void checkDiskSpace();

    // The process-wide switch of the disk-space guard; on at start. Read and
    // written without a lock from any thread.
    static bool loggingEnabled();
    static void setLoggingEnabled(bool enabled);

    const Options& options() const { return options_; }
    std::string workingPath(uint32_t threadId) const;

private:
    struct LogFile {
        std::string workingPath;
        FILE* file = nullptr;
        uint16_t entryCount = 0;
        bool justRotated = false;
        bool headerWritten = false;
        bool carriesEntries = false;  // reopened over entries left by a failed finish
    };

    void open(LogFile& log);
    void writeHeader(LogFile& log);
    void append(LogFile& log, const std::string& chunk, int length);
    void close(LogFile& log);
    bool finish(const std::string& workingPath);
    void report(const std::string& message) const;

    Options options_;
    LogCipher& cipher_;
    const ScrambledTextTable& texts_;
    Reporter report_;
    TimedLock lock_;
    std::map<uint32_t, LogFile> files_;
    std::string chunk_;  // the header's chunk, reused under the lock

    static std::atomic<bool> loggingEnabled_;
};

#endif
