#include "records/log_file_writer.h"

#include "comm/log_cipher.h"
#include "comm/scrambled_text_table.h"
#include "support/error_log.h"
#include "support/error_texts.h"
#include "support/host_facts.h"
#include "support/path.h"
#include "support/qv_exception.h"

#include <io.h>
#include <share.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <list>
#include <new>
#include <utility>
#include <vector>

namespace {

// Beyond this many taken names in one second the directory is not usable for
// finishing; the working file then stays for a later attempt.
const int kMaxNameTries = 100000;

}  // namespace

const char* const LogFileWriter::kWorkingPrefix = "QuorvelLog.";
const char* const LogFileWriter::kWorkingSuffix = ".new";
const char* const LogFileWriter::kFinishedPrefix = "Quorvel";
const char* const LogFileWriter::kFinishedSuffix = ".log";
const char* const LogFileWriter::kDiskSpaceBackMessage =
    "Disk space freed up, will resume logging client information";

std::atomic<bool> LogFileWriter::loggingEnabled_{true};

LogFileWriter::LogFileWriter(const Options& options, LogCipher& cipher, const ScrambledTextTable& texts,
                             Reporter report)
    : options_(options), cipher_(cipher), texts_(texts), report_(std::move(report)) {}

LogFileWriter::~LogFileWriter() {
    for (auto& item : files_) {
        if (item.second->file) std::fclose(item.second->file);
    }
}

bool LogFileWriter::loggingEnabled() { return loggingEnabled_.load(std::memory_order_relaxed); }

void LogFileWriter::setLoggingEnabled(bool enabled) { loggingEnabled_.store(enabled, std::memory_order_relaxed); }

std::string LogFileWriter::workingPath(uint32_t threadId) const {
    char name[64];
    std::snprintf(name, sizeof name, "%s%d%s", kWorkingPrefix, static_cast<int>(threadId), kWorkingSuffix);
    return joinPath(options_.logDirectory, name);
}

void LogFileWriter::report(const std::string& message) const {
    // The error log's own failure must not turn a handled condition into a
    // failed write.
    reportQuietly(report_, message);
}

void LogFileWriter::reportCurrentFailure() const {
    try {
        try {
            throw;
        } catch (const std::bad_alloc&) {
            report(lowMemoryText());
        } catch (const std::exception& failure) {
            report(failure.what());
        } catch (...) {
            report(unhandledExceptionText());
        }
    } catch (...) {
        // Making the text ran out of memory as well.
    }
}

LogFileWriter::LogFile& LogFileWriter::fileOf(uint32_t threadId) {
    TimedLock::Guard guard(lock_);
    auto found = files_.find(threadId);
    if (found == files_.end())
        found = files_.emplace(threadId, std::unique_ptr<LogFile>(new LogFile(workingPath(threadId)))).first;
    return *found->second;
}

void LogFileWriter::write(const std::string& entry) {
    // The cipher is safe on any number of threads and every chunk starts
    // from the same key and IV, so the entry is encrypted before any lock is
    // taken. (A plain local: a thread_local object in a module loaded with
    // dlopen lives in dynamic TLS, which LeakSanitizer's thread walk at exit
    // trips over.)
    std::string chunk;
    int length = 0;
    cipher_.encryptChunk(entry, chunk, length);
    if (length <= 0) return;

    LogFile& log = fileOf(static_cast<uint32_t>(GetCurrentThreadId()));
    TimedLock::Guard guard(log.lock);
    if (!log.file) open(log);
    if (!log.headerWritten) writeHeader(log);

    append(log, chunk, length);
    ++log.entryCount;
    if (log.entryCount >= options_.maxRecords) {
        log.justRotated = true;
        try {
            close(log);
        } catch (...) {
            // The entry is in the file: failing it now would make the caller
            // write it again. The handle is closed by then; finishAll
            // finishes the file if it still carries its working name.
            log.unfinished = true;
            reportCurrentFailure();
        }
    }
}

void LogFileWriter::open(LogFile& log) {
    FILE* file = _fsopen(log.workingPath.c_str(), "ab", _SH_DENYNO);
    if (!file) throw QVException("Failed to create log file " + log.workingPath);
    // A working file that still holds chunks (its finishing failed) already
    // starts with its header; a second one would break the document the
    // uploader builds from the file.
    long size = 0;
    if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
    if (size < 0) size = 0;
    log.file = file;
    log.size = size;
    log.entryCount = 0;
    log.headerWritten = size > 0;
    log.carriesEntries = size > 0;
    log.unfinished = false;  // the next close finishes it
}

void LogFileWriter::writeHeader(LogFile& log) {
    std::string id;
    newGuidText(id);
    std::string header;
    header.reserve(160);
    header += texts_[ScrambledTextTable::kHeaderFirst];
    header += '\n';
    header += texts_[ScrambledTextTable::kFileIdOpen];
    header += id;
    header += texts_[ScrambledTextTable::kFileIdClose];
    header += '\n';
    header += texts_[ScrambledTextTable::kHeaderThird];
    header += '\n';
    header += texts_[ScrambledTextTable::kEntriesOpen];
    header += '\n';
    std::string chunk;
    int length = 0;
    cipher_.encryptChunk(header, chunk, length);
    if (length <= 0) return;
    append(log, chunk, length);
    log.headerWritten = true;
}

