// The registry functions over the registry file (see registry_file.h).
//
// Each call runs as one transaction: take the lock file (QV_REGISTRY +
// ".lock") shared for a read or exclusive for a change, read and parse the
// whole file, work on the contents, and for a change write a temporary file
// beside the registry, flush it to disk and rename it over the old one. A
// reader therefore sees the old or the new file, never half of one, and two
// writers in different processes take turns on the latest contents.
#include "internal.h"
#include "registry_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace {

// The object behind every non-root HKEY this file returns. Its address is the handle value, and it
// holds the key's full path as stored in the file, e.g. "HKEY_CURRENT_USER\Software\Qv". newHandle
// creates it and RegCloseKey deletes it.
struct KeyHandle {
  std::string path;
};

std::mutex& handlesMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Holds the addresses of all KeyHandle objects not yet closed and is guarded by handlesMutex(). A
// handle is dereferenced only after it has been found here.
std::set<KeyHandle*>& openHandles() {
  static std::set<KeyHandle*>* s = new std::set<KeyHandle*>;
  return *s;
}

// The full path that a handle names; false for a handle that is not open.
bool pathOf(HKEY key, std::string& path) {
  // The four root constants are checked first, so they never reach the set lookup.
  auto value = reinterpret_cast<uintptr_t>(key);
  if (key == HKEY_CLASSES_ROOT) path = "HKEY_CLASSES_ROOT";
  else if (key == HKEY_CURRENT_USER) path = "HKEY_CURRENT_USER";
  else if (key == HKEY_LOCAL_MACHINE) path = "HKEY_LOCAL_MACHINE";
  else if (key == HKEY_USERS) path = "HKEY_USERS";
  else {
    if (value == 0) return false;
    std::lock_guard<std::mutex> lock(handlesMutex());
    auto* handle = reinterpret_cast<KeyHandle*>(key);
    if (openHandles().count(handle) == 0) return false;
    path = handle->path;
  }
  return true;
}

// *result is set only after the handle is recorded, so pathOf accepts the handle from that point
// on.
LSTATUS newHandle(const std::string& path, PHKEY result) {
  auto* handle = new KeyHandle;
  handle->path = path;
  std::lock_guard<std::mutex> lock(handlesMutex());
  openHandles().insert(handle);
  *result = reinterpret_cast<HKEY>(handle);
  return ERROR_SUCCESS;
}

// The registry file is line-based, so a name holding a line break could not be written back.
bool hasLineBreak(const std::string& s) {
  return s.find('\n') != std::string::npos || s.find('\r') != std::string::npos;
}

// Appends `subKey` to `base`. Refuses names the file cannot hold and the
// forms Windows refuses: a leading backslash, empty levels, levels over 255.
LSTATUS joinSubKey(const std::string& base, const char* subKey, std::string& out) {
  out = base;
  if (subKey == nullptr || *subKey == '\0') return ERROR_SUCCESS;
  std::string sub(subKey);
  if (sub[0] == '\\') return ERROR_BAD_PATHNAME;
  // One trailing backslash is dropped, so "Software\Qv\" joins as "Software\Qv". A second trailing
  // backslash would leave an empty level and be refused.
  if (sub.back() == '\\') sub.pop_back();
  if (hasLineBreak(sub)) return ERROR_INVALID_PARAMETER;
  // Checks each level between backslashes. The loop runs until pos passes the end, so the last
  // level is checked too. Two backslashes in a row leave an empty level between them, which gives
  // ERROR_BAD_PATHNAME.
  size_t pos = 0;
  while (pos <= sub.size()) {
    size_t next = sub.find('\\', pos);
    if (next == std::string::npos) next = sub.size();
    if (next == pos) return ERROR_BAD_PATHNAME;
    if (next - pos > 255) return ERROR_INVALID_PARAMETER;
    pos = next + 1;
  }
  out += "\\" + sub;
  return ERROR_SUCCESS;
}

