/*
 * Tests the COM layer: class objects registered in-process with CoRegisterClassObject, in-process
 * servers found through InprocServer32 keys, ProgID and GUID text conversion, GUID creation, BSTR
 * layout, VARIANT cleanup and the _com_error and _bstr_t wrappers. CountedObject and
 * CountingFactory count references but never delete themselves, so a test can read the counts
 * after COM has given every reference back. Each ComTest holds a ScopedRegistry for its lifetime,
 * and setDefault writes default values under HKEY_CLASSES_ROOT for the server and ProgID lookups.
 */
#include <comdef.h>
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_module.h"
#include "test_support.h"

namespace {

// {0C0FFEE0-1234-4321-ABCD-0123456789AB}
const CLSID kRegisteredClass = {0x0C0FFEE0, 0x1234, 0x4321, {0xAB, 0xCD, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}};

// Counts references so tests can see every AddRef matched by a Release.
class CountedObject : public IUnknown {
 public:
  // Only IUnknown is handed out; any other IID nulls the out pointer and fails, which is what
  // makes the factory answer E_NOINTERFACE for IID_IClassFactory below. A successful query adds a
  // reference, so the caller owes one Release.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (riid != IID_IUnknown) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  // Release only decrements and never deletes, because instances live on the stack or inside a
  // factory; refs reads 0 once every reference is given back.
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  int refs = 0;
};

// Every CreateInstance hands out the one embedded product rather than a new object, so tests can
// compare the returned pointer with &product.
class CountingFactory : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  // Aggregation is refused before counting, and the result, including E_NOINTERFACE for an
  // unsupported riid, comes straight from product.QueryInterface.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    ++created;
    return product.QueryInterface(riid, object);
  }
  // Accepts both lock and unlock and keeps no count.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
  int refs = 0;
  // Counts calls that passed the aggregation check, whether or not the requested interface was
  // supported.
  int created = 0;
  CountedObject product;
};

// A braced GUID is 38 characters, so with the terminator it fills the 39-slot buffer exactly and
// StringFromGUID2 returns 39. The copy drops the terminator and narrows each OLECHAR to char,
// which keeps the text intact because it holds only hex digits, dashes and braces.
std::string guidString(REFGUID guid) {
  OLECHAR wide[39];
  EXPECT_EQ(39, StringFromGUID2(guid, wide, 39));
  return std::string(wide, wide + 38);
}

// The size passed counts the terminating NUL, e.g. "abc" is stored as 4 bytes. ASSERT_ inside a
// void helper only returns from the helper, so the calling test carries on after a failure here.
void setDefault(const std::string& key, const std::string& text) {
  HKEY handle = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_CLASSES_ROOT, key.c_str(), &handle));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                          static_cast<DWORD>(text.size() + 1)));
  RegCloseKey(handle);
}

class ComTest : public ::testing::Test {
 protected:
  ScopedRegistry registry_;
};

