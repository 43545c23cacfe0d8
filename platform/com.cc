// The COM runtime: class-object table, activation through the registry and
// in-process modules, GUID texts, BSTR and VARIANT.
#include "internal.h"

#include <dlfcn.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

extern "C" {
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
}

namespace {

// The signature of the DllGetClassObject entry that getClassObject looks up in a loaded server
// module.
typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, LPVOID*);

// One CoRegisterClassObject registration; it holds a reference on object until it is revoked.
// context is a CLSCTX mask, and a lookup matches it if any bit overlaps.
struct ClassEntry {
  DWORD cookie;
  CLSID clsid;
  IUnknown* object;
  DWORD context;
};

// classes is guarded by classesMutex and modules by modulesMutex. Cookies are handed out from 1
// upward.
struct ComState {
  std::mutex classesMutex;
  std::vector<ClassEntry> classes;
  DWORD nextCookie = 1;
  std::mutex modulesMutex;
  std::map<std::string, void*> modules;  // loaded servers by path; never unloaded
};

ComState& state() {
  static ComState* s = new ComState;  // never destroyed: modules outlive static teardown
  return *s;
}

// Writes the braced upper-case form (38 characters and a zero) into
// `buffer`; returns its length.
int guidText(REFGUID g, char (&buffer)[40]) {
  // Each Data4 byte is printed as two hex digits, which gives the 38-character braced form.
  return std::snprintf(buffer, sizeof buffer, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                       g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                       g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

std::string guidText(REFGUID g) {
  char buffer[40];
  guidText(g, buffer);
  return buffer;
}

// Narrow copy of a wide text; false if it holds anything but ASCII.
bool asciiText(LPCOLESTR text, std::string& out) {
  out.clear();
  for (; *text != 0; ++text) {
    // Any code unit outside ASCII rejects the whole text.
    if (*text >= 0x80) return false;
    out.push_back(static_cast<char>(*text));
  }
  return true;
}

bool parseGuid(const std::string& s, GUID* out) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (s.size() != 38 || s[0] != '{' || s[37] != '}' || s[9] != '-' || s[14] != '-' ||
      s[19] != '-' || s[24] != '-')
    return false;
  auto hex = [&](size_t from, size_t count, uint64_t& value) {
    value = 0;
    for (size_t i = from; i < from + count; ++i) {
      char c = s[i];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return false;
      value = value * 16 + static_cast<uint64_t>(d);
    }
    return true;
  };
  uint64_t a, b, c, d, e;
  // The five hex groups start at offsets 1, 10, 15, 20 and 25, right after the braces and dashes
  // checked above.
  if (!hex(1, 8, a) || !hex(10, 4, b) || !hex(15, 4, c) || !hex(20, 4, d) || !hex(25, 12, e))
    return false;
  out->Data1 = static_cast<uint32_t>(a);
  out->Data2 = static_cast<uint16_t>(b);
  out->Data3 = static_cast<uint16_t>(c);
  // The fourth group fills Data4[0..1]. The last 48 bits fill Data4[2..7] from the top byte down:
  // e = 0x0123456789AB gives Data4[2] = 0x01 up to Data4[7] = 0xAB.
  out->Data4[0] = static_cast<uint8_t>(d >> 8);
  out->Data4[1] = static_cast<uint8_t>(d);
  for (int i = 0; i < 6; ++i) out->Data4[2 + i] = static_cast<uint8_t>(e >> (40 - 8 * i));
  return true;
}

// The default value of HKEY_CLASSES_ROOT `subKey`, or an empty text.
std::string classesRootText(const std::string& subKey) {
  char buffer[4096];
  LONG size = sizeof buffer;
  if (RegQueryValueA(HKEY_CLASSES_ROOT, subKey.c_str(), buffer, &size) != ERROR_SUCCESS)
    return std::string();
  return buffer;
}

HRESULT progIdToClsid(const std::string& progId, LPCLSID clsid) {
  if (progId.empty()) return CO_E_CLASSSTRING;
  std::string text = classesRootText(progId + "\\CLSID");
  // A missing key reads as empty text, which fails parseGuid, so it also gives CO_E_CLASSSTRING.
  return parseGuid(text, clsid) ? S_OK : CO_E_CLASSSTRING;
}

// A reference to the registered class object for `clsid`, or null.
IUnknown* registeredClassObject(REFCLSID clsid, DWORD context) {
  ComState& s = state();
  std::lock_guard<std::mutex> lock(s.classesMutex);
  for (const ClassEntry& entry : s.classes) {
    if (entry.clsid == clsid && (entry.context & context) != 0) {
      // Taken under the lock so that a concurrent revoke cannot free it first.
      entry.object->AddRef();
      return entry.object;
    }
  }
  return nullptr;
}

void* loadServer(const std::string& path, HRESULT& failure) {
  ComState& s = state();
  {
    std::lock_guard<std::mutex> lock(s.modulesMutex);
    auto it = s.modules.find(path);
    if (it != s.modules.end()) return it->second;
  }
  // Loaded without the lock: the module's initialisers may use COM themselves.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    failure = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(s.modulesMutex);
  // If another thread cached this path in the meantime, emplace keeps that entry; either way this
  // call returns the handle it opened itself.
  s.modules.emplace(path, handle);
  return handle;
}

// A registered class object comes first. Otherwise, for in-process contexts only, the server's
// path is read from CLSID\{guid}\InprocServer32, the module is loaded and cached, and its
// DllGetClassObject is asked for the object.
HRESULT getClassObject(REFCLSID clsid, DWORD context, REFIID riid, LPVOID* object) {
  if (IUnknown* registered = registeredClassObject(clsid, context)) {
    HRESULT hr = registered->QueryInterface(riid, object);
    // The reference taken under the lock is dropped once QueryInterface has given the caller its
    // own reference.
    registered->Release();
    return hr;
  }
  if ((context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) == 0) return REGDB_E_CLASSNOTREG;
  std::string path = classesRootText("CLSID\\" + guidText(clsid) + "\\InprocServer32");
  if (path.empty()) return REGDB_E_CLASSNOTREG;
  HRESULT failure = S_OK;
  void* module = loadServer(path, failure);
  if (module == nullptr) return failure;
  auto entry = reinterpret_cast<GetClassObjectFn>(dlsym(module, "DllGetClassObject"));
  if (entry == nullptr) return CO_E_ERRORINDLL;
  return entry(clsid, riid, object);
}

}  // namespace

