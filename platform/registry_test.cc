/*
 * Runs the Win32 registry calls against a file-backed registry that the fixture points QV_REGISTRY
 * at, in a fresh temporary directory for each test. Each test changes keys and values through
 * calls such as RegCreateKeyA and RegSetValueExA. It then checks the results through the query and
 * enumeration calls, or reads the file itself to check its .reg text. A file is checked only after
 * the handles that wrote it are closed. The last test forks writer processes that share the one
 * file and checks afterwards that no key was lost.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

class RegistryTest : public ::testing::Test {
 protected:
  // Uses EXPECT rather than ASSERT so a failed create is recorded without ending the test; the
  // caller closes the returned handle.
  HKEY create(HKEY root, const char* path) {
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyA(root, path, &key)) << path;
    return key;
  }
  // The size counts the terminating NUL, so the stored REG_SZ data ends in a zero byte; a null
  // `name` sets the key's default value.
  LSTATUS setText(HKEY key, const char* name, const std::string& text) {
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
  }
  // Constructed before each test and destroyed after it, so every test starts from its own
  // registry file and QV_REGISTRY is restored afterwards.
  ScopedRegistry registry_;
};

// One value to write and read back; `data` is both what is stored and the exact bytes the query
// must return.
struct ValueCase {
  const char* label;
  const char* name;
  DWORD type;
  std::vector<uint8_t> data;
  const char* line;  // how the file shows it; null when not checked
};

// With `terminate` a zero byte is appended, so bytesOf("ab") is {'a','b',0}, the bytes a
// terminated string is stored with; the "unterminated" case passes false to store a REG_SZ without
// its NUL.
std::vector<uint8_t> bytesOf(const std::string& s, bool terminate = true) {
  std::vector<uint8_t> out(s.begin(), s.end());
  if (terminate) out.push_back(0);
  return out;
}

// Writes every case into one key, then checks the header, the key's section line and each case's
// line in the file, and reads every value back for its type and bytes.
TEST_F(RegistryTest, EveryValueTypeSurvivesTheFile) {
  // Cases whose line is null check only that type and bytes survive. "short dword" stores two
  // bytes under REG_DWORD and must get exactly those two bytes back.
  const ValueCase cases[] = {
      {"default text", "", REG_SZ, bytesOf("C:/Quorvel/wmt_qvaudit.dll"),
       "@=\"C:/Quorvel/wmt_qvaudit.dll\""},
      {"escapes", "Quote\"and\\slash", REG_SZ, bytesOf("a \"b\" c:\\d\\"),
       "\"Quote\\\"and\\\\slash\"=\"a \\\"b\\\" c:\\\\d\\\\\""},
      {"empty text", "Empty", REG_SZ, bytesOf(""), "\"Empty\"=\"\""},
      {"line break", "Lines", REG_SZ, bytesOf("one\ntwo"), nullptr},
      {"unterminated", "Raw", REG_SZ, bytesOf("abc", false), nullptr},
      {"8-bit text", "Accent", REG_SZ, bytesOf("caf\xe9"), nullptr},
      {"dword", "Enabled", REG_DWORD, {0x2a, 0, 0, 0}, "\"Enabled\"=dword:0000002a"},
      {"dword high", "Big", REG_DWORD, {0xff, 0xff, 0xff, 0xff}, "\"Big\"=dword:ffffffff"},
      {"binary", "Bin", REG_BINARY, {0, 1, 0xfe}, "\"Bin\"=hex:00,01,fe"},
      {"empty binary", "Nothing", REG_BINARY, {}, nullptr},
      {"expand", "Exp", REG_EXPAND_SZ, bytesOf("%HOME%"), nullptr},
      {"multi", "Multi", REG_MULTI_SZ, {'a', 0, 'b', 0, 0}, nullptr},
      {"qword", "Q", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}, nullptr},
      {"short dword", "Odd", REG_DWORD, {1, 2}, nullptr},
  };
  HKEY key = create(HKEY_LOCAL_MACHINE, "Software\\Quorvel\\Values");
  for (const ValueCase& c : cases)
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, c.name, 0, c.type, c.data.data(),
                                            static_cast<DWORD>(c.data.size())))
        << c.label;
  RegCloseKey(key);

  // Read only after RegCloseKey, so the writes must already be in the file by then.
  std::string file = readFile(registry_.path());
  // Position 0 means the header is the very first text of the file.
  EXPECT_EQ(0u, file.find("Windows Registry Editor Version 5.00\n")) << file;
  EXPECT_NE(std::string::npos, file.find("[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\Values]\n"));

  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Quorvel\\Values", &key));
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.line != nullptr) {
      // Appending the newline checks that the expected text is followed by the end of its line, so
      // dword:0000002a is not matched inside a longer line.
      EXPECT_NE(std::string::npos, file.find(std::string(c.line) + "\n"));
    }
    // The first query passes no buffer and only learns the type and the size.
    DWORD type = 0, size = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, c.name, nullptr, &type, nullptr, &size));
    EXPECT_EQ(c.type, type);
    // The extra byte keeps data() non-null when the size is 0 (the empty binary case), so the
    // second call is a real read and not another size query.
    std::vector<uint8_t> data(size + 1);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, c.name, nullptr, &type, data.data(), &size));
    // Trimmed to the size the second call reports, so a value returned longer or shorter than
    // stored fails the comparison.
    data.resize(size);
    EXPECT_EQ(c.data, data);
  }
  RegCloseKey(key);
}

TEST_F(RegistryTest, QueriesReportMissingValuesAndShortBuffers) {
  HKEY key = create(HKEY_CLASSES_ROOT, "CLSID\\{ABC}\\InprocServer32");
  ASSERT_EQ(ERROR_SUCCESS, setText(key, nullptr, "/opt/qv/wmt_qvaudit.dll"));

  char small[8];
  DWORD size = sizeof small;
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(key, "", nullptr, nullptr,
                                              reinterpret_cast<BYTE*>(small), &size));
  // On ERROR_MORE_DATA the size is set to what is needed: 23 characters of the path plus the NUL
  // gives 24.
  EXPECT_EQ(24u, size);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(key, "Missing", nullptr, nullptr, nullptr, &size));

  char text[260];
  LONG length = sizeof text;
  // A lower-case path still finds the key. RegQueryValueA returns the subkey's default value, and
  // the length counts the NUL.
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueA(HKEY_CLASSES_ROOT, "clsid\\{abc}\\inprocserver32", text, &length));
  EXPECT_STREQ("/opt/qv/wmt_qvaudit.dll", text);
  EXPECT_EQ(24, length);
  // A 4-byte buffer is too small, so the call fails and still reports the full 24.
  length = 4;
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueA(HKEY_CLASSES_ROOT, "CLSID\\{ABC}\\InprocServer32", text, &length));
  EXPECT_EQ(24, length);
  length = sizeof text;
  // CLSID\{ABC} exists only as an ancestor created along the way and has no default value, so it
  // is reported like the absent {DEF}.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueA(HKEY_CLASSES_ROOT, "CLSID\\{ABC}", text, &length))
      << "a key without a default value";
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueA(HKEY_CLASSES_ROOT, "CLSID\\{DEF}", text, &length));
  RegCloseKey(key);
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirFirstCase) {
  HKEY key = create(HKEY_LOCAL_MACHINE, "Software\\Quorvel\\Test");
  ASSERT_EQ(ERROR_SUCCESS, setText(key, "ThreadingModel", "Free"));
  RegCloseKey(key);
  // A differently cased path reaches the same keys and adds Child below them. The stored levels
  // keep their first case, as the file check at the end shows.
  key = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\quorvel\\TEST\\Child");
  RegCloseKey(key);

  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "software\\QUORVEL\\test", &key));
  char text[32];
  DWORD size = sizeof text;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "threadingmodel", nullptr, nullptr,
                                            reinterpret_cast<BYTE*>(text), &size));
  EXPECT_STREQ("Free", text);
  // A name differing only in case replaces the existing value instead of adding one; the
  // enumeration shows the first-written name with the new data.
  ASSERT_EQ(ERROR_SUCCESS, setText(key, "THREADINGMODEL", "Both"));  // same value, replaced
  char name[32];
  DWORD nameSize = sizeof name;
  size = sizeof text;
  EXPECT_EQ(ERROR_SUCCESS, RegEnumValueA(key, 0, name, &nameSize, nullptr, nullptr,
                                         reinterpret_cast<BYTE*>(text), &size));
  EXPECT_STREQ("ThreadingModel", name);
  EXPECT_STREQ("Both", text);
  nameSize = sizeof name;
  // Index 1 is already past the end, so the key holds exactly one value.
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueA(key, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(ERROR_SUCCESS, RegEnumKeyA(key, 0, name, sizeof name));
  EXPECT_STREQ("Child", name);
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyA(key, 1, name, sizeof name));
  RegCloseKey(key);
  EXPECT_NE(std::string::npos,
            readFile(registry_.path()).find("[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\Test\\Child]"));
}

TEST_F(RegistryTest, SubkeysAreEnumeratedInNameOrder) {
  // Created in the order beta, Alpha, gamma, so the enumeration below cannot be passing merely by
  // reproducing creation order.
  for (const char* name : {"beta", "Alpha", "gamma"}) RegCloseKey(create(HKEY_CURRENT_USER, (std::string("List\\") + name).c_str()));
  HKEY key = create(HKEY_CURRENT_USER, "List");
  std::vector<std::string> names;
  char name[16];
  // Stops at the first failure, which for a complete list is ERROR_NO_MORE_ITEMS after the third
  // name.
  for (DWORD i = 0; RegEnumKeyA(key, i, name, sizeof name) == ERROR_SUCCESS; ++i) names.push_back(name);
  EXPECT_EQ((std::vector<std::string>{"Alpha", "beta", "gamma"}), names);
  // Three bytes cannot hold "Alpha" and its NUL.
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyA(key, 0, name, 3));
  RegCloseKey(key);
}

TEST_F(RegistryTest, DeletingFollowsTheWindowsRules) {
  RegCloseKey(create(HKEY_CLASSES_ROOT, "Prog.Id.1\\CLSID"));
  // A second handle to the same key is kept open across its deletion, to check how calls on it
  // behave afterwards.
  HKEY open = create(HKEY_CLASSES_ROOT, "Prog.Id.1\\CLSID");
  // The steps depend on their order. The parent is refused while it has a subkey, and the child
  // can be deleted through a lower-case path. Deleting the child again finds nothing, the parent
  // can then be deleted, and an empty path, meaning the root itself, is refused.
  struct {
    const char* key;
    LSTATUS expected;
  } steps[] = {
      {"Missing.Key", ERROR_FILE_NOT_FOUND},
      {"Prog.Id.1", ERROR_ACCESS_DENIED},  // still has a subkey
      {"prog.id.1\\clsid", ERROR_SUCCESS},
      {"Prog.Id.1\\CLSID", ERROR_FILE_NOT_FOUND},
      {"Prog.Id.1", ERROR_SUCCESS},
      {"", ERROR_ACCESS_DENIED},  // a root
  };
  for (const auto& step : steps)
    EXPECT_EQ(step.expected, RegDeleteKeyA(HKEY_CLASSES_ROOT, step.key)) << step.key;

  // Calls on a handle whose key was deleted fail with ERROR_KEY_DELETED. Closing it still succeeds
  // once, and a second close finds no such handle.
  EXPECT_EQ(ERROR_KEY_DELETED, setText(open, "x", "y"));
  DWORD size = 0;
  EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExA(open, "", nullptr, nullptr, nullptr, &size));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(open));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(open));

  HKEY key = create(HKEY_CLASSES_ROOT, "Other");
  ASSERT_EQ(ERROR_SUCCESS, setText(key, "Gone", "soon"));
  // Value names are matched without regard to case, so the second deletion finds nothing left.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueA(key, "GONE"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(key, "Gone"));
  RegCloseKey(key);
}

TEST_F(RegistryTest, BadPathsAreRefused) {
  HKEY key = nullptr;
  // A leading separator or an empty component between two separators is a bad path; a line break
  // in a name is refused as an invalid parameter.
  EXPECT_EQ(ERROR_BAD_PATHNAME, RegCreateKeyA(HKEY_CLASSES_ROOT, "\\Leading", &key));
  EXPECT_EQ(ERROR_BAD_PATHNAME, RegCreateKeyA(HKEY_CLASSES_ROOT, "Double\\\\Slash", &key));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegCreateKeyA(HKEY_CLASSES_ROOT, "Line\nBreak", &key));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegCreateKeyA(HKEY_CLASSES_ROOT, "Fine", nullptr));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyA(HKEY_CLASSES_ROOT, "Absent", &key));
  // Besides the error code, the failed open leaves no handle behind.
  EXPECT_EQ(nullptr, key);
}

TEST_F(RegistryTest, ADamagedFileFailsEveryCallAndIsLeftAlone) {
  // A valid file that the damaged cases are cut from and that is restored at the end.
  const std::string good =
      "Windows Registry Editor Version 5.00\n\n[HKEY_CLASSES_ROOT\\A]\n@=\"text\"\n"
      "\"Enabled\"=dword:00000001\n\n";
  const struct {
    const char* label;
    std::string contents;
  } cases[] = {
      {"not a registry", "hello world\n"},
      {"no header", "[HKEY_CLASSES_ROOT\\A]\n@=\"x\"\n"},
      {"cut mid-line", good.substr(0, good.size() - 12)},
      {"cut mid-text", good.substr(0, good.find("text") + 2)},
      {"unterminated text", "Windows Registry Editor Version 5.00\n[HKEY_CLASSES_ROOT\\A]\n@=\"x\n"},
      {"bad dword", "Windows Registry Editor Version 5.00\n[HKEY_CLASSES_ROOT\\A]\n\"N\"=dword:xyz\n"},
      {"value before key", "Windows Registry Editor Version 5.00\n@=\"x\"\n"},
      {"unknown root", "Windows Registry Editor Version 5.00\n[HKEY_NOWHERE\\A]\n"},
      {"stray text", "Windows Registry Editor Version 5.00\n[HKEY_CLASSES_ROOT\\A]\nwhat\n"},
  };
  // For every damaged file, each kind of call fails with ERROR_BADDB and the file is byte-for-byte
  // unchanged, so not even RegCreateKeyA rewrites it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(registry_.path(), c.contents);
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_BADDB, RegOpenKeyA(HKEY_CLASSES_ROOT, "A", &key));
    EXPECT_EQ(ERROR_BADDB, RegCreateKeyA(HKEY_CLASSES_ROOT, "B", &key));
    char text[16];
    LONG size = sizeof text;
    EXPECT_EQ(ERROR_BADDB, RegQueryValueA(HKEY_CLASSES_ROOT, "A", text, &size));
    EXPECT_EQ(ERROR_BADDB, RegDeleteKeyA(HKEY_CLASSES_ROOT, "A"));
    EXPECT_EQ(c.contents, readFile(registry_.path()));
  }
  // Once the good file is back, calls succeed again, so a damaged file is not remembered, and the
  // lower-case "a" finds key A.
  writeFile(registry_.path(), good);
  char text[16];
  LONG size = sizeof text;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueA(HKEY_CLASSES_ROOT, "a", text, &size));
  EXPECT_STREQ("text", text);
}

// Four forked children each write 25 keys of their own under one shared parent key in the same
// file; the parent then expects all 100 keys with their values.
TEST_F(RegistryTest, ConcurrentProcessesLoseNoKeys) {
  constexpr int kProcesses = 4;
  constexpr int kKeysEach = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child inherits QV_REGISTRY, which the fixture set before the fork. It leaves through
    // _exit so that no test-framework teardown or atexit handlers run in the copied process; its
    // status is 1 if any create or set failed.
    if (pid == 0) {
      int failures = 0;
      for (int k = 0; k < kKeysEach; ++k) {
        std::string path = "Software\\Writers\\P" + std::to_string(p) + "\\K" + std::to_string(k);
        HKEY key = nullptr;
        if (RegCreateKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key) != ERROR_SUCCESS) { ++failures; continue; }
        // The value encodes its writer and key, e.g. P2\K7 holds 2007, so a key written with
        // another process's data is caught.
        DWORD value = static_cast<DWORD>(p * 1000 + k);
        if (RegSetValueExA(key, "N", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4) != ERROR_SUCCESS) ++failures;
        RegCloseKey(key);
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int p = 0; p < kProcesses; ++p) {
    for (int k = 0; k < kKeysEach; ++k) {
      std::string path = "Software\\Writers\\P" + std::to_string(p) + "\\K" + std::to_string(k);
      HKEY key = nullptr;
      ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key)) << path;
      DWORD value = 0, size = sizeof value;
      EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "N", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size));
      EXPECT_EQ(static_cast<DWORD>(p * 1000 + k), value);
      RegCloseKey(key);
    }
  }
}

}  // namespace
