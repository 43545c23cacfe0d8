#include "receiver/document/upload_document.h"

#include <cstdlib>
#include <string_view>
#include <utility>

namespace {

enum : int {
    kKindOpen = 0, kVersionOpen = 2, kBroadcasterOpen = 4, kLocalAddressOpen = 6,
    kHeaderFirst = 10, kHeaderThird = 11, kFileIdOpen = 12, kEndOpen = 14, kClientAddressOpen = 16,
    kExtraOpen = 18, kHostNameOpen = 20, kUploadTimeOpen = 22, kEntriesOpen = 24, kEntriesClose = 25,
    kEntryOpen = 26, kEntryClose = 27, kPasswordOpen = 28, kClientIdOpen = 32,
    kAuditorOpen = 34, kAuditorClose = 35, kUploadFirst = 36, kUploadLast = 37, kOsVersionOpen = 38,
    kStartOpen = 40, kPresentationOpen = 42
};

const std::string& slot(const Markup& markup, int number) {
    static const std::string empty;
    return number >= 0 && static_cast<size_t>(number) < markup.slots.size() ? markup.slots[number] : empty;
}

// One line of a body: [begin, next) in the body, next being past its line
// feed; text is the line without leading blanks and trailing blanks or CR,
// starting at textBegin in the body (a view into the body: a document of a
// thousand entries is read without a copy of every line).
struct Line {
    std::string_view text;
    std::size_t begin = 0;
    std::size_t textBegin = 0;
    std::size_t next = 0;
};

template <typename Visit>
void forEachLine(const std::string& body, Visit visit) {
    Line line;
    std::size_t position = 0;
    while (position < body.size()) {
        std::size_t newline = body.find('\n', position);
        std::size_t end = newline == std::string::npos ? body.size() : newline;
        line.begin = position;
        line.next = newline == std::string::npos ? body.size() : newline + 1;
        std::size_t first = position;
        while (first < end && (body[first] == ' ' || body[first] == '\t')) ++first;
        std::size_t stop = end;
        while (stop > first && (body[stop - 1] == ' ' || body[stop - 1] == '\t' || body[stop - 1] == '\r')) --stop;
        line.textBegin = first;
        line.text = std::string_view(body.data() + first, stop - first);
        visit(line);
        position = line.next;
    }
}

// A value line: the line starts with the open text of slot `open`. value is
// what follows it up to the last occurrence of the close text (slot
// open + 1), or the rest of the line when there is none; whole tells whether
// the close text ends the line. valueOffset is the value's place in the line.
struct Value {
    std::string_view text;
    std::size_t offset = 0;
    bool whole = false;
};

bool takeValue(std::string_view line, const Markup& markup, int open, Value& value) {
    const std::string& openText = slot(markup, open);
    if (openText.empty() || line.compare(0, openText.size(), openText) != 0) {
        return false;
    }
    const std::string& closeText = slot(markup, open + 1);
    std::size_t close = closeText.empty() ? std::string::npos : line.rfind(closeText);
    if (close != std::string::npos && close < openText.size()) close = std::string::npos;
    value.offset = openText.size();
    value.whole = close != std::string::npos && close + closeText.size() == line.size();
    value.text = close == std::string::npos ? line.substr(openText.size())
                                            : line.substr(openText.size(), close - openText.size());
    return true;
}

void appendUtf8(unsigned long code, std::string& out) {
    if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (code & 0x3F));
}

// The reference that starts at text[at] ('&'), decoded into out; false when
// it is not one we decode.
bool decodeOne(std::string_view text, std::size_t at, std::size_t semicolon, std::string& out) {
    std::string_view name = text.substr(at + 1, semicolon - at - 1);
    static const struct { const char* name; char byte; } kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& named : kNamed) {
        if (name == named.name) {
            out += named.byte;
            return true;
        }
    }
    if (name.size() < 2 || name[0] != '#') return false;
    bool hex = name[1] == 'x' || name[1] == 'X';
    std::string digits(name.substr(hex ? 2 : 1));
    if (digits.empty() || digits.size() > 7 ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) {
        return false;
    }
    unsigned long code = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    if (code < 256) {
        out += static_cast<char>(code);
    } else {
        appendUtf8(code, out);
    }
    return true;
}