// QV_REGISTRY, when set and not empty, names the file directly; otherwise the file is
// .qvregistry.reg in HOME. When neither is set, the empty result makes every transaction fail with
// ERROR_CANTOPEN.
std::string registryPath() {
  const char* named = std::getenv("QV_REGISTRY");
  if (named != nullptr && *named != '\0') return named;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::string();
  return std::string(home) + "/.qvregistry.reg";
}

// Reads to the end of the file, retrying any read interrupted by a signal. A read of 0 bytes marks
// the end.
bool readWhole(int fd, std::string& out) {
  out.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// write may take only part of the text, so it is called again from where it stopped until
// everything is written.
bool writeWhole(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes the new contents beside `path` and renames them over it.
LSTATUS replaceFile(const std::string& path, const std::string& text) {
  // The process and thread ids give each writer its own temporary name.
  std::string temporary = path + ".tmp." + std::to_string(getpid()) + "." +
                          std::to_string(GetCurrentThreadId());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ERROR_CANTWRITE;
  // The data is flushed before the rename, so the registry name never points at a file whose
  // contents are not yet on disk. A failed close counts as a failed write.
  bool ok = writeWhole(fd, text) && fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  // On any failure the temporary file is removed, and the registry file is left exactly as it was.
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return ERROR_CANTWRITE;
  }
  // Flushing the directory makes the rename itself durable. A failure here is ignored, because the
  // new file is already in place.
  size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return ERROR_SUCCESS;
}

// One transaction. `work` returns the call's status and sets `changed` when
// the contents must be written back (only for a change, and only on success).
LSTATUS transact(bool change, const std::function<LSTATUS(RegistryFile&, bool&)>& work) {
  std::string path = registryPath();
  if (path.empty()) return ERROR_CANTOPEN;
  std::string lockPath = path + ".lock";
  // The lock file is created if it is absent, so a writer always has something to lock.
  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // A reader that may not create the lock file tries to open it read-only. If the lock file does
  // not exist at all, the reader goes on without a lock.
  if (lockFd < 0 && !change) lockFd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (lockFd < 0 && (change || errno != ENOENT)) return change ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
  if (lockFd >= 0) {
    // A shared lock lets readers run together, while an exclusive one waits for all of them. Waits
    // interrupted by a signal are retried.
    while (flock(lockFd, change ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) {
        close(lockFd);
        return ERROR_CANTOPEN;
      }
    }
  }
  LSTATUS status;
  RegistryFile registry;
  std::string text;
  // A missing registry file reads as empty text, which parses to a registry with no keys, so the
  // first change creates the file.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) {
    status = ERROR_CANTREAD;
  } else {
    bool read = fd < 0 || readWhole(fd, text);
    if (fd >= 0) close(fd);
    if (!read) {
      status = ERROR_CANTREAD;
    } else if (!registry.parse(text)) {
      status = ERROR_BADDB;
    } else {
      bool changed = false;
      status = work(registry, changed);
      // Nothing is written when the work failed or left the contents unchanged, so a create that
      // finds its key already present leaves the file untouched.
      if (status == ERROR_SUCCESS && change && changed) status = replaceFile(path, registry.serialize());
    }
  }
  if (lockFd >= 0) close(lockFd);  // also releases the lock
  return status;
}

// Runs `body`, turning any exception into an error code.
LSTATUS guarded(const std::function<LSTATUS()>& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_INVALID_FUNCTION;
  }
}

