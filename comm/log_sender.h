#ifndef QV_COMM_LOG_SENDER_H
#define QV_COMM_LOG_SENDER_H

#include "support/qv_exception.h"

#include <exception>
#include <functional>
#include <list>
#include <string>

class LogCipher;
class SecureChannel;
class Settings;

// A finished log file that could not be opened or read. It holds back no
// other file: the cycle reports it and goes on with the next one.
class LogFileUnreadable : public QVException {
public:
    using QVException::QVException;
};

// Delivers finished log files ("Quorvel*.log" in LogDir) to the data
// receiver, one request and one connection per file, and deletes each file
// the receiver accepted. Runs on the communicator thread only; no locks. The
// settings must outlive the sender.
class LogSender {
public:
    using Reporter = std::function<void(const std::string&)>;

    // report receives the messages the sender reports itself (empty: the
    // process-wide reportError); cipher reads the files (null: the
    // process-wide LogCipher).
    explicit LogSender(const Settings& settings, Reporter report = Reporter(),
                       LogCipher* cipher = nullptr);

    // One delivery cycle over the files in listing order. While the receiver
    // answers for one file, the next one is read and decrypted. A file that cannot
    // be opened or read is reported and skipped. A channel failure or a
    // rejected reply ends the cycle: healthy becomes false and the exception
    // is raised again; the file and every file after it stay for the next
    // cycle. A cycle that reaches the end of its list after a failed one
    // reports "LogSender's communication with Quorvel data receiver resumed."
    //
    // A file the receiver refused (a rejected reply, or a send or read that
    // failed once connected) does not hold the others back: the next cycle
    // begins with the file listed after it and comes round to it last. The
    // kRefusalsBeforeNotice-th cycle in a row that ends on the same refused
    // file reports that once; a cycle that ends in any other way (on another
    // file, on a failure to connect, or at the end of its list) breaks the
    // row.
    void run(SecureChannel& channel);

    static const int kRefusalsBeforeNotice = 10;

    // Builds and posts the request for one file and judges the reply.
    // Raises LogFileUnreadable when the file cannot be opened or read, and
    // what the channel or checkReply raise.
    void sendFile(SecureChannel& channel, const std::string& path);

    // The upload document for one file (the descriptive block, the file's
    // plain text and the closing lines). Raises LogFileUnreadable.
    void buildBody(const std::string& path, std::string& body);

    // Accepts a reply whose first space after any leading spaces is followed
    // by "2"; otherwise raises QVException "Quorvel data entry service failed
    // to receive data files.  This process will automatically try again in a
    // few minutes."
    void checkReply(const std::string& reply);

    // The complete request for a body and the file name it came from.
    void buildRequest(const std::string& fileName, const std::string& body,
                      std::string& request) const;

    bool isHealthy() const { return healthy; }

    // True when the last run ended on a reply that refused a file: the
    // receiver was reached and answered (a failure after connecting, such as
    // a receiver that never answers, does not count).
    bool endedOnRefusal() const { return refusedThisRun_; }

private:
    // One file made ready to send: its request, or why it cannot be sent.
    struct Prepared {
        std::string path;
        std::string request;
        std::string unreadable;            // the LogFileUnreadable message
        std::exception_ptr failure;        // any other failure
    };
    void prepare(const std::string& path, Prepared& prepared);
    // Puts the files listed after the last refused one first.
    void beginAfterRefused(std::list<std::string>& names) const;
    // inARow: the cycles in a row that ended on lastRefused_ before this one.
    void noteRefused(const std::string& path, int inARow);

    void report(const std::string& message) const;
    LogCipher& cipher() const;

    const Settings& settings_;
    Reporter report_;
    LogCipher* cipher_;
    bool healthy;
    // The file whose refusal ended the last cycle; empty after a whole cycle.
    std::string lastRefused_;
    bool refusedThisRun_ = false;
    // The cycles in a row, up to the last one, that ended on lastRefused_'s
    // refusal; 0 when the last cycle ended in any other way.
    int refusalsInARow_ = 0;
};

#endif
