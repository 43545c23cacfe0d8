/*
 * Hosts event plug-ins as a media server would: the controlling thread loads each enabled plug-in
 * from the registry, then hands scenario events to numbered ServerThread workers, which call
 * OnEvent on every plug-in that asked for the kind. Each ServerThread has a single task slot under
 * a mutex and condition variable, so post, wait and run pass work across and block until it ends.
 * deliverTogether adds a gate so several workers start at once. Back on the controlling thread,
 * noteTruth pairs opens and closes per user and appends one line per finished visit.
 */
#include "tools/qvhost/media_host.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "tools/qvhost/host_clock.h"

namespace {

const char kEventNotificationRoot[] =
    "Software\\Microsoft\\NetShow\\Servers\\Default\\Event Notification";
const char kAdminProgId[] = "NsoAdminControl.NsoAdminControl.1";

// Each byte becomes one char16_t unchanged, so only ASCII text converts faithfully.
std::u16string widen(const std::string& text)
{
    std::u16string out;
    for (unsigned char c : text)
        out.push_back(static_cast<char16_t>(c));
    return out;
}

// Drops each character's high byte; GUID text is ASCII, so nothing is lost.
std::string classIdText(const CLSID& id)
{
    OLECHAR wide[64] = {0};
    StringFromGUID2(id, wide, 64);
    std::string out;
    for (int i = 0; wide[i] != 0; ++i)
        out.push_back(static_cast<char>(wide[i]));
    return out;
}

std::u16string absoluteDirectory(const std::string& directory)
{
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(directory, error);
    return widen(error ? directory : path.string());
}

// Size is one short of the buffer so the last byte stays zero and the copy ends; a longer value
// fails with ERROR_MORE_DATA, and a value that is not REG_SZ is refused.
bool readText(HKEY key, const char* name, std::string& out)
{
    char buffer[256] = {0};
    DWORD type = 0;
    DWORD size = sizeof buffer - 1;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    out = buffer;
    return true;
}

bool readNumber(HKEY key, const char* name, DWORD& out)
{
    DWORD type = 0;
    DWORD size = sizeof out;
    return RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&out), &size) ==
               ERROR_SUCCESS &&
        type == REG_DWORD;
}

}  // namespace

// The header declares thread after the mutex, condition and flags, so they exist before loop()
// first locks them.
ServerThread::ServerThread() : thread([this] { loop(); }) {}

// loop() checks pending before stopping, so a queued task still runs to its end before join
// returns.
ServerThread::~ServerThread()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    thread.join();
}

// With one slot, a second post blocks until the previous task has finished.
void ServerThread::post(const std::function<void()>& work)
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return !pending; });
    task = work;
    pending = true;
    changed.notify_all();
}

void ServerThread::wait()
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return !pending; });
}

void ServerThread::run(const std::function<void()>& work)
{
    post(work);
    wait();
}

// The lock is dropped while the task runs so post and wait can take the mutex; pending clears only
// after the task returns, which is what wait and the next post block on.
void ServerThread::loop()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return pending || stopping; });
        if (pending) {
            std::function<void()> work = task;
            lock.unlock();
            work();
            lock.lock();
            pending = false;
            changed.notify_all();
        } else if (stopping) {
            return;
        }
    }
}

// Both contexts are cleared first, and only fields the command marks present are set.
void fillContexts(const ScenarioCommand& event, EventContext& user, EventContext& presentation)
{
    user.clear();
    presentation.clear();
    if (event.hasUser)
        user.setNumber(EventContext::UserId, event.user);
    if (event.hasGuid)
        user.setText(EventContext::UserGuid, event.guid);
    if (event.hasAddress) {
        uint32_t address = 0;
        std::memcpy(&address, event.address, sizeof address);  // network order in memory
        user.setNumber(EventContext::UserAddress, address);
    }
    if (event.hasProtocol)
        user.setText(EventContext::ControlProtocol, event.protocol);
    if (event.hasName)
        presentation.setText(EventContext::RequestName, event.name);
    user.refuseMap(!event.userMap);
    presentation.refuseMap(!event.presentationMap);
}

// adminFactory takes adminControl, which the header declares first, so the control is built before
// the factory.
MediaHost::MediaHost(const std::string& serverDirectory)
    : adminControl(absoluteDirectory(serverDirectory)), adminFactory(adminControl)
{
}

// Plug-ins are released before the threads go; each ServerThread destructor joins after any queued
// task.
MediaHost::~MediaHost()
{
    releasePlugins();
    threads.clear();
    if (adminOffered)
        CoRevokeClassObject(adminCookie);
    if (truth != nullptr)
        std::fclose(truth);
}

