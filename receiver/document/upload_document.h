#ifndef QV_RECEIVER_DOCUMENT_UPLOAD_DOCUMENT_H
#define QV_RECEIVER_DOCUMENT_UPLOAD_DOCUMENT_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// The 44 markup texts the auditor builds its documents from, by slot.
struct Markup {
    static const int kSlotCount = 44;
    std::vector<std::string> slots;  // kSlotCount texts

    // The auditor's own table.
    static Markup fromScrambledTable();
};

// One entry of a log file. Values have their character references decoded.
// A damaged entry is one the parser could not read whole (a chunk that did
// not decrypt, a line it does not know, a value without its close text, a
// missing presentation, start or end, an entry never closed, or text between
// entries): it keeps whatever values it could read, and raw holds its bytes
// exactly as they were in the document.
struct UploadEntry {
    std::string presentation;
    std::string start;
    std::string end;
    std::string clientId;
    std::string address;
    std::string extra;
    bool damaged = false;
    std::string raw;  // only for a damaged entry

    bool operator==(const UploadEntry& other) const;
    bool operator!=(const UploadEntry& other) const { return !(*this == other); }
};

struct UploadDocument {
    std::string broadcasterId;
    std::string uploadTime;
    std::string address;
    std::string host;
    std::string version;
    bool passwordGiven = false;         // the password itself is never kept here
    std::vector<std::string> fileIds;   // one per log-file header, in order
    std::string fileText;               // the log file's part of the body (parseUpload only)
    std::size_t fileBegin = 0;          // where that part is in the body: [fileBegin, fileEnd)
    std::size_t fileEnd = 0;
    std::size_t entriesEnd = 0;         // entries that begin here or after are no part of the document
    std::vector<UploadEntry> entries;   // damaged ones included, in document order
    int damagedEntries = 0;             // how many of entries are damaged
};

// What an auditor can write, with a margin: a log file ends at 1000 entries
// (its MaxRecords), and a damaged file may read as up to two entries per
// chunk (a chunk and the stray text after it). More is refused unread.
const std::size_t kMaxUploadEntries = 2048;
// One line, and one entry's text, are at most a chunk of the auditor's log
// file (65,535 bytes) and its framing. A longer line is read as several
// lines; a longer entry or run of stray text is cut into damaged entries of
// at most kLongestEntry bytes, so that what is kept never needs more memory.
const std::size_t kLongestLine = 128 * 1024;
const std::size_t kLongestEntry = 256 * 1024;

struct HeartbeatDocument {
    std::string broadcasterId;
    std::string address;
    std::string host;
    std::string kind;
    std::string version;
    std::string os;
};

// Where the password sits in an upload body, so the caller can check it and
// then cut it out of the body before the body is kept anywhere.
struct PasswordField {
    bool found = false;             // the auditor block's password line
    std::string value;              // as sent: the auditor does not escape it
    std::size_t offset = 0;         // of the value in the body
    int fields = 0;                 // password lines anywhere in the body; only
                                    // found's may be cut, so a body with any other
                                    // one must not be kept
};

// Reads an upload body fed in pieces, in memory proportional to the longest
// line and entry rather than to the body: only the parsed entries (the
// store's batch) grow with it. The result is the same whatever the pieces.
// One thread at a time.
//
// The auditor block comes first in an auditor's document; sender() says
// when it has been read, so the sender can be checked before any entry is.
class UploadParser {
public:
    // Each entry once it is read whole, with its offset in the body: it may
    // be moved from. Entries are given in document order, and those that
    // begin at or after the document's fileEnd (known at finish) are no part
    // of the document.
    using EntrySink = std::function<void(UploadEntry& entry, std::size_t begin)>;

    // markup, document and password outlive the parser. document and
    // password (when given) are reset and filled as the body is read;
    // entries go into document.entries (and damagedEntries is counted),
    // or when sink is given, to it alone. Reading stops once more than
    // maxEntries entries were found (0: no limit): see tooManyEntries().
    UploadParser(const Markup& markup, UploadDocument& document, PasswordField* password,
                 std::size_t maxEntries = kMaxUploadEntries, EntrySink sink = nullptr);
    ~UploadParser();
    UploadParser(const UploadParser&) = delete;
    UploadParser& operator=(const UploadParser&) = delete;

    // Reads size bytes of the body. With pauseAtSender set, reading stops
    // right after the line that ended the auditor block (its close line, or
    // for a block never closed the file's first line, which is read), and
    // the bytes consumed up to there are returned; otherwise all of them.
    std::size_t feed(const char* data, std::size_t size, bool pauseAtSender = false);
    // The body ended: the document is complete (fileText is not filled in;
    // fileBegin and fileEnd say where it is).
    void finish();

    enum class Sender {
        Pending,  // the auditor block has not ended yet
        Read,     // the block came first and has ended: its values are in the document
        Absent,   // something other than the block came first
    };
    Sender sender() const;
    bool tooManyEntries() const;
    std::size_t consumed() const;  // bytes read so far

private:
    class Impl;
    Impl* impl_;
};

// Lenient, line by line: values are taken between their open and close
// texts wherever a line starts with an open text (after blanks). Never fails:
// a damaged document yields what could be recognised, and every entry it
// could not read is kept as a damaged entry. Entry values have their
// character references decoded; the descriptive block's values are taken
// as sent, since the auditor inserts them unescaped. password, when given,
// receives the password field. The whole body at once through UploadParser,
// without an entry limit, and with fileText filled in.
void parseUpload(const std::string& body, const Markup& markup, UploadDocument& document,
                 PasswordField* password = nullptr);
void parseHeartbeat(const std::string& body, const Markup& markup, HeartbeatDocument& document);

// body without the password's value (the markup around it stays), for
// keeping the document: passwords are never stored in clear.
std::string withoutPassword(const std::string& body, const PasswordField& password);

// Decodes the five named references (&amp; &lt; &gt; &quot; &apos;) and
// numeric ones (&#10; &#x0A;): a code below 256 becomes that byte (the
// auditor's text is 8-bit), a larger one its UTF-8 form. A reference that is
// none of these, or &#0;, is left as it is.
std::string decodeReferences(const std::string& text);

#endif
