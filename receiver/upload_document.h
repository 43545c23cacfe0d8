#ifndef QV_RECEIVER_UPLOAD_DOCUMENT_H
#define QV_RECEIVER_UPLOAD_DOCUMENT_H

#include <string>
#include <vector>

// The 44 markup texts the auditor builds its documents from, by slot.
struct Markup {
    static const int kSlotCount = 44;
    std::vector<std::string> slots;  // kSlotCount texts

    // The auditor's own table.
    static Markup fromScrambledTable();
};

struct UploadEntry {
    std::string presentation;
    std::string start;
    std::string end;
    std::string clientId;
    std::string address;
    std::string extra;
};

struct UploadDocument {
    std::string broadcasterId;
    std::string uploadTime;
    std::string address;
    std::string host;
    std::string version;
    bool passwordGiven = false;         // the password itself is never kept
    std::vector<std::string> fileIds;   // one per log-file header, in order
    std::string fileText;               // the log file's part of the body
    std::vector<UploadEntry> entries;
    int damagedEntries = 0;             // entries with no recognisable value
};

struct HeartbeatDocument {
    std::string broadcasterId;
    std::string address;
    std::string host;
    std::string kind;
    std::string version;
    std::string os;
};

// Lenient, line by line: values are taken between their open and close
// texts wherever a line starts with an open text (after blanks); anything
// unrecognised is skipped. Never fails: a damaged document yields what could
// be recognised.
void parseUpload(const std::string& body, const Markup& markup, UploadDocument& document);
void parseHeartbeat(const std::string& body, const Markup& markup, HeartbeatDocument& document);

#endif
