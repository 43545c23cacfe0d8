/*
 * Uploads finished log files one request at a time and deletes each file the receiver accepts. run
 * lists the files and rotates the list so it starts after the last refused file. It keeps two
 * Prepared slots: while channel.exchange waits on one file, its callback reads and decrypts the
 * next. prepare stores an unreadable file or any other failure in the Prepared record instead of
 * throwing, so the problem only surfaces when that file's turn comes. lastRefused_ and
 * refusalsInARow_ carry over between cycles, and they decide both the starting file and when the
 * repeated-refusal notice goes out.
 */
#include "comm/log_sender.h"

#include "comm/log_cipher.h"
#include "comm/scrambled_text_table.h"
#include "comm/secure_channel.h"
#include "support/error_log.h"
#include "support/host_facts.h"
#include "support/path.h"
#include "support/settings.h"
#include "support/time_text.h"

#include <windows.h>

#include <cstdio>
#include <iterator>
#include <list>
#include <new>
#include <stdexcept>

namespace {

// The same version string goes into the AuditorVersion request header and into the body.
const char kAuditorVersion[] = "1.2.0.4.2";
const char kFileStem[] = "Quorvel";
const char kFileSuffix[] = ".log";
const char kRejected[] =
    "Quorvel data entry service failed to receive data files.  This process will "
    "automatically try again in a few minutes.";
const char kResumed[] = "LogSender's communication with Quorvel data receiver resumed.";

// Closes the file on every path.
class FileHolder {
public:
    // A null FILE* is allowed, and the destructor then skips fclose. The holder cannot be copied,
    // so the file is closed exactly once.
    explicit FileHolder(FILE* file) : file_(file) {}
    ~FileHolder() {
        if (file_ != nullptr) {
            fclose(file_);
        }
    }
    FileHolder(const FileHolder&) = delete;
    FileHolder& operator=(const FileHolder&) = delete;
    FILE* get() const { return file_; }

private:
    FILE* file_;
};

// Writes open, value and close, then LF. For example, ("<a>", "x", "</a>") gives "<a>x</a>\n".
void appendLine(std::string& body, const char* open, const std::string& value, const char* close) {
    body += open;
    body += value;
    body += close;
    body += '\n';
}

void appendLine(std::string& body, const char* text) {
    body += text;
    body += '\n';
}

}  // namespace

// healthy starts true, so a first cycle that succeeds reports no resumption.
LogSender::LogSender(const Settings& settings, Reporter report, LogCipher* cipher)
    : settings_(settings), report_(std::move(report)), cipher_(cipher), healthy(true) {}

void LogSender::report(const std::string& message) const {
    reportTo(report_, message);
}

// The choice is made on every call: the given cipher, or the process-wide instance when none was
// given.
LogCipher& LogSender::cipher() const {
    return cipher_ != nullptr ? *cipher_ : LogCipher::instance();
}

void LogSender::prepare(const std::string& path, Prepared& prepared) {
    // path is set before anything can fail. run treats a non-empty path as a file to handle and an
    // empty path as the end of the list.
    prepared.path = path;
    try {
        std::string body;
        buildBody(path, body);
        std::string::size_type separator = path.rfind(kPathSeparator);
        // The request carries only the part after the last separator, or the whole path when there
        // is none.
        buildRequest(separator == std::string::npos ? path : path.substr(separator + 1), body,
                     prepared.request);
    } catch (const LogFileUnreadable& unreadable) {
        prepared.unreadable = unreadable.what();
    } catch (...) {
        prepared.failure = std::current_exception();
    }
}

// Splicing moves everything up to and including the refused file to the back. For example, [a, b,
// c, d] with c refused becomes [d, a, b, c]. If the refused file is no longer listed, the order
// stays as it was.
void LogSender::beginAfterRefused(std::list<std::string>& names) const {
    if (lastRefused_.empty()) return;
    for (auto name = names.begin(); name != names.end(); ++name) {
        if (joinPath(settings_.LogDir, *name) == lastRefused_) {
            names.splice(names.end(), names, names.begin(), std::next(name));
            return;
        }
    }
}

void LogSender::noteRefused(const std::string& path, int inARow) {
    // The count continues only for the same file as last time, starting from the row captured
    // before run reset it. The notice goes out only when the count equals kRefusalsBeforeNotice,
    // not on later cycles.
    refusalsInARow_ = path == lastRefused_ ? inARow + 1 : 1;
    lastRefused_ = path;
    if (refusalsInARow_ == kRefusalsBeforeNotice) {
        // The cycle's own failure follows; this notice must not replace it.
        ::reportQuietly(report_, "Log file " + path + " has not been accepted by the Quorvel data receiver service in " +
                                     std::to_string(kRefusalsBeforeNotice) +
                                     " cycles in a row. The other log files are still delivered, and this one is "
                                     "tried again in every cycle.");
    }
}

