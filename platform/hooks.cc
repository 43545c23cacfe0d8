// Fault hooks: process-wide settings read by the file, disk and thread
// functions. One mutex guards them; every hooked call takes it briefly.
#include <qvplatform/hooks.h>

#include "internal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

namespace {

struct HookState {
  std::mutex mutex;
  bool freeDiskSet = false;
  uint64_t freeDisk = 0;
  std::string failCreate;
  std::string failRename;
  bool failThread = false;
  // The hook file and what it looked like when last read.
  std::string filePath;
  bool fileSeen = false;
  struct timespec fileTime {};
  off_t fileSize = -1;
  ino_t fileInode = 0;
};

HookState& state() {
  static HookState* s = new HookState;  // never destroyed: hooks run during exit
  return *s;
}

// Applies one NAME=value setting; unknown names are ignored.
void applySetting(HookState& s, const std::string& name, const std::string& value) {
  if (name == "QV_HOOK_FREE_DISK") {
    char* end = nullptr;
    errno = 0;
    unsigned long long bytes = std::strtoull(value.c_str(), &end, 10);
    if (!value.empty() && end != nullptr && *end == '\0' && errno == 0) {
      s.freeDiskSet = true;
      s.freeDisk = bytes;
    } else {
      s.freeDiskSet = false;
    }
  } else if (name == "QV_HOOK_FAIL_CREATE") {
    s.failCreate = value;
  } else if (name == "QV_HOOK_FAIL_RENAME") {
    s.failRename = value;
  } else if (name == "QV_HOOK_FAIL_THREAD") {
    s.failThread = !value.empty() && value != "0";
  }
}

void clearLocked(HookState& s) {
  s.freeDiskSet = false;
  s.freeDisk = 0;
  s.failCreate.clear();
  s.failRename.clear();
  s.failThread = false;
}

// Re-reads the hook file when it has changed since the last look. Called with
// the mutex held.
void readHookFile(HookState& s);

// Picks up a changed hook file. Never throws: a file that cannot be read now
// is read at a later call.
void refreshFromFile(HookState& s) noexcept {
  try {
    readHookFile(s);
  } catch (...) {
    s.fileSeen = false;
  }
}

void readHookFile(HookState& s) {
  if (s.filePath.empty()) return;
  struct stat st;
  if (stat(s.filePath.c_str(), &st) != 0) return;
  if (s.fileSeen && st.st_size == s.fileSize && st.st_ino == s.fileInode &&
      st.st_mtim.tv_sec == s.fileTime.tv_sec && st.st_mtim.tv_nsec == s.fileTime.tv_nsec)
    return;
  std::ifstream in(s.filePath);
  if (!in) return;
  s.fileSeen = true;
  s.fileSize = st.st_size;
  s.fileInode = st.st_ino;
  s.fileTime = st.st_mtim;
  clearLocked(s);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    applySetting(s, line.substr(0, eq), line.substr(eq + 1));
  }
}

__attribute__((constructor)) void loadHooksFromEnvironment() {
  HookState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (const char* name :
       {"QV_HOOK_FREE_DISK", "QV_HOOK_FAIL_CREATE", "QV_HOOK_FAIL_RENAME", "QV_HOOK_FAIL_THREAD"}) {
    const char* value = std::getenv(name);
    if (value != nullptr) applySetting(s, name, value);
  }
  const char* file = std::getenv("QV_HOOK_FILE");
  if (file != nullptr) s.filePath = file;
}

}  // namespace

namespace qvhooks {

void setFreeDiskSpace(uint64_t bytes) {
  HookState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.freeDiskSet = true;
  s.freeDisk = bytes;
}

void clearFreeDiskSpace() {
  HookState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.freeDiskSet = false;
}

void setFailCreate(const std::string& text) {
  HookState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failCreate = text;
}

void clearFailCreate() { setFailCreate(std::string()); }

void setFailRename(const std::string& text) {
  HookState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failRename = text;
}

void clearFailRename() { setFailRename(std::string()); }

void setFailThreadCreate(bool on) {
  HookState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failThread = on;
}

void clearAll() {
  HookState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  clearLocked(s);
}

}  // namespace qvhooks

namespace qvplat {

bool hookFreeDiskSpace(uint64_t* bytes) {
  HookState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  refreshFromFile(s);
  if (!s.freeDiskSet) return false;
  *bytes = s.freeDisk;
  return true;
}

bool hookFailCreate(const char* path) {
  HookState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  refreshFromFile(s);
  return path != nullptr && !s.failCreate.empty() && std::strstr(path, s.failCreate.c_str());
}

bool hookFailRename(const char* path) {
  HookState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  refreshFromFile(s);
  return path != nullptr && !s.failRename.empty() && std::strstr(path, s.failRename.c_str());
}

bool hookFailThreadCreate() {
  HookState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  refreshFromFile(s);
  return s.failThread;
}

}  // namespace qvplat
