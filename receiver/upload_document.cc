/*
 * Parses upload and heartbeat bodies line by line against a Markup's slot texts and yields what it
 * can from damaged input. forEachLine hands each blank-stripped line, with its raw byte range, to
 * a visitor. takeValue recognises a value by its open slot text at the start of a line.
 * parseUpload fills document fields inside the auditor block, then collects entries and file ids,
 * and notes where the log file's text begins and ends in the raw body. parseHeartbeat takes every
 * recognised value from any line, and a later value overwrites an earlier one.
 */
#include "receiver/upload_document.h"

namespace {

// These are the open slot numbers; each close text is the slot one higher, which takeValue reads
// as open + 1.
enum : int {
    kKindOpen = 0, kVersionOpen = 2, kBroadcasterOpen = 4, kLocalAddressOpen = 6,
    kFileIdOpen = 12, kEndOpen = 14, kClientAddressOpen = 16, kExtraOpen = 18,
    kHostNameOpen = 20, kUploadTimeOpen = 22, kEntriesOpen = 24, kEntriesClose = 25,
    kEntryOpen = 26, kEntryClose = 27, kPasswordOpen = 28, kClientIdOpen = 32,
    kAuditorOpen = 34, kAuditorClose = 35, kOsVersionOpen = 38, kStartOpen = 40,
    kPresentationOpen = 42
};

// A number outside the slots yields one shared empty string instead of indexing past the vector.
const std::string& slot(const Markup& markup, int number) {
    static const std::string empty;
    return number >= 0 && static_cast<size_t>(number) < markup.slots.size() ? markup.slots[number] : empty;
}

// Strips leading spaces and tabs, and trailing spaces, tabs and carriage returns, so CR LF lines
// still equal their markup. For example, "\t<a>x</a>\r" becomes "<a>x</a>", and a line of only
// blanks, or only "\r", becomes empty.
std::string stripBlanks(const std::string& line) {
    std::string::size_type first = line.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    std::string::size_type last = line.find_last_not_of(" \t\r");
    return line.substr(first, last - first + 1);
}

// When line starts with the open text of slot `open`, value becomes what
// follows it, up to the close text (slot open + 1) at the end or, failing
// that, its last occurrence; without a close text the rest of the line.
bool takeValue(const std::string& line, const Markup& markup, int open, std::string& value) {
    const std::string& openText = slot(markup, open);
    if (openText.empty() || line.compare(0, openText.size(), openText) != 0) {
        return false;
    }
    const std::string& closeText = slot(markup, open + 1);
    std::string rest = line.substr(openText.size());
    // Taking the last close text keeps any earlier copy inside the value: with close </s4>,
    // "<s4>a</s4>b</s4>" gives "a</s4>b".
    std::string::size_type close = closeText.empty() ? std::string::npos : rest.rfind(closeText);
    // When no close text is found, for example because a line break cut the value, the rest of the
    // line becomes the value.
    value = close == std::string::npos ? rest : rest.substr(0, close);
    return true;
}

// begin and end are raw offsets into body, taken before stripping, and end sits at the line feed
// or at the end of the body. A final line feed adds no empty line, because position then equals
// the size.
template <typename Visit>
void forEachLine(const std::string& body, Visit visit) {
    std::string::size_type position = 0;
    while (position < body.size()) {
        std::string::size_type newline = body.find('\n', position);
        std::string::size_type end = newline == std::string::npos ? body.size() : newline;
        visit(stripBlanks(body.substr(position, end - position)), position, end);
        position = end + 1;
    }
}

// An entry counts as damaged only when none of its six values was recognised.
bool anyValue(const UploadEntry& entry) {
    return !(entry.presentation.empty() && entry.start.empty() && entry.end.empty() &&
             entry.clientId.empty() && entry.address.empty() && entry.extra.empty());
}

}  // namespace

