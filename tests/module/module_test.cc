// The real module in a host process: registration, the class object, the
// start-up and its failures, events before and after it, and many server
// threads at once.
#include <gtest/gtest.h>
#include <qvplatform/clock.h>
#include <qvplatform/hooks.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "plugin/media_server_interfaces.h"
#include "tests/common/registry_keys.h"
#include "tests/module/module_host.h"
#include "tools/qvhost/media_host.h"

namespace fs = std::filesystem;

namespace {

// The simulated-clock start passed to hostModule by every test below.
const int64_t kEpoch = 1000000000;
// The event notification key that DllRegisterServer writes under HKEY_LOCAL_MACHINE. Its CLSID
// value is how the tests find the plug-in's class.
const char kEventKey[] =
    "Software\\Microsoft\\NetShow\\Servers\\Default\\Event Notification\\QVWimpPlugin";
// A class the module never registers, used to reach the refusal paths.
const CLSID kOtherClass = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};

// Reads one registry value as text. A null name reads the key's default value, and a DWORD becomes
// "dword:" plus its decimal value, e.g. 1 gives "dword:1", matching the Enabled row. Returns false
// when the key or the value is missing.
bool readRegistryText(HKEY root, const std::string& key, const char* name, std::string& out)
{
    HKEY handle = nullptr;
    if (RegOpenKeyA(root, key.c_str(), &handle) != ERROR_SUCCESS)
        return false;
    char buffer[512] = {0};
    DWORD type = 0;
    DWORD size = sizeof buffer;
    LONG result = RegQueryValueExA(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(handle);
    if (result != ERROR_SUCCESS)
        return false;
    out = type == REG_DWORD ? "dword:" + std::to_string(*reinterpret_cast<DWORD*>(buffer)) : buffer;
    return true;
}

TEST(Module, ExportsExactlyTheFourFunctions)
{
    std::string output;
    // nm -D --defined-only prints one "address type name" line per symbol the module defines, so
    // reading three words at a time collects the names.
    ASSERT_EQ(0, runProgram("/usr/bin/nm", {"-D", "--defined-only", QV_MODULE_PATH},
                            output))
        << output;
    std::set<std::string> names;
    std::istringstream lines(output);
    std::string address, type, name;
    while (lines >> address >> type >> name)
        names.insert(name);
    // Compares whole sets, so a single extra exported symbol also fails the test.
    EXPECT_EQ((std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                     "DllUnregisterServer"}),
              names);
}

