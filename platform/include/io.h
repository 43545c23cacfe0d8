// Declared with the rest of the Win32 stand-in in <windows.h>.
#ifndef QV_PLATFORM_IO_H
#define QV_PLATFORM_IO_H
#include <windows.h>

#include <cstdio>

// Stream modes. POSIX streams never translate line ends, so every stream is
// already binary and setting the mode changes nothing.
#define _O_TEXT 0x4000
#define _O_BINARY 0x8000
inline int _fileno(FILE* stream) { return fileno(stream); }
inline int _setmode(int, int) { return _O_BINARY; }
// Sets the size of the open file `fd` to `size` bytes, cutting it or
// extending it with zero bytes. 0 on success, -1 with errno set (EINVAL for
// a negative size or a file that cannot be sized, EBADF for a bad handle).
EXTERN_C int __cdecl _chsize(int fd, long size);
#endif
