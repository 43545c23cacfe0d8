/*
 * Turns scenario text into a list of ScenarioCommand values, and turns decoded texts back into
 * escaped fields. parseScenario splits the text into lines and words splits each line on blanks.
 * parseLine turns the words of one command into a command, checking each argument with
 * parseUnsigned, parseKind, parseAddress and percentDecode. parseScenario handles together and end
 * itself, tracking the open block and numbering blocks, while parseLine carries the last at time
 * so the clock only moves forward. Nothing reaches the caller's vector until the whole text has
 * parsed; fieldText goes the other way, for output.
 */
#include "tools/qvhost/scenario.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

// Gives the value of one hexadecimal digit in either case, or -1 for any other character, which
// percentDecode treats as a malformed escape.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Digits only, within [0, max]; no sign, no blanks.
bool parseUnsigned(const std::string& text, uint64_t max, uint64_t& out)
{
    // Twenty characters is the length of UINT64_MAX, so a longer string cannot fit any max; the
    // empty string is refused so that an empty field never reads as 0.
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // The overflow test runs before multiplying: value*10+digit <= max holds exactly when
        // value <= (max-digit)/10. With max 255, value 25 and digit 6 give 249/10 = 24 < 25, so
        // 256 is refused; digit 5 gives 250/10 = 25, so 255 passes.
        if (value > (max - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

bool parseKind(const std::string& text, int32_t& out)
{
    // A leading '-' allows one more in magnitude, so the range is exactly that of int32_t:
    // -2147483648 passes and 2147483648 does not. A lone '-' leaves an empty string, which
    // parseUnsigned refuses.
    bool negative = !text.empty() && text[0] == '-';
    uint64_t magnitude = 0;
    if (!parseUnsigned(negative ? text.substr(1) : text, negative ? 2147483648ull : 2147483647ull,
                       magnitude))
        return false;
    // The negation is done in 64 bits because 2147483648 does not fit in int32_t before it is
    // negated.
    out = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                   : static_cast<int32_t>(magnitude);
    return true;
}

bool parseAddress(const std::string& text, uint8_t (&out)[4])
{
    std::string part;
    int index = 0;
    // The loop runs one step past the end, so the end of the text closes the last part just as a
    // dot does.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '.') {
            part.push_back(text[i]);
            continue;
        }
        uint64_t value = 0;
        // index > 3 stops a fifth part from being written past out. An empty part, as in 1..2.3,
        // fails in parseUnsigned, and more than three digits, as in 0001, fails the size check.
        if (index > 3 || part.size() > 3 || !parseUnsigned(part, 255, value))
            return false;
        out[index++] = static_cast<uint8_t>(value);
        part.clear();
    }
    // Fewer than four parts, as in 1.2.3, end here with index 3.
    return index == 4;
}

std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    std::string word;
    for (char c : line) {
        // Only space, tab and carriage return separate words, so a CRLF line leaves no stray CR in
        // its last word. Runs of separators yield no empty words.
        if (c == ' ' || c == '\t' || c == '\r') {
            if (!word.empty())
                out.push_back(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty())
        out.push_back(word);
    return out;
}

// Parses one non-blank, non-comment line; false with a reason.
bool parseLine(const std::vector<std::string>& w, int64_t& lastAt, ScenarioCommand& c,
               std::string& reason)
{
    // The caller passes only non-empty word lists, so w[0] exists. Each branch sets c.type and its
    // fields; on false the caller discards c, so fields set before a failure do not matter.
    const std::string& verb = w[0];
    uint64_t number = 0;
    if (verb == "at") {
        if (w.size() != 2 || !parseUnsigned(w[1], 1ull << 40, number)) {
            reason = "at needs one number of seconds";
            return false;
        }
        // Equal times are allowed. lastAt starts at 0, so a first at 0 is accepted, and a later at
        // may repeat the previous value.
        if (static_cast<int64_t>(number) < lastAt) {
            reason = "at " + w[1] + " would move the clock back";
            return false;
        }
        c.type = ScenarioCommand::At;
        // lastAt changes only after the check, so a refused at leaves the clock where it was.
        c.seconds = lastAt = static_cast<int64_t>(number);
        return true;
    }
    if (verb == "release") {
        if (w.size() != 1) {
            reason = "release takes no argument";
            return false;
        }
        c.type = ScenarioCommand::Release;
        return true;
    }
    if (verb == "disk-free") {
        c.type = ScenarioCommand::DiskFree;
        // real is matched before any number parsing, so the word real never reaches parseUnsigned.
        if (w.size() == 2 && w[1] == "real") {
            c.real = true;
            return true;
        }
        if (w.size() != 2 || !parseUnsigned(w[1], UINT64_MAX, c.bytes)) {
            reason = "disk-free needs a number of bytes or real";
            return false;
        }
        return true;
    }
    if (verb == "fail-create" || verb == "fail-rename") {
        c.type = verb == "fail-create" ? ScenarioCommand::FailCreate : ScenarioCommand::FailRename;
        std::u16string decoded;
        if (w.size() != 2 || !percentDecode(w[1], decoded)) {
            reason = verb + " needs one text or off";
            return false;
        }
        // Only the unescaped word off leaves text empty, which means off; the comparison is on the
        // raw word, not on the decoded text.
        if (w[1] != "off") {
            for (char16_t ch : decoded) {
                // The text is stored as 8-bit chars, so units above 255 cannot be kept, and a zero
                // unit is refused.
                if (ch > 255 || ch == 0) {
                    reason = verb + " text must be bytes 1 to 255";
                    return false;
                }
                c.text.push_back(static_cast<char>(ch));
            }
        }
        return true;
    }
    if (verb == "admin-control") {
        if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) {
            reason = "admin-control needs on or off";
            return false;
        }
        c.type = ScenarioCommand::AdminControl;
        c.on = w[1] == "on";
        return true;
    }
    if (verb != "event") {
        reason = "unknown command " + verb;
        return false;
    }
    c.type = ScenarioCommand::Event;
    // The kind must be the second word and may be negative, as in event -7.
    if (w.size() < 2 || !parseKind(w[1], c.kind)) {
        reason = "event needs a kind";
        return false;
    }
    // One flag per entry of keys below, indexed the same way, so a key given twice is refused.
    bool seen[8] = {false};
    for (size_t i = 2; i < w.size(); ++i) {
        const std::string& word = w[i];
        std::string::size_type equals = word.find('=');
        // With no '=', npos makes substr take the whole word as the key, and value stays empty.
        std::string key = word.substr(0, equals);
        std::string value = equals == std::string::npos ? std::string() : word.substr(equals + 1);
        static const char* const keys[] = {"thread", "user", "guid", "ip", "proto", "name",
                                           "no-user-map", "no-presentation-map"};
        int index = -1;
        for (int k = 0; k < 8; ++k)
            if (key == keys[k])
                index = k;
        if (index < 0) {
            reason = "unknown event argument " + key;
            return false;
        }
        if (seen[index]) {
            reason = key + " given twice";
            return false;
        }
        seen[index] = true;
        // Indexes 6 and 7 are flags and must have no '='; every other key must have one. An '='
        // with nothing after it passes here and leaves the value empty for that key's own check.
        if ((index >= 6) != (equals == std::string::npos)) {
            reason = index >= 6 ? key + " takes no value" : key + " needs a value";
            return false;
        }
        switch (index) {
        case 0:
            // Thread 0 is refused separately because parseUnsigned accepts 0; the upper bound is
            // kMaxScenarioThreads.
            if (!parseUnsigned(value, kMaxScenarioThreads, number) || number == 0) {
                reason = "thread must be 1 to " + std::to_string(kMaxScenarioThreads);
                return false;
            }
            c.thread = static_cast<int>(number);
            break;
        case 1:
            if (!parseUnsigned(value, 4294967295ull, number)) {
                reason = "user must be 0 to 4294967295";
                return false;
            }
            c.hasUser = true;
            c.user = static_cast<uint32_t>(number);
            break;
        case 3:
            if (!parseAddress(value, c.address)) {
                reason = "ip must be A.B.C.D";
                return false;
            }
            c.hasAddress = true;
            break;
        case 6:
            c.userMap = false;
            break;
        case 7:
            c.presentationMap = false;
            break;
        default: {
            // Indexes 2, 4 and 5 are guid, proto and name, the three free texts. An empty value is
            // accepted and sets the has flag with an empty string.
            std::u16string& target = index == 2 ? c.guid : index == 4 ? c.protocol : c.name;
            if (!percentDecode(value, target)) {
                reason = "bad percent escape in " + key;
                return false;
            }
            (index == 2 ? c.hasGuid : index == 4 ? c.hasProtocol : c.hasName) = true;
        }
        }
    }
    return true;
}

}  // namespace

