// The Win32, COM, registry and C runtime declarations that this system's code
// calls, implemented by the platform library (libqvplatform) on POSIX.
//
// Only what the code uses is declared, with the Windows names, signatures and
// constant values, so the same sources build against the real SDK. Sizes that
// differ on LP64 are pinned: LONG, DWORD and HRESULT are 32-bit here even
// though `long` is 64-bit. This header pulls in no POSIX header.
//
// Failures follow Windows: BOOL/HANDLE functions set the thread's last error
// (GetLastError), registry functions return the error code, COM functions
// return an HRESULT. Nothing here throws.
#ifndef QV_PLATFORM_WINDOWS_H
#define QV_PLATFORM_WINDOWS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// ---------------------------------------------------------------------------
// Calling conventions and linkage: meaningless on this ABI.
#ifndef __stdcall
#define __stdcall
#endif
#ifndef __cdecl
#define __cdecl
#endif
#define WINAPI
#define WINAPIV
#define APIENTRY
#define CALLBACK
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define EXTERN_C extern "C"
#define STDAPI extern "C" HRESULT
#define STDAPI_(type) extern "C" type
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define PURE = 0

// ---------------------------------------------------------------------------
// Basic types.
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int BOOL;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef unsigned int UINT;
typedef int INT;
typedef char CHAR;
typedef float FLOAT;
typedef double DOUBLE;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;
typedef BOOL* LPBOOL;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef LONG HRESULT;
typedef LONG SCODE;
typedef LONG LSTATUS;
typedef DWORD REGSAM;
typedef void* HANDLE;
typedef HANDLE* LPHANDLE;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
// Returns nothing so that casting it to the real signature is warning-free
// (-Wcast-function-type treats void (*)() as matching every function).
typedef void (*FARPROC)();
typedef void* LPSECURITY_ATTRIBUTES;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef MAX_PATH
#define MAX_PATH 260
#endif

#define MAKEWORD(lo, hi) ((WORD)(((BYTE)((lo)&0xff)) | ((WORD)((BYTE)((hi)&0xff))) << 8))
#define LOBYTE(w) ((BYTE)((w)&0xff))
#define HIBYTE(w) ((BYTE)(((w) >> 8) & 0xff))

typedef union _ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  };
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

// C runtime extension types.
typedef int32_t __time32_t;
typedef int errno_t;

// ---------------------------------------------------------------------------
// HRESULTs.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define FACILITY_ITF 4
#define FACILITY_WIN32 7
#define HRESULT_CODE(hr) ((hr)&0xFFFF)
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1fff)
#define MAKE_HRESULT(sev, fac, code) \
  ((HRESULT)(((uint32_t)(sev) << 31) | ((uint32_t)(fac) << 16) | ((uint32_t)(code))))

inline HRESULT HRESULT_FROM_WIN32(unsigned long x) {
  return (HRESULT)(x) <= 0 ? (HRESULT)(x)
                           : (HRESULT)(((x)&0x0000FFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

#define S_OK ((HRESULT)0L)
#define S_FALSE ((HRESULT)1L)
#define E_NOTIMPL ((HRESULT)0x80004001L)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_ABORT ((HRESULT)0x80004004L)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#define E_ACCESSDENIED ((HRESULT)0x80070005L)
#define E_HANDLE ((HRESULT)0x80070006L)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)
#define REGDB_E_READREGDB ((HRESULT)0x80040150L)
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3L)
#define CO_E_ERRORINDLL ((HRESULT)0x800401F9L)
#define CO_E_OBJNOTREG ((HRESULT)0x800401FBL)
#define SELFREG_E_CLASS ((HRESULT)0x80040201L)
#define SELFREG_E_TYPELIB ((HRESULT)0x80040200L)

// ---------------------------------------------------------------------------
// Win32 error codes (GetLastError and the registry functions).
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NOT_SAME_DEVICE 17L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_DISK_FULL 112L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
#define ERROR_BADDB 1009L
#define ERROR_BADKEY 1010L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_KEY_DELETED 1018L
#define ERROR_NOT_ENOUGH_QUOTA 1816L

// ---------------------------------------------------------------------------
// Kernel objects, threads, waits.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define STILL_ACTIVE 259u
#define CREATE_SUSPENDED 0x00000004u

// A recursive lock. The storage is opaque; only the functions below touch it.
typedef struct _CRITICAL_SECTION {
  alignas(16) unsigned char opaque[64];
} CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION;

EXTERN_C void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs);
EXTERN_C void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs);
// Blocks until the calling thread owns the section; an owner enters again at
// once and must leave as many times as it entered. Waits without limit.
EXTERN_C void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs);
EXTERN_C BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs);
EXTERN_C void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs);