// Runs in a child process because QV_REGISTRY and the loaded module affect the whole process.
void registersTwelveValuesAndUnregistersTwice()
{
    ModuleSandbox box;
    std::string path = box.installModule();
    HMODULE module = LoadLibraryA(path.c_str());
    ASSERT_NE(nullptr, module);
    ASSERT_EQ(S_OK, callExport(module, "DllRegisterServer"));

    std::string classId;
    ASSERT_TRUE(readRegistryText(HKEY_LOCAL_MACHINE, kEventKey, "CLSID", classId));
    // A braced GUID is 38 characters long; its hex digits must be written in uppercase.
    ASSERT_EQ(38u, classId.size());
    EXPECT_EQ(classId.find_first_of("abcdef"), std::string::npos) << classId;
    const std::string classKey = "CLSID\\" + classId;
    const std::string progId = "Quorvel.WindowsMediaServerPlugin.1";
    std::string description;
    // The default value of the class key is the description, which several rows below must repeat
    // exactly.
    ASSERT_TRUE(readRegistryText(HKEY_CLASSES_ROOT, classKey, nullptr, description));
    EXPECT_FALSE(description.empty());
    struct Row {
        HKEY root;
        std::string key;
        const char* name;
        std::string data;  // empty: any non-empty text
    } rows[] = {
        {HKEY_CLASSES_ROOT, classKey, nullptr, description},
        {HKEY_CLASSES_ROOT, classKey + "\\InprocServer32", nullptr, path},
        {HKEY_CLASSES_ROOT, classKey + "\\InprocServer32", "ThreadingModel", "Free"},
        {HKEY_CLASSES_ROOT, classKey + "\\ProgID", nullptr, progId},
        {HKEY_CLASSES_ROOT, progId, nullptr, description},
        {HKEY_CLASSES_ROOT, progId + "\\CLSID", nullptr, classId},
        {HKEY_LOCAL_MACHINE, kEventKey, nullptr, description},
        {HKEY_LOCAL_MACHINE, kEventKey, "CLSID", classId},
        {HKEY_LOCAL_MACHINE, kEventKey, "Description", description},
        {HKEY_LOCAL_MACHINE, kEventKey, "Author", ""},
        {HKEY_LOCAL_MACHINE, kEventKey, "Copyright", ""},
        {HKEY_LOCAL_MACHINE, kEventKey, "Enabled", "dword:1"},
    };
    for (const Row& row : rows) {
        std::string value;
        EXPECT_TRUE(readRegistryText(row.root, row.key, row.name, value)) << row.key;
        if (row.data.empty())
            EXPECT_FALSE(value.empty()) << row.key << " " << row.name;
        else
            EXPECT_EQ(row.data, value) << row.key << " " << (row.name ? row.name : "@");
    }

    EXPECT_EQ(S_OK, callExport(module, "DllUnregisterServer"));
    // Unregistering removes every key in the table. The second call finds nothing to remove and
    // still returns S_OK.
    for (const Row& row : rows)
        EXPECT_FALSE(keyExists(row.root, row.key)) << row.key;
    EXPECT_EQ(S_OK, callExport(module, "DllUnregisterServer"));

    // Registering again after unregistering works as the first time did.
    EXPECT_EQ(S_OK, callExport(module, "DllRegisterServer"));
    std::string again;
    // Re-registering restores InprocServer32 with the same path.
    EXPECT_TRUE(readRegistryText(HKEY_CLASSES_ROOT, classKey + "\\InprocServer32", nullptr, again));
    EXPECT_EQ(path, again);
}

TEST(Module, RegistersTwelveValuesAndUnregistersTwice)
{
    EXPECT_EQ(0, inChildProcess(registersTwelveValuesAndUnregistersTwice));
}

