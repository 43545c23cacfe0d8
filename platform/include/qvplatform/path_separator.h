// How this platform separates the directories of a path. The Windows build has its own copy
// of this header, in platform/win32, that says '\\'.
#ifndef QV_PLATFORM_PATH_SEPARATOR_H
#define QV_PLATFORM_PATH_SEPARATOR_H

constexpr char kPlatformPathSeparator = '/';

#endif
