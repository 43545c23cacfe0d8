/*
 * Keeps the two start-up directories in one process-wide State that is guarded by its TimedLock.
 * set, clear, exists and get replace, drop, test and copy the recorded pair. moduleDirectory() and
 * serverDirectory() keep their own cached copies, which clear() and later set() calls leave alone,
 * so the first value they find holds until resetStartupPathsForTest() empties the record and both
 * caches. serverDirectory() also makes sure that the directory is there before caching it.
 */
#include "support/startup_paths.h"

#include "support/timed_lock.h"

#include <windows.h>

#include <memory>

namespace {

struct State {
    TimedLock lock;
    std::unique_ptr<StartupPaths> current;
    std::string cachedModuleDirectory;
    std::string cachedServerDirectory;
};

State& state() {
    static State* s = new State();  // never destroyed: worker threads outlive static destructors
    return *s;
}

}  // namespace

void StartupPaths::set(const std::string& serverDirectory, const std::string& moduleDirectory) {
    // The new pair is allocated before the lock is taken, so the allocation happens outside it;
    // the move assignment frees any old pair while the lock is held.
    std::unique_ptr<StartupPaths> paths(new StartupPaths{serverDirectory, moduleDirectory});
    State& s = state();
    TimedLock::Guard guard(s.lock);
    s.current = std::move(paths);
}

void StartupPaths::clear() {
    State& s = state();
    TimedLock::Guard guard(s.lock);
    s.current.reset();
}

bool StartupPaths::exists() {
    State& s = state();
    TimedLock::Guard guard(s.lock);
    return s.current != nullptr;
}

bool StartupPaths::get(StartupPaths& out) {
    State& s = state();
    TimedLock::Guard guard(s.lock);
    if (!s.current) return false;
    out = *s.current;
    return true;
}

std::string moduleDirectory() {
    State& s = state();
    TimedLock::Guard guard(s.lock);
    if (s.cachedModuleDirectory.empty() && s.current) s.cachedModuleDirectory = s.current->moduleDirectory;
    return s.cachedModuleDirectory;
}

std::string serverDirectory() {
    State& s = state();
    TimedLock::Guard guard(s.lock);
    if (!s.cachedServerDirectory.empty()) return s.cachedServerDirectory;
    if (!s.current || s.current->serverDirectory.empty()) return std::string();
    const std::string& directory = s.current->serverDirectory;
    WIN32_FIND_DATAA found;
    // Searching for the bare path matches any entry of that name, whether file or directory.
    // CreateDirectoryA makes only the last level, so a missing parent gives the empty result with
    // nothing cached, and a later call tries again.
    HANDLE search = FindFirstFileA(directory.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        FindClose(search);
    } else if (!CreateDirectoryA(directory.c_str(), nullptr)) {
        return std::string();
    }
    s.cachedServerDirectory = directory;
    return s.cachedServerDirectory;
}

void resetStartupPathsForTest() {
    State& s = state();
    TimedLock::Guard guard(s.lock);
    s.current.reset();
    s.cachedModuleDirectory.clear();
    s.cachedServerDirectory.clear();
}
