#ifndef QV_TOOLS_QVLOG_LOG_TEXT_H
#define QV_TOOLS_QVLOG_LOG_TEXT_H

#include <string>
#include <vector>

class ScrambledTextTable;

// One log entry of a decrypted log file, its values as a person reads them.
struct LogRow {
    std::string presentation;  // entities resolved
    std::string start;
    std::string end;
    std::string clientId;
    std::string address;
    std::string extra;
    bool damaged = false;      // a chunk that could not be decrypted
    std::string raw;           // its bytes, when damaged
};

// The entries of a decrypted log file, in order. Lines outside entries (the
// header) are skipped; an entry cut short still yields what it holds.
std::vector<LogRow> parseLogText(const std::string& text, const ScrambledTextTable& texts);

// Resolves &amp; &apos; &quot; &lt; &gt; and &#N; (N up to 255); anything
// else stays as it is.
std::string unescapeText(const std::string& text);

// One tab-separated line, ending in a line feed; tabs, line feeds and
// carriage returns inside values become spaces so the columns hold.
std::string rowLine(const LogRow& row);

#endif
