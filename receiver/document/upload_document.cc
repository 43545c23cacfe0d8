#include "receiver/document/upload_document.h"

#include <cstdlib>
#include <cstring>
#include <functional>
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
// feed; bytes is all of it; text is the line without leading blanks and
// trailing blanks or CR, starting at textBegin in the body.
struct Line {
    std::string_view bytes;
    std::string_view text;
    std::size_t begin = 0;
    std::size_t textBegin = 0;
    std::size_t next = 0;
};

// line.bytes set to `bytes` at `begin`: the rest of line from it.
void describeLine(std::string_view bytes, std::size_t begin, Line& line) {
    line.bytes = bytes;
    line.begin = begin;
    line.next = begin + bytes.size();
    std::size_t end = bytes.size();
    if (end > 0 && bytes[end - 1] == '\n') --end;
    std::size_t first = 0;
    while (first < end && (bytes[first] == ' ' || bytes[first] == '\t')) ++first;
    std::size_t stop = end;
    while (stop > first && (bytes[stop - 1] == ' ' || bytes[stop - 1] == '\t' || bytes[stop - 1] == '\r')) --stop;
    line.textBegin = begin + first;
    line.text = bytes.substr(first, stop - first);
}

template <typename Visit>
void forEachLine(const std::string& body, Visit visit) {
    Line line;
    std::size_t position = 0;
    while (position < body.size()) {
        std::size_t newline = body.find('\n', position);
        std::size_t next = newline == std::string::npos ? body.size() : newline + 1;
        describeLine(std::string_view(body.data() + position, next - position), position, line);
        visit(line);
        position = next;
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

// Entries as they are read, into the document's entries (document order).
// Each entry's bytes, and each run of stray text, are kept while they are
// read, for the raw text of a damaged one; both are bounded by kLongestEntry.
class EntryReader {
public:
    // With a sink, each entry goes to it once read whole, and entries keeps
    // none of them.
    EntryReader(const Markup& markup, std::vector<UploadEntry>& entries, std::size_t maxEntries,
                UploadParser::EntrySink sink)
        : markup_(markup), entries_(entries), maxEntries_(maxEntries), sink_(std::move(sink)) {}

    bool inEntry() const { return inEntry_; }
    bool tooMany() const { return tooMany_; }
    // Whether line would make the open entry longer than an entry can be.
    bool overlong(const Line& line) const { return entryBytes_.size() + line.bytes.size() > kLongestEntry; }

    void open(const Line& line) {
        flushStray();
        if (!add(line.begin)) return;
        inEntry_ = true;
        entryBytes_.assign(line.bytes);
    }

    // A line inside the open entry.
    void field(const Line& line) {
        entryBytes_.append(line.bytes);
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

    // Ends the open entry: with its close line, or (closeLine null) before
    // the line that ended it, or at the end of the body.
    void close(const Line* closeLine) {
        UploadEntry& entry = entries_.back();
        if (closeLine != nullptr) entryBytes_.append(closeLine->bytes);
        if (closeLine == nullptr || !seen_[0] || !seen_[1] || !seen_[2]) entry.damaged = true;
        if (entry.damaged) entry.raw.swap(entryBytes_);
        entryBytes_.clear();
        inEntry_ = false;
        for (bool& seen : seen_) seen = false;
        done();
    }

    // A line outside every entry that is no part of the file's structure.
    void stray(const Line& line) {
        if (!strayBytes_.empty() && strayBytes_.size() + line.bytes.size() > kLongestEntry) flushStray();
        if (strayBytes_.empty()) strayBegin_ = line.begin;
        strayBytes_.append(line.bytes);
    }

    void flushStray() {
        if (strayBytes_.empty()) return;
        if (add(strayBegin_)) {
            entries_.back().damaged = true;
            entries_.back().raw.swap(strayBytes_);
            done();
        }
        strayBytes_.clear();
    }

    // Every entry that begins before fileEnd, in document order.
    void finish(std::size_t fileEnd, UploadDocument& document) {
        if (inEntry_) close(nullptr);
        flushStray();
        if (sink_) return;
        std::size_t kept = 0;
        while (kept < begins_.size() && begins_[kept] < fileEnd) ++kept;
        entries_.resize(kept);
        for (const UploadEntry& entry : entries_) {
            if (entry.damaged) ++document.damagedEntries;
        }
    }

private:
    bool add(std::size_t begin) {
        if (maxEntries_ != 0 && added_ >= maxEntries_) {
            tooMany_ = true;
            return false;
        }
        ++added_;
        entries_.emplace_back();
        begins_.push_back(begin);
        return true;
    }

    // The last entry is read whole.
    void done() {
        if (!sink_) return;
        sink_(entries_.back(), begins_.back());
        entries_.clear();
        begins_.clear();
    }

    const Markup& markup_;
    bool inEntry_ = false;
    bool tooMany_ = false;
    bool seen_[6] = {false, false, false, false, false, false};
    std::vector<UploadEntry>& entries_;
    std::size_t maxEntries_;
    UploadParser::EntrySink sink_;
    std::size_t added_ = 0;
    std::vector<std::size_t> begins_;  // of each of entries_ in the body
    std::string entryBytes_;           // the open entry's text so far
    std::string strayBytes_;           // the stray run's text so far
    std::size_t strayBegin_ = 0;
};

}  // namespace

class UploadParser::Impl {
public:
    Impl(const Markup& markup, UploadDocument& document, PasswordField* password, std::size_t maxEntries,
         EntrySink sink)
        : markup_(markup), document_(document), password_(password),
          entries_(markup, document.entries, maxEntries, std::move(sink)) {}

    std::size_t feed(const char* data, std::size_t size, bool pauseAtSender) {
        std::size_t used = 0;
        while (used < size && !entries_.tooMany()) {
            if (pauseAtSender && sender() != Sender::Pending) break;
            const char* newline = static_cast<const char*>(memchr(data + used, '\n', size - used));
            std::size_t take = newline == nullptr ? size - used : static_cast<std::size_t>(newline - (data + used)) + 1;
            bool whole = newline != nullptr;
            if (pending_.size() + take >= kLongestLine) {
                // A line longer than any an auditor writes is read in pieces.
                take = kLongestLine - pending_.size();
                whole = true;
            }
            if (whole && pending_.empty()) {
                line(std::string_view(data + used, take));
            } else {
                pending_.append(data + used, take);
                if (whole) {
                    line(pending_);
                    pending_.clear();
                }
            }
            used += take;
        }
        if (entries_.tooMany()) used = size;
        consumed_ += used;
        return used;
    }

    void finish() {
        if (!pending_.empty() && !entries_.tooMany()) line(pending_);
        pending_.clear();
        std::size_t total = consumed_;
        document_.entriesEnd = fileEnd_ == std::string::npos ? total : fileEnd_;
        entries_.finish(document_.entriesEnd, document_);
        if (fileStart_ != std::string::npos && fileStart_ <= total) {
            document_.fileBegin = fileStart_;
            document_.fileEnd = fileEnd_ != std::string::npos && fileEnd_ >= fileStart_ ? fileEnd_ : total;
        } else {
            document_.fileBegin = 0;
            document_.fileEnd = total;
        }
    }

    Sender sender() const {
        if (!firstIsBlock_) return Sender::Absent;
        return part_ == File ? Sender::Read : Sender::Pending;
    }
    bool tooManyEntries() const { return entries_.tooMany(); }
    std::size_t consumed() const { return consumed_; }

private:
    // One line at lineStart_ (the body's offset of bytes).
    void line(std::string_view bytes) {
        Line current;
        describeLine(bytes, lineStart_, current);
        lineStart_ = current.next;
        Value value;
        if (takeValue(current.text, markup_, kPasswordOpen, value) && password_ != nullptr) ++password_->fields;
        std::string_view text = current.text;
        if (part_ == Before && text == slot(markup_, kAuditorOpen)) {
            part_ = InAuditor;
            return;
        }
        if (part_ == Before && !text.empty() && text != slot(markup_, kUploadFirst)) firstIsBlock_ = false;
        if (part_ == InAuditor) {
            auditorLine(current);
            return;
        }
        fileLine(current);
    }

    void auditorLine(const Line& line) {
        std::string_view text = line.text;
        Value value;
        if (text == slot(markup_, kAuditorClose)) {
            part_ = File;
            fileStart_ = line.next;
        } else if (takeValue(text, markup_, kBroadcasterOpen, value)) {
            document_.broadcasterId.assign(value.text);
        } else if (takeValue(text, markup_, kPasswordOpen, value)) {
            document_.passwordGiven = true;
            if (password_ != nullptr) {
                password_->found = true;
                password_->value.assign(value.text);
                password_->offset = line.textBegin + value.offset;
            }
        } else if (takeValue(text, markup_, kUploadTimeOpen, value)) {
            document_.uploadTime.assign(value.text);
        } else if (takeValue(text, markup_, kLocalAddressOpen, value)) {
            document_.address.assign(value.text);
        } else if (takeValue(text, markup_, kHostNameOpen, value)) {
            document_.host.assign(value.text);
        } else if (takeValue(text, markup_, kVersionOpen, value)) {
            document_.version.assign(value.text);
        } else if (!text.empty()) {
            // A block that never closed: the file begins here.
            part_ = File;
            fileStart_ = line.begin;
            fileLine(line);
        }
    }

    void fileLine(const Line& line) {
        std::string_view text = line.text;
        if (entries_.inEntry()) {
            if (text == slot(markup_, kEntryClose)) {
                entries_.close(&line);
                return;
            }
            // An entry left open ends where the next entry or the file's
            // structure begins, or where it would grow past any entry.
            if (text == slot(markup_, kEntryOpen) || text == slot(markup_, kEntriesClose) ||
                text == slot(markup_, kHeaderFirst) || entries_.overlong(line)) {
                entries_.close(nullptr);
            } else {
                entries_.field(line);
                return;
            }
        }
        Value value;
        if (text == slot(markup_, kEntryOpen)) {
            entries_.open(line);
        } else if (text.empty() || text == slot(markup_, kHeaderFirst) || text == slot(markup_, kHeaderThird) ||
                   text == slot(markup_, kEntriesOpen) || text == slot(markup_, kUploadFirst) ||
                   text == slot(markup_, kUploadLast)) {
            entries_.flushStray();
        } else if (text == slot(markup_, kEntriesClose)) {
            entries_.flushStray();
            fileEnd_ = line.begin;  // the last one counts: the file text may hold its own
        } else if (takeValue(text, markup_, kFileIdOpen, value)) {
            entries_.flushStray();
            document_.fileIds.emplace_back(value.text);
        } else {
            entries_.stray(line);
        }
    }

    enum Part { Before, InAuditor, File };
    const Markup& markup_;
    UploadDocument& document_;
    PasswordField* password_;
    EntryReader entries_;
    Part part_ = Before;
    bool firstIsBlock_ = true;  // nothing but the block's open came first
    std::size_t fileStart_ = std::string::npos;
    std::size_t fileEnd_ = std::string::npos;
    std::size_t lineStart_ = 0;
    std::size_t consumed_ = 0;
    std::string pending_;  // a line not yet whole
};

UploadParser::UploadParser(const Markup& markup, UploadDocument& document, PasswordField* password,
                           std::size_t maxEntries, EntrySink sink) {
    document = UploadDocument();
    if (password != nullptr) *password = PasswordField();
    impl_ = new Impl(markup, document, password, maxEntries, std::move(sink));
}

UploadParser::~UploadParser() { delete impl_; }

std::size_t UploadParser::feed(const char* data, std::size_t size, bool pauseAtSender) {
    return impl_->feed(data, size, pauseAtSender);
}

void UploadParser::finish() { impl_->finish(); }
UploadParser::Sender UploadParser::sender() const { return impl_->sender(); }
bool UploadParser::tooManyEntries() const { return impl_->tooManyEntries(); }
std::size_t UploadParser::consumed() const { return impl_->consumed(); }

bool UploadEntry::operator==(const UploadEntry& other) const {
    return presentation == other.presentation && start == other.start && end == other.end &&
           clientId == other.clientId && address == other.address && extra == other.extra &&
           damaged == other.damaged && raw == other.raw;
}


std::string decodeReferences(const std::string& text) { return decodeView(text); }

void parseUpload(const std::string& body, const Markup& markup, UploadDocument& document,
                 PasswordField* password) {
    UploadParser parser(markup, document, password, 0);
    parser.feed(body.data(), body.size());
    parser.finish();
    document.fileText.assign(body, document.fileBegin, document.fileEnd - document.fileBegin);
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
