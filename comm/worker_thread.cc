/*
 * Runs a derived object's run on a new Windows thread: start hands the object to _beginthreadex,
 * and the static entry casts it back and calls run.
 */
#include "comm/worker_thread.h"

#include "support/qv_exception.h"

WorkerThread::WorkerThread() : argument_(nullptr), threadHandle_(0) {}

WorkerThread::~WorkerThread() {}

void WorkerThread::start(void* argument) {
    // Set before launching, since the new thread reads it at once.
    argument_ = argument;
    unsigned threadId = 0;
    uintptr_t handle = _beginthreadex(nullptr, 0, &WorkerThread::threadEntry, this, 0, &threadId);
    if (handle == 0) {
        throw QVException("Unable to create new thread");
    }
    threadHandle_ = handle;
}

unsigned __stdcall WorkerThread::threadEntry(void* self) {
    WorkerThread* worker = static_cast<WorkerThread*>(self);
    try {
        return worker->run(worker->argument_);
    } catch (...) {
        return 0;
    }
}