void LogSender::run(SecureChannel& channel) {
    refusedThisRun_ = false;
    // Only a cycle that ends on the same file's refusal carries the row on.
    const int inARow = refusalsInARow_;
    // Only noteRefused sets the count again, so any other way of ending the cycle leaves the row
    // broken at 0.
    refusalsInARow_ = 0;
    try {
        std::list<std::string> names;
        listFiles(settings_.LogDir, kFileStem, kFileSuffix, names);
        beginAfterRefused(names);
        Prepared current;
        if (!names.empty()) {
            prepare(joinPath(settings_.LogDir, names.front()), current);
            names.pop_front();
        }
        while (!current.path.empty()) {
            Prepared next;
            bool haveNext = !names.empty();
            // The next name is taken before the current file is handled, so the exchange callback
            // can prepare it.
            std::string nextPath = haveNext ? joinPath(settings_.LogDir, names.front()) : std::string();
            if (haveNext) {
                names.pop_front();
            }
            if (current.failure) {
                // A stored failure is rethrown only when its file's turn comes; the outer catch
                // then marks the sender unhealthy.
                std::rethrow_exception(current.failure);
            }
            if (!current.unreadable.empty()) {
                // The receiver is not at fault; the files after this one
                // must not wait for it.
                report(current.unreadable);
            } else {
                std::string reply;
                try {
                    channel.exchange(settings_.LogServerName, settings_.LogServerPort, current.request, reply,
                                     [&]() {
                                         if (haveNext) {
                                             prepare(nextPath, next);
                                         }
                                     });
                } catch (const ChannelFailureAfterConnect&) {
                    noteRefused(current.path, inARow);
                    throw;
                }
                try {
                    checkReply(reply);
                } catch (const QVException&) {
                    refusedThisRun_ = true;
                    noteRefused(current.path, inARow);
                    throw;
                }
                // A delete failure is reported and the cycle goes on with the next file.
                if (!DeleteFileA(current.path.c_str())) {
                    report("Log file " + current.path +
                           " was accepted by the Quorvel data receiver service but could not be deleted.");
                }
            }
            // When the callback did not fill next (because the current file was unreadable, or
            // exchange never called it), next is prepared here.
            if (haveNext && next.path.empty()) {
                prepare(nextPath, next);
            }
            current = std::move(next);
        }
        // Reaching the end of the list clears lastRefused_, so the next cycle starts in plain
        // listing order.
        lastRefused_.clear();
        if (!healthy) {
            healthy = true;
            report(kResumed);
        }
    } catch (...) {
        healthy = false;
        throw;
    }
}

// Handles a single file with no read-ahead, no refusal bookkeeping and no deletion; unreadable
// files are thrown rather than reported.
void LogSender::sendFile(SecureChannel& channel, const std::string& path) {
    Prepared prepared;
    prepare(path, prepared);
    if (prepared.failure) {
        std::rethrow_exception(prepared.failure);
    }
    if (!prepared.unreadable.empty()) {
        throw LogFileUnreadable(prepared.unreadable);
    }
    std::string reply;
    channel.exchange(settings_.LogServerName, settings_.LogServerPort, prepared.request, reply);
    checkReply(reply);
}

// Header lines end in LF, and the last one ends in CRLF CRLF before the body. Content-Length is
// the body's size in bytes, and the extra 256 reserved bytes cover the fixed header text.
void LogSender::buildRequest(const std::string& fileName, const std::string& body,
                             std::string& request) const {
    std::string length;
    intToText(static_cast<int>(body.size()), length);
    request.clear();
    request.reserve(body.size() + 256 + settings_.BroadcasterId.size() + fileName.size());
    request += "POST /log/receiver.html HTTP/1.0\n";
    request += "Content-Type: text/xml\n";
    request += "Authorization: Basic Tm9QbGFjZTpxdmF1\n";
    request += "BroadcasterId: ";
    request += settings_.BroadcasterId;
    request += '\n';
    request += "OriginalFilename: ";
    request += fileName;
    request += '\n';
    request += "AuditorVersion: ";
    request += kAuditorVersion;
    request += '\n';
    request += "Content-Length: ";
    request += length;
    request += "\r\n\r\n";
    request += body;
}

// The descriptive block is built before the file is opened, so an open failure throws it away
// along with everything else.
void LogSender::buildBody(const std::string& path, std::string& body) {
    const ScrambledTextTable& t = ScrambledTextTable::instance();
    typedef ScrambledTextTable S;
    std::string now;
    formatTime(_time32(nullptr), now);

    body.clear();
    appendLine(body, t[S::kUploadFirst]);
    appendLine(body, t[S::kAuditorOpen]);
    appendLine(body, t[S::kBroadcasterOpen], settings_.BroadcasterId, t[S::kBroadcasterClose]);
    appendLine(body, t[S::kPasswordOpen], settings_.BroadcasterPassword, t[S::kPasswordClose]);
    appendLine(body, t[S::kUploadTimeOpen], now, t[S::kUploadTimeClose]);
    appendLine(body, t[S::kLocalAddressOpen], settings_.LocalAddress, t[S::kLocalAddressClose]);
    appendLine(body, t[S::kHostNameOpen], settings_.HostName, t[S::kHostNameClose]);
    appendLine(body, t[S::kVersionOpen], kAuditorVersion, t[S::kVersionClose]);
    appendLine(body, t[S::kAuditorClose]);

    FileHolder file(fopen(path.c_str(), "rb"));
    if (file.get() == nullptr) {
        throw LogFileUnreadable("Log file " + path + " could not be opened!");
    }
    std::string text;
    try {
        cipher().decryptFile(file.get(), text);
    } catch (const QVException& failure) {
        throw LogFileUnreadable(failure.what());
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        // A size that cannot be held in memory (a directory reports one):
        // this file is unreadable, the others are not.
        throw LogFileUnreadable("Log file " + path + " could not be read!");
    }
    body += text;
    appendLine(body, t[S::kEntriesClose]);
    appendLine(body, t[S::kUploadLast]);
}

// For example, "HTTP/1.0 200 OK" is accepted and "HTTP/1.0 500 Error" is rejected. An empty or
// all-space reply is rejected, and so is one that ends right at the space, because of the space +
// 1 < size check.
void LogSender::checkReply(const std::string& reply) {
    std::string::size_type first = reply.find_first_not_of(' ');
    if (first != std::string::npos) {
        std::string::size_type space = reply.find(' ', first);
        if (space != std::string::npos && space + 1 < reply.size() && reply[space + 1] == '2') {
            return;
        }
    }
    throw QVException(kRejected);
}
