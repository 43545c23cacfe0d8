// Modules (dlopen handles) and the OS version.
//
// An HMODULE is the dlopen handle of the module. Handles handed out here are
// remembered so that GetModuleFileNameA can refuse one it never gave out
// instead of following a wild pointer.
#include "internal.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

// Allocated once and never deleted, so the lock stays usable even while other statics are being
// destroyed at exit.
std::mutex& modulesMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Holds every handle a function here has handed out. It shrinks only in FreeLibrary, once the
// module is really unloaded, and is guarded by modulesMutex().
std::set<void*>& knownModules() {
  static std::set<void*>* s = new std::set<void*>;
  return *s;
}

// Inserting a duplicate leaves the set unchanged, so a handle returned many times is stored once.
void remember(void* handle) {
  std::lock_guard<std::mutex> lock(modulesMutex());
  knownModules().insert(handle);
}

bool known(void* handle) {
  std::lock_guard<std::mutex> lock(modulesMutex());
  return knownModules().count(handle) != 0;
}

// readlink does not terminate the buffer, so the string is built from the returned length. An
// error gives an empty path, which callers treat as not found.
std::string executablePath() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(n));
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// State for one dl_iterate_phdr walk: the file name being looked for, and the full path of the
// first loaded object whose base name matches it.
struct NameSearch {
  const std::string* wanted;
  std::string found;
};

// Returning 1 stops dl_iterate_phdr at the first match. Objects with no name, such as the main
// program, are skipped, which is why GetModuleHandleA checks the executable separately.
int visitObject(struct dl_phdr_info* info, size_t, void* raw) {
  auto* search = static_cast<NameSearch*>(raw);
  if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
  std::string path(info->dlpi_name);
  if (qvplat::equalsNoCase(baseName(path), *search->wanted)) {
    search->found = path;
    return 1;
  }
  return 0;
}

// Reads the decimal digits at p and leaves p on the first non-digit. With no digits it returns 0
// and leaves p where it was.
unsigned leadingNumber(const char*& p) {
  unsigned value = 0;
  while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<unsigned>(*p++ - '0');
  return value;
}

}  // namespace

extern "C" {

// A null name gives the main program's handle. Any other name is matched, ignoring case, first
// against the base names of loaded objects ("qvtestmodule.DLL" finds "/dir/QvTestModule.dll") and
// then against the executable's own file name. Nothing is ever loaded here.
HMODULE GetModuleHandleA(LPCSTR fileName) {
  try {
    if (fileName == nullptr) {
      void* self = dlopen(nullptr, RTLD_LAZY);
      if (self == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
      }
      remember(self);
      return static_cast<HMODULE>(self);
    }
    std::string wanted(fileName);
    NameSearch search{&wanted, std::string()};
    dl_iterate_phdr(visitObject, &search);
    void* handle = nullptr;
    if (!search.found.empty()) {
      // With RTLD_NOLOAD, dlopen returns the handle of an object that is already loaded and fails
      // rather than load it.
      handle = dlopen(search.found.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    } else if (qvplat::equalsNoCase(baseName(executablePath()), wanted)) {
      handle = dlopen(nullptr, RTLD_LAZY);
    }
    if (handle == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    // RTLD_NOLOAD still counted a reference; give it back, the module stays
    // loaded by whoever loaded it.
    if (!search.found.empty()) dlclose(handle);
    remember(handle);
    return static_cast<HMODULE>(handle);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

// Only null or a remembered handle is looked up, so a pointer that was never handed out ends with
// ERROR_MOD_NOT_FOUND instead of reaching dlinfo.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  try {
    std::string path;
    if (module == nullptr) {
      path = executablePath();
    } else {
      if (!known(module)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
      }
      struct link_map* map = nullptr;
      if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
      }
      // The main program's link map entry has an empty name, so its path comes from
      // /proc/self/exe. A relative name is made absolute whenever realpath succeeds.
      path = (map->l_name == nullptr || map->l_name[0] == '\0') ? executablePath() : map->l_name;
      if (!path.empty() && path[0] != '/') {
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved) != nullptr) path = resolved;
      }
    }
    if (path.empty()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    if (buffer == nullptr || size == 0) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    // Truncates as the Windows call does. For a 20-character path and size 5, four characters and
    // a terminator are written, and the call returns 5 with ERROR_INSUFFICIENT_BUFFER. A size
    // equal to the path length also truncates, because the terminator needs one more byte.
    if (path.size() >= size) {
      std::memcpy(buffer, path.data(), size - 1);
      buffer[size - 1] = '\0';
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return size;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

// RTLD_NOW resolves every symbol at load time. Loading the same file again returns the same handle
// with its reference count raised, and FreeLibrary relies on that count.
HMODULE LoadLibraryA(LPCSTR fileName) {
  if (fileName == nullptr || *fileName == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* handle = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  try {
    remember(handle);
  } catch (...) {
    dlclose(handle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return static_cast<HMODULE>(handle);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  if (module == nullptr || procName == nullptr || !known(module)) {
    SetLastError(module == nullptr || !known(module) ? ERROR_INVALID_HANDLE
                                                     : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* symbol = dlsym(module, procName);
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

// The file path is read before dlclose, because the link map may be gone afterwards.
BOOL FreeLibrary(HMODULE module) {
  if (module == nullptr || !known(module)) return qvplat::fail(ERROR_INVALID_HANDLE);
  std::string path;
  struct link_map* map = nullptr;
  try {
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr)
      path = map->l_name;
  } catch (...) {
    return qvplat::fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (dlclose(module) != 0) return qvplat::fail(ERROR_INVALID_HANDLE);
  // Once the module is really gone its handle must not be followed again;
  // while someone else still holds it, the same handle stays valid.
  void* still = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  // A successful RTLD_NOLOAD open shows that another reference remains, and the extra reference it
  // took is dropped at once. A module with an empty name, such as the main program, is never
  // erased and stays known.
  if (still != nullptr) {
    dlclose(still);
  } else if (!path.empty()) {
    std::lock_guard<std::mutex> lock(modulesMutex());
    knownModules().erase(module);
  }
  return TRUE;
}

// Fills the version from the kernel release string: "6.1.12-x" gives major 6, minor 1 and build
// 12. Parsing stops at the first number not followed by a dot, and the fields after it stay 0.
// dwOSVersionInfoSize must equal the structure's size exactly.
BOOL GetVersionExA(LPOSVERSIONINFOA info) {
  if (info == nullptr) return qvplat::fail(ERROR_INVALID_PARAMETER);
  if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA))
    return qvplat::fail(ERROR_INSUFFICIENT_BUFFER);
  struct utsname names;
  if (uname(&names) != 0) return qvplat::fail(ERROR_NOT_SUPPORTED);
  const char* p = names.release;
  unsigned numbers[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    numbers[i] = leadingNumber(p);
    if (*p != '.') break;
    ++p;
  }
  info->dwMajorVersion = numbers[0];
  info->dwMinorVersion = numbers[1];
  info->dwBuildNumber = numbers[2];
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  return TRUE;
}

}  // extern "C"

