// Files and directories: the directory search, creation, deletion and rename
// calls, the disk-space query, and the CRT's _access, _chsize and _fsopen.
#include "internal.h"

#include <io.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// All matching entries are collected when the search opens, and next indexes the entry
// FindNextFileA returns; the FindResult pointer itself is the search HANDLE.
struct FindResult {
  std::vector<WIN32_FIND_DATAA> entries;
  size_t next = 0;
};

// The mutex and the handle set are heap objects that are never destroyed, so they stay usable even
// while static objects are being torn down.
std::mutex& findMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Holds every live search; FindNextFileA and FindClose look a handle up here before touching it,
// so an unknown or closed handle fails with ERROR_INVALID_HANDLE instead of being dereferenced.
std::set<FindResult*>& findHandles() {
  static std::set<FindResult*>* h = new std::set<FindResult*>;
  return *h;
}

// Folds ASCII A–Z only; any other byte, including UTF-8 bytes, must match exactly.
char foldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive wildcard match: '*' any run (also empty), '?' one char.
bool matches(const char* pattern, const char* name) {
  // starP and starN remember the last '*' and where in name it began; on a mismatch the star
  // absorbs one more character and matching resumes after it. For "a*.log" against "ab.log": 'a'
  // matches, '*' records 'b', '.' fails against 'b', the star takes 'b', then ".log" matches and
  // both strings end, giving true.
  const char* starP = nullptr;
  const char* starN = nullptr;
  while (*name != '\0') {
    if (*pattern == '*') {
      starP = pattern++;
      starN = name;
    } else if (*pattern == '?' || (*pattern != '\0' && foldCase(*pattern) == foldCase(*name))) {
      ++pattern;
      ++name;
    } else if (starP != nullptr) {
      pattern = starP + 1;
      name = ++starN;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

void fileTimeOf(const struct timespec& ts, FILETIME* out) {
  // 100 ns intervals since 1601-01-01.
  uint64_t ticks = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ULL) * 10000000ULL +
                   static_cast<uint64_t>(ts.tv_nsec) / 100;
  out->dwLowDateTime = static_cast<DWORD>(ticks);
  out->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

// Returns false to skip a name longer than cFileName holds or one that cannot be stat'ed. stat
// follows symlinks; the lstat fallback keeps a dangling link, reported with the link's own data.
bool copyEntry(const std::string& directory, const char* name, WIN32_FIND_DATAA* out) {
  size_t length = std::strlen(name);
  if (length >= MAX_PATH) return false;  // cannot be reported in cFileName
  std::memset(out, 0, sizeof *out);
  std::memcpy(out->cFileName, name, length + 1);
  struct stat st;
  std::string full = directory + "/" + name;
  if (stat(full.c_str(), &st) != 0 && lstat(full.c_str(), &st) != 0) return false;
  // Directories report no size.
  if (S_ISDIR(st.st_mode)) {
    out->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  } else {
    out->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    out->nFileSizeLow = static_cast<DWORD>(size);
    out->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  }
  // Only EACCES marks a non-directory read-only, and that attribute replaces FILE_ATTRIBUTE_NORMAL
  // instead of adding to it.
  if (access(full.c_str(), W_OK) != 0 && errno == EACCES && !S_ISDIR(st.st_mode))
    out->dwFileAttributes = FILE_ATTRIBUTE_READONLY;
  fileTimeOf(st.st_mtim, &out->ftLastWriteTime);
  fileTimeOf(st.st_atim, &out->ftLastAccessTime);
  // ftCreationTime is filled from st_ctim, the status-change time.
  fileTimeOf(st.st_ctim, &out->ftCreationTime);
  return true;
}

bool isDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the mode opens for writing or appending.
bool modeWrites(const char* mode) {
  // Any '+' counts, so "r+" is treated as writing.
  return std::strchr(mode, 'w') != nullptr || std::strchr(mode, 'a') != nullptr ||
         std::strchr(mode, '+') != nullptr;
}

}  // namespace

extern "C" {

// The pattern splits at the last '/': the part before is the directory ("." with no slash, "/"
// when the slash is first) and only the last component may hold wildcards. The whole directory is
// read now, so files added or removed later are not seen by FindNextFileA.
HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
  if (pattern == nullptr || data == nullptr || *pattern == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  try {
    std::string text(pattern);
    size_t slash = text.rfind('/');
    std::string directory = slash == std::string::npos ? "." : text.substr(0, slash);
    if (directory.empty()) directory = "/";
    std::string namePattern = slash == std::string::npos ? text : text.substr(slash + 1);
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
      // A missing directory gives ERROR_PATH_NOT_FOUND, kept apart from ERROR_FILE_NOT_FOUND,
      // which means the directory exists but nothing matched.
      SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                       : qvplat::errorFromErrno(errno));
      return INVALID_HANDLE_VALUE;
    }
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(dir)) {
      // "." and ".." are never reported, even for "*".
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      if (matches(namePattern.c_str(), entry->d_name)) names.emplace_back(entry->d_name);
    }
    closedir(dir);
    // Byte order puts uppercase first, so "A3.LOG" comes before "a1.log".
    std::sort(names.begin(), names.end());
    auto* result = new FindResult;
    for (const std::string& name : names) {
      WIN32_FIND_DATAA entry;
      if (copyEntry(directory, name.c_str(), &entry)) result->entries.push_back(entry);
    }
    // Names dropped by copyEntry do not count; if every match was dropped the search reports
    // ERROR_FILE_NOT_FOUND and frees the result.
    if (result->entries.empty()) {
      delete result;
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    *data = result->entries[0];
    result->next = 1;
    // The result is reachable by other threads only after insertion, so the lock covers just the
    // insert.
    std::lock_guard<std::mutex> lock(findMutex());
    findHandles().insert(result);
    return result;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data) {
  auto* result = static_cast<FindResult*>(find);
  std::lock_guard<std::mutex> lock(findMutex());
  // Checks run in order: unknown handle, null data, then exhaustion; the index advances under the
  // lock.
  if (findHandles().count(result) == 0) return qvplat::fail(ERROR_INVALID_HANDLE);
  if (data == nullptr) return qvplat::fail(ERROR_INVALID_PARAMETER);
  if (result->next >= result->entries.size()) return qvplat::fail(ERROR_NO_MORE_FILES);
  *data = result->entries[result->next++];
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  auto* result = static_cast<FindResult*>(find);
  {
    std::lock_guard<std::mutex> lock(findMutex());
    // Erasing under the lock makes later calls with this handle fail before the delete outside it.
    if (findHandles().erase(result) == 0) return qvplat::fail(ERROR_INVALID_HANDLE);
  }
  delete result;
  return TRUE;
}

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES security) {
  (void)security;
  if (path == nullptr || *path == '\0') return qvplat::fail(ERROR_PATH_NOT_FOUND);
  // The creation hook is checked before mkdir, so a refused path is never created; the mode 0777
  // is still narrowed by the process umask.
  if (qvplat::hookFailCreate(path)) return qvplat::fail(ERROR_ACCESS_DENIED);
  if (mkdir(path, 0777) == 0) return TRUE;
  int err = errno;
  if (err == EEXIST) return qvplat::fail(ERROR_ALREADY_EXISTS);
  if (err == ENOENT || err == ENOTDIR) return qvplat::fail(ERROR_PATH_NOT_FOUND);
  return qvplat::fail(qvplat::errorFromErrno(err));
}

BOOL DeleteFileA(LPCSTR path) {
  if (path == nullptr || *path == '\0') return qvplat::fail(ERROR_FILE_NOT_FOUND);
  // Directories are refused with ERROR_ACCESS_DENIED before unlink; the test expects
  // ERROR_FILE_NOT_FOUND for a missing file through errorFromErrno.
  if (isDirectory(path)) return qvplat::fail(ERROR_ACCESS_DENIED);
  if (unlink(path) == 0) return TRUE;
  int err = errno;
  if (err == ENOTDIR) return qvplat::fail(ERROR_PATH_NOT_FOUND);
  return qvplat::fail(qvplat::errorFromErrno(err));
}

BOOL MoveFileA(LPCSTR existing, LPCSTR target) {
  if (existing == nullptr || target == nullptr || *existing == '\0' || *target == '\0')
    return qvplat::fail(ERROR_INVALID_PARAMETER);
  // The rename hook looks only at the source path.
  if (qvplat::hookFailRename(existing)) return qvplat::fail(ERROR_ACCESS_DENIED);
  struct stat st;
  // lstat makes a missing source fail before any rename is tried; the tests expect
  // ERROR_FILE_NOT_FOUND here.
  if (lstat(existing, &st) != 0) {
    int err = errno;
    return qvplat::fail(err == ENOTDIR ? ERROR_PATH_NOT_FOUND : qvplat::errorFromErrno(err));
  }
  // Rename without ever replacing the target, also against a racing creator.
  if (renameat2(AT_FDCWD, existing, AT_FDCWD, target, RENAME_NOREPLACE) == 0) return TRUE;
  int err = errno;
  // Only EINVAL and ENOSYS are taken as lacking RENAME_NOREPLACE; any other error, such as EEXIST
  // for an existing target, goes straight to the mapping at the end.
  if (err == EINVAL || err == ENOSYS) {
    // The file system cannot rename without replacing: a hard link refuses an
    // existing target just as well. Directories fall back to check-then-rename.
    if (!S_ISDIR(st.st_mode)) {
      // link fails with EEXIST when the target exists, and that error falls through to the final
      // mapping.
      if (link(existing, target) == 0) {
        unlink(existing);
        return TRUE;
      }
      err = errno;
      // EPERM and ENOTSUP mean no hard links here, so the directory path's check-then-rename is
      // used for files as well.
      if (err == EPERM || err == ENOTSUP) {
        if (access(target, F_OK) == 0) return qvplat::fail(ERROR_ALREADY_EXISTS);
        if (rename(existing, target) == 0) return TRUE;
        err = errno;
      }
    } else {
      if (access(target, F_OK) == 0) return qvplat::fail(ERROR_ALREADY_EXISTS);
      if (rename(existing, target) == 0) return TRUE;
      err = errno;
    }
  }
  // lstat found the source a moment ago, which is why ENOENT is read as the target side.
  if (err == ENOENT) return qvplat::fail(ERROR_PATH_NOT_FOUND);  // the target's directory
  return qvplat::fail(qvplat::errorFromErrno(err));
}

BOOL GetDiskFreeSpaceExA(LPCSTR directory, PULARGE_INTEGER availableToCaller,
                         PULARGE_INTEGER totalBytes, PULARGE_INTEGER totalFreeBytes) {
  struct statvfs vfs;
  // A null or empty directory means the current directory; any of the three out pointers may be
  // null.
  if (statvfs(directory != nullptr && *directory != '\0' ? directory : ".", &vfs) != 0) {
    int err = errno;
    return qvplat::fail(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                        : qvplat::errorFromErrno(err));
  }
  // Block counts are in units of f_frsize, with f_bsize used when it is 0; e.g. 1000 available
  // blocks of 4096 bytes give 4096000.
  uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  uint64_t available = static_cast<uint64_t>(vfs.f_bavail) * unit;
  uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * unit;
  uint64_t free = static_cast<uint64_t>(vfs.f_bfree) * unit;
  uint64_t hooked;
  // The hook replaces both free figures and raises total when needed, so total never falls below
  // them.
  if (qvplat::hookFreeDiskSpace(&hooked)) {
    available = hooked;
    free = hooked;
    if (total < hooked) total = hooked;
  }
  if (availableToCaller != nullptr) availableToCaller->QuadPart = available;
  if (totalBytes != nullptr) totalBytes->QuadPart = total;
  if (totalFreeBytes != nullptr) totalFreeBytes->QuadPart = free;
  return TRUE;
}

int _access(const char* path, int mode) {
  // Bit 2 asks for write and bit 4 for read, with 0 testing existence only; any other bit is
  // EINVAL. On failure errno is whatever access set, e.g. ENOENT.
  if (path == nullptr || (mode & ~6) != 0) {
    errno = EINVAL;
    return -1;
  }
  int how = F_OK;
  if (mode & 2) how |= W_OK;
  if (mode & 4) how |= R_OK;
  return access(path, how) == 0 ? 0 : -1;
}

int _chsize(int fd, long size) {
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  // Negative sizes are refused before ftruncate, and ftruncate is retried while a signal
  // interrupts it.
  int result;
  do {
    result = ftruncate(fd, static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : -1;
}

FILE* _fsopen(const char* path, const char* mode, int shareFlag) {
  (void)shareFlag;  // nothing here enforces sharing between openers
  if (path == nullptr || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // Only writing modes consult the hook, so a matching path can still be read.
  if (modeWrites(mode) && qvplat::hookFailCreate(path)) {
    errno = EACCES;
    return nullptr;
  }
  // Keep the letters fopen knows; "t" (text) and the Windows hints are dropped.
  char posixMode[8];
  size_t n = 0;
  for (const char* p = mode; *p != '\0' && n + 1 < sizeof posixMode; ++p)
    if (std::strchr("rwa+bx", *p) != nullptr) posixMode[n++] = *p;
  posixMode[n] = '\0';
  if (n == 0 || std::strchr("rwa", posixMode[0]) == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return fopen(path, posixMode);
}

}  // extern "C"