// The handle's key must still exist (roots always do).
LSTATUS checkKey(RegistryFile& registry, const std::string& path) {
  // A root path has no backslash and is never checked. A handle whose key was removed after it was
  // opened, whether by RegDeleteKeyA here or by another process, gets ERROR_KEY_DELETED.
  if (path.find('\\') == std::string::npos) return ERROR_SUCCESS;
  return registry.find(path) != nullptr ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// The shared body of the open and create calls. *result is cleared first, so every failure leaves
// it null. Opening a root, or an empty sub key on a root, returns a new handle on that root
// without changing the file.
LSTATUS openOrCreate(HKEY key, LPCSTR subKey, PHKEY result, bool create, LPDWORD disposition) {
  return guarded([&]() -> LSTATUS {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::string base;
    if (!pathOf(key, base)) return ERROR_INVALID_HANDLE;
    std::string full;
    LSTATUS status = joinSubKey(base, subKey, full);
    if (status != ERROR_SUCCESS) return status;
    std::string stored;
    bool created = false;
    // A create runs under the exclusive lock even when the key already exists, so no other writer
    // can delete the key between the check and the insert.
    status = transact(create, [&](RegistryFile& registry, bool& changed) -> LSTATUS {
      LSTATUS s = checkKey(registry, base);
      if (s != ERROR_SUCCESS) return s;
      if (full.find('\\') == std::string::npos) {
        stored = full;
        return ERROR_SUCCESS;
      }
      RegistryKey* found = registry.find(full);
      if (found == nullptr) {
        if (!create) return ERROR_FILE_NOT_FOUND;
        found = &registry.create(full);
        changed = created = true;
      }
      // The handle keeps the stored spelling. Opening "software\qv" finds a key stored as
      // "Software\Qv", and the handle names the stored form.
      stored = found->path;
      return ERROR_SUCCESS;
    });
    if (status != ERROR_SUCCESS) return status;
    if (disposition != nullptr)
      *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return newHandle(stored, result);
  });
}

}  // namespace

extern "C" {

LSTATUS RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
  return openOrCreate(key, subKey, result, true, nullptr);
}

// The reserved, class, options, access mask and security arguments are ignored.
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM,
                        LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
  return openOrCreate(key, subKey, result, true, disposition);
}

LSTATUS RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
  return openOrCreate(key, subKey, result, false, nullptr);
}

// The options and the access mask are ignored, so every handle can be used both to read and to
// change values.
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM, PHKEY result) {
  return openOrCreate(key, subKey, result, false, nullptr);
}

