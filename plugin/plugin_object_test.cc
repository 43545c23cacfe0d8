/*
 * Unit tests for the plug-in object and its class factory, driven through their COM interfaces.
 * The PluginObjectTest fixture creates one object through the factory in SetUp and releases it in
 * TearDown. TearDown also requires the shared object count to be back at zero, so a leak in any
 * test shows up there. The tests cover makeClientId's accepted inputs, the argument checks of
 * QueryFlags and GetEventKinds, QueryInterface identity and reference counts, and the factory's
 * refusals. They also cover how OnEvent treats events before the process has started up, using
 * FakePropertyMap to count what the object asks of the server.
 */
#include "plugin/plugin_object.h"

#include <gtest/gtest.h>

#include "plugin/class_factory.h"
#include "plugin/startup.h"
#include "plugin/test_fakes.h"

namespace {

// An interface identifier that neither the plug-in object nor the factory answers, used for the
// E_NOINTERFACE paths.
const IID kOtherIid = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};

// Reads the shared count atomically without changing it: the exchange writes 0 only where the
// count already is 0, and it returns the current value either way.
LONG currentObjectCount()
{
    return InterlockedCompareExchange(&objectCount(), 0, 0);
}

// A plug-in object made by the class factory, released at the end.
class PluginObjectTest : public ::testing::Test {
protected:
    // A fatal failure here skips the test body and leaves plugin null, so TearDown does not call
    // Release on it.
    void SetUp() override
    {
        ASSERT_EQ(S_OK, ClassFactory::instance().CreateInstance(
                            nullptr, IID_IPluginEvents, reinterpret_cast<void**>(&plugin)));
    }
    void TearDown() override
    {
        if (plugin != nullptr) {
            // The fixture holds the only reference, so this Release must return 0 and free the
            // object.
            EXPECT_EQ(0u, plugin->Release());
        }
        // Zero means nothing the test took, whether references or server locks, was left behind.
        EXPECT_EQ(0, currentObjectCount());
    }
    HRESULT deliver(LONG kind, IUnknown* user, IUnknown* presentation)
    {
        // The descriptor is filled with its own size, the event kind and zeros; only the kind
        // varies between calls.
        ServerEventDescriptor event = {sizeof(ServerEventDescriptor), kind, {0, 0}};
        return plugin->OnEvent(&event, user, presentation, nullptr);
    }
    IPluginEvents* plugin = nullptr;
};

TEST(MakeClientId, FollowsTheGuidRule)
{
    // As the cases show, a 38-character input yields "wmt-" followed by the input with its braces
    // removed. An input of any other length, one whose remainder is empty, or the listed player
    // GUID in that exact spelling yields the empty text.
    struct Case {
        const char* guid;
        const char* clientId;
    } cases[] = {
        {"{12345678-9ABC-DEF0-1234-56789ABCDEF0}", "wmt-12345678-9ABC-DEF0-1234-56789ABCDEF0"},
        {"{abcdef78-9abc-def0-1234-56789abcdef0}", "wmt-abcdef78-9abc-def0-1234-56789abcdef0"},
        {"12345678-9ABC-DEF0-1234-56789ABCDEF0", ""},    // 36 characters
        {"{12345678-9ABC-DEF0-1234-56789ABCDEF0}x", ""},  // 39 characters
        {"", ""},
        {"{3300AD50-2C39-46c0-AE0A-0123456789AB}", ""},  // the unidentified player
        {"{3300AD50-2C39-46C0-AE0A-0123456789AB}", "wmt-3300AD50-2C39-46C0-AE0A-0123456789AB"},
        {"{{12345678-9ABC-DEF0-1234-56789ABCDE}}", "wmt-12345678-9ABC-DEF0-1234-56789ABCDE"},
        {"{{{{{{{{{{{{{{{{{{{}}}}}}}}}}}}}}}}}}}", ""},
        {"######################################", "wmt-######################################"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.clientId, makeClientId(c.guid)) << c.guid;
}

TEST_F(PluginObjectTest, QueryFlagsChecksItsArguments)
{
    // Seeded with 77 so the test can see that a refused call leaves the output untouched.
    DWORD result = 77;
    EXPECT_EQ(E_INVALIDARG, plugin->QueryFlags(0, &result));
    EXPECT_EQ(77u, result);
    EXPECT_EQ(E_INVALIDARG, plugin->QueryFlags(1, nullptr));
    // A value with all bits set is accepted and reports no flags.
    EXPECT_EQ(S_OK, plugin->QueryFlags(0xFFFFFFFF, &result));
    EXPECT_EQ(0u, result);
}

TEST_F(PluginObjectTest, GetEventKindsNeedsRoomForSix)
{
    // capacity is the room the caller claims; withCount and withKinds choose whether each output
    // pointer is passed or null.
    struct Case {
        DWORD capacity;
        bool withCount;
        bool withKinds;
        HRESULT expected;
    } cases[] = {
        {5, true, true, E_INVALIDARG}, {0, true, true, E_INVALIDARG},
        {6, false, true, E_INVALIDARG}, {6, true, false, E_INVALIDARG},
        {6, true, true, S_OK}, {9, true, true, S_OK},
    };
    for (const Case& c : cases) {
        DWORD count = 99;
        // Nine slots set to -1 show two things: a refused call writes nothing, and a successful
        // one writes exactly six kinds, leaving the other slots alone even with capacity 9.
        LONG kinds[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
        HRESULT hr = plugin->GetEventKinds(c.capacity, c.withCount ? &count : nullptr,
                                           c.withKinds ? kinds : nullptr);
        EXPECT_EQ(c.expected, hr) << c.capacity;
        if (hr != S_OK) {
            EXPECT_EQ(99u, count);
            EXPECT_EQ(-1, kinds[0]);
            continue;
        }
        EXPECT_EQ(6u, count);
        // The six kinds come back in this fixed order, not sorted.
        const LONG expected[9] = {6, 7, 2, 3, 5, 4, -1, -1, -1};
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(expected[i], kinds[i]) << i;
    }
}

TEST_F(PluginObjectTest, IdentityAndReferenceCounts)
{
    // The fixture's single reference accounts for the count of 1.
    EXPECT_EQ(1, currentObjectCount());
    IUnknown* unknown = nullptr;
    IPluginEvents* events = nullptr;
    ASSERT_EQ(S_OK, plugin->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)));
    ASSERT_EQ(S_OK, plugin->QueryInterface(IID_IPluginEvents, reinterpret_cast<void**>(&events)));
    EXPECT_EQ(static_cast<IUnknown*>(plugin), unknown);
    EXPECT_EQ(plugin, events);
    // Each successful QueryInterface added a reference, so the count is 3 here, and the two
    // Releases step it back down to 1.
    EXPECT_EQ(3, currentObjectCount());
    EXPECT_EQ(2u, unknown->Release());
    EXPECT_EQ(1u, events->Release());

    // Seeded with a non-null value to check that a refused QueryInterface clears the out pointer.
    void* other = this;
    EXPECT_EQ(E_NOINTERFACE, plugin->QueryInterface(kOtherIid, &other));
    EXPECT_EQ(nullptr, other);
    EXPECT_EQ(E_POINTER, plugin->QueryInterface(IID_IUnknown, nullptr));
    EXPECT_EQ(S_OK, plugin->NoOperation());
    EXPECT_EQ(1, currentObjectCount());
}

