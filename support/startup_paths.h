#ifndef QV_SUPPORT_STARTUP_PATHS_H
#define QV_SUPPORT_STARTUP_PATHS_H

#include <string>

// The two directories the plug-in's start-up finds: the one the media server
// reports (the default log directory) and the one holding the module (home
// of the settings file and the block list). Their presence is the process-
// wide fact that start-up has completed. All operations are safe from any
// thread and take an internal lock of their own.
struct StartupPaths {
    std::string serverDirectory;
    std::string moduleDirectory;

    // Records both directories process-wide (start-up has completed).
    static void set(const std::string& serverDirectory, const std::string& moduleDirectory);
    // Forgets them (start-up undone or the plug-in object gone). The cached
    // copies kept by moduleDirectory() and serverDirectory() survive.
    static void clear();
    // Whether start-up has recorded the directories.
    static bool exists();
    // A copy of the recorded directories; false (out untouched) when absent.
    static bool get(StartupPaths& out);
};

// The module directory, cached process-wide once it is non-empty; empty
// while start-up has recorded none.
std::string moduleDirectory();

// The server directory, created (one level) when nothing of that name
// exists, cached process-wide once found or created. Empty, and nothing
// cached, while it is unknown or can be neither found nor created.
std::string serverDirectory();

// For tests: drops the cached copies as well as the recorded directories.
void resetStartupPathsForTest();

#endif