// Every byte other than '%' is copied unchanged as one UTF-16 unit. %u takes four hex digits and
// any other % takes two; u is checked first and is not a hex digit, so the two forms cannot be
// confused.
bool percentDecode(const std::string& text, std::u16string& out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c != '%') {
            out.push_back(static_cast<char16_t>(c));
            continue;
        }
        size_t digits = (i + 1 < text.size() && text[i + 1] == 'u') ? 4 : 2;
        size_t start = i + 1 + (digits == 4 ? 1 : 0);
        // A % too near the end, as in name=%2, fails here rather than reading past the text.
        if (start + digits > text.size())
            return false;
        unsigned value = 0;
        for (size_t d = 0; d < digits; ++d) {
            int v = hexValue(text[start + d]);
            if (v < 0)
                return false;
            value = value * 16 + static_cast<unsigned>(v);
        }
        out.push_back(static_cast<char16_t>(value));
        // Skips past the digits; the loop's ++i then lands on the first character after the
        // escape.
        i = start + digits - 1;
    }
    return true;
}

std::string fieldText(const std::u16string& text)
{
    std::string out;
    for (char16_t ch : text) {
        unsigned value = ch > 255 ? '?' : static_cast<unsigned>(ch);
        // Space, control bytes, '%' itself and bytes from 0x7F up are escaped. Escaping '%' keeps
        // the output decodable by percentDecode.
        if (value < 0x21 || value == '%' || value > 0x7E) {
            // Four bytes hold '%', two hex digits and the terminator; value is at most 255 here,
            // so it never needs more.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", value);
            out += escaped;
        } else {
            out.push_back(static_cast<char>(value));
        }
    }
    return out;
}

