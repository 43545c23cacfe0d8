#include "records/session_table.h"

#include "records/block_list.h"
#include "support/error_log.h"
#include "support/error_texts.h"
#include "support/qv_exception.h"

#include <ctime>
#include <iterator>
#include <list>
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
        writeUnwritten();
        std::list<Piece> pieces;
        uint32_t from = 0;
        bool more = true, lowMemory = false;
        while (more && !lowMemory) {
            more = takePieces(from, cutOff, now, serial, kPiecesPerBatch, pieces, from, lowMemory);
            for (auto piece = pieces.begin(); piece != pieces.end();) {
                auto written = piece++;
                if (!writePiece(*written, now, serial)) unwritten_.splice(unwritten_.end(), pieces, written);
            }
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
                              std::list<Piece>& pieces, uint32_t& next, bool& lowMemory) {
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

void SessionTable::settle(std::list<Piece>& pieces) {
    for (const Piece& piece : pieces)
        if (!piece.restored) uncountStart(piece.entry.start);
    pieces.clear();
}

void SessionTable::countStart(__time32_t start) { ++starts_[start]; }

void SessionTable::uncountStart(__time32_t start) {
    auto found = starts_.find(start);
    if (found != starts_.end() && --found->second == 0) starts_.erase(found);
}

bool SessionTable::write(const SessionEntry& entry, Failure& failure) noexcept {
    try {
        sink_.writeSession(entry);
        return true;
    } catch (const std::bad_alloc&) {
        failure.kind = Failure::kLowMemory;
    } catch (HRESULT raised) {
        failure.kind = Failure::kHResult;
        failure.hr = raised;
    } catch (const QVException& e) {
        failure.kind = Failure::kMessage;
        try {
            failure.message = e.what();
        } catch (...) {
            failure.kind = Failure::kLowMemory;
        }
    } catch (...) {
        failure.kind = Failure::kUnhandled;
    }
    return false;
}

void SessionTable::report(const Failure& failure) const noexcept {
    try {
        std::string message = failure.message;
        if (failure.kind == Failure::kLowMemory) message = lowMemoryText();
        if (failure.kind == Failure::kHResult) describeHResult(failure.hr, message);
        if (failure.kind == Failure::kUnhandled) message = unhandledExceptionText();
        report(message);
    } catch (...) {
    }
}

bool SessionTable::writePiece(Piece& piece, __time32_t now, uint64_t pass) {
    Failure failure;
    if (write(piece.entry, failure)) return true;
    // The failure's text is made only after the session's start is settled:
    // making it may itself run out of memory.
    {
        // While the session is open from the start this pass gave it, the
        // old start comes back and a later pass writes the interval. A
        // session closed or opened again meanwhile no longer runs from that
        // start, and the close may already have written its own piece from
        // it: the piece is kept for the next pass instead.
        TimedLock::Guard guard(lock_);
        auto found = sessions_.find(piece.userId);
        if (found != sessions_.end() && found->second.cutBy == pass && found->second.entry.start == now) {
            // The piece's count of the old start becomes the session's.
            uncountStart(now);
            found->second.entry.start = piece.entry.start;
            found->second.cutBy = 0;
            piece.restored = true;
        } else {
            // A kept piece is written whatever the cut-off: its start no
            // longer counts.
            uncountStart(piece.entry.start);
        }
    }
    report(failure);
    return piece.restored;
}

void SessionTable::writeUnwritten() {
    for (auto piece = unwritten_.begin(); piece != unwritten_.end();) {
        Failure failure;
        if (write(piece->entry, failure)) {
            piece = unwritten_.erase(piece);
        } else {
            report(failure);
            ++piece;
        }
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
