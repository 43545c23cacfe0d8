/*
 * Runs the plug-in's once-per-process start-up and tracks how long it stays valid. startUp checks
 * startedUp, takes the object's lock and then the process lock, and checks again. It then asks the
 * admin control for the server directory, reads the module's registered path, records both, and
 * brings up the Auditor and the heartbeat thread, undoing the recorded state if either throws.
 * When the count of live plug-in objects reaches zero, the paths are cleared and startedUp turns
 * false again, while a started heartbeat thread keeps running.
 */
#include "plugin/startup.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <comdef.h>
#include <process.h>

#include <atomic>

#include "core/auditor.h"
#include "plugin/boundary.h"
#include "plugin/com_ref.h"
#include "plugin/media_server_interfaces.h"
#include "plugin/plugin_identity.h"
#include "plugin/plugin_object.h"
#include "plugin/property_reads.h"
#include "support/host_facts.h"
#include "support/path.h"
#include "support/qv_exception.h"
#include "support/settings.h"
#include "support/startup_paths.h"
#include "support/timed_lock.h"

namespace {

// Never destroyed: the heartbeat thread may outlive the module's static objects.
TimedLock& processStartupLock()
{
    // Allocated on first use; initialisation of a function-local static is thread-safe in C++11.
    static TimedLock* lock = new TimedLock("", 0, 0);
    return *lock;
}

// Changed only through Interlocked calls; reaching zero in pluginObjectDestroyed ends the
// started-up state.
LONG volatile livePluginObjects = 0;
// Mirrors whether StartupPaths holds the directories, so that every event can
// ask without StartupPaths' lock. Changed only under processStartupLock,
// after the change of StartupPaths it mirrors.
std::atomic<bool> startupComplete{false};
// Set only after a thread was actually started, so a failed _beginthreadex leaves a later start-up
// free to try again.
std::atomic<bool> heartbeatRunning{false};
HANDLE heartbeatHandle = nullptr;  // under processStartupLock

unsigned __stdcall heartbeatThreadEntry(void*)
{
    heartbeatLoop();
    return 0;
}

// A BSTR freed on every way out.
class BstrHolder {
public:
    BstrHolder() = default;
    explicit BstrHolder(BSTR text) : value(text) {}
    ~BstrHolder() { SysFreeString(value); }
    BstrHolder(const BstrHolder&) = delete;
    BstrHolder& operator=(const BstrHolder&) = delete;
    BSTR value = nullptr;
};

// Asks the server's admin control for its directory (steps with COM).
std::string askServerDirectory()
{
    CLSID adminClass;
    // Failures before the admin interface is in hand are thrown as bare HRESULTs, later ones as
    // _com_error; startUp lets either escape to its caller.
    HRESULT hr = CLSIDFromProgID(OLESTR("NsoAdminControl.NsoAdminControl.1"), &adminClass);
    if (FAILED(hr))
        throw hr;
    ComRef<IUnknown> unknown;
    hr = CoCreateInstance(adminClass, nullptr,
                          CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER,
                          IID_IUnknown, unknown.out());
    // A success code with a null pointer is turned into a failure, so the calls below never use
    // null.
    if (SUCCEEDED(hr) && !unknown)
        hr = E_POINTER;
    if (FAILED(hr))
        throw hr;
    hr = OleRun(unknown.get());
    if (FAILED(hr))
        throw hr;
    ComRef<IAdminControl> admin;
    hr = unknown->QueryInterface(IID_IAdminControl, admin.out());
    if (SUCCEEDED(hr) && !admin)
        hr = E_POINTER;
    if (FAILED(hr))
        throw hr;

    BstrHolder serverName(SysAllocString(OLESTR("LocalHost")));
    if (serverName.value == nullptr)
        throw _com_error(E_OUTOFMEMORY);
    hr = admin->SelectServer(serverName.value);
    if (FAILED(hr))
        throw _com_error(hr);
    BstrHolder directory;
    hr = admin->GetServerDirectory(&directory.value);
    if (FAILED(hr))
        throw _com_error(hr);
    // A server that claims success without a text gives us no directory to use.
    if (directory.value == nullptr)
        throw _com_error(E_POINTER);
    return toNarrowText(directory.value);
}

// The module's path as registered under its class identifier.
std::string registeredModulePath()
{
    std::string key = "CLSID\\" + guidText(CLSID_QVAuditPlugin, false) + "\\InprocServer32";
    char buffer[MAX_PATH] = {0};
    LONG size = sizeof buffer;
    if (RegQueryValueA(HKEY_CLASSES_ROOT, key.c_str(), buffer, &size) != ERROR_SUCCESS)
        throw static_cast<HRESULT>(E_UNEXPECTED);
    // Forces a terminator in case the stored value filled the whole buffer.
    buffer[sizeof buffer - 1] = 0;
    return buffer;
}

void startHeartbeat(PluginObject& object)
{
    // Only the first successful start-up in the process starts a thread; later objects share its
    // handle. The caller holds processStartupLock, so two start-ups cannot both start one.
    if (heartbeatRunning.load()) {
        object.heartbeatThread = heartbeatHandle;
        return;
    }
    uintptr_t handle = _beginthreadex(nullptr, 0, heartbeatThreadEntry, nullptr, 0, nullptr);
    if (handle == 0)
        throw QVException("Unable to start heartbeat thread");
    heartbeatHandle = reinterpret_cast<HANDLE>(handle);
    object.heartbeatThread = heartbeatHandle;
    heartbeatRunning.store(true);
}

}  // namespace