// Turning on twice registers once; turning off when not offered does nothing.
bool MediaHost::offerAdminControl(bool on, std::string& error)
{
    if (!on) {
        if (adminOffered)
            CoRevokeClassObject(adminCookie);
        adminOffered = false;
        return true;
    }
    if (adminOffered)
        return true;
    std::string classId = classIdText(CLSID_HostAdminControl);
    HKEY key = nullptr;
    std::string keyName = std::string(kAdminProgId) + "\\CLSID";
    LONG result = RegCreateKeyA(HKEY_CLASSES_ROOT, keyName.c_str(), &key);
    if (result == ERROR_SUCCESS) {
        // size+1 stores the terminating zero too.
        result = RegSetValueExA(key, nullptr, 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(classId.c_str()),
                                static_cast<DWORD>(classId.size() + 1));
        RegCloseKey(key);
    }
    if (result != ERROR_SUCCESS) {
        error = "cannot register " + std::string(kAdminProgId) + " (registry error " +
            std::to_string(result) + ")";
        return false;
    }
    HRESULT hr = CoRegisterClassObject(CLSID_HostAdminControl, &adminFactory,
                                       CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                       REGCLS_MULTIPLEUSE, &adminCookie);
    if (FAILED(hr)) {
        error = "cannot offer the admin control (CoRegisterClassObject " + std::to_string(hr) + ")";
        return false;
    }
    adminOffered = true;
    return true;
}

// Subkeys that cannot be opened, are not Enabled=1 or lack a CLSID string are skipped silently;
// creation and handshake failures are named and joined by "; ", and that message is returned only
// when nothing loads.
bool MediaHost::loadPlugins(std::string& error)
{
    HKEY root = nullptr;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, kEventNotificationRoot, &root) != ERROR_SUCCESS) {
        error = "no plug-in is registered (HKEY_LOCAL_MACHINE\\" + std::string(kEventNotificationRoot) +
            " is missing)";
        return false;
    }
    std::string problems;
    for (DWORD index = 0;; ++index) {
        char name[256] = {0};
        if (RegEnumKeyA(root, index, name, sizeof name) != ERROR_SUCCESS)
            break;
        HKEY entry = nullptr;
        if (RegOpenKeyA(root, name, &entry) != ERROR_SUCCESS)
            continue;
        DWORD enabled = 0;
        std::string classText;
        bool usable = readNumber(entry, "Enabled", enabled) && enabled == 1 &&
            readText(entry, "CLSID", classText);
        RegCloseKey(entry);
        if (!usable)
            continue;
        CLSID classId;
        std::u16string wide = widen(classText);
        HRESULT hr = CLSIDFromString(reinterpret_cast<LPCOLESTR>(wide.c_str()), &classId);
        LoadedPlugin plugin;
        plugin.classId = classText;
        if (SUCCEEDED(hr))
            hr = CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, IID_IPluginEvents,
                                  reinterpret_cast<void**>(&plugin.events));
        if (FAILED(hr) || plugin.events == nullptr) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08lX",
                          static_cast<unsigned long>(static_cast<DWORD>(hr)));
            problems += std::string(problems.empty() ? "" : "; ") + name + " " + classText +
                " cannot be created (" + code + ")";
            continue;
        }
        // As a server does: the kinds to deliver, the flags, a first no-op.
        const DWORD kCapacity = 32;
        LONG kinds[kCapacity] = {0};
        DWORD count = 0;
        DWORD flags = 0;
        std::string failed;
        // The checks stop at the first failure, leaving its result in hr; a count above the 32
        // slots fails with E_UNEXPECTED.
        hr = plugin.events->GetEventKinds(kCapacity, &count, kinds);
        if (hr != S_OK) {
            failed = "GetEventKinds";
        } else if (count > kCapacity) {
            failed = "GetEventKinds (" + std::to_string(count) + " kinds)";
            hr = E_UNEXPECTED;
        } else if ((hr = plugin.events->QueryFlags(1, &flags)) != S_OK) {
            failed = "QueryFlags";
        } else if ((hr = plugin.events->NoOperation()) != S_OK) {
            failed = "NoOperation";
        }
        if (!failed.empty()) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08lX",
                          static_cast<unsigned long>(static_cast<DWORD>(hr)));
            problems += std::string(problems.empty() ? "" : "; ") + name + " " + classText + " " +
                failed + " returned " + code;
            // The creation's reference is dropped; a loaded entry keeps its reference until
            // releasePlugins.
            plugin.events->Release();
            continue;
        }
        plugin.kinds.assign(kinds, kinds + count);
        loaded.push_back(plugin);
    }
    RegCloseKey(root);
    if (loaded.empty()) {
        error = problems.empty() ? "no enabled plug-in is registered" : problems;
        return false;
    }
    return true;
}

