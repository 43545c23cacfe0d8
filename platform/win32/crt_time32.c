/* The 64-bit msvcrt.dll that mingw-w64 links against has no _time32, although the runtime's
 * headers declare it as an import (the later runtimes export it). This provides that import,
 * built on _time64: seconds since 1970 as a signed 32-bit count, -1 once it no longer fits. */
#include <stdint.h>
#include <time.h>

static __time32_t __cdecl qvTime32(__time32_t* out) {
  __time64_t now = _time64(NULL);
  __time32_t result = (now < 0 || now > INT32_MAX) ? (__time32_t)-1 : (__time32_t)now;
  if (out) *out = result;
  return result;
}

__time32_t(__cdecl* __MINGW_IMP_SYMBOL(_time32))(__time32_t*) = qvTime32;
