#ifndef QV_RECORDS_SESSION_TABLE_H
#define QV_RECORDS_SESSION_TABLE_H

#include "records/audit_record.h"
#include "support/timed_lock.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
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
// The table's lock guards the map (and its count of starts) only and is
// never held while an entry is formatted or written: closeSession and
// splitLongSessions hand sessions to the sink after releasing it, so opens
// and closes on the server's threads never wait for a write.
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
    // stays open from now. The pieces are copied, and their sessions' starts
    // moved to now, under the table's lock a batch at a time; they are
    // written outside it. So a close that comes while the pass runs writes
    // its own piece from now, and each piece ends where the next begins. A
    // piece that fails to write is reported and gives its session back its
    // old start, if the session is still open from the start the pass gave
    // it (a later pass writes the interval then); otherwise (the session was
    // closed or opened again meanwhile) the piece is kept, and every later
    // pass tries it again, before it cuts anything, until it is written. The
    // pass goes on with the next session. One pass at a time; never throws.
    void splitLongSessions();

    // For inspection: the number of open sessions, and a copy of one.
    size_t size() const;
    bool find(uint32_t userId, SessionEntry& out) const;

private:
    // A session and the pass that last moved its start (0: none since it was
    // opened or its start was set by an open).
    struct Slot {
        SessionEntry entry;
        uint64_t cutBy = 0;
    };
    struct Piece {
        uint32_t userId;
        SessionEntry entry;     // [the session's old start, now]
        bool restored = false;  // its failure gave the session the old start back
    };
    // Why a write failed, held without making its text: the text may need
    // memory that has run out.
    struct Failure {
        enum Kind { kLowMemory, kHResult, kMessage, kUnhandled } kind = kUnhandled;
        HRESULT hr = 0;
        std::string message;
    };

    // Settles the previous batch in `pieces`, then copies up to `limit`
    // pieces of sessions from key `from` on, looking at a bounded number of
    // sessions, and moves their starts to `now`; false when no session
    // starts before the cut-off any more, the walk reached the table's end
    // or memory ran out (lowMemory set; the pieces taken stay valid). `next`
    // is where the next batch begins.
    bool takePieces(uint32_t from, int64_t cutOff, __time32_t now, uint64_t pass, size_t limit,
                    std::list<Piece>& pieces, uint32_t& next, bool& lowMemory);
    // Hands entry to the sink; false with failure filled in when it fails.
    bool write(const SessionEntry& entry, Failure& failure) noexcept;
    // Writes a piece of this pass; false when it failed and its session no
    // longer runs from the pass's start, so the caller keeps it (its old
    // start is no longer counted then).
    bool writePiece(Piece& piece, __time32_t now, uint64_t pass);
    // Tries the kept pieces again, oldest first; the written ones are dropped.
    void writeUnwritten();
    // Under lock_: the written pieces stop counting their old starts.
    void settle(std::list<Piece>& pieces);
    // Under lock_. countStart may throw std::bad_alloc with nothing changed.
    void countStart(__time32_t start);
    void uncountStart(__time32_t start);
    void report(const std::string& message) const;
    void report(const Failure& failure) const noexcept;

    SessionSink& sink_;
    const BlockList& blocks_;
    int32_t intervalMinutes_;
    Reporter report_;
    mutable TimedLock lock_;         // guards sessions_
    std::map<uint32_t, Slot> sessions_;
    // Under lock_: how many sessions start at each time, plus the pieces of
    // the running pass, taken and not yet settled, at their old starts. The
    // earliest tells a pass whether anything is left to cut.
    std::map<__time32_t, size_t> starts_;
    TimedLock passLock_;             // one splitLongSessions at a time; guards passes_ and unwritten_
    uint64_t passes_ = 0;
    // Failed pieces whose sessions were closed or opened again meanwhile.
    // Kept in a list, so that keeping one moves it from the pass's batch
    // without allocating: memory running out is one reason a piece fails.
    std::list<Piece> unwritten_;
};

#endif