// Full-barrier atomic operations; each returns the resulting (Increment,
// Decrement) or the previous (Exchange, CompareExchange) value.
EXTERN_C LONG WINAPI InterlockedIncrement(LONG volatile* addend);
EXTERN_C LONG WINAPI InterlockedDecrement(LONG volatile* addend);
EXTERN_C LONG WINAPI InterlockedExchange(LONG volatile* target, LONG value);
EXTERN_C LONG WINAPI InterlockedCompareExchange(LONG volatile* destination, LONG exchange,
                                                LONG comparand);

// Sleeps on the process clock (see <qvplatform/clock.h>): real time unless a
// test or host switched the clock to simulated mode. Sleep(0) only yields.
EXTERN_C void WINAPI Sleep(DWORD milliseconds);
// Milliseconds of the process clock, wrapping at 2^32.
EXTERN_C DWORD WINAPI GetTickCount(void);

// The kernel's id of the calling thread (gettid) and of the process.
EXTERN_C DWORD WINAPI GetCurrentThreadId(void);
EXTERN_C DWORD WINAPI GetCurrentProcessId(void);
// Per-thread last error.
EXTERN_C DWORD WINAPI GetLastError(void);
EXTERN_C void WINAPI SetLastError(DWORD error);

// Waits on a thread handle from _beginthreadex: WAIT_OBJECT_0 once the thread
// has ended, WAIT_TIMEOUT after `milliseconds` of real time (INFINITE waits
// without limit), WAIT_FAILED with ERROR_INVALID_HANDLE for an unknown handle.
EXTERN_C DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// The thread's return value, or STILL_ACTIVE while it runs.
EXTERN_C BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// Releases a thread handle; the thread itself keeps running. Find handles are
// closed with FindClose, as on Windows.
EXTERN_C BOOL WINAPI CloseHandle(HANDLE handle);

// ---------------------------------------------------------------------------
// Files and directories. Paths use '/'.
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u

typedef struct _WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *PWIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

// Searches one directory: the part of `pattern` before its last '/' names the
// directory (the current one when there is none), the rest is a name pattern
// with '*' (any run) and '?' (one character), matched case-insensitively.
// Files and directories that match are listed, sorted by name; "." and ".."
// never are. Nothing matching: INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND;
// a missing directory: ERROR_PATH_NOT_FOUND. The matches are taken when the
// search starts; FindNextFileA ends with FALSE and ERROR_NO_MORE_FILES.
EXTERN_C HANDLE WINAPI FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);
EXTERN_C BOOL WINAPI FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data);
EXTERN_C BOOL WINAPI FindClose(HANDLE find);

// Creates one directory level. FALSE with ERROR_ALREADY_EXISTS when the path
// exists, ERROR_PATH_NOT_FOUND when its parent does not, ERROR_ACCESS_DENIED
// when refused (also by the file-creation fault hook).
EXTERN_C BOOL WINAPI CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES security);
// Deletes a file (not a directory: ERROR_ACCESS_DENIED).
EXTERN_C BOOL WINAPI DeleteFileA(LPCSTR path);
// Renames a file or directory; never replaces an existing target (FALSE with
// ERROR_ALREADY_EXISTS). Across file systems: ERROR_NOT_SAME_DEVICE.
EXTERN_C BOOL WINAPI MoveFileA(LPCSTR existing, LPCSTR target);

