// Threads started with _beginthreadex, and their handles.
//
// A handle points at a ThreadRecord shared by the thread and its handle; the
// record is freed when both the thread has ended and the handle is closed.
// Live handles are kept in a set so that a stale or foreign handle is refused
// instead of followed.
#include "internal.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <set>

namespace {

struct ThreadRecord {
  unsigned(__stdcall* start)(void*);
  void* argument;
  std::shared_ptr<qvplat::ClockThread> clock;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  unsigned exitCode = 0;
  DWORD threadId = 0;
  bool idKnown = false;
  int owners = 2;  // the thread and the handle
};

std::mutex& handlesMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::set<ThreadRecord*>& handles() {
  static std::set<ThreadRecord*>* h = new std::set<ThreadRecord*>;
  return *h;
}

void dropOwner(ThreadRecord* record) {
  bool last;
  {
    std::lock_guard<std::mutex> lock(record->mutex);
    last = --record->owners == 0;
  }
  if (last) delete record;
}

// Looks up a live handle; the record stays valid while its handle is open,
// and callers must not close a handle that another call is still using.
ThreadRecord* findHandle(HANDLE handle) {
  std::lock_guard<std::mutex> lock(handlesMutex());
  auto* record = static_cast<ThreadRecord*>(handle);
  return handles().count(record) != 0 ? record : nullptr;
}

void* threadMain(void* raw) {
  auto* record = static_cast<ThreadRecord*>(raw);
  // On Windows a write to a connection the peer has closed fails with an
  // error; here the kernel would raise SIGPIPE and end the whole host
  // process. With the signal blocked in the thread the write fails with EPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  qvplat::clockAdoptThread(record->clock);
  {
    std::lock_guard<std::mutex> lock(record->mutex);
    record->threadId = GetCurrentThreadId();
    record->idKnown = true;
    record->ended.notify_all();
  }
  unsigned code = 0;
  try {
    code = record->start(record->argument);
  } catch (...) {
    // A thread body must not let an exception out; ending the thread with a
    // failure code beats taking the whole process down.
    code = static_cast<unsigned>(E_UNEXPECTED);
  }
  qvplat::clockThreadEnded(record->clock);
  {
    std::lock_guard<std::mutex> lock(record->mutex);
    record->exitCode = code;
    record->done = true;
    record->ended.notify_all();
  }
  dropOwner(record);
  return nullptr;
}

}  // namespace

extern "C" {

uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned(__stdcall* start)(void*),
                         void* argument, unsigned flags, unsigned* threadId) {
  (void)security;
  if (start == nullptr || flags != 0) {
    errno = EINVAL;
    return 0;
  }
  if (qvplat::hookFailThreadCreate()) {
    errno = EAGAIN;
    return 0;
  }
  ThreadRecord* record = nullptr;
  try {
    record = new ThreadRecord;
    record->start = start;
    record->argument = argument;
    record->clock = qvplat::clockNewThread();
    std::lock_guard<std::mutex> lock(handlesMutex());
    handles().insert(record);
  } catch (...) {
    if (record != nullptr && record->clock) qvplat::clockThreadEnded(record->clock);
    delete record;
    errno = ENOMEM;
    return 0;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize != 0) pthread_attr_setstacksize(&attr, stackSize < 65536 ? 65536 : stackSize);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, threadMain, record);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    qvplat::clockThreadEnded(record->clock);
    {
      std::lock_guard<std::mutex> lock(handlesMutex());
      handles().erase(record);
    }
    delete record;
    errno = rc;
    return 0;
  }
  if (threadId != nullptr) {
    std::unique_lock<std::mutex> lock(record->mutex);
    record->ended.wait(lock, [&] { return record->idKnown; });
    *threadId = record->threadId;
  }
  return reinterpret_cast<uintptr_t>(record);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  ThreadRecord* record = findHandle(handle);
  if (record == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  std::unique_lock<std::mutex> lock(record->mutex);
  if (milliseconds == INFINITE) {
    record->ended.wait(lock, [&] { return record->done; });
    return WAIT_OBJECT_0;
  }
  bool done = record->ended.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                     [&] { return record->done; });
  return done ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  ThreadRecord* record = findHandle(thread);
  if (record == nullptr) return qvplat::fail(ERROR_INVALID_HANDLE);
  if (exitCode == nullptr) return qvplat::fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(record->mutex);
  *exitCode = record->done ? record->exitCode : STILL_ACTIVE;
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  auto* record = static_cast<ThreadRecord*>(handle);
  {
    std::lock_guard<std::mutex> lock(handlesMutex());
    if (handles().erase(record) == 0) return qvplat::fail(ERROR_INVALID_HANDLE);
  }
  dropOwner(record);
  return TRUE;
}

}  // extern "C"
