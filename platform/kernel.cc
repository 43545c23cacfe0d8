// Critical sections, interlocked counters, ids, the last error, and the small
// runtime helpers that need no state.
#include "internal.h"

#include <winsock2.h>

#include <pthread.h>
#include <sched.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

// A critical section is a plain (not recursive) mutex with its owner and
// recursion count beside it, as on Windows. A thread that finds it taken
// spins a little before it sleeps: the sections are held for microseconds,
// and a waiter put to sleep costs the owner a futex wake and itself a trip
// through the scheduler, which under contention is longer than the wait.
// Only the owner reads or writes `recursion`; any thread reads `owner`, but
// only the owner itself can find its own id there.
struct Section {
  pthread_mutex_t mutex;
  std::atomic<pthread_t> owner;
  int recursion;
};
static_assert(sizeof(Section) <= sizeof(CRITICAL_SECTION::opaque), "CRITICAL_SECTION storage too small");
static_assert(alignof(Section) <= 16, "CRITICAL_SECTION storage misaligned");
static_assert(std::atomic<pthread_t>::is_always_lock_free, "owner must be lock-free");
static_assert(sizeof(OSVERSIONINFOA) == 148, "OSVERSIONINFOA layout");
static_assert(sizeof(GUID) == 16, "GUID layout");
static_assert(sizeof(LONG) == 4 && sizeof(DWORD) == 4 && sizeof(HRESULT) == 4, "32-bit types");

namespace {
thread_local DWORD tLastError = 0;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

Section* sectionOf(LPCRITICAL_SECTION cs) { return reinterpret_cast<Section*>(cs->opaque); }

bool ownedByCaller(Section* section) {
  return pthread_equal(section->owner.load(std::memory_order_relaxed), pthread_self()) != 0;
}

void becomeOwner(Section* section) {
  section->owner.store(pthread_self(), std::memory_order_relaxed);
  section->recursion = 1;
}

// Tries to take the section while another thread holds it, for about as long
// as the sections are held (1000 pauses: about ten microseconds here); false
// when it stayed taken.
bool spinToEnter(Section* section) {
  const int kSpins = 1000;
  for (int i = 0; i < kSpins; ++i) {
    if (section->owner.load(std::memory_order_relaxed) == pthread_t() &&
        pthread_mutex_trylock(&section->mutex) == 0)
      return true;
    cpuRelax();
  }
  return false;
}

// The thread's kernel id, asked once per thread. A forked child's only
// thread asks again (see the fork handler below).
thread_local DWORD tThreadId = 0;

void forgetThreadIdInChild() { tThreadId = 0; }
}  // namespace

namespace qvplat {

BOOL fail(DWORD error) {
  tLastError = error;
  return FALSE;
}

DWORD errorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOSPC: return ERROR_DISK_FULL;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    default: return ERROR_ACCESS_DENIED;
  }
}

std::string lowerText(const std::string& text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equalsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && lowerText(a) == lowerText(b);
}

}  // namespace qvplat

extern "C" {

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  Section* section = new (cs->opaque) Section;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_NORMAL);
  pthread_mutex_init(&section->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  section->owner.store(pthread_t(), std::memory_order_relaxed);
  section->recursion = 0;
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  Section* section = sectionOf(cs);
  pthread_mutex_destroy(&section->mutex);
  section->~Section();
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
  Section* section = sectionOf(cs);
  if (ownedByCaller(section)) {
    ++section->recursion;
    return;
  }
  if (pthread_mutex_trylock(&section->mutex) != 0 && !spinToEnter(section))
    pthread_mutex_lock(&section->mutex);
  becomeOwner(section);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  Section* section = sectionOf(cs);
  if (ownedByCaller(section)) {
    ++section->recursion;
    return TRUE;
  }
  if (pthread_mutex_trylock(&section->mutex) != 0) return FALSE;
  becomeOwner(section);
  return TRUE;
}

// A thread that does not own the section leaves nothing.
void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  Section* section = sectionOf(cs);
  if (!ownedByCaller(section)) return;
  if (--section->recursion > 0) return;
  section->owner.store(pthread_t(), std::memory_order_relaxed);
  pthread_mutex_unlock(&section->mutex);
}

LONG InterlockedIncrement(LONG volatile* addend) {
  return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedDecrement(LONG volatile* addend) {
  return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedExchange(LONG volatile* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
  LONG expected = comparand;
  __atomic_compare_exchange_n(destination, &expected, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return expected;
}

DWORD GetCurrentThreadId(void) {
  if (tThreadId == 0) {
    static const int forkHandler = pthread_atfork(nullptr, nullptr, forgetThreadIdInChild);
    (void)forkHandler;
    tThreadId = static_cast<DWORD>(syscall(SYS_gettid));
  }
  return tThreadId;
}

DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

DWORD GetLastError(void) { return tLastError; }

void SetLastError(DWORD error) { tLastError = error; }

int _stricmp(const char* a, const char* b) { return strcasecmp(a, b); }

int _strnicmp(const char* a, const char* b, size_t count) { return strncasecmp(a, b, count); }

int WSAStartup(WORD versionRequested, LPWSADATA data) {
  if (data != nullptr) {
    std::memset(data, 0, sizeof *data);
    data->wVersion = versionRequested;
    data->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(data->szDescription, "POSIX sockets");
    std::strcpy(data->szSystemStatus, "Running");
  }
  return 0;
}

int WSACleanup(void) { return 0; }

}  // extern "C"
