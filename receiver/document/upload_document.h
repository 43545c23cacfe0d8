#ifndef QV_RECEIVER_DOCUMENT_UPLOAD_DOCUMENT_H
#define QV_RECEIVER_DOCUMENT_UPLOAD_DOCUMENT_H

#include <cstddef>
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
    std::string fileText;               // the log file's part of the body
    std::vector<UploadEntry> entries;   // damaged ones included, in document order
    int damagedEntries = 0;             // how many of entries are damaged
};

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
    bool found = false;
    std::string value;              // as sent: the auditor does not escape it
    std::size_t offset = 0;         // of the value in the body
};

// Lenient, line by line: values are taken between their open and close
// texts wherever a line starts with an open text (after blanks). Never fails:
// a damaged document yields what could be recognised, and every entry it
// could not read is kept as a damaged entry. Entry values have their
// character references decoded; the descriptive block's values are taken
// as sent, since the auditor inserts them unescaped. password, when given,
// receives the password field.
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