void parseUpload(const std::string& body, const Markup& markup, UploadDocument& document) {
    // Reset first, so a reused document keeps nothing from an earlier parse.
    document = UploadDocument();
    bool inAuditor = false;
    bool inEntry = false;
    bool fileStarted = false;
    std::string::size_type fileStart = std::string::npos;
    std::string::size_type fileEnd = std::string::npos;
    UploadEntry entry;
    std::string value;

    forEachLine(body, [&](const std::string& line, std::string::size_type begin,
                          std::string::size_type end) {
        // The auditor block can open only before the file text has started, so an auditor open
        // text inside the log file does not start a second block.
        if (!fileStarted && line == slot(markup, kAuditorOpen)) {
            inAuditor = true;
            return;
        }
        if (inAuditor) {
            if (line == slot(markup, kAuditorClose)) {
                inAuditor = false;
                fileStarted = true;
                // The file text starts just past the auditor close's line feed. end + 1 may equal
                // body.size() when the close is the last line, and the check after the loop allows
                // that.
                fileStart = end + 1;
            } else if (takeValue(line, markup, kBroadcasterOpen, value)) {
                document.broadcasterId = value;
            } else if (takeValue(line, markup, kPasswordOpen, value)) {
                document.passwordGiven = true;  // and forgotten at once
            } else if (takeValue(line, markup, kUploadTimeOpen, value)) {
                document.uploadTime = value;
            } else if (takeValue(line, markup, kLocalAddressOpen, value)) {
                document.address = value;
            } else if (takeValue(line, markup, kHostNameOpen, value)) {
                document.host = value;
            } else if (takeValue(line, markup, kVersionOpen, value)) {
                document.version = value;
            }
            return;
        }
        // An entries close met while an entry is open does not end the file. It falls through to
        // the entry branch below and is ignored as an unrecognised line.
        if (line == slot(markup, kEntriesClose) && !inEntry) {
            fileEnd = begin;  // the last one counts: the file text may hold its own
            return;
        }
        if (line == slot(markup, kEntryOpen)) {
            if (inEntry) {  // an entry left open: keep what it had
                if (anyValue(entry)) document.entries.push_back(entry); else ++document.damagedEntries;
            }
            inEntry = true;
            entry = UploadEntry();
            return;
        }
        if (inEntry && line == slot(markup, kEntryClose)) {
            if (anyValue(entry)) document.entries.push_back(entry); else ++document.damagedEntries;
            inEntry = false;
            return;
        }
        if (inEntry) {
            if (takeValue(line, markup, kPresentationOpen, value)) entry.presentation = value;
            else if (takeValue(line, markup, kStartOpen, value)) entry.start = value;
            else if (takeValue(line, markup, kEndOpen, value)) entry.end = value;
            else if (takeValue(line, markup, kClientIdOpen, value)) entry.clientId = value;
            else if (takeValue(line, markup, kClientAddressOpen, value)) entry.address = value;
            else if (takeValue(line, markup, kExtraOpen, value)) entry.extra = value;
            return;
        }
        // Outside entries and the auditor block, only file ids are taken, one per header. A second
        // header in the file text therefore adds a second id.
        if (takeValue(line, markup, kFileIdOpen, value)) {
            document.fileIds.push_back(value);
        }
    });
    // An entry still open when the body ends is kept or counted as damaged in the same way, so a
    // body cut off mid-entry keeps what it had.
    if (inEntry) {
        if (anyValue(entry)) document.entries.push_back(entry); else ++document.damagedEntries;
    }
    // Only an auditor close sets fileStart; without one, the whole body is the file text. An
    // entries close met before the auditor block leaves fileEnd before fileStart, and the text
    // then runs to the end of the body.
    if (fileStart != std::string::npos && fileStart <= body.size()) {
        std::string::size_type stop = fileEnd != std::string::npos && fileEnd >= fileStart ? fileEnd : body.size();
        document.fileText = body.substr(fileStart, stop - fileStart);
    } else {
        document.fileText = body;
    }
}

// Line structure is ignored: a value is taken from any line that starts with its open text.
void parseHeartbeat(const std::string& body, const Markup& markup, HeartbeatDocument& document) {
    document = HeartbeatDocument();
    std::string value;
    forEachLine(body, [&](const std::string& line, std::string::size_type, std::string::size_type) {
        if (takeValue(line, markup, kBroadcasterOpen, value)) document.broadcasterId = value;
        else if (takeValue(line, markup, kLocalAddressOpen, value)) document.address = value;
        else if (takeValue(line, markup, kHostNameOpen, value)) document.host = value;
        else if (takeValue(line, markup, kKindOpen, value)) document.kind = value;
        else if (takeValue(line, markup, kVersionOpen, value)) document.version = value;
        else if (takeValue(line, markup, kOsVersionOpen, value)) document.os = value;
    });
}