TEST(ClassFactory, CreateInstanceEdgeCases)
{
    // Runs without the fixture, so the test manages every reference itself and must end with the
    // count at zero.
    ClassFactory& factory = ClassFactory::instance();
    FakePropertyMap outer;
    void* object = &outer;
    EXPECT_EQ(E_POINTER, factory.CreateInstance(nullptr, IID_IPluginEvents, nullptr));
    // Any outer object asks for aggregation, which is refused, and the out pointer is cleared.
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory.CreateInstance(&outer, IID_IPluginEvents, &object));
    EXPECT_EQ(nullptr, object);
    object = &outer;
    EXPECT_EQ(E_NOINTERFACE, factory.CreateInstance(nullptr, kOtherIid, &object));
    EXPECT_EQ(nullptr, object);
    EXPECT_EQ(0, currentObjectCount());  // the refused object was freed again

    EXPECT_EQ(S_OK, factory.CreateInstance(nullptr, IID_IUnknown, &object));
    ASSERT_NE(nullptr, object);
    EXPECT_EQ(1, currentObjectCount());
    EXPECT_EQ(0u, static_cast<IUnknown*>(object)->Release());

    IClassFactory* asFactory = nullptr;
    // Querying the factory and locking the server each raise the shared count, as the 2 below
    // shows; unlocking and releasing take it back to 0.
    EXPECT_EQ(S_OK, factory.QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&asFactory)));
    EXPECT_EQ(&factory, asFactory);
    EXPECT_EQ(S_OK, factory.LockServer(TRUE));
    EXPECT_EQ(2, currentObjectCount());
    EXPECT_EQ(S_OK, factory.LockServer(FALSE));
    EXPECT_EQ(1u, asFactory->Release());
    EXPECT_EQ(E_NOINTERFACE, factory.QueryInterface(kOtherIid, &object));
    EXPECT_EQ(0, currentObjectCount());
}

// Before the start-up there is nowhere to keep a session: client events are
// dropped before the server's objects are even touched, and the others fail
// quietly. The server sees S_OK throughout.
TEST_F(PluginObjectTest, EventsBeforeTheStartUpAreDroppedQuietly)
{
    // Stops here if the process is already started up, since every check below depends on it not
    // being.
    ASSERT_FALSE(startedUp());
    FakePropertyMap user;
    FakePropertyMap presentation;
    user.setNumber(u"NSS_USER_ID", 5);
    presentation.setText(u"NSS_PRESENT_REQUEST_NAME", u"clip");
    for (LONG kind = 3; kind <= 7; ++kind)
        EXPECT_EQ(S_OK, deliver(kind, &user, &presentation));
    // No QueryInterface on either map shows that kinds 3 to 7 were dropped before the server's
    // objects were used.
    EXPECT_EQ(0, user.queries.load());
    EXPECT_EQ(0, presentation.queries.load());

    // An unknown kind still reads the user id and GUID; the map is released.
    EXPECT_EQ(S_OK, deliver(9, &user, &presentation));
    EXPECT_EQ(1, user.queries.load());
    EXPECT_EQ(2, user.reads.load());
    EXPECT_EQ(0, user.references.load());

    // No admin control is registered: the start-up fails, is not recorded and
    // the next kind-2 event tries again.
    EXPECT_EQ(S_OK, deliver(2, &user, nullptr));
    EXPECT_EQ(S_OK, deliver(2, &user, nullptr));
    EXPECT_FALSE(startedUp());
    EXPECT_EQ(0, user.references.load());

    // The remaining calls hand the object a refused map, a null user and a null descriptor, and
    // none of these may surface to the server as a failure.
    user.refuseMap(E_NOINTERFACE);
    EXPECT_EQ(S_OK, deliver(2, &user, nullptr));
    EXPECT_EQ(S_OK, deliver(9, nullptr, nullptr));
    EXPECT_EQ(S_OK, plugin->OnEvent(nullptr, &user, nullptr, nullptr));
    EXPECT_EQ(S_OK, plugin->ReleaseResources());
}

}  // namespace
