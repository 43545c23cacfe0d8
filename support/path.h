#ifndef QV_SUPPORT_PATH_H
#define QV_SUPPORT_PATH_H

#include <qvplatform/path_separator.h>

#include <string>

// The one place that knows how the host separates directories in a path.
// Every path the system builds is joined with this constant.
constexpr char kPathSeparator = kPlatformPathSeparator;

// directory + kPathSeparator + name. No separator is collapsed or added
// beyond that one, so an empty directory gives a name at the root.
inline std::string joinPath(const std::string& directory, const std::string& name) {
    std::string path;
    path.reserve(directory.size() + 1 + name.size());
    path += directory;
    path += kPathSeparator;
    path += name;
    return path;
}

#endif