TEST_F(ComTest, RegisteredClassObjectsComeFirstAndAreReleasedOnRevoke) {
  CountingFactory factory;
  DWORD cookie = 0;
  // Registration takes one factory reference, held until the cookie is revoked.
  ASSERT_EQ(S_OK, CoRegisterClassObject(kRegisteredClass, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie));
  EXPECT_EQ(1, factory.refs);

  void* object = nullptr;
  // The mask also names in-process contexts, yet the local-server registration is used, showing
  // registered class objects are consulted before any registry lookup.
  ASSERT_EQ(S_OK, CoCreateInstance(kRegisteredClass, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER, IID_IUnknown, &object));
  EXPECT_EQ(&factory.product, object);
  EXPECT_EQ(1, factory.product.refs);
  EXPECT_EQ(1, factory.refs) << "the factory reference taken for the call is given back";
  static_cast<IUnknown*>(object)->Release();

  // CreateInstance forwards IID_IClassFactory to product.QueryInterface, which knows only
  // IUnknown, so the call fails and the out pointer is reset to null.
  EXPECT_EQ(E_NOINTERFACE, CoCreateInstance(kRegisteredClass, nullptr, CLSCTX_ALL, IID_IClassFactory, &object));
  EXPECT_EQ(nullptr, object);
  // A non-null outer makes CreateInstance refuse with CLASS_E_NOAGGREGATION.
  EXPECT_EQ(CLASS_E_NOAGGREGATION, CoCreateInstance(kRegisteredClass, &factory.product, CLSCTX_ALL, IID_IUnknown, &object));

  // Revoking gives back the registration reference; the same cookie then fails a second time, and
  // with no registry key written for this class the lookup reports it unregistered.
  EXPECT_EQ(S_OK, CoRevokeClassObject(cookie));
  EXPECT_EQ(0, factory.refs);
  EXPECT_EQ(CO_E_OBJNOTREG, CoRevokeClassObject(cookie));
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(kRegisteredClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object));
  // E_POINTER wins over REGDB_E_CLASSNOTREG here, so the out pointer is checked before the class
  // is looked up.
  EXPECT_EQ(E_POINTER, CoCreateInstance(kRegisteredClass, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr));
}

TEST_F(ComTest, RegisteredModulesAreLoadedAndAskedForTheirFactory) {
  // The key is written in lowercase while CLSID_TestModuleValue formats in uppercase, so success
  // shows the CLSID key lookup ignores case.
  std::string clsid = guidString(CLSID_TestModuleValue);
  std::string lower = clsid;
  for (char& c : lower) c = static_cast<char>(tolower(c));
  setDefault("clsid\\" + lower + "\\InprocServer32", QV_TEST_MODULE_PATH);

  void* object = nullptr;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_TestModuleValue, nullptr, 7, IID_ITestValue, &object));
  auto* value = static_cast<ITestValue*>(object);
  EXPECT_EQ(kTestModuleValue, value->Value());

  // The module must still be loaded after creation; TestModuleLiveObjects reports how many of its
  // objects are alive, 1 while value is held.
  HMODULE module = GetModuleHandleA("qvtestmodule.DLL");
  ASSERT_NE(nullptr, module) << "loaded by CoCreateInstance and kept";
  auto live = reinterpret_cast<TestModuleLiveObjectsFn>(GetProcAddress(module, "TestModuleLiveObjects"));
  ASSERT_NE(nullptr, live);
  EXPECT_EQ(1, live());
  // Release returning 0 drops the module's live count to 0.
  EXPECT_EQ(0u, value->Release());
  EXPECT_EQ(0, live());

  GUID unknownIid = IID_ITestValue;
  // Flipping the low bit of Data1 yields an IID the module does not implement; the live count
  // staying 0 shows the factory kept nothing for the refused request.
  unknownIid.Data1 ^= 1;
  EXPECT_EQ(E_NOINTERFACE, CoCreateInstance(CLSID_TestModuleValue, nullptr, 7, unknownIid, &object));
  EXPECT_EQ(0, live()) << "a refused interface leaves no object behind";
}

TEST_F(ComTest, UnusableServersGiveClearErrors) {
  GUID clsid = CLSID_TestModuleValue;
  void* object = nullptr;
  // Only Data1 changes, so each CLSID differs from the served one. The three failures come in
  // order: no key, a key naming a missing module, and a real module that does not serve this
  // class.
  clsid.Data1 = 0x11111111;
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, &object));
  setDefault("CLSID\\" + guidString(clsid) + "\\InprocServer32", "/nonexistent/module.dll");
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, &object));
  clsid.Data1 = 0x22222222;
  setDefault("CLSID\\" + guidString(clsid) + "\\InprocServer32", QV_TEST_MODULE_PATH);
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, &object));
  EXPECT_EQ(nullptr, object);
}

