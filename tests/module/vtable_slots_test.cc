// The built module called as the media server calls it: through vtable slot
// numbers and interface identifiers written here as literals, with none of
// the plug-in's own declarations.
#include <gtest/gtest.h>

#include <vector>

#include "tests/common/call_slot.h"
#include "tests/module/module_host.h"

namespace {

// {44F7D3E6-200C-11D1-8C94-00A0C903A1A2}
const IID kPluginEventsIid = {0x44F7D3E6, 0x200C, 0x11D1, {0x8C, 0x94, 0x00, 0xA0, 0xC9, 0x03, 0xA1, 0xA2}};
// {00000001-0000-0000-C000-000000000046}
const IID kClassFactoryIid = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// {00000000-0000-0000-C000-000000000046}
const IID kUnknownIid = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Mirrors the server's event descriptor by layout alone: a size, the kind at byte offset 4, then
// two words of server data; slot 7 receives a pointer to one.
struct EventDescriptor {
    DWORD size;
    LONG kind;  // byte offset 4
    DWORD serverData[2];
};

// Loads the module from the sandbox, registers it, reads its class id back from the registry and
// gets the class factory through the DllGetClassObject export. From then on the factory and the
// plug-in are driven only by slot number, with reference counts and DllCanUnloadNow checked at
// each step.
void serverCallsThroughFixedSlots()
{
    ModuleSandbox box;
    HMODULE module = LoadLibraryA(box.installModule().c_str());
    ASSERT_NE(nullptr, module);
    ASSERT_EQ(S_OK, callExport(module, "DllRegisterServer"));
    // RegQueryValueA writes the value's text into this 64-character buffer and sets size to the
    // length it wrote.
    std::string classText(64, '\0');
    LONG size = static_cast<LONG>(classText.size());
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueA(HKEY_CLASSES_ROOT, "Quorvel.WindowsMediaServerPlugin.1\\CLSID",
                                            &classText[0], &size));
    // Only the first 38 characters are kept, the length of a braced CLSID string, so the
    // terminating nul is dropped; each ASCII char is widened to one UTF-16 unit.
    std::u16string wide(classText.begin(), classText.begin() + 38);
    CLSID pluginClass;
    ASSERT_EQ(S_OK, CLSIDFromString(reinterpret_cast<LPCOLESTR>(wide.c_str()), &pluginClass));

    typedef HRESULT (*GetClassObject)(REFCLSID, REFIID, LPVOID*);
    // The GetProcAddress result goes through a plain function-pointer type before it becomes the
    // three-argument signature.
    GetClassObject getClassObject = reinterpret_cast<GetClassObject>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "DllGetClassObject")));
    ASSERT_NE(nullptr, getClassObject);
    void* factory = nullptr;
    ASSERT_EQ(S_OK, getClassObject(pluginClass, kClassFactoryIid, &factory));

    // IClassFactory: 3 CreateInstance, 4 LockServer; IUnknown: 0, 1, 2.
    void* plugin = nullptr;
    // CreateInstance is called with no outer object and asks for the plug-in events interface
    // directly.
    ASSERT_EQ(S_OK, callSlot<HRESULT>(factory, 3, static_cast<void*>(nullptr), &kPluginEventsIid, &plugin));
    ASSERT_NE(nullptr, plugin);
    // With LockServer(TRUE) still in force after the factory's own Release, DllCanUnloadNow must
    // answer S_FALSE; LockServer(FALSE) then drops that last hold.
    EXPECT_EQ(S_OK, callSlot<HRESULT>(factory, 4, static_cast<BOOL>(TRUE)));
    callSlot<ULONG>(factory, 2);
    EXPECT_EQ(S_FALSE, callExport(module, "DllCanUnloadNow"));
    EXPECT_EQ(S_OK, callSlot<HRESULT>(factory, 4, static_cast<BOOL>(FALSE)));

    void* identity = nullptr;
    // Asking for IUnknown must return the same pointer and add a reference: 1 from CreateInstance
    // plus 1 here is 2, AddRef makes 3 and Release brings it back to 2.
    EXPECT_EQ(S_OK, callSlot<HRESULT>(plugin, 0, &kUnknownIid, &identity));
    EXPECT_EQ(plugin, identity);
    EXPECT_EQ(3u, callSlot<ULONG>(plugin, 1));
    EXPECT_EQ(2u, callSlot<ULONG>(plugin, 2));

    // IPluginEvents: 3 QueryFlags, 4 GetEventKinds, 5 ReleaseResources,
    // 6 NoOperation, 7 OnEvent.
    DWORD flags = 7;
    // flags starts at 7 so the check sees it overwritten with 0; a first argument of 0 must be
    // refused with E_INVALIDARG.
    EXPECT_EQ(S_OK, callSlot<HRESULT>(plugin, 3, static_cast<DWORD>(1), &flags));
    EXPECT_EQ(0u, flags);
    EXPECT_EQ(E_INVALIDARG, callSlot<HRESULT>(plugin, 3, static_cast<DWORD>(0), &flags));
    DWORD count = 0;
    LONG kinds[8] = {0};
    // Room for 8 kinds is offered; the module writes how many it filled into count, and only those
    // entries are compared, in order.
    EXPECT_EQ(S_OK, callSlot<HRESULT>(plugin, 4, static_cast<DWORD>(8), &count, kinds));
    EXPECT_EQ((std::vector<LONG>{6, 7, 2, 3, 5, 4}), std::vector<LONG>(kinds, kinds + count));
    EXPECT_EQ(S_OK, callSlot<HRESULT>(plugin, 5));
    EXPECT_EQ(S_OK, callSlot<HRESULT>(plugin, 6));
    // OnEvent with kind 9 and all three remaining pointers null must still return S_OK.
    EventDescriptor event = {sizeof event, 9, {0, 0}};
    EXPECT_EQ(S_OK, callSlot<HRESULT>(plugin, 7, &event, static_cast<void*>(nullptr),
                                      static_cast<void*>(nullptr), static_cast<void*>(nullptr)));

    // The two Releases bring the count from 2 to 1 and then 0; only after that may DllCanUnloadNow
    // answer S_OK.
    EXPECT_EQ(1u, callSlot<ULONG>(plugin, 2));
    EXPECT_EQ(0u, callSlot<ULONG>(plugin, 2));
    EXPECT_EQ(S_OK, callExport(module, "DllCanUnloadNow"));
}

TEST(ModuleSlots, ServerCallsThroughFixedSlots)
{
    // The whole scenario runs through inChildProcess, and the test passes only when that returns
    // 0.
    EXPECT_EQ(0, inChildProcess(serverCallsThroughFixedSlots));
}

}  // namespace
