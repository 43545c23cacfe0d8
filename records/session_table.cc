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
        found->second.start = record.time;
        return;
    }
    SessionEntry entry;
    entry.clientId = record.clientId;
    entry.clientAddress = record.clientAddress;
    entry.presentationName = record.presentationName;
    entry.extraText = record.extraText;
    entry.start = record.time;
    entry.end = 0;
    entry.controlProtocol = record.controlProtocol;
    sessions_.emplace(record.userId, std::move(entry));
}

void SessionTable::closeSession(const AuditRecord& record) {
    SessionEntry entry;
    {
        TimedLock::Guard guard(lock_);
        auto found = sessions_.find(record.userId);
        if (found == sessions_.end()) return;
        entry = std::move(found->second);
        sessions_.erase(found);
    }
    entry.end = record.time;
    sink_.writeSession(entry);
}

void SessionTable::splitLongSessions() {
    try {
        TimedLock::Guard guard(lock_);
        __time32_t now = _time32(nullptr);
        // Computed wide so that a clock near the end of the 32-bit range
        // cannot wrap the comparison.
        int64_t cutOff = static_cast<int64_t>(now) + static_cast<int64_t>(intervalMinutes_) * 60 - 3600;
        for (auto& item : sessions_) {
            SessionEntry& session = item.second;
            if (static_cast<int64_t>(session.start) >= cutOff) continue;
            session.end = now;
            try {
                sink_.writeSession(session);
                session.start = now;
            } catch (const std::bad_alloc&) {
                report(lowMemoryText());
            } catch (const QVException& e) {
                report(e.what());
            } catch (...) {
                report(unhandledExceptionText());
            }
            session.end = 0;
        }
    } catch (...) {
        // Only the reporter itself can end up here; the pass must not throw.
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
    out = found->second;
    return true;
}

void SessionTable::report(const std::string& message) const {
    reportQuietly(report_, message);
}
