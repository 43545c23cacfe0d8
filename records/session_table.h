#ifndef QV_RECORDS_SESSION_TABLE_H
#define QV_RECORDS_SESSION_TABLE_H

#include "records/audit_record.h"
#include "support/timed_lock.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

class BlockList;

// One client session as the table keeps it.
struct SessionEntry {
    std::string clientId;
    std::string clientAddress;
    std::string presentationName;
    std::string extraText;
    __time32_t start = 0;  // start of the interval the next entry covers
    __time32_t end = 0;    // 0 while the session is open
    std::string controlProtocol;  // kept, never written into an entry
};

// Where finished sessions go (the RecordFormatter). writeSession logs or
// drops the session; it may throw. It must not take the session table's
// lock.
class SessionSink {
public:
    virtual void writeSession(const SessionEntry& entry) = 0;

protected:
    ~SessionSink() = default;
};

// Pairs each client's open with its close, keyed by user id, and cuts
// sessions that stay open into pieces of about an hour.
//
// Lock order: the table's lock is taken before the writer's (splitLongSessions
// writes while holding it); closeSession writes after releasing it.
class SessionTable {
public:
    using Reporter = std::function<void(const std::string&)>;

    // sink receives finished sessions; blocks is consulted for every open;
    // serverUpdateIntervalMinutes is the period of splitLongSessions (1..60).
    // report receives the failures splitLongSessions survives (empty: the
    // process-wide reportError).
    SessionTable(SessionSink& sink, const BlockList& blocks,
                 int32_t serverUpdateIntervalMinutes, Reporter report = Reporter());

    SessionTable(const SessionTable&) = delete;
    SessionTable& operator=(const SessionTable&) = delete;

    // kind 1 goes to openSession, kind 2 to closeSession, any other kind is
    // ignored. Throws what those throw. Any thread.
    void submit(const AuditRecord& record);

    // Starts a session for record.userId unless the presentation is blocked;
    // a second open for the same user only moves its start. Throws
    // std::bad_alloc with the table unchanged.
    void openSession(const AuditRecord& record);

    // Ends the user's session at record.time and hands it to the sink after
    // releasing the lock. No session: nothing happens. A sink failure is
    // passed on; the session is gone either way.
    void closeSession(const AuditRecord& record);

    // The periodic pass: every session whose start is before
    // now + interval * 60 - 3600 is handed to the sink as [start, now] and
    // stays open from now. A failure of one session is reported and leaves
    // that session's start unchanged (its interval is written by a later
    // pass); the pass goes on with the next session. Never throws.
    void splitLongSessions();

    // For inspection: the number of open sessions, and a copy of one.
    size_t size() const;
    bool find(uint32_t userId, SessionEntry& out) const;

private:
    void report(const std::string& message) const;

    SessionSink& sink_;
    const BlockList& blocks_;
    int32_t intervalMinutes_;
    Reporter report_;
    mutable TimedLock lock_;
    std::map<uint32_t, SessionEntry> sessions_;
};

#endif
