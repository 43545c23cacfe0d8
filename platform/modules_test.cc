/*
 * Tests the module and version functions through their Windows declarations. A test module loaded
 * from the path in test_module.h must be found by name in any case, report its resolved path,
 * truncate that path the way Windows does, resolve its exports, and stay loaded until each
 * LoadLibraryA is matched by a FreeLibrary. Unknown names and handles must be refused, and the
 * version must agree with uname.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "test_module.h"

namespace {

// Returns an empty string on failure, so comparing against a file that does not exist fails
// visibly.
std::string realPath(const char* path) {
  char resolved[PATH_MAX];
  return realpath(path, resolved) != nullptr ? resolved : "";
}

TEST(Modules, LoadedModulesAreFoundByFileNameInAnyCase) {
  HMODULE loaded = LoadLibraryA(QV_TEST_MODULE_PATH);
  ASSERT_NE(nullptr, loaded);
  for (const char* name : {"QvTestModule.dll", "qvtestmodule.DLL", "QVTESTMODULE.DLL"})
    EXPECT_EQ(loaded, GetModuleHandleA(name)) << name;
  const std::string path = realPath(QV_TEST_MODULE_PATH);

  char buffer[MAX_PATH];
  DWORD length = GetModuleFileNameA(GetModuleHandleA("QvTestModule.dll"), buffer, sizeof buffer);
  EXPECT_EQ(path.size(), length);
  EXPECT_EQ(path, buffer);

  // Truncation as Windows does it: size-1 characters, terminated, size returned.
  const DWORD sizes[] = {1, 5, static_cast<DWORD>(path.size())};
  // With size 1 only the terminator fits, so the expected text is empty. The buffer is filled with
  // 'x' first, so a missing terminator would show up as stray characters.
  for (DWORD size : sizes) {
    std::memset(buffer, 'x', sizeof buffer);
    SetLastError(0);
    EXPECT_EQ(size, GetModuleFileNameA(loaded, buffer, size)) << size;
    EXPECT_EQ(path.substr(0, size - 1), std::string(buffer)) << size;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  }
  // A zero size copies nothing and returns 0.
  EXPECT_EQ(0u, GetModuleFileNameA(loaded, buffer, 0));

  auto live = reinterpret_cast<TestModuleLiveObjectsFn>(GetProcAddress(loaded, "TestModuleLiveObjects"));
  ASSERT_NE(nullptr, live);
  EXPECT_EQ(0, live());
  EXPECT_EQ(nullptr, GetProcAddress(loaded, "NoSuchExport"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
  EXPECT_TRUE(FreeLibrary(loaded));
}

TEST(Modules, AFreedModuleIsGoneAndItsHandleIsRefused) {
  // A private copy, so that no other test's reference keeps it loaded.
  char dir[] = "/tmp/qvplatform-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string copy = std::string(dir) + "/QvFreed.dll";
  ASSERT_EQ(0, system(("cp '" + std::string(QV_TEST_MODULE_PATH) + "' '" + copy + "'").c_str()));
  HMODULE first = LoadLibraryA(copy.c_str());
  ASSERT_NE(nullptr, first);
  // The second load returns the same handle with one more reference. After one FreeLibrary the
  // module must stay loaded and its handle must still be usable.
  HMODULE second = LoadLibraryA(copy.c_str());
  EXPECT_EQ(first, second);
  EXPECT_TRUE(FreeLibrary(second));
  EXPECT_EQ(first, GetModuleHandleA("qvfreed.dll")) << "still held once";
  char buffer[MAX_PATH];
  EXPECT_GT(GetModuleFileNameA(first, buffer, sizeof buffer), 0u);
  EXPECT_TRUE(FreeLibrary(first));
  // Once the last reference is gone the handle is forgotten, so both the name lookup and a second
  // FreeLibrary must fail.
  EXPECT_EQ(nullptr, GetModuleHandleA("qvfreed.dll"));
  EXPECT_EQ(0u, GetModuleFileNameA(first, buffer, sizeof buffer));
  EXPECT_FALSE(FreeLibrary(first));
  unlink(copy.c_str());
  rmdir(dir);
}

TEST(Modules, UnknownModulesAndTheExecutable) {
  EXPECT_EQ(nullptr, GetModuleHandleA("wmt_qvaudit.dll"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
  EXPECT_EQ(nullptr, LoadLibraryA("/nonexistent/thing.dll"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());

  char buffer[PATH_MAX];
  DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  ASSERT_GT(length, 0u);
  EXPECT_EQ(realPath("/proc/self/exe"), buffer);
  EXPECT_EQ(GetModuleHandleA(nullptr), GetModuleHandleA("PLATFORM_TESTS"));
  // This address was never handed out, so it must be refused without being followed.
  int notAModule = 0;
  EXPECT_EQ(0u, GetModuleFileNameA(reinterpret_cast<HMODULE>(&notAModule), buffer, sizeof buffer));
}

TEST(SystemFacts, VersionComesFromTheKernelRelease) {
  OSVERSIONINFOA info;
  // Filling the structure with 0x55 shows that GetVersionExA clears szCSDVersion itself.
  std::memset(&info, 0x55, sizeof info);
  info.dwOSVersionInfoSize = sizeof info - 1;
  EXPECT_FALSE(GetVersionExA(&info));
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(static_cast<DWORD>(VER_PLATFORM_WIN32_NT), info.dwPlatformId);
  EXPECT_STREQ("", info.szCSDVersion);
  struct utsname names;
  ASSERT_EQ(0, uname(&names));
  // Only major and minor are checked, as a prefix of the release string.
  std::string expected = std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion);
  EXPECT_EQ(0u, std::string(names.release).find(expected)) << names.release;
  EXPECT_GT(info.dwMajorVersion, 0u);
}

}  // namespace
