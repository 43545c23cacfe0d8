#ifndef QV_COMM_WORKER_THREAD_H
#define QV_COMM_WORKER_THREAD_H

#include <windows.h>
#include <process.h>

#include <cstdint>

// Base of the objects that own one worker thread. A derived class supplies
// run(); start() launches a thread that calls it once with the argument given.
// Nothing here stops, waits for or closes the thread: it ends when run returns
// and otherwise lives as long as the process.
class WorkerThread {
public:
    WorkerThread();
    virtual ~WorkerThread();

    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Stores argument and starts the thread at once. Raises QVException
    // "Unable to create new thread" when the thread cannot be created; the
    // object then stays unstarted. Not to be called twice on one object.
    void start(void* argument);

    // The thread body. Whatever it raises is swallowed by the thread entry,
    // which then returns 0: no exception ends the process.
    virtual unsigned run(void* argument) = 0;

    // What _beginthreadex returned; 0 until started.
    uintptr_t threadHandle() const { return threadHandle_; }

private:
    static unsigned __stdcall threadEntry(void* self);

    void* argument_;
    uintptr_t threadHandle_;
};

#endif
