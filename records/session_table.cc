#include "records/session_table.h"

#include "records/block_list.h"
#include "support/error_log.h"
#include "support/error_texts.h"
#include "support/qv_exception.h"

#include <ctime>
#include <new>
#include <utility>

SessionTable::SessionTable(SessionSink& sink, const BlockList& blocks,
                           int32_t serverUpdateIntervalMinutes, Reporter report)
    : sink_(sink), blocks_(blocks), intervalMinutes_(serverUpdateIntervalMinutes),
      report_(std::move(report)) {}

void SessionTable::submit(const AuditRecord& record) {
    if (record.kind == AuditRecord::kOpen)
        openSession(record);
    else if (record.kind == AuditRecord::kClose)
        closeSession(record);
}

void SessionTable::openSession(const AuditRecord& record) {
    if (blocks_.isBlocked(record.presentationName)) return;
    TimedLock::Guard guard(lock_);
    auto found = sessions_.find(record.userId);
    if (found != sessions_.end()) {
        countStart(record.time);
        uncountStart(found->second.entry.start);
        found->second.entry.start = record.time;
        found->second.cutBy = 0;
        return;
    }
    Slot slot;
    SessionEntry& entry = slot.entry;
    entry.clientId = record.clientId;
    entry.clientAddress = record.clientAddress;
    entry.presentationName = record.presentationName;
    entry.extraText = record.extraText;
    entry.start = record.time;
    entry.end = 0;
    entry.controlProtocol = record.controlProtocol;
    countStart(record.time);
    try {
        sessions_.emplace(record.userId, std::move(slot));
    } catch (...) {
        uncountStart(record.time);
        throw;
    }
}

void SessionTable::closeSession(const AuditRecord& record) {
    SessionEntry entry;
    {
        TimedLock::Guard guard(lock_);
        auto found = sessions_.find(record.userId);
        if (found == sessions_.end()) return;
        uncountStart(found->second.entry.start);
        entry = std::move(found->second.entry);
        sessions_.erase(found);
    }
    entry.end = record.time;
    sink_.writeSession(entry);
}

namespace {

// Sessions copied, and sessions looked at, per hold of the table's lock:
// short enough that an open or close waits microseconds, long enough that the
// walk's lookups do not count. The second bound matters when most sessions
// are young: a hold that walked a table of a million of them in one go to
// find the next long one would stop every open and close for tens of
// milliseconds.
const size_t kPiecesPerBatch = 256;
const size_t kSessionsPerBatch = 2048;

}  // namespace

void SessionTable::splitLongSessions() {
    try {
        TimedLock::Guard pass(passLock_);
        uint64_t serial = ++passes_;
        __time32_t now = _time32(nullptr);
        // Computed wide so that a clock near the end of the 32-bit range
        // cannot wrap the comparison.
        int64_t cutOff = static_cast<int64_t>(now) + static_cast<int64_t>(intervalMinutes_) * 60 - 3600;
        std::vector<Piece> pieces;
        pieces.reserve(kPiecesPerBatch);
        uint32_t from = 0;
        bool more = true, lowMemory = false;
        while (more && !lowMemory) {
            more = takePieces(from, cutOff, now, serial, kPiecesPerBatch, pieces, from, lowMemory);
            for (Piece& piece : pieces) writePiece(piece, now, serial);
        }
        {
            TimedLock::Guard guard(lock_);
            settle(pieces);
        }
        // The rest of the table keeps its starts for a later pass.
        if (lowMemory) report(lowMemoryText());
    } catch (...) {
        // Only the reporter itself can end up here; the pass must not throw.
    }
}

bool SessionTable::takePieces(uint32_t from, int64_t cutOff, __time32_t now, uint64_t pass, size_t limit,
                              std::vector<Piece>& pieces, uint32_t& next, bool& lowMemory) {
    TimedLock::Guard guard(lock_);
    settle(pieces);
    // When nothing starts before the cut-off any more, the rest of the walk
    // would only look at sessions the pass leaves alone (typically all the
    // younger clients, whose user ids come after those of the long ones).
    if (starts_.empty() || static_cast<int64_t>(starts_.begin()->first) >= cutOff) return false;
    auto it = sessions_.lower_bound(from);
    size_t visited = 0;
    for (; it != sessions_.end() && pieces.size() < limit && visited < kSessionsPerBatch; ++it, ++visited) {
        Slot& slot = it->second;
        if (static_cast<int64_t>(slot.entry.start) >= cutOff) continue;
        try {
            pieces.push_back(Piece{it->first, slot.entry});
        } catch (const std::bad_alloc&) {
            lowMemory = true;  // the pieces taken so far are still written
            return false;
        }
        try {
            // The session now starts at `now`; its old start stays counted
            // for the piece until the piece is settled.
            countStart(now);
        } catch (const std::bad_alloc&) {
            pieces.pop_back();
            lowMemory = true;
            return false;
        }
        pieces.back().entry.end = now;
        slot.entry.start = now;
        slot.cutBy = pass;
    }
    if (it == sessions_.end()) return false;
    next = it->first;
    return true;
}

void SessionTable::settle(std::vector<Piece>& pieces) {
    for (const Piece& piece : pieces)
        if (!piece.restored) uncountStart(piece.entry.start);
    pieces.clear();
}

void SessionTable::countStart(__time32_t start) { ++starts_[start]; }

void SessionTable::uncountStart(__time32_t start) {
    auto found = starts_.find(start);
    if (found != starts_.end() && --found->second == 0) starts_.erase(found);
}

void SessionTable::writePiece(Piece& piece, __time32_t now, uint64_t pass) {
    // The failure's text is made only after the session's start is settled:
    // making it may itself run out of memory.
    enum { kLowMemory, kHResult, kMessage, kUnhandled } failure = kUnhandled;
    HRESULT hr = 0;
    std::string message;
    try {
        sink_.writeSession(piece.entry);
        return;
    } catch (const std::bad_alloc&) {
        failure = kLowMemory;
    } catch (HRESULT raised) {
        failure = kHResult;
        hr = raised;
    } catch (const QVException& e) {
        failure = kMessage;
        try {
            message = e.what();
        } catch (...) {
            failure = kLowMemory;
        }
    } catch (...) {
        failure = kUnhandled;
    }
    {
        // While the session is open from the start this pass gave it, the
        // old start comes back and a later pass writes the interval. A
        // session closed or reopened meanwhile no longer runs from that
        // start; its piece is lost, as a failed close's entry is.
        TimedLock::Guard guard(lock_);
        auto found = sessions_.find(piece.userId);
        if (found != sessions_.end() && found->second.cutBy == pass && found->second.entry.start == now) {
            // The piece's count of the old start becomes the session's.
            uncountStart(now);
            found->second.entry.start = piece.entry.start;
            found->second.cutBy = 0;
            piece.restored = true;
        }
    }
    try {
        if (failure == kLowMemory) message = lowMemoryText();
        if (failure == kHResult) describeHResult(hr, message);
        if (failure == kUnhandled) message = unhandledExceptionText();
        report(message);
    } catch (...) {
    }
}

size_t SessionTable::size() const {
    TimedLock::Guard guard(lock_);
    return sessions_.size();
}

bool SessionTable::find(uint32_t userId, SessionEntry& out) const {
    TimedLock::Guard guard(lock_);
    auto found = sessions_.find(userId);
    if (found == sessions_.end()) return false;
    out = found->second.entry;
    return true;
}

void SessionTable::report(const std::string& message) const {
    reportQuietly(report_, message);
}
