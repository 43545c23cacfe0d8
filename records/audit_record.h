#ifndef QV_RECORDS_AUDIT_RECORD_H
#define QV_RECORDS_AUDIT_RECORD_H

#include <windows.h>

#include <cstdint>
#include <string>

// One captured client event, built by the event entry and handed to
// SessionTable::submit on the calling thread. The table copies what it keeps.
struct AuditRecord {
    static constexpr int32_t kOpen = 1;
    static constexpr int32_t kClose = 2;

    explicit AuditRecord(uint32_t userId_ = 0) : userId(userId_) {}
    virtual ~AuditRecord() {}

    int32_t kind = 0;          // kOpen, kClose; 0 until set
    uint32_t userId;           // the server's per-client user id
    __time32_t time = 0;       // when the event was captured
    std::string clientId;      // the player's identifier, or empty
    std::string clientAddress; // dotted IPv4 text
    std::string controlProtocol;
    std::string presentationName;
    std::string extraText;     // carried into the entry unchanged
};

#endif
