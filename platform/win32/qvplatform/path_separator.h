// How Windows separates the directories of a path (the stand-in's copy of this header, in
// platform/include, says '/').
#ifndef QV_PLATFORM_PATH_SEPARATOR_H
#define QV_PLATFORM_PATH_SEPARATOR_H

constexpr char kPlatformPathSeparator = '\\';

#endif
