/*
 * Drives MediaHost against a fake plug-in that the fixture registers as enabled in a registry file
 * of its own and offers to COM in-process. FakePlugin records every call the host makes and counts
 * references without freeing itself. Tests can therefore check the load handshake, which kinds
 * reach OnEvent, how many calls overlap, and that the host released every reference it took.
 * FakeFactory hands out that one object for each creation.
 */
#include "tools/qvhost/media_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/testing/qv_test_os.h"

namespace {

// {0B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9}
const CLSID kFakeClass = {0x0B1C2D3E, 0x4F50, 0x4617, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
// Must name the same GUID as kFakeClass: the host parses this text with CLSIDFromString and
// creates that class.
const char kFakeClassText[] = "{0B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9}";
// The subkey name FakePlugin is what the host prints first in a failure message.
const char kFakeKey[] =
    "Software\\Microsoft\\NetShow\\Servers\\Default\\Event Notification\\FakePlugin";

// A plug-in that records how the host drives it. OnEvent can hold each call
// until a number of calls are inside at once (bounded in real time, so that a
// host that never overlaps them fails instead of hanging).
class FakePlugin : public IPluginEvents {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IPluginEvents)) {
            *object = static_cast<IPluginEvents*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Counts only; the object lives in the fixture, so a zero count after the host is gone shows
    // every reference was released.
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--references); }
    HRESULT STDMETHODCALLTYPE QueryFlags(DWORD value, DWORD* result) override
    {
        flagQueries.push_back(value);
        if (result != nullptr)
            *result = 0;
        return queryFlagsResult;
    }
    // Refuses when the host's capacity is below the kind count, so the 40-kind case fails here
    // with E_INVALIDARG rather than reaching the host's own count check.
    HRESULT STDMETHODCALLTYPE GetEventKinds(DWORD capacity, DWORD* count, LONG* out) override
    {
        if (kindsResult != S_OK)
            return kindsResult;
        if (capacity < kinds.size() || count == nullptr || out == nullptr)
            return E_INVALIDARG;
        *count = static_cast<DWORD>(kinds.size());
        std::copy(kinds.begin(), kinds.end(), out);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseResources() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE NoOperation() override
    {
        ++noOperations;
        return noOperationResult;
    }
    // Each call enters, raises mostInside and wakes earlier callers, then waits until mostInside
    // reaches holdUntil; with holdUntil 0 it returns at once. mostInside reaches 8 only if eight
    // calls were inside together.
    HRESULT STDMETHODCALLTYPE OnEvent(ServerEventDescriptor* event, IUnknown*, IUnknown*,
                                      IUnknown*) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        delivered.push_back(event->kind);
        ++inside;
        mostInside = std::max(mostInside, inside);
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [this] { return mostInside >= holdUntil; });
        --inside;
        return S_OK;
    }

    std::vector<LONG> kinds{2, 4, 5};
    HRESULT kindsResult = S_OK;
    HRESULT queryFlagsResult = S_OK;
    HRESULT noOperationResult = S_OK;
    int holdUntil = 0;

    std::atomic<int> references{0};
    std::vector<DWORD> flagQueries;
    int noOperations = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<LONG> delivered;
    int inside = 0;
    int mostInside = 0;
};

class FakeFactory : public IClassFactory {
public:
    explicit FakeFactory(FakePlugin& plugin) : plugin(plugin) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
            *object = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed counts: the factory lives in the fixture and is never freed through COM.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // The outer object is ignored; each creation is a QueryInterface on the one plugin, adding one
    // reference the host must release.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID iid, void** object) override
    {
        return plugin.QueryInterface(iid, object);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    FakePlugin& plugin;
};

// The fake plug-in registered as an enabled event-notification plug-in in a
// registry file of its own, its class object offered to COM.
class MediaHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        directory = qvtestos::makeTempDirectory("qvhost-");
        ASSERT_FALSE(directory.empty());
        // Set before any registry call, so the keys below go to this test's file.
        setenv("QV_REGISTRY", (directory + "/registry.reg").c_str(), 1);
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, kFakeKey, &key));
        DWORD enabled = 1;
        // sizeof includes the terminating zero, giving a well-formed REG_SZ.
        EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "CLSID", 0, REG_SZ,
                                                reinterpret_cast<const BYTE*>(kFakeClassText),
                                                sizeof kFakeClassText));
        EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Enabled", 0, REG_DWORD,
                                                reinterpret_cast<const BYTE*>(&enabled), sizeof enabled));
        RegCloseKey(key);
        // REGCLS_MULTIPLEUSE lets each host in a test create the plug-in again.
        ASSERT_EQ(S_OK, CoRegisterClassObject(kFakeClass, &factory, CLSCTX_INPROC_SERVER,
                                              REGCLS_MULTIPLEUSE, &cookie));
    }
    void TearDown() override
    {
        CoRevokeClassObject(cookie);
        unsetenv("QV_REGISTRY");
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    // The user equals the thread number and no map is offered, so noteTruth ignores these events.
    static ScenarioCommand event(int32_t kind, int thread)
    {
        ScenarioCommand c;
        c.type = ScenarioCommand::Event;
        c.kind = kind;
        c.thread = thread;
        c.hasUser = true;
        c.user = static_cast<uint32_t>(thread);
        return c;
    }

    std::string directory;
    FakePlugin plugin;
    // Declared after plugin, so the reference it holds is to a constructed object.
    FakeFactory factory{plugin};
    DWORD cookie = 0;
};