// A registry that cannot be written: the registration fails as a whole and
// the file is left as it was.
void aBrokenRegistryFailsTheRegistration()
{
    // A registry file that stops partway through a key header.
    ModuleSandbox box;
    const std::string broken = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Soft";
    std::ofstream(box.registryFile()) << broken;
    HMODULE module = LoadLibraryA(box.installModule().c_str());
    ASSERT_NE(nullptr, module);
    // Both exports fail with SELFREG_E_CLASS, and the file is then compared byte for byte with
    // what was written.
    EXPECT_EQ(SELFREG_E_CLASS, callExport(module, "DllRegisterServer"));
    EXPECT_EQ(SELFREG_E_CLASS, callExport(module, "DllUnregisterServer"));
    std::ifstream in(box.registryFile(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(broken, text.str());
}

TEST(Module, ABrokenRegistryFailsTheRegistration)
{
    EXPECT_EQ(0, inChildProcess(aBrokenRegistryFailsTheRegistration));
}

TEST(Module, UnderAnotherFileNameRegistrationIsRefused)
{
    ModuleSandbox box;
    std::string path = box.installModule("wmt_qvaudit_copy.dll");
    std::string output;
    // qvregsvr exits with 1 and prints the export's HRESULT; the copy under another name must not
    // register.
    EXPECT_EQ(1, runProgram("qvregsvr", {path}, output));
    EXPECT_NE(std::string::npos, output.find("DllRegisterServer: 0x80040201")) << output;
    // Passes when the registry file was never created, or when it exists but lacks the event key.
    EXPECT_FALSE(fs::exists(box.registryFile()) &&
                 keyExists(HKEY_LOCAL_MACHINE, kEventKey));
}

void classObjectAndUnloading()
{
    ModuleSandbox box;
    HMODULE module = LoadLibraryA(box.installModule().c_str());
    ASSERT_NE(nullptr, module);
    typedef HRESULT (*GetClassObject)(REFCLSID, REFIID, LPVOID*);
    GetClassObject getClassObject = reinterpret_cast<GetClassObject>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "DllGetClassObject")));
    ASSERT_NE(nullptr, getClassObject);
    ASSERT_EQ(S_OK, callExport(module, "DllRegisterServer"));
    std::string classText;
    ASSERT_TRUE(readRegistryText(HKEY_LOCAL_MACHINE, kEventKey, "CLSID", classText));
    // Each char is widened on its own, which is enough because a braced GUID contains only ASCII.
    std::u16string wide(classText.begin(), classText.end());
    CLSID pluginClass;
    ASSERT_EQ(S_OK, CLSIDFromString(reinterpret_cast<LPCOLESTR>(wide.c_str()), &pluginClass));

    // With no objects alive, the module may be unloaded.
    EXPECT_EQ(S_OK, callExport(module, "DllCanUnloadNow"));
    EXPECT_EQ(E_POINTER, getClassObject(pluginClass, IID_IClassFactory, nullptr));
    // object is set to a non-null value first, so the test can see that the failing call resets it
    // to nullptr.
    void* object = &box;
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, getClassObject(kOtherClass, IID_IClassFactory, &object));
    EXPECT_EQ(nullptr, object);
    object = &box;
    // The class object answers only IClassFactory; asking it for IPluginEvents directly is
    // refused.
    EXPECT_EQ(E_NOINTERFACE, getClassObject(pluginClass, IID_IPluginEvents, &object));
    EXPECT_EQ(nullptr, object);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(S_OK, getClassObject(pluginClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
    // A live factory keeps the module loaded.
    EXPECT_EQ(S_FALSE, callExport(module, "DllCanUnloadNow"));
    IPluginEvents* plugin = nullptr;
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, kOtherClass, &object));
    // A non-null outer object is refused, because the class does not support aggregation.
    EXPECT_EQ(CLASS_E_NOAGGREGATION,
              factory->CreateInstance(factory, IID_IPluginEvents, reinterpret_cast<void**>(&plugin)));
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IPluginEvents, reinterpret_cast<void**>(&plugin)));
    factory->Release();
    EXPECT_EQ(S_FALSE, callExport(module, "DllCanUnloadNow"));  // one reference held
    // Release returns the new reference count; 0 means the object is gone, so unloading is allowed
    // again.
    EXPECT_EQ(0u, plugin->Release());
    EXPECT_EQ(S_OK, callExport(module, "DllCanUnloadNow"));

    // Through COM, as a server creates it.
    ASSERT_EQ(S_OK, CoCreateInstance(pluginClass, nullptr, CLSCTX_INPROC_SERVER, IID_IPluginEvents,
                                     reinterpret_cast<void**>(&plugin)));
    DWORD count = 0;
    LONG kinds[6];
    // A kind array of 5 is refused as too small; 6 is accepted and filled completely.
    EXPECT_EQ(E_INVALIDARG, plugin->GetEventKinds(5, &count, kinds));
    EXPECT_EQ(S_OK, plugin->GetEventKinds(6, &count, kinds));
    EXPECT_EQ(6u, count);
    DWORD flags = 1;
    // QueryFlags refuses 0 and accepts 1, and it clears flags even though they started at 1.
    EXPECT_EQ(E_INVALIDARG, plugin->QueryFlags(0, &flags));
    EXPECT_EQ(S_OK, plugin->QueryFlags(1, &flags));
    EXPECT_EQ(0u, flags);
    EXPECT_EQ(0u, plugin->Release());
    EXPECT_EQ(S_OK, callExport(module, "DllCanUnloadNow"));
    EXPECT_EQ(S_OK, callExport(module, "DllUnregisterServer"));
}

TEST(Module, ClassObjectAndUnloading)
{
    EXPECT_EQ(0, inChildProcess(classObjectAndUnloading));
}