extern "C" {

// There are no apartments: initialising always succeeds and uninitialising does nothing.
HRESULT CoInitialize(LPVOID) { return S_OK; }
HRESULT CoInitializeEx(LPVOID, DWORD) { return S_OK; }
void CoUninitialize(void) {}

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* object, DWORD context, DWORD flags,
                              LPDWORD cookie) {
  (void)flags;
  if (object == nullptr || cookie == nullptr) return E_INVALIDARG;
  try {
    ComState& s = state();
    std::lock_guard<std::mutex> lock(s.classesMutex);
    ClassEntry entry{s.nextCookie, clsid, object, context};
    s.classes.push_back(entry);
    ++s.nextCookie;
    // The reference is taken only after push_back has succeeded, so an out-of-memory failure
    // leaves neither an entry nor an extra reference.
    object->AddRef();
    *cookie = entry.cookie;
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  IUnknown* object = nullptr;
  {
    ComState& s = state();
    std::lock_guard<std::mutex> lock(s.classesMutex);
    for (auto it = s.classes.begin(); it != s.classes.end(); ++it) {
      if (it->cookie == cookie) {
        object = it->object;
        s.classes.erase(it);
        break;
      }
    }
  }
  if (object == nullptr) return CO_E_OBJNOTREG;
  // Released outside the lock, because classesMutex is not recursive and the object's teardown may
  // call back into COM.
  object->Release();
  return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID, REFIID riid, LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  try {
    return getClassObject(clsid, context, riid, object);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                         LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  try {
    void* raw = nullptr;
    // The class object is asked for IClassFactory; the factory's reference is dropped once it has
    // created the instance.
    HRESULT hr = getClassObject(clsid, context, IID_IClassFactory, &raw);
    if (FAILED(hr)) return hr;
    if (raw == nullptr) return E_UNEXPECTED;
    auto* factory = static_cast<IClassFactory*>(raw);
    hr = factory->CreateInstance(outer, riid, object);
    factory->Release();
    if (FAILED(hr)) *object = nullptr;
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid) {
  if (progId == nullptr || clsid == nullptr) return E_INVALIDARG;
  try {
    std::string text;
    if (!asciiText(progId, text)) return CO_E_CLASSSTRING;
    return progIdToClsid(text, clsid);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (text == nullptr || clsid == nullptr) return E_INVALIDARG;
  try {
    std::string narrow;
    if (!asciiText(text, narrow)) return CO_E_CLASSSTRING;
    // Text starting with a brace is parsed only as a GUID; any other text is looked up as a
    // ProgID.
    if (!narrow.empty() && narrow[0] == '{') return parseGuid(narrow, clsid) ? S_OK : CO_E_CLASSSTRING;
    return progIdToClsid(narrow, clsid);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

int StringFromGUID2(REFGUID guid, LPOLESTR text, int maxChars) {
  char s[40];
  int length = guidText(guid, s);
  // The buffer must hold 39 characters, the text plus its zero. On success the returned count
  // includes the zero; otherwise the result is 0.
  if (text == nullptr || maxChars < length + 1) return 0;
  for (int i = 0; i < length; ++i) text[i] = static_cast<OLECHAR>(s[i]);
  text[length] = 0;
  return length + 1;
}

// Only a null object is refused; the object is not otherwise touched.
HRESULT OleRun(IUnknown* object) { return object != nullptr ? S_OK : E_POINTER; }

HRESULT CoCreateGuid(GUID* guid) {
  if (guid == nullptr) return E_POINTER;
  uint8_t bytes[16];
  size_t done = 0;
  // getrandom may return fewer bytes than asked for, or fail with EINTR; both cases loop until all
  // 16 bytes are filled.
  while (done < sizeof bytes) {
    ssize_t n = getrandom(bytes + done, sizeof bytes - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return E_FAIL;
    }
    done += static_cast<size_t>(n);
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Data1 to Data3 are put together big-endian from the first eight bytes, so the version nibble
  // set above becomes the top nibble of Data3.
  guid->Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) |
                (uint32_t(bytes[2]) << 8) | bytes[3];
  guid->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  guid->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(guid->Data4, bytes + 8, 8);
  return S_OK;
}

// A zero size allocates one byte, so that a non-null pointer can come back.
LPVOID CoTaskMemAlloc(SIZE_T size) { return std::malloc(size != 0 ? size : 1); }

void CoTaskMemFree(LPVOID memory) { std::free(memory); }

// The block is a 32-bit byte count, then the characters, then a zero OLECHAR, and the returned
// pointer is just past the count. With a 2-byte OLECHAR, length 3 gives a count of 6 in a 12-byte
// block.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  size_t bytes = static_cast<size_t>(length) * sizeof(OLECHAR);
  // The limit keeps the byte count within the 32-bit count.
  if (bytes > 0xFFFFFFF0u) return nullptr;
  auto* block = static_cast<uint8_t*>(std::malloc(sizeof(uint32_t) + bytes + sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  uint32_t prefix = static_cast<uint32_t>(bytes);
  std::memcpy(block, &prefix, sizeof prefix);
  BSTR result = reinterpret_cast<BSTR>(block + sizeof(uint32_t));
  // A null text gives a zero-filled string of the requested length.
  if (text != nullptr)
    std::memcpy(result, text, bytes);
  else
    std::memset(result, 0, bytes);
  result[length] = 0;
  return result;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  UINT length = 0;
  while (text[length] != 0) ++length;
  return SysAllocStringLen(text, length);
}

UINT SysStringByteLen(BSTR text) {
  if (text == nullptr) return 0;
  uint32_t prefix;
  // The count sits just before the string; memcpy reads it without assuming alignment.
  std::memcpy(&prefix, reinterpret_cast<uint8_t*>(text) - sizeof(uint32_t), sizeof prefix);
  return prefix;
}

UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

void SysFreeString(BSTR text) {
  // The block starts at the count, not at the characters.
  if (text != nullptr) std::free(reinterpret_cast<uint8_t*>(text) - sizeof(uint32_t));
}

void VariantInit(VARIANTARG* variant) {
  if (variant == nullptr) return;
  std::memset(variant, 0, sizeof *variant);
  variant->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* variant) {
  if (variant == nullptr) return E_INVALIDARG;
  // Only values held directly are released: a BSTR is freed and an interface is Released.
  // By-reference values and every other type are only zeroed, and the variant ends up VT_EMPTY
  // either way.
  if ((variant->vt & VT_BYREF) == 0) {
    switch (variant->vt) {
      case VT_BSTR:
        SysFreeString(variant->bstrVal);
        break;
      case VT_UNKNOWN:
      case VT_DISPATCH:
        if (variant->punkVal != nullptr) variant->punkVal->Release();
        break;
      default:
        break;
    }
  }
  std::memset(variant, 0, sizeof *variant);
  variant->vt = VT_EMPTY;
  return S_OK;
}

}  // extern "C"
