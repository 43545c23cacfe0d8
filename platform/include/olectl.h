// Declared with the rest of the Win32 stand-in in <windows.h>.
#ifndef QV_PLATFORM_OLECTL_H
#define QV_PLATFORM_OLECTL_H
#include <windows.h>
#endif
