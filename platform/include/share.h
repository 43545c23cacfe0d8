// Declared with the rest of the Win32 stand-in in <windows.h>.
#ifndef QV_PLATFORM_SHARE_H
#define QV_PLATFORM_SHARE_H
#include <windows.h>
#endif