// text with its character references decoded, into out (replacing it).
void decodeInto(std::string_view text, std::string& out) {
    std::size_t amp = text.find('&');
    out.assign(text.substr(0, amp));
    while (amp != std::string::npos) {
        std::size_t semicolon = text.find(';', amp + 1);
        std::size_t nextAmp = text.find('&', amp + 1);
        if (semicolon == std::string::npos || (nextAmp != std::string::npos && nextAmp < semicolon) ||
            semicolon - amp > 12 || !decodeOne(text, amp, semicolon, out)) {
            // Not a reference: the ampersand stands for itself.
            std::size_t stop = nextAmp == std::string::npos ? text.size() : nextAmp;
            out.append(text, amp, stop - amp);
            amp = nextAmp;
            continue;
        }
        std::size_t resume = semicolon + 1;
        amp = text.find('&', resume);
        out.append(text, resume, (amp == std::string::npos ? text.size() : amp) - resume);
    }
}

std::string decodeView(std::string_view text) {
    std::string out;
    decodeInto(text, out);
    return out;
}

class EntryReader {
public:
    // Entries go straight into entries (document order); finish drops those
    // that begin after the file's end.
    EntryReader(const std::string& body, const Markup& markup, std::vector<UploadEntry>& entries)
        : body_(body), markup_(markup), entries_(entries) {}

    bool inEntry() const { return inEntry_; }

    void open(const Line& line) {
        flushStray();
        inEntry_ = true;
        entries_.emplace_back();
        begins_.push_back(line.begin);
        entryBegin_ = line.begin;
    }

    // A line inside the open entry.
    void field(const Line& line) {
        if (line.text.empty()) return;
        static const int kFields[] = {kPresentationOpen, kStartOpen, kEndOpen, kClientIdOpen,
                                      kClientAddressOpen, kExtraOpen};
        UploadEntry& entry = entries_.back();
        std::string* targets[] = {&entry.presentation, &entry.start, &entry.end, &entry.clientId,
                                  &entry.address, &entry.extra};
        Value value;
        for (int i = 0; i < 6; ++i) {
            if (takeValue(line.text, markup_, kFields[i], value)) {
                if (!value.whole || seen_[i]) entry.damaged = true;
                seen_[i] = true;
                decodeInto(value.text, *targets[i]);
                return;
            }
        }
        entry.damaged = true;
    }

    // Ends the open entry before `end` in the body; closed tells whether its
    // close line was seen.
    void close(std::size_t end, bool closed) {
        UploadEntry& entry = entries_.back();
        if (!closed || !seen_[0] || !seen_[1] || !seen_[2]) entry.damaged = true;
        if (entry.damaged) entry.raw.assign(body_, entryBegin_, end - entryBegin_);
        inEntry_ = false;
        for (bool& seen : seen_) seen = false;
    }

    // A line outside every entry that is no part of the file's structure.
    void stray(const Line& line) {
        if (strayBegin_ == std::string::npos) strayBegin_ = line.begin;
        strayEnd_ = line.next;
    }

    void flushStray() {
        if (strayBegin_ == std::string::npos) return;
        entries_.emplace_back();
        entries_.back().damaged = true;
        entries_.back().raw.assign(body_, strayBegin_, strayEnd_ - strayBegin_);
        begins_.push_back(strayBegin_);
        strayBegin_ = std::string::npos;
    }

    // Every entry that begins before fileEnd, in document order.
    void finish(std::size_t fileEnd, UploadDocument& document) {
        if (inEntry_) close(body_.size(), false);
        flushStray();
        std::size_t kept = 0;
        while (kept < begins_.size() && begins_[kept] < fileEnd) ++kept;
        entries_.resize(kept);
        for (const UploadEntry& entry : entries_) {
            if (entry.damaged) ++document.damagedEntries;
        }
    }

private:
    const std::string& body_;
    const Markup& markup_;
    bool inEntry_ = false;
    bool seen_[6] = {false, false, false, false, false, false};
    std::vector<UploadEntry>& entries_;
    std::vector<std::size_t> begins_;  // of each of entries_ in the body
    std::size_t entryBegin_ = 0;
    std::size_t strayBegin_ = std::string::npos;
    std::size_t strayEnd_ = 0;
};

}  // namespace

bool UploadEntry::operator==(const UploadEntry& other) const {
    return presentation == other.presentation && start == other.start && end == other.end &&
           clientId == other.clientId && address == other.address && extra == other.extra &&
           damaged == other.damaged && raw == other.raw;
}


std::string decodeReferences(const std::string& text) { return decodeView(text); }

