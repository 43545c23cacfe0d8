// The media server stand-in: offers the admin control, loads the enabled
// plug-ins through COM and delivers events to them on long-lived server
// threads. Methods are called from one controlling thread.
#ifndef QV_TOOLS_QVHOST_MEDIA_HOST_H
#define QV_TOOLS_QVHOST_MEDIA_HOST_H

#include <windows.h>
#include <objbase.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "plugin/media_server_interfaces.h"
#include "tools/qvhost/scenario.h"
#include "tools/qvhost/server_objects.h"

// One server thread: runs the tasks given to it, one at a time, each to its end
// before run() returns.
class ServerThread {
public:
    ServerThread();
    ~ServerThread();
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    void run(const std::function<void()>& task);
    // Hands the task over and returns at once; wait() blocks until it is done.
    void post(const std::function<void()>& task);
    void wait();

private:
    void loop();
    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()> task;
    bool pending = false;
    bool stopping = false;
    std::thread thread;
};

// One loaded plug-in and the event kinds it asked for.
struct LoadedPlugin {
    std::string classId;
    IPluginEvents* events = nullptr;
    std::vector<LONG> kinds;

    // Whether GetEventKinds named `kind`: a server delivers no other.
    bool wants(LONG kind) const;
};

class MediaHost {
public:
    explicit MediaHost(const std::string& serverDirectory);
    ~MediaHost();
    MediaHost(const MediaHost&) = delete;
    MediaHost& operator=(const MediaHost&) = delete;

    // Registers the admin control's ProgID and class object (on), or withdraws
    // the class object (off). False with a message on failure.
    bool offerAdminControl(bool on, std::string& error);

    // Creates every plug-in that the event-notification key lists as enabled,
    // asks it for its event kinds and its flags (QueryFlags with 1) and calls
    // NoOperation, as a server does. A plug-in that fails any of these calls
    // (or names more kinds than there was room for) is released again and
    // named in the message. False with a message when none loads.
    bool loadPlugins(std::string& error);

    // Whether some loaded plug-in asked for events of `kind`.
    bool anyPluginWants(LONG kind) const;
    const std::vector<LoadedPlugin>& plugins() const { return loaded; }

    // Appends one line per completed visit to `path` (see deliver); false when
    // it cannot be opened.
    bool writeTruthTo(const std::string& path);

    // Delivers one scenario event to every plug-in that asked for its kind,
    // on the event's server thread, and returns when every OnEvent has
    // returned. For a close that ends a complete open (user, guid, address,
    // protocol and name given, both maps offered) one truth line is written:
    // "user \t clientGuid \t openTime \t closeTime \t presentation".
    void deliver(const ScenarioCommand& event);

    // Delivers several events at the same instant: each server thread named
    // runs its events in their order, and all those threads are let go at
    // once, so that events of different threads overlap. Returns when every
    // OnEvent has returned; truth lines as for deliver, in the order given.
    void deliverTogether(const std::vector<ScenarioCommand>& events);

    // Calls ReleaseResources of every plug-in on server thread 1.
    void releaseResources();

    // Releases every plug-in (the end of the host's run).
    void releasePlugins();

    ServerThread& serverThread(int number);

    // How many calls into a plug-in returned anything but S_OK; each one is
    // also named on stderr.
    int failedCallCount() const { return failedCalls; }

    // Counts and names a call that returned anything but S_OK (line: the
    // scenario line, 0 for none). Any thread.
    void noteResult(const char* method, int line, HRESULT hr);

private:
    void deliverOnThisThread(const ScenarioCommand& event);

    std::atomic<int> failedCalls{0};

    struct OpenVisit {
        int64_t openTime;
        std::u16string guid;
        std::u16string name;
    };
    void noteTruth(const ScenarioCommand& event, int64_t time);

    HostAdminControl adminControl;
    HostAdminFactory adminFactory;
    DWORD adminCookie = 0;
    bool adminOffered = false;
    std::vector<LoadedPlugin> loaded;
    std::map<int, std::unique_ptr<ServerThread>> threads;
    std::map<uint32_t, OpenVisit> openVisits;
    FILE* truth = nullptr;
};

// Fills the two contexts of an event from a scenario command.
void fillContexts(const ScenarioCommand& event, EventContext& user, EventContext& presentation);

#endif