std::string directoryOfPath(const std::string& path)
{
    std::string::size_type last = path.find_last_of(kPathSeparator);
    return last == std::string::npos ? path : path.substr(0, last);
}

HRESULT startUp(PluginObject& object)
{
    // A lock-free fast path for every event after the first start-up; the second check under both
    // locks catches a start-up that finished while this call waited.
    if (startedUp())
        return S_OK;
    TimedLock::Guard objectGuard(object.startupLock);
    TimedLock::Guard processGuard(processStartupLock());
    if (startedUp())
        return S_OK;

    std::string serverDirectory = askServerDirectory();
    std::string moduleDirectory = directoryOfPath(registeredModulePath());
    StartupPaths::set(serverDirectory, moduleDirectory);
    // Marked as started before the Auditor is built; the mark is taken back together with
    // StartupPaths if building the Auditor or starting the heartbeat throws.
    startupComplete.store(true, std::memory_order_release);
    try {
        Auditor::instance();
        try {
            startHeartbeat(object);
        } catch (...) {
            // Only an Auditor built by this call is released; if Auditor::instance itself throws,
            // this step is skipped.
            Auditor::release();
            throw;
        }
    } catch (...) {
        StartupPaths::clear();
        startupComplete.store(false, std::memory_order_release);
        throw;
    }
    return S_OK;
}

bool startedUp()
{
    return startupComplete.load(std::memory_order_acquire);
}

void pluginObjectCreated()
{
    InterlockedIncrement(&livePluginObjects);
}

void pluginObjectDestroyed()
{
    // Held so that the last object's clear cannot interleave with a start-up running under the
    // same lock.
    TimedLock::Guard processGuard(processStartupLock());
    if (InterlockedDecrement(&livePluginObjects) == 0) {
        StartupPaths::clear();
        startupComplete.store(false, std::memory_order_release);
    }
}

bool moduleThreadsRunning()
{
    return heartbeatRunning.load() || Auditor::communicatorStarted();
}

void heartbeatLoop()
{
    // The fallback when the settings cannot be read; 15 minutes, for example, gives a 900-second
    // sleep between updates.
    int minutes = 15;
    try {
        minutes = Settings::instance().ServerUpdateInterval;
    } catch (...) {
    }
    for (;;) {
        sleepSeconds(minutes * 60);
        runAtBoundary(NoDataRung::Reported, [] { Auditor::instance()->periodicUpdate(); });
    }
}