// Space on the volume holding `directory` (null: the current directory). Any
// out pointer may be null. `availableToCaller` is what an unprivileged writer
// may use. The free-disk fault hook replaces both free figures.
EXTERN_C BOOL WINAPI GetDiskFreeSpaceExA(LPCSTR directory, PULARGE_INTEGER availableToCaller,
                                         PULARGE_INTEGER totalBytes,
                                         PULARGE_INTEGER totalFreeBytes);

// ---------------------------------------------------------------------------
// System and modules.
#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

typedef struct _OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
} OSVERSIONINFOA, *POSVERSIONINFOA, *LPOSVERSIONINFOA;

// From the kernel release: platform id 2, its major and minor numbers, its
// patch number as the build number, an empty service-pack text. FALSE with
// ERROR_INSUFFICIENT_BUFFER unless dwOSVersionInfoSize is sizeof(OSVERSIONINFOA).
EXTERN_C BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info);

// The loaded module whose file name (last path component) equals `fileName`
// case-insensitively; null names the executable. NULL with ERROR_MOD_NOT_FOUND
// when none is loaded. Takes no reference.
EXTERN_C HMODULE WINAPI GetModuleHandleA(LPCSTR fileName);
// Full path of a module (null: the executable) into `buffer`. Returns the
// length without the terminator; when `size` is too small the path is
// truncated to size-1 characters, terminated, `size` is returned and the last
// error is ERROR_INSUFFICIENT_BUFFER. 0 on failure.
EXTERN_C DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
// Loads a module (dlopen). NULL with ERROR_MOD_NOT_FOUND on failure.
EXTERN_C HMODULE WINAPI LoadLibraryA(LPCSTR fileName);
EXTERN_C FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName);
EXTERN_C BOOL WINAPI FreeLibrary(HMODULE module);

// ---------------------------------------------------------------------------
// Registry. Stored in one text file in the .reg export style, named by the
// environment variable QV_REGISTRY (default $HOME/.qvregistry.reg). Every call
// reads the file afresh under a shared lock; changes rewrite it atomically
// under an exclusive lock, so concurrent processes never lose each other's
// keys. A damaged file makes every call fail with ERROR_BADDB and is never
// overwritten. Key and value names are case-insensitive, case-preserving. A
// key handle names a path: when its key is deleted, calls through it fail
// with ERROR_KEY_DELETED.
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu
#define REG_OPTION_NON_VOLATILE 0x00000000u
#define REG_CREATED_NEW_KEY 0x00000001u
#define REG_OPENED_EXISTING_KEY 0x00000002u

// Opens `subKey` under `key`, creating every missing level.
EXTERN_C LSTATUS WINAPI RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result);
EXTERN_C LSTATUS WINAPI RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass,
                                        DWORD options, REGSAM access,
                                        LPSECURITY_ATTRIBUTES security, PHKEY result,
                                        LPDWORD disposition);
// ERROR_FILE_NOT_FOUND when the key does not exist.
EXTERN_C LSTATUS WINAPI RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result);
EXTERN_C LSTATUS WINAPI RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access,
                                      PHKEY result);
// `name` null or "" sets the default value.
EXTERN_C LSTATUS WINAPI RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type,
                                       const BYTE* data, DWORD size);
// The default value of `subKey` (null or "": of `key`) as text. `*size` is the
// buffer size on entry and the text's size with its terminator on return;
// ERROR_MORE_DATA when it does not fit; ERROR_FILE_NOT_FOUND when the key or
// its default value does not exist.
EXTERN_C LSTATUS WINAPI RegQueryValueA(HKEY key, LPCSTR subKey, LPSTR value, PLONG size);
// ERROR_MORE_DATA with the needed size in `*size` when the buffer is too
// small; `data` null asks for the size only.
EXTERN_C LSTATUS WINAPI RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type,
                                         LPBYTE data, LPDWORD size);