// The whole life of the plug-in in one host process, on the simulated clock.
void startUpEventsAndRelease()
{
    {
        ModuleSandbox box;
        HMODULE module = hostModule(box, kEpoch);
        MediaHost host(box.serverDir());
        std::string error;
        // The plug-ins are loaded without the admin control being offered, so the first kind 2
        // cannot start.
        ASSERT_TRUE(host.loadPlugins(error)) << error;

        // Before the start-up client events leave no trace, and a start-up
        // without the admin control fails without one.
        host.deliver(clientEvent(4, 1, u"/before/start"));
        qvclock::advanceBy(10);
        host.deliver(clientEvent(5, 1));
        host.deliver(clientEvent(2, 0));
        // No threads were started, nothing was logged and no server directory was made.
        EXPECT_EQ(0u, qvclock::sleeperCount());
        EXPECT_TRUE(fs::is_empty(box.logDir()));
        EXPECT_FALSE(fs::exists(box.serverDir()));

        // Nor without the module's registry entry; the next kind 2 tries again.
        ASSERT_TRUE(host.offerAdminControl(true, error)) << error;
        std::string classId;
        ASSERT_TRUE(readRegistryText(HKEY_LOCAL_MACHINE, kEventKey, "CLSID", classId));
        // Deleting InprocServer32 breaks the module's own registry entry. The start-up then starts
        // nothing until DllRegisterServer restores the entry.
        ASSERT_EQ(ERROR_SUCCESS,
                  RegDeleteKeyA(HKEY_CLASSES_ROOT, ("CLSID\\" + classId + "\\InprocServer32").c_str()));
        host.deliver(clientEvent(2, 0));
        EXPECT_EQ(0u, qvclock::sleeperCount());
        ASSERT_EQ(S_OK, callExport(module, "DllRegisterServer"));
        host.deliver(clientEvent(2, 0));
        ASSERT_TRUE(qvclock::waitForSleepers(2));  // the communicator and the heartbeat
        // A successful start-up creates the server directory.
        EXPECT_TRUE(fs::is_directory(box.serverDir()));

        // A second kind 2 starts nothing more.
        host.deliver(clientEvent(2, 0));
        // Moving the clock one second lets any extra thread show up; the count stays at two.
        qvclock::advanceBy(1);
        EXPECT_EQ(2u, qvclock::sleeperCount());

        // An open and a close become one entry, finished by the heartbeat.
        host.deliver(clientEvent(4, 7, u"/first/visit"));
        qvclock::advanceBy(30);
        host.deliver(clientEvent(5, 7));
        // The closed visit waits in a .new file; after 15 simulated minutes the heartbeat has
        // finished it.
        EXPECT_EQ(1u, box.logFiles(".new").size());
        qvclock::advanceBy(15 * 60);
        EXPECT_TRUE(box.logFiles(".new").empty());
        std::string text = box.finishedText();
        EXPECT_EQ(1u, countOf(text, "/first/visit"));
        // The GUID is logged without braces and with a "wmt-" prefix.
        EXPECT_EQ(1u, countOf(text, "wmt-12345678-9ABC-DEF0-1234-56789ABCDEF0"));
        EXPECT_EQ(1u, countOf(text, "10.1.2.3"));
        EXPECT_EQ(0u, countOf(text, "/before/start"));

        // Missing properties after the start-up are reported by name.
        ScenarioCommand nameless = clientEvent(4, 8);
        // Three events, each missing one input: the request name, the user GUID and the user's
        // property map. Each one produces its own error-log line, checked below.
        nameless.hasName = false;
        host.deliver(nameless);
        ScenarioCommand guidless = clientEvent(5, 8);
        guidless.hasGuid = false;
        host.deliver(guidless);
        ScenarioCommand mapless = clientEvent(3, 8);
        mapless.userMap = false;
        host.deliver(mapless);
        // A server delivers only the kinds the plug-in asked for; a kind it
        // did not ask for can only come from a direct call.
        host.serverThread(1).run([&] {
            EventContext user;
            EventContext presentation;
            fillContexts(clientEvent(9, 8), user, presentation);
            ServerEventDescriptor event = {sizeof event, 9, {0, 0}};
            EXPECT_EQ(S_OK, host.plugins().at(0).events->OnEvent(&event, &user, &presentation, nullptr));
        });
        std::string log = box.errorLog();
        EXPECT_NE(std::string::npos, log.find(" : Failed to provide data for : NSS_PRESENT_REQUEST_NAME\n"));
        EXPECT_NE(std::string::npos, log.find(" : Failed to provide data for : NSS_USER_GUID\n"));
        EXPECT_NE(std::string::npos,
                  log.find(" : Media Server failed to provide the PropertyMap for the user"
                           "  HRESULT error condition : 0x80004002\n"));
        EXPECT_NE(std::string::npos, log.find(" : OnEvent() is unhandled\n"));

        // A session open across ReleaseResources still closes, and events
        // after it are recorded.
        host.deliver(clientEvent(4, 9, u"/across/release"));
        // ReleaseResources runs between the open and the close; both this visit and the next one
        // must still be finished.
        host.releaseResources();
        qvclock::advanceBy(20);
        host.deliver(clientEvent(5, 9));
        host.deliver(clientEvent(4, 10, u"/after/release"));
        qvclock::advanceBy(20);
        host.deliver(clientEvent(5, 10));
        qvclock::advanceBy(15 * 60);
        text = box.finishedText();
        EXPECT_EQ(1u, countOf(text, "/across/release"));
        EXPECT_EQ(1u, countOf(text, "/after/release"));
        EXPECT_EQ(2u, qvclock::sleeperCount());

        // The threads run the module's code: it must stay loaded.
        host.releasePlugins();
        // After releasePlugins the heartbeat and communicator threads still run the module's code,
        // so unloading is refused.
        EXPECT_EQ(S_FALSE, callExport(module, "DllCanUnloadNow"));

        // A new plug-in object starts up again, but the process keeps its one
        // heartbeat and communicator, and its open sessions.
        host.deliver(clientEvent(4, 11, u"/new/object"));  // no object yet: nobody hears it
        // The new object's start-up reuses the running threads, so the sleeper count below stays
        // at two.
        ASSERT_TRUE(host.loadPlugins(error)) << error;
        host.deliver(clientEvent(2, 0));
        host.deliver(clientEvent(4, 12, u"/new/object"));
        qvclock::advanceBy(20);
        host.deliver(clientEvent(5, 12));
        qvclock::advanceBy(15 * 60);
        EXPECT_EQ(2u, qvclock::sleeperCount());
        // Only user 12's visit counts; user 11's open arrived while no object existed.
        EXPECT_EQ(1u, countOf(box.finishedText(), "/new/object"));
        host.releasePlugins();
        log = box.errorLog();
        // The error log must contain neither crash-ladder line, and never the password from the
        // settings.
        EXPECT_EQ(std::string::npos, log.find("Unhandled exception"));
        EXPECT_EQ(std::string::npos, log.find("Low memory!"));
        EXPECT_EQ(std::string::npos, log.find("secret"));
    }
}