TEST_F(MediaHostTest, LoadsAsAServerDoesAndDeliversOnlyTheKindsAskedFor)
{
    {
        MediaHost host(directory + "/server");
        std::string error;
        ASSERT_TRUE(host.loadPlugins(error)) << error;
        EXPECT_EQ(1u, plugin.flagQueries.size());
        EXPECT_NE(0u, plugin.flagQueries.at(0)) << "QueryFlags refuses a zero value";
        EXPECT_EQ(1, plugin.noOperations);
        EXPECT_TRUE(host.anyPluginWants(4));
        EXPECT_FALSE(host.anyPluginWants(3));
        // The fake asks for 2, 4 and 5, so 3 and 9 must be skipped.
        for (int32_t kind : {2, 3, 4, 9, 5})
            host.deliver(event(kind, 1));
        EXPECT_EQ((std::vector<LONG>{2, 4, 5}), plugin.delivered);
        EXPECT_EQ(0, host.failedCallCount());
    }
    EXPECT_EQ(0, plugin.references.load());
}

TEST_F(MediaHostTest, APluginThatFailsACallOfTheLoadIsNotLoaded)
{
    struct Case {
        const char* call;
        // Pointer to the member that the case sets to E_FAIL, which prints as 0x80004005.
        HRESULT FakePlugin::*result;
    } cases[] = {
        {"GetEventKinds returned 0x80004005", &FakePlugin::kindsResult},
        {"QueryFlags returned 0x80004005", &FakePlugin::queryFlagsResult},
        {"NoOperation returned 0x80004005", &FakePlugin::noOperationResult},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // All three are reset first, so only this case's call fails.
        plugin.kindsResult = plugin.queryFlagsResult = plugin.noOperationResult = S_OK;
        plugin.*c.result = E_FAIL;
        MediaHost host(directory + "/server");
        std::string error;
        EXPECT_FALSE(host.loadPlugins(error));
        EXPECT_NE(std::string::npos, error.find(std::string("FakePlugin ") + kFakeClassText + " " + c.call))
            << error;
        EXPECT_TRUE(host.plugins().empty());
        EXPECT_EQ(0, plugin.references.load());
    }
    plugin.kindsResult = S_OK;
    plugin.kinds.assign(40, 4);  // more kinds than a server has room for
    MediaHost host(directory + "/server");
    std::string error;
    EXPECT_FALSE(host.loadPlugins(error));
}

// Events of one block run on their threads at the same instant: every OnEvent
// of the block is inside the plug-in at once. Events of one thread keep their
// order.
TEST_F(MediaHostTest, EventsDeliveredTogetherOverlap)
{
    MediaHost host(directory + "/server");
    std::string error;
    ASSERT_TRUE(host.loadPlugins(error)) << error;
    const int kThreads = 8;
    std::vector<ScenarioCommand> block;
    for (int t = 1; t <= kThreads; ++t)
        block.push_back(event(4, t));
    // Each OnEvent holds until all eight are inside, which only happens if the gate releases the
    // eight threads together.
    plugin.holdUntil = kThreads;
    host.deliverTogether(block);
    EXPECT_EQ(kThreads, plugin.mostInside);
    EXPECT_EQ(static_cast<size_t>(kThreads), plugin.delivered.size());

    plugin.holdUntil = 0;
    plugin.delivered.clear();
    // Thread 1 runs kind 4 then 5; thread 2's kind 9 is not asked for, so only 4 and 5 arrive, in
    // thread 1's order.
    host.deliverTogether({event(4, 1), event(9, 2), event(5, 1)});
    EXPECT_EQ((std::vector<LONG>{4, 5}), plugin.delivered);
    EXPECT_EQ(0, host.failedCallCount());
}

}  // namespace
