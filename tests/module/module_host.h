// A host process for the real module: a private directory with a copy of the
// module, its settings, a log directory, a server directory and a registry
// file; helpers to call the module's exports and to read what it wrote.
#ifndef QV_TESTS_MODULE_MODULE_HOST_H
#define QV_TESTS_MODULE_MODULE_HOST_H

#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/qvhost/media_host.h"

class ModuleSandbox {
public:
    // Makes the directory and sets QV_REGISTRY to its registry file.
    ModuleSandbox();
    ~ModuleSandbox();
    ModuleSandbox(const ModuleSandbox&) = delete;
    ModuleSandbox& operator=(const ModuleSandbox&) = delete;

    // Copies the built module to module/<fileName> and returns its path.
    std::string installModule(const std::string& fileName = "wmt_qvaudit.dll");
    // Writes module/qvaudit.cfg: a valid identity, the log directory, a
    // receiver that refuses connections, plus `extra` lines.
    void writeSettings(const std::string& extra = std::string());

    std::string root;
    std::string moduleDir() const { return root + "/module"; }
    std::string logDir() const { return root + "/logs"; }
    std::string serverDir() const { return root + "/server"; }
    std::string registryFile() const { return root + "/registry.reg"; }

    // Names in the log directory that end with suffix.
    std::vector<std::string> logFiles(const std::string& suffix) const;
    // The plain text of every finished log file, in name order.
    std::string finishedText() const;
    // The error log's text (empty when it does not exist).
    std::string errorLog() const;
};

// Writes the settings (with `extraSettings`), installs, loads and registers
// the module, then switches the process clock to simulated time at `epoch`.
// Returns the module; a failure to load or register fails the test.
HMODULE hostModule(ModuleSandbox& box, int64_t epoch,
                   const std::string& extraSettings = std::string());

// Offers the host's admin control and loads the registered plug-ins.
// Failures are fatal: call through ASSERT_NO_FATAL_FAILURE.
void loadWithAdminControl(MediaHost& host);

// loadWithAdminControl, then the start-up event, and waits until the
// heartbeat and the communicator sleep. Call through ASSERT_NO_FATAL_FAILURE.
void startUp(MediaHost& host);

// A client event with every property the plug-in reads: the user, a fixed
// GUID, the address 10.1.2.3, protocol RTSP and the request name.
ScenarioCommand clientEvent(int32_t kind, uint32_t user,
                            const std::u16string& name = u"/clip.wmv");

// Writes `scenario` into the sandbox and plays it with qvhost on a simulated
// clock starting at 1000000000, the truth lines going to truth.txt; returns
// qvhost's exit status, its output in `output`.
int playScenario(const ModuleSandbox& box, const std::string& scenario, std::string& output);

// Calls one of the module's exports by name.
HRESULT callExport(HMODULE module, const char* name);

// Runs body in a child process (fork) and returns its exit status: 0 when no
// assertion failed there. Process-wide state (the start-up, the clock, the
// registry variable) stays in the child.
int inChildProcess(const std::function<void()>& body);

// Runs a program (an absolute path, or a name in the build's bin directory), returns its
// exit status; its standard output and error go to `output`.
int runProgram(const std::string& name, const std::vector<std::string>& arguments,
               std::string& output);

// The whole content of a file (empty when it cannot be read).
std::string readAll(const std::string& path);

// Counts the non-overlapping occurrences of needle in text.
size_t countOf(const std::string& text, const std::string& needle);

#endif