TEST(ModuleInHost, StartUpEventsAndRelease)
{
    // Runs in a child process because it changes the clock and the loaded module for the whole
    // process.
    EXPECT_EQ(0, inChildProcess(startUpEventsAndRelease));
}

// Sixteen server threads deliver at once, while the heartbeat cuts and finishes
// files and ReleaseResources and start-up events arrive in between.
void sixteenThreadsAtOnce()
{
    {
        ModuleSandbox box;
        hostModule(box, kEpoch);
        MediaHost host(box.serverDir());
        ASSERT_NO_FATAL_FAILURE(loadWithAdminControl(host));
        IPluginEvents* plugin = host.plugins().at(0).events;

        // 16 threads times 40 visits gives the 640 entries expected at the end.
        const int kThreads = 16;
        const int kVisits = 40;
        // Starts sixteen threads, each delivering kVisits events of one kind, and returns them
        // unjoined so the caller can move the clock while they run.
        auto wave = [plugin](LONG kind) {
            // The threads outlive this call: what they share is theirs.
            auto ready = std::make_shared<std::atomic<int>>(0);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([plugin, ready, kind, t] {
                    EventContext user;
                    EventContext presentation;
                    // Each thread spins until all sixteen are ready, so their deliveries overlap.
                    ++*ready;
                    while (ready->load() < kThreads) {
                    }
                    for (int v = 0; v < kVisits; ++v) {
                        // Ids are unique per thread and visit, e.g. thread 3, visit 0 gives 3001.
                        // The close wave builds the same ids, so every close matches its open.
                        uint32_t id = static_cast<uint32_t>(t * 1000 + v + 1);
                        // Each thread's names end in its own letter, 'a' for thread 0 through 'p'
                        // for thread 15.
                        ScenarioCommand c = clientEvent(kind, id, u"/race/" + std::u16string(1, u'a' + t));
                        fillContexts(c, user, presentation);
                        ServerEventDescriptor event = {sizeof event, kind, {0, 0}};
                        plugin->OnEvent(&event, &user, &presentation, nullptr);
                        // Thread 0 mixes in ReleaseResources and a fresh start-up on visits 0, 10,
                        // 20 and 30 of every wave.
                        if (t == 0 && v % 10 == 0) {
                            plugin->ReleaseResources();
                            ServerEventDescriptor start = {sizeof start, 2, {0, 0}};
                            plugin->OnEvent(&start, &user, &presentation, nullptr);
                        }
                    }
                });
            }
            return threads;
        };
        // Sixteen threads race through the start-up; afterwards exactly two sleepers must exist.
        std::vector<std::thread> opens = wave(2);  // start-up raced by sixteen threads
        for (std::thread& t : opens)
            t.join();
        ASSERT_TRUE(qvclock::waitForSleepers(2));
        opens = wave(4);
        for (std::thread& t : opens)
            t.join();
        qvclock::advanceBy(10);
        std::vector<std::thread> closes = wave(5);
        qvclock::advanceBy(15 * 60);  // the heartbeat works while the closes arrive
        for (std::thread& t : closes)
            t.join();
        // A second heartbeat interval finishes visits whose close came after the first pass.
        qvclock::advanceBy(15 * 60);
        EXPECT_EQ(2u, qvclock::sleeperCount());
        EXPECT_TRUE(box.logFiles(".new").empty());
        // Every visit appears exactly once: no entry was lost or duplicated by the races.
        EXPECT_EQ(static_cast<size_t>(kThreads * kVisits), countOf(box.finishedText(), "/race/"));
        EXPECT_EQ(std::string::npos, box.errorLog().find("Unhandled exception"));
    }
}

