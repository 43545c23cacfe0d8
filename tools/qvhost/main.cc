// qvhost: the media server stand-in. See usage() for the command line.
#include <winsock2.h>
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/qvhost/host_clock.h"
#include "tools/qvhost/load.h"
#include "tools/qvhost/media_host.h"
#include "tools/qvhost/scenario.h"

namespace {

// Printed to stdout for --help, and to stderr after a usage problem.
const char kUsage[] =
    "usage: qvhost [OPTIONS] play SCENARIO\n"
    "       qvhost [OPTIONS] load --clients N --threads T --seconds S [--hold H]\n"
    "       qvhost --help\n"
    "\n"
    "Registers the admin control (ProgID NsoAdminControl.NsoAdminControl.1), creates every\n"
    "plug-in that the event-notification key lists as enabled, asks it for its event kinds\n"
    "(GetEventKinds) and its flags (QueryFlags), calls NoOperation, and delivers to it the\n"
    "events of the kinds it asked for.\n"
    "\n"
    "options:\n"
    "  --registry FILE    the registry file (else QV_REGISTRY)\n"
    "  --server-dir DIR   the directory the admin control reports (default ./server)\n"
    "  --clock EPOCH      run the process clock simulated from second EPOCH (else real;\n"
    "                     load always runs simulated, from now when not given)\n"
    "  --progress         one line on stderr for every simulated hour that play passes\n"
    "  --truth FILE       append one line per completed visit after its close returned:\n"
    "                     user, guid, open time, close time, presentation (tab-separated,\n"
    "                     bytes below 0x21, '%' and above 0x7E written as %XX)\n"
    "\n"
    "scenario commands, one a line (blank lines and # comments ignored):\n"
    "  at SECONDS             advance the clock to the start plus SECONDS, through every\n"
    "                         due point; never back\n"
    "  event KIND [thread=N] [user=U] [guid=TEXT] [ip=A.B.C.D] [proto=TEXT] [name=TEXT]\n"
    "        [no-user-map] [no-presentation-map]\n"
    "                         OnEvent of that kind on server thread N (1 to 64, default 1);\n"
    "                         a property left out is missing; texts are percent-decoded\n"
    "                         (%XX a byte, %uXXXX a UTF-16 unit)\n"
    "  release                ReleaseResources\n"
    "  disk-free BYTES|real   the free disk space the platform reports\n"
    "  fail-create TEXT|off   creating files whose path contains TEXT fails\n"
    "  fail-rename TEXT|off   renaming files whose path contains TEXT fails\n"
    "  admin-control on|off   offer or withdraw the admin control\n"
    "  together               the events up to the next end are delivered at the same\n"
    "  end                    instant, each on its server thread, those threads let go at once\n"
    "\n"
    "An event of a kind that no plug-in asked for is a scenario error.\n"
    "\n"
    "load prints events per second and OnEvent latency percentiles. Exit status: 0 done,\n"
    "1 the host could not start, 2 a malformed scenario (nothing delivered), 3 a plug-in\n"
    "call returned anything but S_OK (each one named on stderr), 64 bad usage.\n";

// Exit status 64 marks bad usage, as the text above states.
int usage(const char* problem)
{
    if (problem != nullptr)
        std::fprintf(stderr, "qvhost: %s\n", problem);
    std::fputs(kUsage, stderr);
    return 64;
}

// False, with the line of the first event whose kind no plug-in asked for,
// when there is one.
bool kindsAskedFor(const MediaHost& host, const std::vector<ScenarioCommand>& commands,
                   std::string& error)
{
    // Only Event commands are checked. This runs before anything is delivered, so a scenario that
    // fails here delivers nothing and exits with 2.
    for (const ScenarioCommand& c : commands) {
        if (c.type == ScenarioCommand::Event && !host.anyPluginWants(c.kind)) {
            error = "line " + std::to_string(c.line) + ": no plug-in asked for events of kind " +
                std::to_string(c.kind);
            return false;
        }
    }
    return true;
}

bool number(const char* text, int64_t low, int64_t high, int64_t& out)
{
    if (text == nullptr || *text == 0)
        return false;
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    // Rejects trailing characters and values outside [low, high]. An overflow comes back from
    // strtoll clamped to its limit, which fails the range checks used here.
    if (*end != 0 || value < low || value > high)
        return false;
    out = value;
    return true;
}

bool readFile(const std::string& path, std::string& text)
{
    // Binary mode keeps the scenario's bytes unchanged for the parser.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return true;
}

bool applyFault(const ScenarioCommand& c)
{
    switch (c.type) {
    case ScenarioCommand::DiskFree:
        return hostclock::setFreeDiskSpace(c.real, c.bytes);
    case ScenarioCommand::FailCreate:
        return hostclock::setFailCreate(c.text);
    case ScenarioCommand::FailRename:
        return hostclock::setFailRename(c.text);
    // Commands other than the three fault kinds change nothing and count as success.
    default:
        return true;
    }
}

// With progress on, one line on stderr for every simulated hour the scenario
// passes, so a long scenario shows that it moves.
int play(MediaHost& host, const std::vector<ScenarioCommand>& commands, int64_t start,
         bool progress)
{
    // last is the seconds of the last At command in file order. It is used only for the total in
    // progress lines: last = 7300 gives (7300 + 3599) / 3600 = 3 hours.
    const int64_t last = commands.empty() ? 0 : [&] {
        int64_t seconds = 0;
        for (const ScenarioCommand& c : commands)
            if (c.type == ScenarioCommand::At)
                seconds = c.seconds;
        return seconds;
    }();
    int64_t reportedHour = 0;
    uint64_t delivered = 0;
    for (size_t i = 0; i < commands.size(); ++i) {
        const ScenarioCommand& c = commands[i];
        std::string error;
        // A together block is the run of consecutive commands that share the same nonzero together
        // value. The inner loop moves i past them, and --i undoes the outer loop's ++i.
        if (c.type == ScenarioCommand::Event && c.together != 0) {
            std::vector<ScenarioCommand> block;
            for (; i < commands.size() && commands[i].together == c.together; ++i)
                block.push_back(commands[i]);
            --i;
            host.deliverTogether(block);
            delivered += block.size();
            continue;
        }
        switch (c.type) {
        case ScenarioCommand::At:
            hostclock::advanceTo(start + c.seconds);
            // A line is printed only when the hour number rises: at 3600 it prints hour 1, at 5000
            // nothing, and at 7300 hour 2. A jump over several hours gives one line.
            if (progress && c.seconds / 3600 > reportedHour) {
                reportedHour = c.seconds / 3600;
                std::fprintf(stderr, "qvhost: %3lld of %lld simulated hours, %llu events delivered\n",
                             static_cast<long long>(reportedHour),
                             static_cast<long long>((last + 3599) / 3600),
                             static_cast<unsigned long long>(delivered));
            }
            break;
        case ScenarioCommand::Event:
            host.deliver(c);
            ++delivered;
            break;
        case ScenarioCommand::Release:
            host.releaseResources();
            break;
        case ScenarioCommand::AdminControl:
            if (!host.offerAdminControl(c.on, error))
                std::fprintf(stderr, "qvhost: line %d: %s\n", c.line, error.c_str());
            break;
        // A fault the hooks cannot apply is reported, and the scenario continues.
        default:
            if (!applyFault(c))
                std::fprintf(stderr, "qvhost: line %d: fault hooks are not available here\n",
                             c.line);
            break;
        }
    }
    // Always 0; main turns failed plug-in calls into status 3 afterwards.
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string registry;
    std::string serverDir = "server";
    std::string truthPath;
    bool clockGiven = false;
    bool progress = false;
    int64_t epoch = 0;
    int i = 1;
    // Options are read in pairs up to the first argument that does not start with "--", which is
    // the mode. --help exits at once wherever it appears among the options.
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        const char* option = argv[i];
        if (std::strcmp(option, "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(option, "--progress") == 0) {
            progress = true;
            // --progress takes no value, so --i cancels half of the loop's i += 2.
            --i;
            continue;
        }
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // An option given as the last argument has no value.
        if (value == nullptr)
            return usage((std::string(option) + " needs a value").c_str());
        if (std::strcmp(option, "--registry") == 0)
            registry = value;
        else if (std::strcmp(option, "--server-dir") == 0)
            serverDir = value;
        else if (std::strcmp(option, "--truth") == 0)
            truthPath = value;
        else if (std::strcmp(option, "--clock") == 0) {
            if (!number(value, 0, 2147483647, epoch))
                return usage("--clock needs seconds since 1970 (0 to 2147483647)");
            clockGiven = true;
        } else
            return usage((std::string("unknown option ") + option).c_str());
    }
    // A mode is required after the options.
    if (i >= argc)
        return usage(nullptr);
    std::string mode = argv[i++];

    std::vector<ScenarioCommand> commands;
    LoadOptions load;
    if (mode == "play") {
        // Exactly one argument, the scenario file, must follow play.
        if (i + 1 != argc)
            return usage("play needs one scenario file");
        std::string text;
        std::string error;
        if (!readFile(argv[i], text)) {
            std::fprintf(stderr, "qvhost: cannot read %s\n", argv[i]);
            return 1;
        }
        // A malformed scenario exits with 2 before any host is created.
        if (!parseScenario(text, commands, error)) {
            std::fprintf(stderr, "qvhost: %s: %s\n", argv[i], error.c_str());
            return 2;
        }
    } else if (mode == "load") {
        bool haveClients = false, haveThreads = false, haveSeconds = false;
        for (; i < argc; i += 2) {
            int64_t value = 0;
            const char* option = argv[i];
            // Each value must be 0 to 2^32. A value outside its option's own range, such as
            // --threads above kMaxScenarioThreads, falls through to "bad load option".
            if (i + 1 >= argc || !number(argv[i + 1], 0, 1ll << 32, value))
                return usage((std::string(option) + " needs a number").c_str());
            if (std::strcmp(option, "--clients") == 0 && value >= 1)
                load.clients = static_cast<uint64_t>(value), haveClients = true;
            else if (std::strcmp(option, "--threads") == 0 && value >= 1 && value <= kMaxScenarioThreads)
                load.threads = static_cast<int>(value), haveThreads = true;
            else if (std::strcmp(option, "--seconds") == 0 && value >= 1)
                load.seconds = value, haveSeconds = true;
            else if (std::strcmp(option, "--hold") == 0)
                load.hold = value;
            else
                return usage((std::string("bad load option ") + option).c_str());
        }
        if (!haveClients || !haveThreads || !haveSeconds)
            return usage("load needs --clients, --threads and --seconds");
        // Load always runs simulated; without --clock it starts from the current time.
        if (!clockGiven) {
            epoch = hostclock::nowSeconds();
            clockGiven = true;
        }
    } else {
        return usage((std::string("unknown command ") + mode).c_str());
    }

    // A registry file the platform cannot use is only a warning; the run continues on the system
    // registry.
    if (!registry.empty() && !hostclock::useRegistryFile(registry)) {
        std::fprintf(stderr, "qvhost: --registry is not available here; using the system registry\n");
    }
    if (clockGiven && !hostclock::useSimulated(epoch))
        std::fprintf(stderr, "qvhost: the simulated clock is not available here; running on the real clock\n");
    // Taken after the clock is chosen, so start is on whichever clock the run uses. Scenario at
    // times and load seconds are counted from it.
    int64_t start = hostclock::nowSeconds();

    // A media server has Windows sockets running before it loads its plug-ins; the plug-in
    // relies on that for its host-name lookups and does not start them itself.
    WSADATA sockets;
    if (WSAStartup(MAKEWORD(2, 2), &sockets) != 0) {
        std::fprintf(stderr, "qvhost: cannot start Windows sockets\n");
        return 1;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int status = 0;
    {
        MediaHost host(serverDir);
        std::string error;
        // The admin control is offered before the plug-ins load; if offering fails, loadPlugins is
        // not called.
        if (!host.offerAdminControl(true, error) || !host.loadPlugins(error)) {
            std::fprintf(stderr, "qvhost: %s\n", error.c_str());
            status = 1;
        } else if (!truthPath.empty() && !host.writeTruthTo(truthPath)) {
            std::fprintf(stderr, "qvhost: cannot open %s\n", truthPath.c_str());
            status = 1;
        } else if (mode == "play" && !kindsAskedFor(host, commands, error)) {
            // argv[argc - 1] is the scenario path, since play required exactly one argument after
            // it.
            std::fprintf(stderr, "qvhost: %s: %s\n", argv[argc - 1], error.c_str());
            status = 2;
        } else if (mode == "play") {
            status = play(host, commands, start, progress);
        } else {
            LoadResult result;
            runLoad(host, load, start, result);
            std::printf("clients %llu threads %d seconds %lld hold %lld\n",
                        static_cast<unsigned long long>(load.clients), load.threads,
                        static_cast<long long>(load.seconds), static_cast<long long>(load.hold));
            // A zero elapsed time gives a rate of 0 instead of a division by zero; pairs per
            // second is printed as half the event rate.
            double rate = result.elapsedSeconds > 0 ? result.events / result.elapsedSeconds : 0;
            std::printf("events %llu elapsed_s %.3f events_per_s %.0f pairs_per_s %.0f\n",
                        static_cast<unsigned long long>(result.events), result.elapsedSeconds,
                        rate, rate / 2);
            std::printf("latency_us p50 %.2f p99 %.2f max %.2f\n", result.p50Microseconds,
                        result.p99Microseconds, result.maxMicroseconds);
        }
        // The plug-in's threads run until the process ends; let them finish
        // what they are doing before the exit handlers run.
        hostclock::settle();
        // Failed plug-in calls turn only a status of 0 into 3; an earlier failure status is kept.
        if (status == 0 && host.failedCallCount() > 0)
            status = 3;
    }
    CoUninitialize();
    WSACleanup();
    // Flushes stdout so the load figures are written before the process exits.
    std::fflush(stdout);
    return status;
}
