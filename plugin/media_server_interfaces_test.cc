// The media server and the plug-in meet at vtable slot numbers fixed by the
// server. Each method of our declarations is reached here through its slot
// number, a literal, as the other side's code reaches it.
#include "plugin/media_server_interfaces.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/common/call_slot.h"

namespace {

// Remembers which method ran last.
struct Called {
    // Holds the name written by whichever recorder method ran last, so a test can see which
    // override a slot reached.
    std::string name;
};

// Overrides every slot of IPluginEvents with a recorder. Arguments are ignored, and each call
// returns S_OK, which AddRef and Release hand back as 0.
class PluginEventsRecorder : public IPluginEvents {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return note("QueryInterface"); }
    ULONG STDMETHODCALLTYPE AddRef() override { return note("AddRef"); }
    ULONG STDMETHODCALLTYPE Release() override { return note("Release"); }
    HRESULT STDMETHODCALLTYPE QueryFlags(DWORD, DWORD*) override { return note("QueryFlags"); }
    HRESULT STDMETHODCALLTYPE GetEventKinds(DWORD, DWORD*, LONG*) override { return note("GetEventKinds"); }
    HRESULT STDMETHODCALLTYPE ReleaseResources() override { return note("ReleaseResources"); }
    HRESULT STDMETHODCALLTYPE NoOperation() override { return note("NoOperation"); }
    HRESULT STDMETHODCALLTYPE OnEvent(ServerEventDescriptor*, IUnknown*, IUnknown*, IUnknown*) override
    {
        return note("OnEvent");
    }
    Called called;

private:
    HRESULT note(const char* name)
    {
        called.name = name;
        return S_OK;
    }
};

class PropertyMapRecorder : public IPropertyMap {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return note("QueryInterface"); }
    ULONG STDMETHODCALLTYPE AddRef() override { return note("AddRef"); }
    ULONG STDMETHODCALLTYPE Release() override { return note("Release"); }
    HRESULT STDMETHODCALLTYPE Reserved3() override { return note("Reserved3"); }
    HRESULT STDMETHODCALLTYPE GetValue(LPCOLESTR, VARIANT*) override { return note("GetValue"); }
    Called called;

private:
    HRESULT note(const char* name)
    {
        called.name = name;
        return S_OK;
    }
};

// Overrides placeholder slot n and records "slot n", so each placeholder can be told apart.
#define QV_RECORD_SLOT(n) \
    HRESULT STDMETHODCALLTYPE Reserved##n() override { return note("slot " #n); }

// The two named methods are overridden before the placeholders, yet their slots still follow the
// order of IAdminControl's declarations, which is what the test checks.
class AdminControlRecorder : public IAdminControl {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return note("QueryInterface"); }
    ULONG STDMETHODCALLTYPE AddRef() override { return note("AddRef"); }
    ULONG STDMETHODCALLTYPE Release() override { return note("Release"); }
    HRESULT STDMETHODCALLTYPE GetServerDirectory(BSTR*) override { return note("GetServerDirectory"); }
    HRESULT STDMETHODCALLTYPE SelectServer(BSTR) override { return note("SelectServer"); }
    QV_RECORD_SLOT(3) QV_RECORD_SLOT(4) QV_RECORD_SLOT(5) QV_RECORD_SLOT(6) QV_RECORD_SLOT(7)
    QV_RECORD_SLOT(8) QV_RECORD_SLOT(9) QV_RECORD_SLOT(10) QV_RECORD_SLOT(11) QV_RECORD_SLOT(12)
    QV_RECORD_SLOT(13) QV_RECORD_SLOT(14) QV_RECORD_SLOT(15) QV_RECORD_SLOT(16) QV_RECORD_SLOT(17)
    QV_RECORD_SLOT(18) QV_RECORD_SLOT(19) QV_RECORD_SLOT(20) QV_RECORD_SLOT(22) QV_RECORD_SLOT(23)
    QV_RECORD_SLOT(24) QV_RECORD_SLOT(25) QV_RECORD_SLOT(26) QV_RECORD_SLOT(27) QV_RECORD_SLOT(28)
    QV_RECORD_SLOT(29) QV_RECORD_SLOT(30) QV_RECORD_SLOT(31) QV_RECORD_SLOT(32) QV_RECORD_SLOT(33)
    QV_RECORD_SLOT(34) QV_RECORD_SLOT(35) QV_RECORD_SLOT(36) QV_RECORD_SLOT(37) QV_RECORD_SLOT(38)
    QV_RECORD_SLOT(39) QV_RECORD_SLOT(40) QV_RECORD_SLOT(41) QV_RECORD_SLOT(42) QV_RECORD_SLOT(43)
    QV_RECORD_SLOT(44) QV_RECORD_SLOT(45) QV_RECORD_SLOT(46)
    Called called;

