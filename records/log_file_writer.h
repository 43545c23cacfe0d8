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
// Every operation may be called from any thread. Each working file has its
// own lock, held for the whole work on that file (write encrypts its entry
// before it takes it); the writer's lock guards only the table of files. So
// a rotation at maxRecords, its rename and disk-space check hold up only the
// thread that rotates (and a finishAll that reaches its file), never threads
// that append to their own files. Lock order: SessionTable, then the
// writer's lock, then a file's lock, then ErrorLog. Finished names are
// claimed without a lock: the rename never replaces a file. One writer per
// log directory per process: two writers would share the working files of
// the same thread ids.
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
    // <path>" when the file cannot be opened, the cipher's QVException when
    // encryption fails, and "Failed to write log file <path>" when the chunk
    // does not reach the disk whole; the entry is then lost and nothing of it
    // stays in the file (a failed write cuts the file back to its size
    // before it, and the file is finished with the entries it held). Once
    // the entry is in the file, the write no longer fails: a failure to
    // finish the file then is reported, and the file left to finishAll. The
    // entry must not exceed LogCipher::kMaxChunkText bytes.
    void write(const std::string& entry);

    // Finishes the non-empty working files found in the log directory and
    // deletes the empty ones; a file that cannot be opened is left alone.
    // Files this writer holds open are not leftovers and are skipped.
    void recoverLeftovers();

    // Finishes (or deletes, when it holds no entry) every open working file,
    // except those started by a rotation since the previous finishAll, and
    // finishes again the working files whose renaming failed earlier.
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
    // One thread's working file. The fields after `lock` are guarded by it.
    struct LogFile {
        explicit LogFile(const std::string& path) : workingPath(path) {}
        const std::string workingPath;
        TimedLock lock;
        FILE* file = nullptr;
        long size = 0;  // bytes in the file while it is open
        uint16_t entryCount = 0;
        bool justRotated = false;
        bool headerWritten = false;
        bool carriesEntries = false;  // reopened over entries left by a failed finish
        bool unfinished = false;      // closed, but its rename failed: finishAll tries again
    };

    LogFile& fileOf(uint32_t threadId);
    void open(LogFile& log);
    void writeHeader(LogFile& log);
    void append(LogFile& log, const std::string& chunk, int length);
    // Finishes the file (deletes it when it holds no entry), first cutting
    // it back to cutTo bytes when cutTo is not negative.
    void close(LogFile& log, long cutTo = -1);
    bool finish(const std::string& workingPath);
    void report(const std::string& message) const;
    // Reports the exception being handled; never throws.
    void reportCurrentFailure() const;

    Options options_;
    LogCipher& cipher_;
    const ScrambledTextTable& texts_;
    Reporter report_;
    TimedLock lock_;   // guards files_ (the table, not the files)
    std::map<uint32_t, std::unique_ptr<LogFile>> files_;  // entries are never removed

    static std::atomic<bool> loggingEnabled_;
};

#endif
