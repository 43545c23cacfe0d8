/*
 * Tests for the platform's Windows API layer on POSIX: critical sections, interlocked counters,
 * per-thread ids and last errors, _beginthreadex handles and their waits and exit codes, and the
 * socket helpers. The thread tests start workers with _beginthreadex or std::thread and read
 * results back through memory passed as the argument. waitForRelease spins on the shared gRelease
 * flag, so its test must reset the flag before starting the thread and set it before the infinite
 * wait.
 */
#include <process.h>
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace {

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  // The probe runs on a fresh thread because the owner's own TryEnter would only raise the
  // recursion count and succeed.
  auto otherCanEnter = [&] {
    BOOL entered = FALSE;
    std::thread t([&] {
      entered = TryEnterCriticalSection(&cs);
      if (entered) LeaveCriticalSection(&cs);
    });
    t.join();
    return entered != FALSE;
  };
  EXPECT_FALSE(otherCanEnter());
  LeaveCriticalSection(&cs);
  // One Leave drops the recursion from 2 to 1, so the mutex stays locked.
  EXPECT_FALSE(otherCanEnter()) << "still held once";
  LeaveCriticalSection(&cs);
  EXPECT_TRUE(otherCanEnter());
  DeleteCriticalSection(&cs);
}

// Threads that enter twice each time and count in plain memory: any slip in
// the exclusion shows as a lost count (and as a race under TSan).
TEST(CriticalSection, ExcludesUnderContention) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  const int kThreads = 4, kRounds = 20000;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        EnterCriticalSection(&cs);
        EnterCriticalSection(&cs);
        // The read happens while entered twice and the write after one Leave, so a lost count
        // shows the section was released while still held once.
        long seen = counter;
        LeaveCriticalSection(&cs);
        counter = seen + 1;
        LeaveCriticalSection(&cs);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(static_cast<long>(kThreads) * kRounds, counter);
  DeleteCriticalSection(&cs);
}

TEST(CriticalSection, OnlyTheOwnerCanLeaveIt) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  BOOL entered = TRUE;
  std::thread other([&] {
    // ownedByCaller is false here, so Leave returns early and the mutex stays locked, which makes
    // the TryEnter below fail.
    LeaveCriticalSection(&cs);  // not the owner: nothing happens
    entered = TryEnterCriticalSection(&cs);
    if (entered) LeaveCriticalSection(&cs);
  });
  other.join();
  EXPECT_FALSE(entered);
  LeaveCriticalSection(&cs);
  std::thread after([&] {
    entered = TryEnterCriticalSection(&cs);
    if (entered) LeaveCriticalSection(&cs);
  });
  after.join();
  EXPECT_TRUE(entered);
  DeleteCriticalSection(&cs);
}

TEST(Interlocked, OperationsReturnWhatWindowsReturns) {
  LONG volatile value = 5;
  EXPECT_EQ(6, InterlockedIncrement(&value));
  EXPECT_EQ(5, InterlockedDecrement(&value));
  EXPECT_EQ(5, InterlockedExchange(&value, 9));
  // The call returns the prior value; 4 does not match 9, so nothing is stored.
  EXPECT_EQ(9, InterlockedCompareExchange(&value, 1, 4));  // no match: unchanged
  EXPECT_EQ(9, value);
  EXPECT_EQ(9, InterlockedCompareExchange(&value, 1, 9));
  EXPECT_EQ(1, value);

  LONG volatile counter = 0;
  std::thread a([&] { for (int i = 0; i < 10000; ++i) InterlockedIncrement(&counter); });
  std::thread b([&] { for (int i = 0; i < 10000; ++i) InterlockedDecrement(&counter); });
  a.join();
  b.join();
  // 10000 atomic increments and 10000 decrements interleave and must cancel to 0.
  EXPECT_EQ(0, counter);
}

unsigned __stdcall reportId(void* raw) {
  *static_cast<DWORD*>(raw) = GetCurrentThreadId();
  SetLastError(77);
  return 3;
}