void LogFileWriter::append(LogFile& log, const std::string& chunk, int length) {
    size_t wanted = static_cast<size_t>(length);
    if (std::fwrite(chunk.data(), 1, wanted, log.file) == wanted && std::fflush(log.file) == 0) {
        log.size += length;
        return;
    }
    // Part of the chunk may have reached the disk, and a torn chunk would
    // reach the receiver as a cut-off entry (and again whole, if the piece is
    // written later). The file is cut back to its size before this chunk and
    // finished with the entries it held (deleted when none), and the entry
    // fails.
    close(log, log.size);
    throw QVException("Failed to write log file " + log.workingPath);
}

void LogFileWriter::close(LogFile& log, long cutTo) {
    if (!log.file) return;
    // Closed first, since closing may write what the stream still buffers.
    std::fclose(log.file);
    log.file = nullptr;
    if (log.entryCount > 0 || log.carriesEntries) {
        if (cutTo >= 0) {
            FILE* file = _fsopen(log.workingPath.c_str(), "r+b", _SH_DENYNO);
            bool cut = file && _chsize(_fileno(file), cutTo) == 0;
            if (file) std::fclose(file);
            if (!cut) report("Failed to cut back log file " + log.workingPath);
        }
        log.unfinished = !finish(log.workingPath);
    } else {
        DeleteFileA(log.workingPath.c_str());
    }
    log.entryCount = 0;
    log.headerWritten = false;
    log.carriesEntries = false;
}

bool LogFileWriter::finish(const std::string& workingPath) {
    // No lock: the rename never replaces a file, so of two threads that
    // finish in the same second and choose the same name, one gets it and
    // the other goes on to the next counter, as it would had it seen the
    // file. A shared lock here would be held across the existence test and
    // the rename, and any thread preempted or slowed by the disk inside
    // them would hold up every other thread that rotates.
    bool renamed = false;
    for (int counter = 0; counter < kMaxNameTries; ++counter) {
        __time32_t now = _time32(nullptr);
        struct tm local = {};
        _localtime32_s(&local, &now);
        char name[96];
        std::snprintf(name, sizeof name, "%s%4.4d%2.2d%2.2d%2.2d%2.2d%2.2d%s%s", kFinishedPrefix,
                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                      local.tm_sec, counter == 0 ? "" : std::to_string(counter).c_str(), kFinishedSuffix);
        std::string target = joinPath(options_.logDirectory, name);
        if (fileExists(target)) continue;
        renamed = MoveFileA(workingPath.c_str(), target.c_str()) != FALSE;
        if (renamed || GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    if (!renamed) report("Failed to finish log file " + workingPath);
    checkDiskSpace();
    return renamed;
}

void LogFileWriter::finishAll() {
    std::vector<LogFile*> logs;
    {
        TimedLock::Guard guard(lock_);
        logs.reserve(files_.size());
        for (auto& item : files_) logs.push_back(item.second.get());
    }
    // One file at a time: a thread waits only while its own file is finished.
    for (LogFile* log : logs) {
        TimedLock::Guard guard(log->lock);
        // A file whose rename failed at an earlier close, and that its thread
        // has not reopened since, would otherwise wait for that thread's
        // next entry or the next start. This pass is the one after the
        // rotation, so the thread's next file is finished by the next pass.
        if (!log->file && log->unfinished) {
            log->justRotated = false;
            log->unfinished = fileExists(log->workingPath) && !finish(log->workingPath);
            continue;
        }
        if (log->justRotated)
            log->justRotated = false;
        else
            close(*log);
    }
}

void LogFileWriter::recoverLeftovers() {
    // Held throughout, so no thread starts a new working file meanwhile.
    TimedLock::Guard guard(lock_);
    std::list<std::string> names;
    // "QuorvelLog" * "new": the working files of any thread of any run.
    listFiles(options_.logDirectory, "QuorvelLog", "new", names);
    for (const std::string& name : names) {
        std::string path = joinPath(options_.logDirectory, name);
        bool ours = false;
        for (const auto& item : files_) {
            LogFile& log = *item.second;
            TimedLock::Guard held(log.lock);
            ours = ours || (log.file && log.workingPath == path);
        }
        if (ours) continue;
        FILE* file = std::fopen(path.c_str(), "rb");
        if (!file) continue;
        long size = -1;
        if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
        std::fclose(file);
        if (size > 0)
            finish(path);
        else if (size == 0)
            DeleteFileA(path.c_str());
    }
}

void LogFileWriter::checkDiskSpace() {
    uint64_t freeBytes = freeDiskSpace(options_.logDirectory);
    uint64_t needed = static_cast<uint64_t>(options_.minimumDiskSpaceKb > 0 ? options_.minimumDiskSpaceKb : 0) * 1024u;
    bool enough = freeBytes >= needed;
    // One report per change, also when two threads check at once.
    bool was = loggingEnabled_.exchange(enough, std::memory_order_relaxed);
    if (was && !enough) report(diskSpaceLowText());
    if (!was && enough) report(kDiskSpaceBackMessage);
}
