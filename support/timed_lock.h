#ifndef QV_SUPPORT_TIMED_LOCK_H
#define QV_SUPPORT_TIMED_LOCK_H

#include <windows.h>

#include <string>

// The system's one mutual-exclusion primitive: a recursive critical section.
// enter() waits without limit and never throws; the owning thread may enter
// again and must leave as many times as it entered. Waiters are woken in no
// promised order. Must not be held by any thread when destroyed.
//
// Lock order: SessionTable, then LogFileWriter (its own lock, then a working
// file's), then ErrorLog. The ErrorLog's lock is always the innermost;
// nothing takes another lock while holding it.
class TimedLock {
public:
    // name and the two options are kept for identification only.
    explicit TimedLock(const std::string& name = std::string(),
                       unsigned char option1 = 0, unsigned char option2 = 0);
    virtual ~TimedLock();

    TimedLock(const TimedLock&) = delete;
    TimedLock& operator=(const TimedLock&) = delete;

    void enter();
    void leave();  // owning thread only

    const std::string& name() const { return name_; }

    // Enters on construction, leaves on destruction, also while an
    // exception passes through the guarded scope.
    class Guard {
    public:
        explicit Guard(TimedLock& lock);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        TimedLock& lock_;
    };

private:
    std::string name_;
    // Kept for the owners that pass them; no operation reads them.
    [[maybe_unused]] unsigned char option1_;
    [[maybe_unused]] unsigned char option2_;
    CRITICAL_SECTION section_;
};

#endif