private:
    HRESULT note(const std::string& name)
    {
        called.name = name;
        return S_OK;
    }
};

#undef QV_RECORD_SLOT

// Checks that IUnknown's three slots come first and IPluginEvents' five methods follow in their
// declared order.
TEST(MediaServerInterfaces, PluginEventsSlots)
{
    PluginEventsRecorder object;
    struct Case {
        int slot;
        const char* name;
    } cases[] = {
        {0, "QueryInterface"}, {1, "AddRef"},        {2, "Release"},
        {3, "QueryFlags"},     {4, "GetEventKinds"}, {5, "ReleaseResources"},
        {6, "NoOperation"},    {7, "OnEvent"},
    };
    for (const Case& c : cases) {
        // Cleared so that a slot reaching no recorder method cannot pass on the previous case's
        // name.
        object.called.name.clear();
        // Calls the method at index c.slot of the object's vtable, as the server's code does.
        callSlot<HRESULT>(&object, c.slot);
        EXPECT_EQ(c.name, object.called.name) << "slot " << c.slot;
    }
}

// Only slots 3 and 4 exist beyond IUnknown, and values are read through slot 4.
TEST(MediaServerInterfaces, PropertyMapReadsThroughSlotFour)
{
    PropertyMapRecorder object;
    // Both arguments are null; the recorder never reads them.
    callSlot<HRESULT>(&object, 4, static_cast<LPCOLESTR>(nullptr), static_cast<VARIANT*>(nullptr));
    EXPECT_EQ("GetValue", object.called.name);
    // Slot 3 must stay the placeholder, or GetValue's slot would shift.
    callSlot<HRESULT>(&object, 3);
    EXPECT_EQ("Reserved3", object.called.name);
}

// Slot 21 reports the server's directory, slot 47 selects the server; every
// slot in between is the server's own.
TEST(MediaServerInterfaces, AdminControlSlots)
{
    AdminControlRecorder object;
    // Each placeholder's recorded name carries its own number, so a shift by one slot anywhere
    // from 3 to 47 changes the expected text; slot 22, for example, expects "slot 22".
    for (int slot = 3; slot <= 47; ++slot) {
        object.called.name.clear();
        callSlot<HRESULT>(&object, slot, static_cast<void*>(nullptr));
        std::string expected = slot == 21 ? "GetServerDirectory"
            : slot == 47                  ? "SelectServer"
                                          : "slot " + std::to_string(slot);
        EXPECT_EQ(expected, object.called.name);
    }
}

TEST(MediaServerInterfaces, EventDescriptorKindIsTheSecondField)
{
    // Zero-initialised so that only the kind field carries a known value.
    ServerEventDescriptor event = {};
    // Four distinct bytes, so a read at a wrong offset cannot match by accident.
    event.kind = 0x01020304;
    LONG atFour = 0;
    // Reads the bytes at offset 4, the way PluginObject::OnEvent does.
    std::memcpy(&atFour, reinterpret_cast<const BYTE*>(&event) + 4, sizeof atFour);
    EXPECT_EQ(0x01020304, atFour);
}

}  // namespace
