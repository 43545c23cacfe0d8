/*
 * Turns the plain text of a decrypted log into LogRow values, and formats a row as one
 * tab-separated line. parseLogText walks the text line by line. It takes every tag it matches from
 * the ScrambledTextTable it is given, opening a row at an entry-open line and emitting it at the
 * close. Between these, valueOf pulls each tagged value into a field. unescapeText resolves
 * entities in the presentation only, and rowLine flattens each field for output.
 */
#include "tools/qvlog/log_text.h"

#include "comm/scrambled_text_table.h"

#include <cstdlib>
#include <cstring>

namespace {

bool startsWith(const std::string& line, const char* prefix) {
    size_t n = std::strlen(prefix);
    // An empty prefix never matches, so an empty tag text cannot claim every line.
    return n > 0 && line.compare(0, n, prefix) == 0;
}

// The value between open and close on one line; false when the line does not
// start with open. A missing close (a cut-off chunk) takes the rest.
bool valueOf(const std::string& line, const char* open, const char* close, std::string& value) {
    if (!startsWith(line, open)) return false;
    size_t from = std::strlen(open);
    size_t closeLength = std::strlen(close);
    size_t to = line.size();
    // The length guard keeps the close from overlapping the open. With open "<x>" and close
    // "</x>", the line "<x>ab</x>" has size 9, so to drops to 5 and the value is "ab". A shorter
    // line keeps to at its size, so to - from never goes negative.
    if (closeLength && to >= from + closeLength && line.compare(to - closeLength, closeLength, close) == 0)
        to -= closeLength;
    value = line.substr(from, to - from);
    return true;
}

std::string flat(const std::string& value) {
    std::string out = value;
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

}  // namespace

std::string unescapeText(const std::string& text) {
    static const struct {
        const char* entity;
        char c;
    } named[] = {{"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}};
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '&') {
            bool done = false;
            for (const auto& n : named) {
                size_t len = std::strlen(n.entity);
                // compare stops at the end of the text, so a cut-off "&amp" with no semicolon does
                // not match.
                if (text.compare(i, len, n.entity) == 0) {
                    out += n.c;
                    i += len;
                    done = true;
                    break;
                }
            }
            // The text needs room for at least "&#N;", meaning characters i through i+3.
            if (!done && i + 3 < text.size() && text[i + 1] == '#') {
                size_t semi = text.find(';', i + 2);
                // Between "&#" and ';' there must be one to three characters, all decimal digits.
                // "&#x41;" fails here because 'x' is the first non-digit.
                if (semi != std::string::npos && semi - i - 2 >= 1 && semi - i - 2 <= 3 &&
                    text.find_first_not_of("0123456789", i + 2) == semi) {
                    long code = std::strtol(text.c_str() + i + 2, nullptr, 10);
                    // Only codes 1 to 255 are resolved, so "&#0;" and "&#256;" stay literal.
                    if (code > 0 && code <= 255) {
                        // The result is a single byte: "&#233;" becomes 0xE9, not a multi-byte
                        // sequence.
                        out += static_cast<char>(code);
                        i = semi + 1;
                        done = true;
                    }
                }
            }
            if (done) continue;
        }
        // An '&' that starts no resolvable entity is copied, and scanning resumes just after it.
        out += text[i++];
    }
    return out;
}

std::vector<LogRow> parseLogText(const std::string& text, const ScrambledTextTable& t) {
    typedef ScrambledTextTable S;
    std::vector<LogRow> rows;
    bool inside = false;
    LogRow row;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line with no line feed is still parsed.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        // Past the last line feed, at goes beyond the text and the loop ends.
        at = end + 1;
        if (line == t[S::kEntryOpen]) {
            if (inside) rows.push_back(row);  // the previous entry was cut short
            row = LogRow();
            inside = true;
            continue;
        }
        // Lines before the first entry, such as the header, are skipped.
        if (!inside) continue;
        if (line == t[S::kEntryClose]) {
            rows.push_back(row);
            inside = false;
            continue;
        }
        // Each line sets at most one field; the first matching tag wins. A repeated tag overwrites
        // the earlier value, and unknown lines are ignored.
        std::string value;
        // Only the presentation is unescaped; every other value is kept verbatim.
        if (valueOf(line, t[S::kPresentationOpen], t[S::kPresentationClose], value))
            row.presentation = unescapeText(value);
        else if (valueOf(line, t[S::kStartOpen], t[S::kStartClose], value))
            row.start = value;
        else if (valueOf(line, t[S::kEndOpen], t[S::kEndClose], value))
            row.end = value;
        else if (valueOf(line, t[S::kClientIdOpen], t[S::kClientIdClose], value))
            row.clientId = value;
        else if (valueOf(line, t[S::kClientAddressOpen], t[S::kClientAddressClose], value))
            row.address = value;
        else if (valueOf(line, t[S::kExtraOpen], t[S::kExtraClose], value))
            row.extra = value;
        else if (valueOf(line, (std::string("\t") + t[S::kRawChunkOpen]).c_str(), t[S::kRawChunkClose], value)) {
            row.damaged = true;
            row.raw = value;
        }
    }
    // An entry still open when the text ends is kept with whatever fields it reached.
    if (inside) rows.push_back(row);
    return rows;
}

std::string rowLine(const LogRow& row) {
    // The five tabs keep the six columns, and the raw bytes are not printed.
    if (row.damaged) return "[undecryptable chunk]\t\t\t\t\t\n";
    return flat(row.presentation) + "\t" + flat(row.start) + "\t" + flat(row.end) + "\t" + flat(row.clientId) +
           "\t" + flat(row.address) + "\t" + flat(row.extra) + "\n";
}