TEST(ModuleInHost, SixteenThreadsAtOnce)
{
    EXPECT_EQ(0, inChildProcess(sixteenThreadsAtOnce));
}

// Failures during the periodic pass (the disk-space guard reports while the
// error log cannot be written) neither stop the heartbeat nor lose entries.
void heartbeatSurvivesAFailingPass()
{
    ModuleSandbox box;
    hostModule(box, kEpoch);
    MediaHost host(box.serverDir());
    ASSERT_NO_FATAL_FAILURE(startUp(host));

    host.deliver(clientEvent(4, 20, u"/before/failure"));
    qvclock::advanceBy(10);
    host.deliver(clientEvent(5, 20));
    // The hooks report 1024 free bytes and make creating the error log fail, so one heartbeat pass
    // runs into both.
    qvhooks::setFreeDiskSpace(1024);
    qvhooks::setFailCreate("QuorvelLog.error");
    qvclock::advanceBy(15 * 60);
    qvhooks::clearAll();
    // The heartbeat and communicator are still sleeping after the failing pass.
    EXPECT_EQ(2u, qvclock::sleeperCount());

    host.deliver(clientEvent(4, 21, u"/after/failure"));
    qvclock::advanceBy(10);
    host.deliver(clientEvent(5, 21));
    qvclock::advanceBy(15 * 60);
    std::string text = box.finishedText();
    EXPECT_EQ(1u, countOf(text, "/before/failure"));
    EXPECT_EQ(1u, countOf(text, "/after/failure"));
    EXPECT_TRUE(box.logFiles(".new").empty());
    // Once the hooks are cleared, the disk-space line reaches the error log.
    EXPECT_NE(std::string::npos, box.errorLog().find("Disk space freed up"));
}

TEST(ModuleInHost, HeartbeatSurvivesAFailingPass)
{
    EXPECT_EQ(0, inChildProcess(heartbeatSurvivesAFailingPass));
}

}  // namespace