bool parseScenario(const std::string& text, std::vector<ScenarioCommand>& commands,
                   std::string& error)
{
    // The vector is cleared at once and filled only by the final swap, so every failure leaves
    // commands empty.
    commands.clear();
    std::vector<ScenarioCommand> parsed;
    int64_t lastAt = 0;
    int lineNumber = 0;
    int blocks = 0;
    int openBlockLine = 0;  // the line of the open together, 0 outside a block
    size_t position = 0;
    // The test uses <= so that text without a final newline still yields its last line. The loop
    // leaves through the breaks once end reaches the end of the text.
    while (position <= text.size()) {
        size_t end = text.find('\n', position);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(position, end - position);
        position = end + 1;
        ++lineNumber;
        std::vector<std::string> w = words(line);
        // words never returns an empty word, so w[0][0] exists. A line whose first word starts
        // with '#' is a comment even when indented.
        if (w.empty() || w[0][0] == '#') {
            if (end == text.size())
                break;
            continue;
        }
        ScenarioCommand command;
        command.line = lineNumber;
        std::string reason;
        // together and end are handled here rather than in parseLine because they need
        // openBlockLine and blocks.
        if (w[0] == "together" || w[0] == "end") {
            bool opens = w[0] == "together";
            if (w.size() != 1)
                reason = w[0] + " takes no argument";
            else if (opens && openBlockLine != 0)
                reason = "together inside the together of line " + std::to_string(openBlockLine);
            else if (!opens && openBlockLine == 0)
                reason = "end without together";
            if (reason.empty()) {
                // Opening records the line for error messages and end resets it to 0. blocks
                // counts every together, empty ones included, so block numbers follow scenario
                // order.
                openBlockLine = opens ? lineNumber : 0;
                if (opens)
                    ++blocks;
            }
        } else if (parseLine(w, lastAt, command, reason)) {
            // parseLine has just returned true, so reason is empty before this check; inside a
            // block only Event commands are allowed.
            if (openBlockLine != 0 && command.type != ScenarioCommand::Event)
                reason = "only events may stand between together and end";
            command.together = openBlockLine != 0 ? blocks : 0;
            if (reason.empty())
                parsed.push_back(command);
        }
        if (!reason.empty()) {
            error = "line " + std::to_string(lineNumber) + ": " + reason;
            return false;
        }
        if (end == text.size())
            break;
    }
    // An unclosed block is reported against the line of its together, after the whole text has
    // been read.
    if (openBlockLine != 0) {
        error = "line " + std::to_string(openBlockLine) + ": together without end";
        return false;
    }
    commands.swap(parsed);
    return true;
}