TEST_F(ComTest, ProgIdsAndGuidTextsConvert) {
  setDefault("Quorvel.Test.1\\CLSID", "{3f2a9c41-7b1d-4e55-9a0c-1d2e3f405162}");
  setDefault("Broken.Test.1\\CLSID", "not a guid");
  // ProgID lookup ignores case; a missing key, an unparsable CLSID value, empty text and non-ASCII
  // text all give CO_E_CLASSSTRING.
  const struct {
    const char16_t* text;
    HRESULT expected;
  } cases[] = {
      {u"Quorvel.Test.1", S_OK},
      {u"quorvel.test.1", S_OK},
      {u"Missing.Test.1", CO_E_CLASSSTRING},
      {u"Broken.Test.1", CO_E_CLASSSTRING},
      {u"", CO_E_CLASSSTRING},
      {u"Caf\u00e9", CO_E_CLASSSTRING},
  };
  for (const auto& c : cases) {
    // Starting from GUID_NULL means a success that wrote nothing would fail the comparison.
    CLSID clsid = GUID_NULL;
    // The label narrows each char16_t to char and is only for the failure message.
    EXPECT_EQ(c.expected, CLSIDFromProgID(c.text, &clsid)) << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
    if (c.expected == S_OK) {
      EXPECT_EQ(CLSID_TestModuleValue, clsid);
    }
  }

  CLSID parsed;
  EXPECT_EQ(S_OK, CLSIDFromString(u"{3F2A9C41-7B1D-4E55-9A0C-1D2E3F405162}", &parsed));
  EXPECT_EQ(CLSID_TestModuleValue, parsed);
  // Text that is not a braced GUID is still accepted when it names a registered ProgID.
  EXPECT_EQ(S_OK, CLSIDFromString(u"Quorvel.Test.1", &parsed));
  // Rejected in turn: one hex digit short, '+' where a dash belongs, a non-hex 'G', and no braces.
  for (const char16_t* bad : {u"{3F2A9C41-7B1D-4E55-9A0C-1D2E3F40516}", u"{3F2A9C41-7B1D-4E55-9A0C+1D2E3F405162}",
                              u"{3F2A9C41-7B1D-4E55-9A0C-1D2E3F40516G}", u"3F2A9C41-7B1D-4E55-9A0C-1D2E3F405162"})
    EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromString(bad, &parsed));

  EXPECT_EQ("{3F2A9C41-7B1D-4E55-9A0C-1D2E3F405162}", guidString(CLSID_TestModuleValue));
  OLECHAR shortBuffer[38];
  // With 38 slots there is no room for the terminator, so StringFromGUID2 writes nothing and
  // returns 0.
  EXPECT_EQ(0, StringFromGUID2(CLSID_TestModuleValue, shortBuffer, 38));
  EXPECT_EQ("{00000001-0000-0000-C000-000000000046}", guidString(IID_IClassFactory));
}

TEST(ComBasics, NewGuidsAreRandomVersionFour) {
  GUID a, b;
  ASSERT_EQ(S_OK, CoCreateGuid(&a));
  ASSERT_EQ(S_OK, CoCreateGuid(&b));
  EXPECT_NE(a, b);
  // Version 4 puts 4 in the top nibble of Data3; the variant puts binary 10 in the top two bits of
  // Data4[0].
  EXPECT_EQ(0x4000, a.Data3 & 0xF000);
  EXPECT_EQ(0x80, a.Data4[0] & 0xC0);
  EXPECT_EQ(E_POINTER, CoCreateGuid(nullptr));
  // Only pointer validation is checked: a non-null pointer that is not a real object gives S_OK,
  // null gives E_POINTER.
  EXPECT_EQ(S_OK, OleRun(reinterpret_cast<IUnknown*>(&a)));
  EXPECT_EQ(E_POINTER, OleRun(nullptr));
}