// ERROR_FILE_NOT_FOUND when missing; ERROR_ACCESS_DENIED while the key still
// has subkeys (delete them first).
EXTERN_C LSTATUS WINAPI RegDeleteKeyA(HKEY key, LPCSTR subKey);
EXTERN_C LSTATUS WINAPI RegDeleteValueA(HKEY key, LPCSTR name);
// The index-th subkey name in case-insensitive order; ERROR_NO_MORE_ITEMS past
// the end, ERROR_MORE_DATA when `size` (characters with terminator) is short.
EXTERN_C LSTATUS WINAPI RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD size);
// The index-th value (in stored order): its name, type and data. `*nameSize`
// is in characters without the terminator on return.
EXTERN_C LSTATUS WINAPI RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize,
                                      LPDWORD reserved, LPDWORD type, LPBYTE data,
                                      LPDWORD dataSize);
EXTERN_C LSTATUS WINAPI RegCloseKey(HKEY key);

// ---------------------------------------------------------------------------
// COM basics.
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;
typedef GUID* LPGUID;
typedef IID* LPIID;
typedef CLSID* LPCLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

inline bool IsEqualGUID(REFGUID a, REFGUID b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

// Wide text is UTF-16 (wchar_t is 32-bit here).
typedef char16_t OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
#define OLESTR(s) u##s
// Length-prefixed: a 32-bit byte count precedes the text, which is also
// zero-terminated. Allocated only by the Sys* functions.
typedef OLECHAR* BSTR;

// The interfaces keep the Windows vtable order and have no virtual
// destructor, so slot numbers match what binary callers expect.
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid,
                                                   void** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;
};
typedef IClassFactory* LPCLASSFACTORY;

EXTERN_C const IID IID_IUnknown;       // {00000000-0000-0000-C000-000000000046}
EXTERN_C const IID IID_IClassFactory;  // {00000001-0000-0000-C000-000000000046}
EXTERN_C const GUID GUID_NULL;

#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_INPROC_HANDLER 0x2u
#define CLSCTX_LOCAL_SERVER 0x4u
#define CLSCTX_REMOTE_SERVER 0x10u
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL \
  (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define REGCLS_SINGLEUSE 0u
#define REGCLS_MULTIPLEUSE 1u
#define REGCLS_MULTI_SEPARATE 2u
#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u

// Harmless here: there are no apartments. CoInitialize* return S_OK.
EXTERN_C HRESULT STDAPICALLTYPE CoInitialize(LPVOID reserved);
EXTERN_C HRESULT STDAPICALLTYPE CoInitializeEx(LPVOID reserved, DWORD coInit);
EXTERN_C void STDAPICALLTYPE CoUninitialize(void);

// Process-wide table of class objects. Registering AddRefs the object and
// hands back a cookie; revoking Releases it (CO_E_OBJNOTREG for an unknown
// cookie).
EXTERN_C HRESULT STDAPICALLTYPE CoRegisterClassObject(REFCLSID clsid, IUnknown* object,
                                                      DWORD context, DWORD flags,
                                                      LPDWORD cookie);
EXTERN_C HRESULT STDAPICALLTYPE CoRevokeClassObject(DWORD cookie);
// A registered class object for `clsid` first; otherwise the module named by
// the default value of HKEY_CLASSES_ROOT "CLSID\{...}\InprocServer32" (loaded
// once and kept) asked through its DllGetClassObject. REGDB_E_CLASSNOTREG when
// neither exists; the module's load failure as HRESULT_FROM_WIN32.
EXTERN_C HRESULT STDAPICALLTYPE CoGetClassObject(REFCLSID clsid, DWORD context,
                                                 LPVOID serverInfo, REFIID riid,
                                                 LPVOID* object);
EXTERN_C HRESULT STDAPICALLTYPE CoCreateInstance(REFCLSID clsid, IUnknown* outer,
                                                 DWORD context, REFIID riid, LPVOID* object);
// HKEY_CLASSES_ROOT "<progId>\CLSID" default value; CO_E_CLASSSTRING when the
// ProgID is not registered or its value is not a GUID.
EXTERN_C HRESULT STDAPICALLTYPE CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (either case) or a ProgID.
EXTERN_C HRESULT STDAPICALLTYPE CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
// Writes the braced upper-case form; returns its length with the terminator
// (39), or 0 when `maxChars` is too small.
EXTERN_C int STDAPICALLTYPE StringFromGUID2(REFGUID guid, LPOLESTR text, int maxChars);
// S_OK for a non-null object (everything here already runs); E_POINTER else.
EXTERN_C HRESULT STDAPICALLTYPE OleRun(IUnknown* object);
// A random (version 4) GUID from the kernel's random source.
EXTERN_C HRESULT STDAPICALLTYPE CoCreateGuid(GUID* guid);
EXTERN_C LPVOID STDAPICALLTYPE CoTaskMemAlloc(SIZE_T size);
EXTERN_C void STDAPICALLTYPE CoTaskMemFree(LPVOID memory);

// BSTR management; every function accepts a null BSTR.
EXTERN_C BSTR STDAPICALLTYPE SysAllocString(const OLECHAR* text);
// `length` characters copied from `text`, or zero-filled when `text` is null.
EXTERN_C BSTR STDAPICALLTYPE SysAllocStringLen(const OLECHAR* text, UINT length);
EXTERN_C UINT STDAPICALLTYPE SysStringLen(BSTR text);
EXTERN_C UINT STDAPICALLTYPE SysStringByteLen(BSTR text);
EXTERN_C void STDAPICALLTYPE SysFreeString(BSTR text);

// VARIANT.
typedef unsigned short VARTYPE;
typedef short VARIANT_BOOL;
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

enum VARENUM {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_BYREF = 0x4000
};

typedef struct tagVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    BSTR bstrVal;
    IUnknown* punkVal;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
    void* byref;
  };
} VARIANT, VARIANTARG, *LPVARIANT, *LPVARIANTARG;

