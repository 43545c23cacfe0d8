/*
 * Tests the file and directory calls against Windows behaviour: search patterns and their errors,
 * moves that never replace, Windows error codes from directory and delete calls, _fsopen modes,
 * and the hooks set through qvhooks. FilesTest fills a fresh TempDir with six small files and a
 * directory named alog.log before each test, and calls qvhooks::clearAll after it. The find helper
 * opens, walks and closes a search in the order a handle needs. Hooks that are read from the
 * environment and a hook file at load time are tested by running this program again as a child
 * whose constructor calls hookChild before main.
 */
#include <io.h>
#include <qvplatform/hooks.h>
#include <share.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Returns an empty list when the search fails, storing GetLastError in error if asked.
std::vector<std::string> find(const std::string& pattern, DWORD* error = nullptr) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA data;
  HANDLE h = FindFirstFileA(pattern.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) {
    if (error != nullptr) *error = GetLastError();
    return names;
  }
  // FindFirstFileA has already filled data with the first match, hence do-while.
  do names.push_back(data.cFileName);
  while (FindNextFileA(h, &data));
  // The last error must be ERROR_NO_MORE_FILES, proving the loop ended on exhaustion rather than
  // on a failure.
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_FILES), GetLastError());
  EXPECT_TRUE(FindClose(h));
  return names;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "A3.LOG" exercises case folding, and the directory alog.log shows directories are matched
    // like files.
    for (const char* name : {"a1.log", "a2.txt", "b.log", "A3.LOG", "q1x.log", "Quorvel20240101120000.log"})
      writeFile(dir_.file(name), "x");
    mkdir(dir_.file("alog.log").c_str(), 0755);
  }
  void TearDown() override { qvhooks::clearAll(); }
  TempDir dir_;
};

// Expected lists are in byte order, uppercase first, as FindFirstFileA sorts them. "?1*" needs
// exactly one character before the '1', so it picks a1.log and q1x.log only.
TEST_F(FilesTest, SearchPatternsMatchLikeWindows) {
  using V = std::vector<std::string>;
  const struct {
    const char* pattern;
    V names;
  } cases[] = {
      {"a*.log", V{"A3.LOG", "a1.log", "alog.log"}},
      {"*.txt", V{"a2.txt"}},
      {"?1*", V{"a1.log", "q1x.log"}},
      {"Quorvel*.log", V{"Quorvel20240101120000.log"}},
      {"b.log", V{"b.log"}},
      {"*", V{"A3.LOG", "Quorvel20240101120000.log", "a1.log", "a2.txt", "alog.log", "b.log", "q1x.log"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.names, find(dir_.file(c.pattern))) << c.pattern;

  WIN32_FIND_DATAA data;
  HANDLE h = FindFirstFileA(dir_.file("alog*").c_str(), &data);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY), data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  FindClose(h);
  h = FindFirstFileA(dir_.file("b.log").c_str(), &data);
  // b.log holds "x", one byte.
  EXPECT_EQ(1u, data.nFileSizeLow);
  FindClose(h);
}

TEST_F(FilesTest, SearchesThatFindNothingSayWhy) {
  DWORD error = 0;
  EXPECT_TRUE(find(dir_.file("none*.log"), &error).empty());
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), error);
  EXPECT_TRUE(find(dir_.file("missing/*.log"), &error).empty());
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), error);
  // INVALID_HANDLE_VALUE is never in the handle set, so closing it fails.
  EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
}