LSTATUS RegCloseKey(HKEY key) {
  if (key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE ||
      key == HKEY_USERS)
    return ERROR_SUCCESS;  // predefined keys are never closed
  // Only a handle found in the set is deleted. Closing a handle twice, or passing any other
  // pointer, gives ERROR_INVALID_HANDLE instead of a second delete.
  auto* handle = reinterpret_cast<KeyHandle*>(key);
  {
    std::lock_guard<std::mutex> lock(handlesMutex());
    if (openHandles().erase(handle) == 0) return ERROR_INVALID_HANDLE;
  }
  // The object is deleted after the lock is released; once it is out of the set, no other call can
  // reach it.
  delete handle;
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  return guarded([&]() -> LSTATUS {
    std::string path;
    if (!pathOf(key, path)) return ERROR_INVALID_HANDLE;
    if (path.find('\\') == std::string::npos) return ERROR_ACCESS_DENIED;  // not on a root
    // Null data with a size of 0 stores an empty value.
    if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
    // A null or empty name means the key's default value.
    std::string valueName = name != nullptr ? name : "";
    if (hasLineBreak(valueName)) return ERROR_INVALID_PARAMETER;
    return transact(true, [&](RegistryFile& registry, bool& changed) -> LSTATUS {
      RegistryKey* k = registry.find(path);
      if (k == nullptr) return ERROR_KEY_DELETED;
      RegistryValue* v = k->findValue(valueName);
      // A new value is appended, so enumeration lists values in the order they were first set. An
      // existing value keeps the stored spelling of its name and takes the new type and data.
      if (v == nullptr) {
        k->values.emplace_back();
        v = &k->values.back();
        v->name = valueName;
      }
      v->type = type;
      v->data.assign(data, data + size);
      changed = true;
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data,
                         LPDWORD size) {
  return guarded([&]() -> LSTATUS {
    std::string path;
    if (!pathOf(key, path)) return ERROR_INVALID_HANDLE;
    if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
    std::string valueName = name != nullptr ? name : "";
    RegistryValue found;
    LSTATUS status = transact(false, [&](RegistryFile& registry, bool&) -> LSTATUS {
      LSTATUS s = checkKey(registry, path);
      if (s != ERROR_SUCCESS) return s;
      RegistryKey* k = registry.find(path);
      RegistryValue* v = k != nullptr ? k->findValue(valueName) : nullptr;
      if (v == nullptr) return ERROR_FILE_NOT_FOUND;
      found = *v;
      return ERROR_SUCCESS;
    });
    if (status != ERROR_SUCCESS) return status;
    if (type != nullptr) *type = found.type;
    DWORD needed = static_cast<DWORD>(found.data.size());
    // With data null and size given, the call is a size query: *size receives the byte count and
    // the call succeeds. If the buffer is too small, e.g. *size 2 for a 4-byte DWORD, *size
    // becomes 4 and the call returns ERROR_MORE_DATA without copying anything.
    if (data != nullptr) {
      if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
      }
      if (needed != 0) std::memcpy(data, found.data.data(), needed);
    }
    if (size != nullptr) *size = needed;
    return ERROR_SUCCESS;
  });
}

// Reads the default value of subKey below the handle's key. That value must be REG_SZ or
// REG_EXPAND_SZ.
LSTATUS RegQueryValueA(HKEY key, LPCSTR subKey, LPSTR value, PLONG size) {
  return guarded([&]() -> LSTATUS {
    std::string base;
    if (!pathOf(key, base)) return ERROR_INVALID_HANDLE;
    if (value != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
    std::string full;
    LSTATUS status = joinSubKey(base, subKey, full);
    if (status != ERROR_SUCCESS) return status;
    RegistryValue found;
    status = transact(false, [&](RegistryFile& registry, bool&) -> LSTATUS {
      LSTATUS s = checkKey(registry, base);
      if (s != ERROR_SUCCESS) return s;
      RegistryKey* k = registry.find(full);
      if (k == nullptr) return ERROR_FILE_NOT_FOUND;
      RegistryValue* v = k->findValue("");
      if (v == nullptr) return ERROR_FILE_NOT_FOUND;
      found = *v;
      return ERROR_SUCCESS;
    });
    if (status != ERROR_SUCCESS) return status;
    if (found.type != REG_SZ && found.type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
    // The text up to its first zero, always handed back terminated.
    std::string text(found.data.begin(), found.data.end());
    text = text.substr(0, text.find('\0'));
    // The size counts the terminator, so stored bytes 'a','b','c',0 give "abc" and a size of 4.
    // Bytes with no zero at all are returned whole, with a terminator added.
    LONG needed = static_cast<LONG>(text.size() + 1);
    if (value != nullptr) {
      if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
      }
      std::memcpy(value, text.c_str(), text.size() + 1);
    }
    if (size != nullptr) *size = needed;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey) {
  return guarded([&]() -> LSTATUS {
    std::string base;
    if (!pathOf(key, base)) return ERROR_INVALID_HANDLE;
    // A null sub key is refused. An empty one names the handle's own key, which is then deleted
    // unless it is a root.
    if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
    std::string full;
    LSTATUS status = joinSubKey(base, subKey, full);
    if (status != ERROR_SUCCESS) return status;
    if (full.find('\\') == std::string::npos) return ERROR_ACCESS_DENIED;  // a root
    return transact(true, [&](RegistryFile& registry, bool& changed) -> LSTATUS {
      LSTATUS s = checkKey(registry, base);
      if (s != ERROR_SUCCESS) return s;
      if (registry.find(full) == nullptr) return ERROR_FILE_NOT_FOUND;
      // Only a key that has no subkeys may be deleted.
      if (!registry.subkeys(full).empty()) return ERROR_ACCESS_DENIED;
      // Map entries are keyed by the lowercased path, so erasing by that form removes the key
      // whatever spelling the caller used.
      registry.keys.erase(qvplat::lowerText(full));
      changed = true;
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR name) {
  return guarded([&]() -> LSTATUS {
    std::string path;
    if (!pathOf(key, path)) return ERROR_INVALID_HANDLE;
    std::string valueName = name != nullptr ? name : "";
    return transact(true, [&](RegistryFile& registry, bool& changed) -> LSTATUS {
      LSTATUS s = checkKey(registry, path);
      if (s != ERROR_SUCCESS) return s;
      RegistryKey* k = registry.find(path);
      if (k == nullptr) return ERROR_FILE_NOT_FOUND;
      // Names are matched without regard to case, and erasing keeps the remaining values in their
      // order.
      auto it = std::find_if(k->values.begin(), k->values.end(), [&](const RegistryValue& v) {
        return qvplat::equalsNoCase(v.name, valueName);
      });
      if (it == k->values.end()) return ERROR_FILE_NOT_FOUND;
      k->values.erase(it);
      changed = true;
      return ERROR_SUCCESS;
    });
  });
}

// Subkeys are listed by lowercased path, and only direct children are counted. Each call reads the
// file afresh, so a change made between calls can shift which subkey an index names.
LSTATUS RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD size) {
  return guarded([&]() -> LSTATUS {
    std::string path;
    if (!pathOf(key, path)) return ERROR_INVALID_HANDLE;
    std::string found;
    LSTATUS status = transact(false, [&](RegistryFile& registry, bool&) -> LSTATUS {
      LSTATUS s = checkKey(registry, path);
      if (s != ERROR_SUCCESS) return s;
      std::vector<std::string> names = registry.subkeys(path);
      if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
      found = names[index];
      return ERROR_SUCCESS;
    });
    if (status != ERROR_SUCCESS) return status;
    // size must hold the name plus its terminator; a null name also gives ERROR_MORE_DATA.
    if (name == nullptr || size < found.size() + 1) return ERROR_MORE_DATA;
    std::memcpy(name, found.c_str(), found.size() + 1);
    return ERROR_SUCCESS;
  });
}

// On input *nameSize gives the buffer's capacity including the terminator; on output it gives the
// name's length without it. Values are numbered in their stored order.
LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD,
                      LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  return guarded([&]() -> LSTATUS {
    std::string path;
    if (!pathOf(key, path)) return ERROR_INVALID_HANDLE;
    if (name == nullptr || nameSize == nullptr) return ERROR_INVALID_PARAMETER;
    if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
    RegistryValue found;
    LSTATUS status = transact(false, [&](RegistryFile& registry, bool&) -> LSTATUS {
      LSTATUS s = checkKey(registry, path);
      if (s != ERROR_SUCCESS) return s;
      RegistryKey* k = registry.find(path);
      if (k == nullptr || index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
      found = k->values[index];
      return ERROR_SUCCESS;
    });
    if (status != ERROR_SUCCESS) return status;
    // The name is copied and *nameSize updated before the data buffer is checked, so an
    // ERROR_MORE_DATA caused by the data still leaves the name filled in.
    if (*nameSize < found.name.size() + 1) return ERROR_MORE_DATA;
    std::memcpy(name, found.name.c_str(), found.name.size() + 1);
    *nameSize = static_cast<DWORD>(found.name.size());
    if (type != nullptr) *type = found.type;
    DWORD needed = static_cast<DWORD>(found.data.size());
    if (data != nullptr) {
      if (*dataSize < needed) {
        *dataSize = needed;
        return ERROR_MORE_DATA;
      }
      if (needed != 0) std::memcpy(data, found.data.data(), needed);
    }
    if (dataSize != nullptr) *dataSize = needed;
    return ERROR_SUCCESS;
  });
}

}  // extern "C"
