/*
 * Turns a session entry into an XML entry block and hands it to a LogFileWriter for encrypted
 * storage. The constructor builds a 256-slot escape table once. escapeText uses that table on the
 * presentation name, appendEntry writes the element lines from the scrambled text table, and
 * buildEntry shortens the block to fit one cipher chunk. writeSession is the entry point: it
 * consults the disk-space guard, skips sessions shorter than two seconds, then builds and writes.
 * The formatter owns its writer, built with the same cipher and texts.
 */
#include "records/record_formatter.h"

#include "comm/log_cipher.h"
#include "comm/scrambled_text_table.h"
#include "support/error_log.h"
#include "support/settings.h"
#include "support/time_text.h"

#include <utility>

const char* const RecordFormatter::kShortenedMessage =
    "Log entry too long for the log file, presentation name shortened";

namespace {

LogFileWriter::Options writerOptions(const Settings& settings) {
    LogFileWriter::Options options;
    options.logDirectory = settings.LogDir;
    options.maxRecords = settings.MaxRecords;
    options.minimumDiskSpaceKb = settings.MinimumDiskSpace;
    return options;
}

}  // namespace

RecordFormatter::RecordFormatter(const LogFileWriter::Options& options, bool settingsReady, LogCipher& cipher,
                                 const ScrambledTextTable& texts, Reporter report)
    : settingsReady_(settingsReady), texts_(texts), report_(report),
      writer_(options, cipher, texts, std::move(report)) {
    // Maps each byte to its output text: printable ASCII stands for itself, control codes other
    // than tab become a reference or '?', and 127 and above become a decimal reference, so byte
    // 233 turns into "&#233;".
    for (int code = 0; code < 256; ++code) {
        if (code < 32 && code != '\t')
            // A line feed or carriage return would split the entry's line;
            // the other control codes may not appear in XML even as
            // references.
            escapes_[code] = code == '\n' ? "&#10;" : code == '\r' ? "&#13;" : "?";
        else if (code < 127)
            escapes_[code].assign(1, static_cast<char>(code));
        else
            // Eight-bit text is one byte per character; a character
            // reference keeps the documents built from entries valid XML.
            escapes_[code] = "&#" + std::to_string(code) + ";";
    }
    // Set after the loop so the five XML-special characters replace the identity mapping the loop
    // gave them.
    escapes_[static_cast<unsigned char>('&')] = "&amp;";
    escapes_[static_cast<unsigned char>('\'')] = "&apos;";
    escapes_[static_cast<unsigned char>('"')] = "&quot;";
    escapes_[static_cast<unsigned char>('<')] = "&lt;";
    escapes_[static_cast<unsigned char>('>')] = "&gt;";
}

RecordFormatter::RecordFormatter(const Settings& settings)
    : RecordFormatter(writerOptions(settings), settings.ready(), LogCipher::instance(),
                      ScrambledTextTable::instance()) {}

void RecordFormatter::report(const std::string& message) const {
    reportQuietly(report_, message);
}

void RecordFormatter::writeSession(const SessionEntry& entry) {
    // While logging is off, each session first has the guard recheck the disk, so this very entry
    // is written if space has come back.
    if (!LogFileWriter::loggingEnabled()) writer_.checkDiskSpace();
    if (!settingsReady_ || !LogFileWriter::loggingEnabled()) return;
    // The difference is taken in double; a session from 100 to 101, or one whose end precedes its
    // start, yields no entry.
    if (static_cast<double>(entry.end) - static_cast<double>(entry.start) < 2.0) return;
    std::string text;
    buildEntry(entry, text);
    writer_.write(text);
}

void RecordFormatter::escapeText(const std::string& text, std::string& out) const {
    out.clear();
    out.reserve(text.size() + 16);
    // Runs of bytes that stand for themselves are copied in one piece.
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const std::string& escape = escapes_[static_cast<unsigned char>(text[i])];
        // A byte that maps to itself only extends the pending run.
        if (escape.size() == 1 && escape[0] == text[i]) continue;
        // Flushes the run [run, i) and then the escape; for "a<b" this copies "a" and adds "&lt;",
        // and the tail "b" is appended after the loop.
        out.append(text, run, i - run);
        out += escape;
        run = i + 1;
    }
    out.append(text, run, std::string::npos);
}

std::string RecordFormatter::escapeText(const std::string& text) const {
    std::string out;
    escapeText(text, out);
    return out;
}

void RecordFormatter::appendEntry(const SessionEntry& entry, const std::string& escapedName,
                                  std::string& out) const {
    const ScrambledTextTable& t = texts_;
    auto line = [&](int open, const std::string& value, int close) {
        out += t[open];
        out += value;
        out += t[close];
        out += '\n';
    };
    std::string time;
    out += t[ScrambledTextTable::kEntryOpen];
    out += '\n';
    line(ScrambledTextTable::kPresentationOpen, escapedName, ScrambledTextTable::kPresentationClose);
    formatTime(entry.start, time);
    line(ScrambledTextTable::kStartOpen, time, ScrambledTextTable::kStartClose);
    formatTime(entry.end, time);
    line(ScrambledTextTable::kEndOpen, time, ScrambledTextTable::kEndClose);
    // Only the client id line is omitted when empty; every other line is written even with an
    // empty value.
    if (!entry.clientId.empty())
        line(ScrambledTextTable::kClientIdOpen, entry.clientId, ScrambledTextTable::kClientIdClose);
    line(ScrambledTextTable::kClientAddressOpen, entry.clientAddress, ScrambledTextTable::kClientAddressClose);
    line(ScrambledTextTable::kExtraOpen, entry.extraText, ScrambledTextTable::kExtraClose);
    out += t[ScrambledTextTable::kEntryClose];
    out += '\n';
}

void RecordFormatter::buildEntry(const SessionEntry& entry, std::string& out) const {
    std::string name;
    escapeText(entry.presentationName, name);
    out.clear();
    out.reserve(256 + name.size());
    appendEntry(entry, name, out);
    if (out.size() <= LogCipher::kMaxChunkText) return;

    // Too long for one chunk: shorten the escaped name by the excess, never
    // inside an entity, so the entry stays one well-formed block.
    size_t excess = out.size() - LogCipher::kMaxChunkText;
    // A 50-byte name with an excess of 20 keeps 30 bytes; when the excess reaches the name's whole
    // length, the name is dropped.
    size_t keep = name.size() > excess ? name.size() - excess : 0;
    // If the last '&' before the cut has no ';' before keep, the cut moves back to that '&':
    // "ab&amp;c" with keep 4 becomes "ab".
    size_t amp = keep ? name.rfind('&', keep - 1) : std::string::npos;
    if (amp != std::string::npos) {
        size_t semi = name.find(';', amp);
        if (semi == std::string::npos || semi >= keep) keep = amp;
    }
    name.resize(keep);
    // A copy, so the remaining fields can be cut without touching the caller's entry.
    SessionEntry rest = entry;
    out.clear();
    appendEntry(rest, name, out);
    // Only an absurd extra text, client id or address can still be too long.
    for (std::string* field : {&rest.extraText, &rest.clientId, &rest.clientAddress}) {
        if (out.size() <= LogCipher::kMaxChunkText) break;
        excess = out.size() - LogCipher::kMaxChunkText;
        field->resize(field->size() > excess ? field->size() - excess : 0);
        out.clear();
        appendEntry(rest, name, out);
    }
    // Reported once per shortened entry, whichever fields were cut.
    report(kShortenedMessage);
}
