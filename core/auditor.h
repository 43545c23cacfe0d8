// The process-wide owner of the plug-in's long-lived machinery: the session
// table, the record formatter with its log file writer, and the communicator.
// Building the first Auditor also brings up the other process-wide objects in
// a fixed order: settings, error log, block list, scrambled texts, cipher.
//
// The members outlive every Auditor. A released Auditor is freed once no
// thread still uses it, and the next one reuses the same members, so the
// process keeps one communicator thread and one log file writer (two writers
// would append to the same working files, two communicators would send and
// delete the same files) and sessions open across a release still close.
#ifndef QV_CORE_AUDITOR_H
#define QV_CORE_AUDITOR_H

#include <memory>
#include <string>

#include "support/timed_lock.h"

class Communicator;
class RecordFormatter;
class SessionTable;
class Settings;

class Auditor {
public:
    // The objects an Auditor works with; owned by whoever made them.
    struct Members {
        RecordFormatter* recordFormatter = nullptr;
        Communicator* communicator = nullptr;
        SessionTable* sessionTable = nullptr;
    };

    // The process's Auditor, built and started on first use. Concurrent first
    // uses build one. The first build makes the members from the settings;
    // later builds (after release) reuse them. A failing build leaves no
    // Auditor and passes the exception on; the next call starts again. A
    // failing start (the communicator thread cannot be created) is passed on
    // but leaves the Auditor stored; every later call whose communicator
    // thread does not run starts it again, and reports (does not pass on) a
    // failure to do so. Any thread.
    static std::shared_ptr<Auditor> instance();

    // The session table of the process's Auditor, building the Auditor when
    // there is none (as instance() does). Lock-free while an Auditor exists:
    // the table outlives every Auditor. Any thread.
    static SessionTable& currentSessionTable();

    // Forgets the process's Auditor; the object itself goes when its last user
    // lets go. The members, their threads and the heartbeat thread go on.
    static void release();

    // Whether an Auditor has ever been stored in this process (also one whose
    // start failed, and one released since). Lock-free; any thread.
    static bool everBuilt();

    // Whether the communicator thread of the process's members runs.
    static bool communicatorStarted();

    // An Auditor over given members; settingsPath names its lock. With
    // freshMembers its start first finishes the leftovers of an earlier run.
    Auditor(const std::string& settingsPath, const Members& members, bool freshMembers);
    Auditor(const Auditor&) = delete;
    Auditor& operator=(const Auditor&) = delete;

    // Finishes the working files an earlier run left behind (fresh members
    // only) and starts the communicator thread unless it runs already.
    // Throws QVException "Unable to create new thread".
    void start();

    // The periodic pass of the heartbeat thread: cuts long sessions, then
    // finishes every thread's working file, so interim entries land in files
    // the same pass finishes.
    void periodicUpdate();

    SessionTable& sessionTable() { return *members.sessionTable; }
    RecordFormatter& recordFormatter() { return *members.recordFormatter; }
    Communicator& communicator() { return *members.communicator; }

private:
    Members members;
    bool freshMembers;
    TimedLock lock;
};

#endif