#define V_VT(X) ((X)->vt)
#define V_I4(X) ((X)->lVal)
#define V_UI4(X) ((X)->ulVal)
#define V_INT(X) ((X)->intVal)
#define V_BOOL(X) ((X)->boolVal)
#define V_BSTR(X) ((X)->bstrVal)
#define V_UNKNOWN(X) ((X)->punkVal)

// Sets the variant to VT_EMPTY without looking at its old contents.
EXTERN_C void STDAPICALLTYPE VariantInit(VARIANTARG* variant);
// Frees what the variant owns (a BSTR, a reference to an object) unless it is
// VT_BYREF, then makes it VT_EMPTY.
EXTERN_C HRESULT STDAPICALLTYPE VariantClear(VARIANTARG* variant);

// ---------------------------------------------------------------------------
// C runtime extensions.
#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40

// fopen that accepts the Windows mode letters ("t") and ignores the share
// flag. Fails (NULL, errno EACCES) when the file-creation fault hook matches
// the path and the mode writes or appends.
EXTERN_C FILE* __cdecl _fsopen(const char* path, const char* mode, int shareFlag);
// 0 (exists), 2 (writable), 4 (readable), 6 (both). -1 with errno set on
// failure (ENOENT for a missing path).
EXTERN_C int __cdecl _access(const char* path, int mode);

// The process clock's seconds; also stored through `out` when non-null.
EXTERN_C __time32_t __cdecl _time32(__time32_t* out);
// Local time of `*time` (thread-safe). EINVAL for null pointers or a negative
// time (then `*result` is filled with -1s as the CRT does).
EXTERN_C errno_t __cdecl _localtime32_s(struct tm* result, const __time32_t* time);

// Thread creation as the CRT does it: returns the thread handle (0 on failure,
// errno set), the thread id through `threadId` when non-null. `security` and
// `stackSize` are accepted and ignored (0 = default stack); `flags` must be 0.
// Threads started here are known to the simulated clock from their first
// instant, so an advance waits for them to reach Sleep or to end.
EXTERN_C uintptr_t __cdecl _beginthreadex(void* security, unsigned stackSize,
                                          unsigned(__stdcall* start)(void*), void* argument,
                                          unsigned flags, unsigned* threadId);

EXTERN_C int __cdecl _stricmp(const char* a, const char* b);
EXTERN_C int __cdecl _strnicmp(const char* a, const char* b, size_t count);

#endif  // QV_PLATFORM_WINDOWS_H