bool LoadedPlugin::wants(LONG kind) const
{
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

bool MediaHost::anyPluginWants(LONG kind) const
{
    for (const LoadedPlugin& plugin : loaded)
        if (plugin.wants(kind))
            return true;
    return false;
}

// On failure truth stays null, and noteTruth tracks visits without writing.
bool MediaHost::writeTruthTo(const std::string& path)
{
    if (truth != nullptr)
        std::fclose(truth);
    truth = std::fopen(path.c_str(), "a");
    return truth != nullptr;
}

// Created on first use of a number and kept until the host is destroyed, so a number always
// reaches the same thread.
ServerThread& MediaHost::serverThread(int number)
{
    std::unique_ptr<ServerThread>& slot = threads[number];
    if (!slot)
        slot.reset(new ServerThread());
    return *slot;
}

void MediaHost::deliverOnThisThread(const ScenarioCommand& event)
{
    EventContext user;
    EventContext presentation;
    fillContexts(event, user, presentation);
    // Each wanting plug-in gets OnEvent in load order; any non-S_OK result is counted with the
    // scenario line.
    ServerEventDescriptor descriptor = {sizeof(ServerEventDescriptor), event.kind, {0, 0}};
    for (LoadedPlugin& plugin : loaded)
        if (plugin.wants(event.kind))
            noteResult("OnEvent", event.line,
                       plugin.events->OnEvent(&descriptor, &user, &presentation, nullptr));
}

void MediaHost::deliver(const ScenarioCommand& event)
{
    // Taken before delivery; capturing event by reference holds because run blocks until the task
    // ends.
    int64_t time = hostclock::nowSeconds();
    serverThread(event.thread).run([this, &event] { deliverOnThisThread(event); });
    noteTruth(event, time);
}

// Example: threads 1, 2, 1 group as {1: first, third; 2: second}, threadCount 2; thread 1 waits at
// the gate for thread 2, then runs its two events in order. The gate and groups on this stack stay
// valid because every thread is waited for before returning; an empty list posts nothing.
void MediaHost::deliverTogether(const std::vector<ScenarioCommand>& events)
{
    int64_t time = hostclock::nowSeconds();
    std::map<int, std::vector<const ScenarioCommand*>> byThread;
    for (const ScenarioCommand& event : events)
        byThread[event.thread].push_back(&event);

    // Every thread waits at the gate until all have arrived, then they run.
    struct Gate {
        std::mutex mutex;
        std::condition_variable open;
        size_t arrived = 0;
    } gate;
    const size_t threadCount = byThread.size();
    for (auto& entry : byThread) {
        const std::vector<const ScenarioCommand*>* own = &entry.second;
        // post blocks only while that thread still has an earlier task; the last thread to arrive
        // opens the gate.
        serverThread(entry.first).post([this, &gate, threadCount, own] {
            {
                std::unique_lock<std::mutex> lock(gate.mutex);
                if (++gate.arrived == threadCount)
                    gate.open.notify_all();
                else
                    gate.open.wait(lock, [&] { return gate.arrived == threadCount; });
            }
            for (const ScenarioCommand* event : *own)
                deliverOnThisThread(*event);
        });
    }
    for (auto& entry : byThread)
        serverThread(entry.first).wait();
    for (const ScenarioCommand& event : events)
        noteTruth(event, time);
}

// Only events with a user and a user map count. Kinds 4 and 6 open a visit when address, protocol,
// name and presentation map are given; 3, 5 and 7 close it. Example: an open of user 7 at 100 and
// a close at 130 write 7, guid, 100, 130 and name, tab-separated. A close with no open is ignored.
void MediaHost::noteTruth(const ScenarioCommand& event, int64_t time)
{
    if (!event.hasUser || !event.userMap)
        return;
    bool open = event.kind == 4 || event.kind == 6;
    bool close = event.kind == 3 || event.kind == 5 || event.kind == 7;
    if (open && event.hasAddress && event.hasProtocol && event.hasName && event.presentationMap) {
        auto found = openVisits.find(event.user);
        if (found != openVisits.end())
            found->second.openTime = time;  // a second open only moves the start
        else
            openVisits[event.user] = OpenVisit{time, event.hasGuid ? event.guid : u"", event.name};
        return;
    }
    if (!close)
        return;
    auto found = openVisits.find(event.user);
    if (found == openVisits.end())
        return;
    if (truth != nullptr) {
        std::fprintf(truth, "%lu\t%s\t%lld\t%lld\t%s\n", static_cast<unsigned long>(event.user),
                     fieldText(found->second.guid).c_str(),
                     static_cast<long long>(found->second.openTime), static_cast<long long>(time),
                     fieldText(found->second.name).c_str());
        std::fflush(truth);
    }
    // Erased even without a truth file, so a later open starts a new visit.
    openVisits.erase(found);
}

// S_FALSE counts too; the atomic counter lets server threads call this at the same time.
void MediaHost::noteResult(const char* method, int line, HRESULT hr)
{
    if (hr == S_OK)
        return;
    ++failedCalls;
    std::fprintf(stderr, "qvhost: %s returned 0x%08lX (scenario line %d)\n", method,
                 static_cast<unsigned long>(static_cast<DWORD>(hr)), line);
}

void MediaHost::releaseResources()
{
    // Creates thread 1 if none exists and blocks until every plug-in returns.
    serverThread(1).run([this] {
        for (LoadedPlugin& plugin : loaded)
            noteResult("ReleaseResources", 0, plugin.events->ReleaseResources());
    });
}

void MediaHost::releasePlugins()
{
    // loaded is cleared afterwards, so the destructor's call releases nothing twice.
    for (LoadedPlugin& plugin : loaded)
        if (plugin.events != nullptr)
            plugin.events->Release();
    loaded.clear();
}