TEST_F(FilesTest, MoveNeverReplacesAnExistingTarget) {
  writeFile(dir_.file("target.log"), "kept");
  // The refused move must leave both the target and the source untouched.
  EXPECT_FALSE(MoveFileA(dir_.file("a1.log").c_str(), dir_.file("target.log").c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  EXPECT_EQ("kept", readFile(dir_.file("target.log")));
  EXPECT_EQ("x", readFile(dir_.file("a1.log")));

  EXPECT_TRUE(MoveFileA(dir_.file("a1.log").c_str(), dir_.file("moved.log").c_str()));
  EXPECT_EQ("x", readFile(dir_.file("moved.log")));
  EXPECT_NE(0, _access(dir_.file("a1.log").c_str(), 0));
  // The source is gone after the successful move, so a second move fails at its lstat.
  EXPECT_FALSE(MoveFileA(dir_.file("a1.log").c_str(), dir_.file("again.log").c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

// Steps run in order and build on each other: "create existing" needs "create new", and "delete
// missing" needs "delete file". SetLastError(0) keeps a stale code from satisfying a check, and
// the last error is read only for expected failures.
TEST_F(FilesTest, DirectoryAndFileCallsReportWindowsErrors) {
  const std::string made = dir_.file("new");
  const struct {
    const char* label;
    std::function<BOOL()> call;
    DWORD error;  // ERROR_SUCCESS: the call succeeds
  } steps[] = {
      {"create new", [&] { return CreateDirectoryA(made.c_str(), nullptr); }, ERROR_SUCCESS},
      {"create existing", [&] { return CreateDirectoryA(made.c_str(), nullptr); }, ERROR_ALREADY_EXISTS},
      {"create under missing", [&] { return CreateDirectoryA(dir_.file("no/such").c_str(), nullptr); },
       ERROR_PATH_NOT_FOUND},
      {"delete directory", [&] { return DeleteFileA(made.c_str()); }, ERROR_ACCESS_DENIED},
      {"delete file", [&] { return DeleteFileA(dir_.file("b.log").c_str()); }, ERROR_SUCCESS},
      {"delete missing", [&] { return DeleteFileA(dir_.file("b.log").c_str()); }, ERROR_FILE_NOT_FOUND},
  };
  for (const auto& step : steps) {
    SetLastError(0);
    BOOL result = step.call();
    EXPECT_EQ(step.error == ERROR_SUCCESS, result != FALSE) << step.label;
    if (step.error != ERROR_SUCCESS) {
      EXPECT_EQ(step.error, GetLastError()) << step.label;
    }
  }

  errno = 0;
  // Mode 0 tests existence; mode 6 asks for read and write together.
  EXPECT_EQ(-1, _access(dir_.file("b.log").c_str(), 0));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(0, _access(dir_.file("a2.txt").c_str(), 6));
}

TEST_F(FilesTest, FsopenTakesWindowsModes) {
  // The Windows text letter 't' is dropped before fopen sees the mode.
  FILE* f = _fsopen(dir_.file("text.log").c_str(), "wt", _SH_DENYNO);
  ASSERT_NE(nullptr, f);
  fputs("line\n", f);
  fclose(f);
  f = _fsopen(dir_.file("text.log").c_str(), "rt", _SH_DENYNO);
  ASSERT_NE(nullptr, f);
  char buffer[16] = {};
  EXPECT_NE(nullptr, fgets(buffer, sizeof buffer, f));
  EXPECT_STREQ("line\n", buffer);
  fclose(f);
  // A missing file opened for reading fails with fopen's own errno.
  EXPECT_EQ(nullptr, _fsopen(dir_.file("absent").c_str(), "r", _SH_DENYNO));
  EXPECT_EQ(ENOENT, errno);
}

TEST_F(FilesTest, CreationHookFailsOnlyWritesToMatchingPaths) {
  // Writing modes on matching paths must fail with EACCES, "r+" included; a non-matching name
  // opens even for append.
  qvhooks::setFailCreate("QuorvelLog");
  const struct {
    const char* name;
    const char* mode;
    bool opens;
  } cases[] = {
      {"QuorvelLog.12.new", "ab", false}, {"QuorvelLog.12.new", "w", false},
      {"QuorvelLog.12.new", "r+", false}, {"a2.txt", "a", true},
      {"a2.txt", "r", true},
  };
  writeFile(dir_.file("QuorvelLog.12.new"), "old");
  for (const auto& c : cases) {
    errno = 0;
    FILE* f = _fsopen(dir_.file(c.name).c_str(), c.mode, _SH_DENYNO);
    EXPECT_EQ(c.opens, f != nullptr) << c.name << " " << c.mode;
    if (f != nullptr) {
      fclose(f);
    } else {
      EXPECT_EQ(EACCES, errno);
    }
  }
  FILE* reading = _fsopen(dir_.file("QuorvelLog.12.new").c_str(), "r", _SH_DENYNO);
  EXPECT_NE(nullptr, reading) << "reading is never refused";
  if (reading != nullptr) fclose(reading);
  EXPECT_EQ("old", readFile(dir_.file("QuorvelLog.12.new")));
  // The creation hook also refuses CreateDirectoryA.
  EXPECT_FALSE(CreateDirectoryA(dir_.file("QuorvelLogs").c_str(), nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());

  qvhooks::clearFailCreate();
  EXPECT_TRUE(CreateDirectoryA(dir_.file("QuorvelLogs").c_str(), nullptr));
}

TEST_F(FilesTest, RenameAndDiskHooks) {
  qvhooks::setFailRename("a1");
  EXPECT_FALSE(MoveFileA(dir_.file("a1.log").c_str(), dir_.file("z.log").c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  // The target name contains "a1", yet the move succeeds because only sources are matched.
  EXPECT_TRUE(MoveFileA(dir_.file("b.log").c_str(), dir_.file("a1-copy.log").c_str())) << "only sources match";
  qvhooks::clearFailRename();
  EXPECT_TRUE(MoveFileA(dir_.file("a1.log").c_str(), dir_.file("z.log").c_str()));

  ULARGE_INTEGER real{}, total{};
  // These real figures are kept for the bound checked after the hook is cleared.
  ASSERT_TRUE(GetDiskFreeSpaceExA(dir_.path().c_str(), &real, &total, nullptr));
  qvhooks::setFreeDiskSpace(12345);
  ULARGE_INTEGER available{}, free{};
  // A null totalBytes is allowed while the hook replaces available and free.
  ASSERT_TRUE(GetDiskFreeSpaceExA(dir_.path().c_str(), &available, nullptr, &free));
  EXPECT_EQ(12345u, available.QuadPart);
  EXPECT_EQ(12345u, free.QuadPart);
  qvhooks::clearFreeDiskSpace();
  ASSERT_TRUE(GetDiskFreeSpaceExA(dir_.path().c_str(), &available, nullptr, nullptr));
  // Once cleared, the statvfs figures return and must fit within the earlier total.
  EXPECT_NE(12345u, available.QuadPart);
  EXPECT_LE(available.QuadPart, total.QuadPart);
  // A missing directory reports ERROR_PATH_NOT_FOUND.
  EXPECT_FALSE(GetDiskFreeSpaceExA(dir_.file("missing").c_str(), &available, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
}

// The child's half of HooksFollowTheEnvironmentAndTheHookFile: runs before
// main in a copy of this program started with QV_PLATFORM_TEST_ROLE set, and
// exits with the number of failed checks.
int hookChild(const char* dir) {
  // Failures are counted and printed instead of asserted, because the checks run before main and
  // outside any test.
  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "hook child: %s\n", what);
      ++failures;
    }
  };
  const std::string file = std::string(dir) + "/hooks";
  const std::string blocked = std::string(dir) + "/blocked.log";
  auto freeSpace = [&] {
    ULARGE_INTEGER available{};
    return GetDiskFreeSpaceExA(dir, &available, nullptr, nullptr) ? available.QuadPart : 0;
  };
  auto canCreate = [&] {
    FILE* f = _fsopen(blocked.c_str(), "w", _SH_DENYNO);
    if (f != nullptr) fclose(f);
    return f != nullptr;
  };
  // Writing a new file and renaming it over the hook file means a reader never sees half-written
  // content.
  auto replace = [&](const std::string& text) {
    writeFile(file + ".new", text);
    rename((file + ".new").c_str(), file.c_str());
  };
  // The starting values, 4242 and "blocked", come from the environment the parent passes.
  check(freeSpace() == 4242, "QV_HOOK_FREE_DISK from the environment");
  check(!canCreate(), "QV_HOOK_FAIL_CREATE from the environment");
  // A file naming only the free-disk hook turns off the creation hook the environment set.
  replace("QV_HOOK_FREE_DISK=777\n");
  check(freeSpace() == 777, "free disk from the hook file");
  check(canCreate(), "a name absent from the file turns its hook off");
  const std::string victim = std::string(dir) + "/victim.log";
  writeFile(victim, "v");
  auto renameRefused = [&] {
    return !MoveFileA(victim.c_str(), (victim + ".moved").c_str()) &&
           GetLastError() == static_cast<DWORD>(ERROR_ACCESS_DENIED);
  };
  check(!renameRefused(), "no rename hook yet");
  // Moving the victim back lets the later rename checks use the same file.
  MoveFileA((victim + ".moved").c_str(), victim.c_str());
  replace("QV_HOOK_FAIL_RENAME=victim\n");
  check(freeSpace() != 777, "a changed file is read again");
  check(renameRefused(), "rename hook from the file");
  unlink(file.c_str());
  // With the file deleted the last state stays: free disk no longer 777 and the rename hook still
  // on.
  check(freeSpace() != 777 && renameRefused(), "a vanished file leaves the hooks alone");
  return failures;
}

// Runs at load time before main; only in the child role does it call _exit with the failure count
// as exit status, skipping gtest and static destructors.
__attribute__((constructor)) void runAsHookChild() {
  const char* role = getenv("QV_PLATFORM_TEST_ROLE");
  if (role != nullptr && std::string(role) == "hook-child") _exit(hookChild(getenv("QV_TEST_DIR")));
}

TEST_F(FilesTest, HooksFollowTheEnvironmentAndTheHookFile) {
  // Hooks from the environment and the hook file's name are taken when the
  // library loads, so a fresh copy of this program does the checking.
  const std::string env[] = {
      "QV_PLATFORM_TEST_ROLE=hook-child", "QV_TEST_DIR=" + dir_.path(),
      "QV_HOOK_FILE=" + dir_.file("hooks"), "QV_HOOK_FREE_DISK=4242",
      "QV_HOOK_FAIL_CREATE=blocked"};
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char program[] = "platform_tests";
  char* argv[] = {program, nullptr};
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // /proc/self/exe runs this same program again; 127 is the exit status when exec fails.
    execve("/proc/self/exe", argv, envp.data());
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  // Status 0 means every check in the child passed.
  EXPECT_EQ(0, WEXITSTATUS(status)) << "failed checks in the child (see its output)";
}

TEST(HookEnvironment, ThreadCreationHook) {
  // While the hook is set, _beginthreadex returns 0 with errno EAGAIN; once cleared, a thread
  // starts and its handle can be waited on and closed.
  qvhooks::setFailThreadCreate(true);
  errno = 0;
  EXPECT_EQ(0u, _beginthreadex(nullptr, 0, [](void*) -> unsigned { return 0; }, nullptr, 0, nullptr));
  EXPECT_EQ(EAGAIN, errno);
  qvhooks::setFailThreadCreate(false);
  uintptr_t h = _beginthreadex(nullptr, 0, [](void*) -> unsigned { return 0; }, nullptr, 0, nullptr);
  ASSERT_NE(0u, h);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(reinterpret_cast<HANDLE>(h), INFINITE));
  EXPECT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(h)));
}

}  // namespace
