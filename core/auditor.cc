#include "core/auditor.h"

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "comm/communicator.h"
#include "comm/log_cipher.h"
#include "comm/scrambled_text_table.h"
#include "records/block_list.h"
#include "records/record_formatter.h"
#include "records/session_table.h"
#include "support/error_log.h"
#include "support/path.h"
#include "support/qv_exception.h"
#include "support/settings.h"
#include "support/startup_paths.h"

namespace {

// Process-wide state, never destroyed: the worker threads may run past the
// module's static destructors.
struct ProcessState {
    TimedLock lock;                      // serialises building and releasing
    std::shared_ptr<Auditor> current;    // under lock
    std::atomic<SessionTable*> liveTable{nullptr};  // the table while `current` is set
    Auditor::Members members;            // set once, by the first complete build
    std::atomic<bool> everBuilt{false};  // set with the first stored Auditor, never cleared
};

ProcessState& state()
{
    static ProcessState* process = new ProcessState();
    return *process;
}

// The members in their fixed order: formatter (with its writer), communicator,
// session table. Built as one object so that a failure part-way frees what
// was made.
struct MemberSet {
    explicit MemberSet(const Settings& settings)
        : recordFormatter(settings),
          communicator(settings),
          sessionTable(recordFormatter, BlockList::instance(), settings.ServerUpdateInterval)
    {
    }
    Auditor::Members members()
    {
        Auditor::Members m;
        m.recordFormatter = &recordFormatter;
        m.communicator = &communicator;
        m.sessionTable = &sessionTable;
        return m;
    }
    RecordFormatter recordFormatter;
    Communicator communicator;
    SessionTable sessionTable;
};

}  // namespace

Auditor::Auditor(const std::string& settingsPath, const Members& members_, bool freshMembers_)
    : members(members_), freshMembers(freshMembers_), lock(settingsPath, 0, 0)
{
}

std::shared_ptr<Auditor> Auditor::instance()
{
    ProcessState& process = state();
    TimedLock::Guard guard(process.lock);
    if (process.current) {
        // A start whose communicator thread could not be created left the
        // Auditor stored; every later use tries the thread again, so that
        // finished files do not pile up unsent for the life of the process.
        // A failure is reported and the Auditor returned all the same: the
        // caller's work (a start-up, the heartbeat's pass) does not need the
        // thread.
        if (!process.current->communicator().isRunning()) {
            try {
                process.current->start();
            } catch (const QVException& e) {
                reportQuietly(Reporter(), e.what());
            }
        }
        return process.current;
    }

    std::string settingsPath = joinPath(moduleDirectory(), Settings::kFileName);
    srand(static_cast<unsigned>(_time32(nullptr)));
    const Settings& settings = Settings::instance();
    bool fresh = process.members.sessionTable == nullptr;
    std::unique_ptr<MemberSet> made(fresh ? new MemberSet(settings) : nullptr);
    Members members = fresh ? made->members() : process.members;
    ErrorLog::instance();
    BlockList::instance();
    ScrambledTextTable::instance();
    LogCipher::instance();
    std::shared_ptr<Auditor> auditor = std::make_shared<Auditor>(settingsPath, members, fresh);
    // From here on the members belong to the process and are never freed.
    made.release();
    process.members = members;
    // Stored before the start: whatever the start calls that asks for the
    // Auditor gets this one, and a failed start is not repeated.
    process.current = auditor;
    process.liveTable.store(members.sessionTable, std::memory_order_release);
    process.everBuilt.store(true, std::memory_order_release);
    auditor->start();
    return auditor;
}

SessionTable& Auditor::currentSessionTable()
{
    if (SessionTable* table = state().liveTable.load(std::memory_order_acquire))
        return *table;
    return instance()->sessionTable();
}

void Auditor::release()
{
    std::shared_ptr<Auditor> released;
    {
        ProcessState& process = state();
        TimedLock::Guard guard(process.lock);
        released.swap(process.current);
        process.liveTable.store(nullptr, std::memory_order_release);
    }
    // The Auditor is freed here, outside the lock, unless a caller still uses it.
}

bool Auditor::everBuilt()
{
    return state().everBuilt.load(std::memory_order_acquire);
}

bool Auditor::communicatorStarted()
{
    ProcessState& process = state();
    TimedLock::Guard guard(process.lock);
    return process.members.communicator != nullptr && process.members.communicator->isRunning();
}

void Auditor::start()
{
    try {
        TimedLock::Guard guard(lock);
        if (freshMembers) {
            freshMembers = false;
            members.recordFormatter->logFileWriter().recoverLeftovers();
        }
        members.communicator->start();
    } catch (const CriticalSectionTimeout&) {
    }
}

void Auditor::periodicUpdate()
{
    members.sessionTable->splitLongSessions();
    members.recordFormatter->logFileWriter().finishAll();
}
