#ifndef QV_RECORDS_RECORD_FORMATTER_H
#define QV_RECORDS_RECORD_FORMATTER_H

#include "records/log_file_writer.h"
#include "records/session_table.h"

#include <functional>
#include <string>

class LogCipher;
class ScrambledTextTable;
class Settings;

// Decides whether a finished session is logged and turns it into one log
// entry of seven or eight lines, written through its own LogFileWriter.
// writeSession may run on several threads at once; building the entry uses
// only local state and the writer serialises the writing.
class RecordFormatter : public SessionSink {
public:
    using Reporter = std::function<void(const std::string&)>;

    // options and report go to the owned LogFileWriter; settingsReady is
    // Settings::ready() (fixed once the settings are read): while it is
    // false nothing is ever logged.
    RecordFormatter(const LogFileWriter::Options& options, bool settingsReady,
                    LogCipher& cipher, const ScrambledTextTable& texts,
                    Reporter report = Reporter());

    // The same, wired from the settings (LogDir, MaxRecords,
    // MinimumDiskSpace, ready()) and the process-wide cipher and texts.
    explicit RecordFormatter(const Settings& settings);

    RecordFormatter(const RecordFormatter&) = delete;
    RecordFormatter& operator=(const RecordFormatter&) = delete;

    // Logs the session, or drops it silently when the settings are not
    // ready, logging is off for lack of disk space (re-checked first), or it
    // lasted under 2 seconds. Throws what LogFileWriter::write throws.
    void writeSession(const SessionEntry& entry) override;

    // The entry text of a session. A session whose entry would not fit one
    // chunk gets its presentation name (then its extra text, client id and
    // address) shortened until it fits, and the shortening is reported.
    void buildEntry(const SessionEntry& entry, std::string& out) const;

    // The presentation name escape: & ' " < > become entities, line feed,
    // carriage return and codes 127 to 255 become numeric character
    // references, the other codes below 32 except tab become '?', every
    // other byte stays.
    void escapeText(const std::string& text, std::string& out) const;
    std::string escapeText(const std::string& text) const;

    static const char* const kShortenedMessage;

    LogFileWriter& logFileWriter() { return writer_; }

private:
    void appendEntry(const SessionEntry& entry, const std::string& escapedName,
                     std::string& out) const;
    void report(const std::string& message) const;

    bool settingsReady_;
    const ScrambledTextTable& texts_;
    Reporter report_;
    LogFileWriter writer_;
    std::string escapes_[256];
};

#endif