void parseUpload(const std::string& body, const Markup& markup, UploadDocument& document,
                 PasswordField* password) {
    document = UploadDocument();
    if (password != nullptr) *password = PasswordField();
    enum { Before, InAuditor, File } part = Before;
    std::size_t fileStart = std::string::npos;
    std::size_t fileEnd = std::string::npos;
    EntryReader entries(body, markup, document.entries);
    Value value;

    auto fileLine = [&](const Line& line) {
        std::string_view text = line.text;
        if (entries.inEntry()) {
            if (text == slot(markup, kEntryClose)) {
                entries.close(line.next, true);
                return;
            }
            // An entry left open ends where the next entry or the file's
            // structure begins.
            if (text == slot(markup, kEntryOpen) || text == slot(markup, kEntriesClose) ||
                text == slot(markup, kHeaderFirst)) {
                entries.close(line.begin, false);
            } else {
                entries.field(line);
                return;
            }
        }
        if (text == slot(markup, kEntryOpen)) {
            entries.open(line);
        } else if (text.empty() || text == slot(markup, kHeaderFirst) || text == slot(markup, kHeaderThird) ||
                   text == slot(markup, kEntriesOpen) || text == slot(markup, kUploadFirst) ||
                   text == slot(markup, kUploadLast)) {
            entries.flushStray();
        } else if (text == slot(markup, kEntriesClose)) {
            entries.flushStray();
            fileEnd = line.begin;  // the last one counts: the file text may hold its own
        } else if (takeValue(text, markup, kFileIdOpen, value)) {
            entries.flushStray();
            document.fileIds.emplace_back(value.text);
        } else {
            entries.stray(line);
        }
    };

    forEachLine(body, [&](const Line& line) {
        std::string_view text = line.text;
        if (part == Before && text == slot(markup, kAuditorOpen)) {
            part = InAuditor;
            return;
        }
        if (part == InAuditor) {
            if (text == slot(markup, kAuditorClose)) {
                part = File;
                fileStart = line.next;
            } else if (takeValue(text, markup, kBroadcasterOpen, value)) {
                document.broadcasterId.assign(value.text);
            } else if (takeValue(text, markup, kPasswordOpen, value)) {
                document.passwordGiven = true;
                if (password != nullptr) {
                    password->found = true;
                    password->value.assign(value.text);
                    password->offset = line.textBegin + value.offset;
                }
            } else if (takeValue(text, markup, kUploadTimeOpen, value)) {
                document.uploadTime.assign(value.text);
            } else if (takeValue(text, markup, kLocalAddressOpen, value)) {
                document.address.assign(value.text);
            } else if (takeValue(text, markup, kHostNameOpen, value)) {
                document.host.assign(value.text);
            } else if (takeValue(text, markup, kVersionOpen, value)) {
                document.version.assign(value.text);
            } else if (!text.empty()) {
                // A block that never closed: the file begins here.
                part = File;
                fileStart = line.begin;
                fileLine(line);
            }
            return;
        }
        fileLine(line);
    });
    entries.finish(fileEnd == std::string::npos ? body.size() : fileEnd, document);
    if (fileStart != std::string::npos && fileStart <= body.size()) {
        std::size_t stop = fileEnd != std::string::npos && fileEnd >= fileStart ? fileEnd : body.size();
        document.fileText = body.substr(fileStart, stop - fileStart);
    } else {
        document.fileText = body;
    }
}

std::string withoutPassword(const std::string& body, const PasswordField& password) {
    if (!password.found || password.offset > body.size()) return body;
    std::string out = body;
    out.erase(password.offset, password.value.size());
    return out;
}

void parseHeartbeat(const std::string& body, const Markup& markup, HeartbeatDocument& document) {
    document = HeartbeatDocument();
    Value value;
    forEachLine(body, [&](const Line& line) {
        std::string_view text = line.text;
        if (takeValue(text, markup, kBroadcasterOpen, value)) document.broadcasterId.assign(value.text);
        else if (takeValue(text, markup, kLocalAddressOpen, value)) document.address.assign(value.text);
        else if (takeValue(text, markup, kHostNameOpen, value)) document.host.assign(value.text);
        else if (takeValue(text, markup, kKindOpen, value)) document.kind.assign(value.text);
        else if (takeValue(text, markup, kVersionOpen, value)) document.version.assign(value.text);
        else if (takeValue(text, markup, kOsVersionOpen, value)) document.os.assign(value.text);
    });
}
