/*
 * Builds upload and heartbeat request texts for receiver tests from the markup texts in
 * ScrambledTextTable. valueLine wraps each value between an open slot and the slot right after it.
 * entries makes Entry rows, and logFile puts them under one header that carries a file id.
 * uploadBody places an auditor block before that text and the closing texts after it.
 * uploadRequest or heartbeatRequest then puts the HTTP headers in front, with a Content-Length
 * taken from the body.
 */
#ifndef QV_RECEIVER_TESTING_UPLOAD_FIXTURE_H
#define QV_RECEIVER_TESTING_UPLOAD_FIXTURE_H

// Upload and heartbeat documents and requests exactly as the auditor builds
// them, from its own markup table; for tests and benchmarks of the receiver.

#include "comm/scrambled_text_table.h"

#include <string>
#include <vector>

namespace upload_fixture {

struct Entry {
    std::string presentation;  // as written: already escaped
    std::string start = "06/15/2021 10:00:00";
    std::string end = "06/15/2021 10:10:00";
    std::string clientId;
    std::string address = "10.2.2.2";
};

// The close text is always the slot after open, so open must name an open slot. Every value ends
// up on a line of its own, ended by a line feed.
inline std::string valueLine(int open, const std::string& value) {
    const ScrambledTextTable& t = ScrambledTextTable::instance();
    return std::string(t[open]) + value + t[open + 1] + "\n";
}

// The log file's plain text: one header with fileId, then the entries.
inline std::string logFile(const std::string& fileId, const std::vector<Entry>& entries) {
    const ScrambledTextTable& t = ScrambledTextTable::instance();
    typedef ScrambledTextTable S;
    std::string text = std::string(t[S::kHeaderFirst]) + "\n" + valueLine(S::kFileIdOpen, fileId) +
                       t[S::kHeaderThird] + "\n" + t[S::kEntriesOpen] + "\n";
    for (const Entry& entry : entries) {
        // Each value line inside an entry is indented by a tab, and the extra slot is always
        // written, with an empty value.
        text += std::string(t[S::kEntryOpen]) + "\n\t" + valueLine(S::kPresentationOpen, entry.presentation) + "\t" +
                valueLine(S::kStartOpen, entry.start) + "\t" + valueLine(S::kEndOpen, entry.end) + "\t" +
                valueLine(S::kClientIdOpen, entry.clientId) + "\t" + valueLine(S::kClientAddressOpen, entry.address) +
                "\t" + valueLine(S::kExtraOpen, "") + t[S::kEntryClose] + "\n";
    }
    return text;
}

// An upload body around a log file's text.
inline std::string uploadBody(const std::string& broadcaster, const std::string& password,
                              const std::string& fileText, const std::string& host = "host") {
    const ScrambledTextTable& t = ScrambledTextTable::instance();
    typedef ScrambledTextTable S;
    // fileText goes between the auditor close and the entries close. The text from logFile
    // supplies the entries open but not its close, which is added here after it.
    return std::string(t[S::kUploadFirst]) + "\n" + t[S::kAuditorOpen] + "\n" +
           valueLine(S::kBroadcasterOpen, broadcaster) + valueLine(S::kPasswordOpen, password) +
           valueLine(S::kUploadTimeOpen, "06/15/2021 10:20:30") + valueLine(S::kLocalAddressOpen, "10.1.1.1") +
           valueLine(S::kHostNameOpen, host) + valueLine(S::kVersionOpen, "1.2.0.4.2") + t[S::kAuditorClose] +
           "\n" + fileText + t[S::kEntriesClose] + "\n" + t[S::kUploadLast] + "\n";
}

// n entries of one file, their client ids made from tag.
inline std::vector<Entry> entries(int n, const std::string& tag) {
    std::vector<Entry> out;
    for (int i = 0; i < n; ++i) {
        Entry entry;
        // i % 17 repeats presentation names: with n = 20, entries 0 and 17 both get clip0, while
        // their client ids stay distinct.
        entry.presentation = "/live/" + tag + "/clip" + std::to_string(i % 17);
        entry.clientId = "wmt-" + tag + "-" + std::to_string(i);
        out.push_back(entry);
    }
    return out;
}

inline std::string heartbeatBody(const std::string& broadcaster) {
    const ScrambledTextTable& t = ScrambledTextTable::instance();
    typedef ScrambledTextTable S;
    return std::string(t[S::kPingFirst]) + "\n" + valueLine(S::kBroadcasterOpen, broadcaster) +
           valueLine(S::kLocalAddressOpen, "10.1.1.1") + valueLine(S::kHostNameOpen, "host") +
           valueLine(S::kKindOpen, "wmt") + valueLine(S::kVersionOpen, "1.2.0.4.2") +
           valueLine(S::kOsVersionOpen, "WinNT 6.1.0 ") + t[S::kPingLast] + "\n";
}

// The whole upload request, headers as the auditor writes them.
inline std::string uploadRequest(const std::string& headerBroadcaster, const std::string& fileName,
                                 const std::string& body) {
    // Every header line but the last ends in a bare line feed, and the last is followed by CR LF
    // CR LF before the body. Content-Length counts the body's bytes, so a 100-byte body gives
    // Content-Length: 100.
    return "POST /log/receiver.html HTTP/1.0\nContent-Type: text/xml\nAuthorization: Basic Tm9QbGFjZTpxdmF1\n"
           "BroadcasterId: " + headerBroadcaster + "\nOriginalFilename: " + fileName +
           "\nAuditorVersion: 1.2.0.4.2\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string heartbeatRequest(const std::string& body) {
    // Unlike uploadRequest, this header block ends with two bare line feeds rather than CR LF CR
    // LF.
    return "POST /auditor/ping.html HTTP/1.0\nContent-Type: text/xml\nAuthorization: Basic Tm9QbGFjZTpxdmF1\n"
           "Content-Length: " + std::to_string(body.size()) + "\n\n" + body;
}

}  // namespace upload_fixture

#endif
