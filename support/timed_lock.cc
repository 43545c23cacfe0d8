/*
 * Wraps a Win32 critical section. The constructor initialises it and stores the name and options;
 * enter, leave and Guard map directly onto entering and leaving it.
 */
#include "support/timed_lock.h"

TimedLock::TimedLock(const std::string& name, unsigned char option1, unsigned char option2)
    : name_(name), option1_(option1), option2_(option2) {
    InitializeCriticalSection(&section_);
}

TimedLock::~TimedLock() { DeleteCriticalSection(&section_); }

void TimedLock::enter() { EnterCriticalSection(&section_); }

void TimedLock::leave() { LeaveCriticalSection(&section_); }

TimedLock::Guard::Guard(TimedLock& lock) : lock_(lock) { lock_.enter(); }

TimedLock::Guard::~Guard() { lock_.leave(); }
