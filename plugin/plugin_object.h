// The plug-in object that the media server creates through the class factory
// and holds through IPluginEvents. One object per CreateInstance; it lives
// until its last Release. Every method may be called from any server thread
// ("Free" threading model) and none lets an exception out.
#ifndef QV_PLUGIN_PLUGIN_OBJECT_H
#define QV_PLUGIN_PLUGIN_OBJECT_H

#include <windows.h>
#include <objbase.h>

#include <string>

#include "plugin/media_server_interfaces.h"
#include "support/timed_lock.h"

// Every outstanding reference to a plug-in object or the class factory and
// every LockServer lock; DllCanUnloadNow reads it.
LONG volatile& objectCount();

// The client identifier for a player GUID text: empty unless the text is 38
// characters long and does not begin with "{3300AD50-2C39-46c0-AE0A-";
// otherwise "wmt-" followed by the text without its outer braces.
std::string makeClientId(const std::string& guid);

class PluginObject final : public IPluginEvents {
public:
    PluginObject();
    PluginObject(const PluginObject&) = delete;
    PluginObject& operator=(const PluginObject&) = delete;

    // IUnknown: IID_IUnknown and IID_IPluginEvents give the same pointer.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE QueryFlags(DWORD value, DWORD* result) override;
    HRESULT STDMETHODCALLTYPE GetEventKinds(DWORD capacity, DWORD* count, LONG* kinds) override;
    HRESULT STDMETHODCALLTYPE ReleaseResources() override;
    HRESULT STDMETHODCALLTYPE NoOperation() override;
    // Always S_OK. Until a start-up has built the process's Auditor, events
    // of kinds 3 to 7 are dropped without a trace; from then on they reach its
    // session table, also while a later plug-in object has not started up.
    HRESULT STDMETHODCALLTYPE OnEvent(ServerEventDescriptor* event, IUnknown* userContext,
                                      IUnknown* presentationContext, IUnknown* reserved) override;

    // Serialises the start-ups run through this object.
    TimedLock startupLock;
    // The heartbeat thread's handle once a start-up through this object has
    // made sure one runs.
    HANDLE heartbeatThread = nullptr;

private:
    ~PluginObject();  // only through Release
    void handleEvent(LONG kind, IUnknown* userContext, IUnknown* presentationContext);

    LONG volatile refCount = 0;
};

#endif