TEST(ComBasics, BstrsCarryTheirLength) {
  BSTR text = SysAllocString(u"LocalHost");
  ASSERT_NE(nullptr, text);
  // A BSTR keeps a 4-byte byte count just before its first character: 9 UTF-16 units give 18, and
  // the terminator after them is not counted.
  EXPECT_EQ(9u, SysStringLen(text));
  EXPECT_EQ(18u, SysStringByteLen(text));
  uint32_t prefix;
  // memcpy reads the prefix without an unaligned or type-punned load.
  std::memcpy(&prefix, reinterpret_cast<char*>(text) - 4, 4);
  EXPECT_EQ(18u, prefix);
  EXPECT_EQ(0, text[9]);
  SysFreeString(text);

  // Exactly 3 units are copied, so the embedded NUL counts toward the length.
  BSTR embedded = SysAllocStringLen(u"a\0b", 3);
  EXPECT_EQ(3u, SysStringLen(embedded));
  EXPECT_EQ(u'b', embedded[2]);
  SysFreeString(embedded);
  // A null source still allocates 4 units; only the first is checked to be 0.
  BSTR blank = SysAllocStringLen(nullptr, 4);
  EXPECT_EQ(4u, SysStringLen(blank));
  EXPECT_EQ(0, blank[0]);
  SysFreeString(blank);

  // Null is accepted throughout: allocation from null gives null, its length is 0, and freeing it
  // does nothing.
  EXPECT_EQ(nullptr, SysAllocString(nullptr));
  EXPECT_EQ(0u, SysStringLen(nullptr));
  SysFreeString(nullptr);
}

TEST(ComBasics, VariantClearFreesWhatTheVariantOwns) {
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(VT_EMPTY, V_VT(&v));
  V_VT(&v) = VT_BSTR;
  V_BSTR(&v) = SysAllocString(u"owned");  // a leak here would fail under ASan
  EXPECT_EQ(S_OK, VariantClear(&v));
  EXPECT_EQ(VT_EMPTY, V_VT(&v));
  // The first clear set the type to VT_EMPTY, so the second finds nothing to free.
  EXPECT_EQ(S_OK, VariantClear(&v));  // clearing twice frees nothing twice

  CountedObject object;
  object.AddRef();
  object.AddRef();
  V_VT(&v) = VT_UNKNOWN;
  v.punkVal = &object;
  // The object starts with 2 references; VariantClear releases exactly one, leaving 1.
  VariantClear(&v);
  EXPECT_EQ(1, object.refs);

  V_VT(&v) = VT_I4;
  V_I4(&v) = -5;
  // V_I4 and V_UI4 share storage, so -5 reads back as its two's complement 0xFFFFFFFB.
  EXPECT_EQ(0xFFFFFFFBu, V_UI4(&v));
  VariantClear(&v);
  EXPECT_EQ(VT_EMPTY, V_VT(&v));
}

TEST(ComBasics, ComErrorAndBstrWrapper) {
  try {
    _com_issue_error(E_OUTOFMEMORY);
    // Reached only if _com_issue_error returns instead of throwing.
    FAIL() << "no throw";
  } catch (const _com_error& e) {
    // The copy must keep both the code and its message text.
    _com_error copy = e;
    EXPECT_EQ(E_OUTOFMEMORY, copy.Error());
    EXPECT_STREQ("Unknown error 0x8007000E", copy.ErrorMessage());
  }
  _bstr_t host("LocalH\xe9st");
  EXPECT_EQ(9u, host.length());
  // The narrow string is converted byte by byte: 9 bytes give 9 units, and the byte 0xE9 becomes
  // U+00E9 at index 6.
  EXPECT_EQ(u'\u00e9', static_cast<BSTR>(host)[6]);
  _bstr_t shared = host;
  // Copying a _bstr_t shares the same BSTR, while copy() returns a separate one the caller must
  // SysFreeString.
  EXPECT_EQ(static_cast<BSTR>(host), static_cast<BSTR>(shared));
  BSTR own = shared.copy();
  EXPECT_NE(static_cast<BSTR>(shared), own);
  EXPECT_EQ(9u, SysStringLen(own));
  SysFreeString(own);
  // A null narrow string yields a null BSTR, not an empty one.
  EXPECT_EQ(nullptr, static_cast<BSTR>(_bstr_t(static_cast<const char*>(nullptr))));
}

}  // namespace