TEST(Threads, IdsHandlesAndLastErrorsBelongToTheirThread) {
  SetLastError(5);
  DWORD seen = 0;
  unsigned id = 0;
  uintptr_t h = _beginthreadex(nullptr, 0, reportId, &seen, 0, &id);
  ASSERT_NE(0u, h);
  HANDLE handle = reinterpret_cast<HANDLE>(h);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(handle, INFINITE));
  EXPECT_EQ(seen, id);
  EXPECT_NE(GetCurrentThreadId(), id);
  // reportId set 77 on its own thread; tLastError is thread_local, so this thread still sees 5.
  EXPECT_EQ(5u, GetLastError()) << "the thread's last error is its own";
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(handle, &code));
  EXPECT_EQ(3u, code);
  EXPECT_TRUE(CloseHandle(handle));
  // The handle is already closed, so the second close fails with ERROR_INVALID_HANDLE, and a later
  // wait returns WAIT_FAILED.
  EXPECT_FALSE(CloseHandle(handle));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(handle, 0));

  errno = 0;
  // A CREATE_SUSPENDED flag makes the call return 0 and set errno to EINVAL.
  EXPECT_EQ(0u, _beginthreadex(nullptr, 0, reportId, &seen, CREATE_SUSPENDED, nullptr));
  EXPECT_EQ(EINVAL, errno);
}

std::atomic<bool> gRelease{false};

unsigned __stdcall waitForRelease(void*) {
  while (!gRelease) Sleep(0);
  return 0;
}

// The id is kept per thread; the only thread of a forked child has the
// child's process id as its own, not its parent's thread id.
TEST(Threads, AForkedChildHasItsOwnThreadId) {
  DWORD parent = GetCurrentThreadId();
  // The first call caches the kernel thread id and registers the fork handler that clears the
  // cache in a child.
  EXPECT_EQ(static_cast<DWORD>(syscall(SYS_gettid)), parent);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child's cached id was cleared, so it asks the kernel again; the exit status carries the
  // comparison back to the parent.
  if (pid == 0) _exit(GetCurrentThreadId() == static_cast<DWORD>(getpid()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(parent, GetCurrentThreadId());
}

TEST(Threads, WaitTimesOutOnARunningThreadAndReportsStillActive) {
  gRelease = false;
  uintptr_t h = _beginthreadex(nullptr, 0, waitForRelease, nullptr, 0, nullptr);
  ASSERT_NE(0u, h);
  HANDLE handle = reinterpret_cast<HANDLE>(h);
  // A zero timeout on a thread still spinning gives WAIT_TIMEOUT rather than blocking.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(handle, 0));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(handle, &code));
  EXPECT_EQ(STILL_ACTIVE, code);
  gRelease = true;
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(handle, INFINITE));
  CloseHandle(handle);
}

unsigned __stdcall writeToClosedPeer(void* raw) {
  int* result = static_cast<int*>(raw);
  // result[0] holds the descriptor; the write's return value and errno go to result[1] and
  // result[2].
  result[1] = static_cast<int>(write(result[0], "x", 1));
  result[2] = errno;
  return 0;
}

// A worker thread of the module that writes to a receiver which went away
// gets an error, as on Windows, instead of a signal that ends the host.
TEST(Threads, AWriteToAClosedConnectionFailsInsteadOfEndingTheProcess) {
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  // With the peer closed, the write fails with EPIPE.
  close(pair[1]);
  int result[3] = {pair[0], 0, 0};
  uintptr_t h = _beginthreadex(nullptr, 0, writeToClosedPeer, result, 0, nullptr);
  ASSERT_NE(0u, h);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(reinterpret_cast<HANDLE>(h), INFINITE));
  CloseHandle(reinterpret_cast<HANDLE>(h));
  close(pair[0]);
  EXPECT_EQ(-1, result[1]);
  EXPECT_EQ(EPIPE, result[2]);
}

TEST(Sockets, NamesResolveThroughTheUsualCalls) {
  WSADATA data;
  EXPECT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
  EXPECT_EQ(MAKEWORD(2, 2), data.wVersion);
  char name[257];
  ASSERT_EQ(0, gethostname(name, sizeof name));
  in_addr address;
  address.s_addr = htonl(0x7F000001);
  EXPECT_STREQ("127.0.0.1", inet_ntoa(address));
  EXPECT_EQ(0, WSACleanup());
  EXPECT_EQ(0, _stricmp("Quorvel", "QUORVEL"));
  // The strings differ at 'c' versus 'd', so the result is negative.
  EXPECT_GT(0, _strnicmp("abc", "ABD", 3));
}

}  // namespace
