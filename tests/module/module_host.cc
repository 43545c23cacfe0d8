/*
 * Sandbox and process helpers for the module tests. ModuleSandbox makes a private directory under
 * /tmp and points QV_REGISTRY at its registry file, so registry calls in this process and in the
 * programs it starts land there; its destructor removes the whole tree. hostModule runs
 * writeSettings, installModule, LoadLibraryA and DllRegisterServer in that order, then switches to
 * simulated time, and startUp builds on loadWithAdminControl. inChildProcess keeps process-wide
 * changes out of the test runner, runProgram and playScenario run the built tools through the
 * shell, and finishedText and errorLog read back what the module wrote.
 */
#include "tests/module/module_host.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <qvplatform/clock.h>

#include "comm/log_cipher.h"
#include "comm/scrambled_text_table.h"

namespace fs = std::filesystem;

std::string readAll(const std::string& path)
{
    // A file that cannot be opened gives an empty stream, so the result is an empty string rather
    // than an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

ModuleSandbox::ModuleSandbox()
{
    // mkdtemp fills in the six X's in place, so the pattern must be a writable array; the
    // filled-in name becomes root.
    char pattern[] = "/tmp/qvmodule.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root = pattern;
    fs::create_directories(moduleDir());
    fs::create_directories(logDir());
    // The overwrite flag is 1, so the most recently built sandbox in a process decides where
    // registry calls go.
    setenv("QV_REGISTRY", registryFile().c_str(), 1);
}

ModuleSandbox::~ModuleSandbox()
{
    std::error_code ignored;
    // The error_code overload is used so a failed removal cannot throw out of a destructor.
    fs::remove_all(root, ignored);
}

std::string ModuleSandbox::installModule(const std::string& fileName)
{
    std::string path = moduleDir() + "/" + fileName;
    // overwrite_existing lets the same file name be installed more than once in one sandbox.
    fs::copy_file(QV_MODULE_PATH, path, fs::copy_options::overwrite_existing);
    return path;
}

void ModuleSandbox::writeSettings(const std::string& extra)
{
    // The temporary stream is flushed and closed at the end of the statement. extra is appended as
    // it is, so it must carry its own newlines.
    std::ofstream(moduleDir() + "/qvaudit.cfg")
        << "broadcasterid=module-test\npassword=secret\nlogdir=" << logDir()
        << "\nlogservername=127.0.0.1\nlogserverport=1\nserverupdateinterval=15\n"
        << extra;
}

std::vector<std::string> ModuleSandbox::logFiles(const std::string& suffix) const
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(logDir())) {
        std::string name = entry.path().filename().string();
        // Compares the tail of the name, e.g. "a.log" against ".log" checks its last four
        // characters; names shorter than the suffix are skipped.
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name);
    }
    // directory_iterator gives no fixed order, so the names are sorted to make finishedText read
    // files in name order.
    std::sort(names.begin(), names.end());
    return names;
}

std::string ModuleSandbox::finishedText() const
{
    // One cipher is built on first use and shared by every later call in the process.
    static LogCipher* cipher = new LogCipher(ScrambledTextTable::instance());
    std::string all;
    for (const std::string& name : logFiles(".log")) {
        // A file that disappears between the listing and the open is skipped.
        FILE* file = std::fopen((logDir() + "/" + name).c_str(), "rb");
        if (file == nullptr)
            continue;
        std::string text;
        cipher->decryptFile(file, text);
        std::fclose(file);
        all += text;
    }
    return all;
}

std::string ModuleSandbox::errorLog() const
{
    return readAll(logDir() + "/QuorvelLog.error");
}

HRESULT callExport(HMODULE module, const char* name)
{
    typedef HRESULT (*Export)();
    // GetProcAddress's result goes through a plain function pointer type before the cast to
    // Export. A missing export returns E_NOTIMPL instead of calling through null.
    Export function =
        reinterpret_cast<Export>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    return function == nullptr ? E_NOTIMPL : function();
}

int inChildProcess(const std::function<void()>& body)
{
    // Buffers are flushed before fork, otherwise pending output would be written twice, once by
    // each process.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        body();
        std::fflush(stdout);
        // _exit skips the atexit handlers and static destructors copied from the parent. The exit
        // status carries whether any gtest assertion failed in the child.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1;
    // Returns -1 when fork or waitpid fails, and 128 plus the signal number, as a shell reports
    // it, when the child was killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int runProgram(const std::string& name, const std::vector<std::string>& arguments,
               std::string& output)
{
    // A name starting with '/' is used as it is; any other name is looked up in QV_BIN_DIR.
    std::string command = name[0] == '/' ? name : std::string(QV_BIN_DIR) + "/" + name;
    for (const std::string& argument : arguments)
        command += " '" + argument + "'";
    // Standard error is merged into the pipe, so output holds both streams in the order they were
    // written.
    command += " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    output.clear();
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    int status = pclose(pipe);
    // A program that did not exit normally is reported as 128.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

size_t countOf(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    // The search resumes after the end of each match, so "aaaa" contains "aa" twice.
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

HMODULE hostModule(ModuleSandbox& box, int64_t epoch, const std::string& extraSettings)
{
    box.writeSettings(extraSettings);
    HMODULE module = LoadLibraryA(box.installModule().c_str());
    if (module == nullptr) {
        // ADD_FAILURE does not abort, so the helper can still return nullptr; callers must check
        // the result.
        ADD_FAILURE() << "the module does not load";
        return nullptr;
    }
    EXPECT_EQ(S_OK, callExport(module, "DllRegisterServer"));
    // The clock switches only after registration, so everything that follows runs in simulated
    // time starting at epoch.
    qvclock::useSimulated(epoch);
    return module;
}

void loadWithAdminControl(MediaHost& host)
{
    std::string error;
    // In a void helper an ASSERT only returns from the helper itself, which is why callers wrap it
    // in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(host.offerAdminControl(true, error)) << error;
    ASSERT_TRUE(host.loadPlugins(error)) << error;
}

void startUp(MediaHost& host)
{
    ASSERT_NO_FATAL_FAILURE(loadWithAdminControl(host));
    // Kind 2 is the start-up event; waiting for two sleepers confirms that both of its threads
    // have reached the simulated clock.
    host.deliver(clientEvent(2, 0));
    ASSERT_TRUE(qvclock::waitForSleepers(2)) << "the heartbeat and the communicator";
}

// Every has* flag is set, so the event is complete; callers clear a flag to test one missing
// property.
ScenarioCommand clientEvent(int32_t kind, uint32_t user, const std::u16string& name)
{
    ScenarioCommand c;
    c.type = ScenarioCommand::Event;
    c.kind = kind;
    c.hasUser = true;
    c.user = user;
    c.hasGuid = true;
    c.guid = u"{12345678-9ABC-DEF0-1234-56789ABCDEF0}";
    c.hasAddress = true;
    const uint8_t address[4] = {10, 1, 2, 3};
    std::copy(address, address + 4, c.address);
    c.hasProtocol = true;
    c.protocol = u"RTSP";
    c.hasName = true;
    c.name = name;
    return c;
}

int playScenario(const ModuleSandbox& box, const std::string& scenario, std::string& output)
{
    // qvhost reads the scenario from a file, so the text is written into the sandbox first.
    std::ofstream(box.root + "/scenario.txt") << scenario;
    return runProgram("qvhost", {"--registry", box.registryFile(), "--server-dir", box.serverDir(),
                                 "--clock", "1000000000", "--truth", box.root + "/truth.txt", "play",
                                 box.root + "/scenario.txt"},
                      output);
}
