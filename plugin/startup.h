// The plug-in's start-up: finds the server's directory through the admin
// control and the module's own directory through its registration, records
// both as StartupPaths, brings up the Auditor and the heartbeat thread.
#ifndef QV_PLUGIN_STARTUP_H
#define QV_PLUGIN_STARTUP_H

#include <windows.h>

#include <string>

class PluginObject;

// Runs the start-up once per process, whatever the number of plug-in objects:
// returns S_OK at once when the process has started up, else runs it under the
// object's startupLock and a process-wide lock. Throws on failure (an HRESULT,
// a QVException or a _com_error) and then leaves the process not started up, so
// the next call runs it again. Called on a server thread by OnEvent.
HRESULT startUp(PluginObject& object);

// True once a start-up has completed and until the last plug-in object is
// destroyed. Lock-free.
bool startedUp();

// Kept by the plug-in object's constructor and destructor: when the last plug-in
// object goes, the process counts as not started up again (a later object's
// start-up then finds the directories afresh; the Auditor and the heartbeat
// thread keep running).
void pluginObjectCreated();
void pluginObjectDestroyed();

// True while a thread runs code of this module (the heartbeat thread or the
// communicator thread); the module must not be unloaded then.
bool moduleThreadsRunning();

// The directory part of a module path: up to, not including, the last path
// separator; the whole path when it has none.
std::string directoryOfPath(const std::string& path);

// The heartbeat thread's body: every ServerUpdateInterval minutes (read once)
// runs the Auditor's periodic update; reports what escapes it and goes on.
// Never returns.
void heartbeatLoop();

#endif
