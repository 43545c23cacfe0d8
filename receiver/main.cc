// qvreceiver: the data receiver the auditor uploads to.
//
//   qvreceiver serve --data DIR [options]    serves uploads and heartbeats (serve --help)
//   qvreceiver COMMAND ...                   the store's commands: sessions, heartbeats,
//                                            reparse, conflicts, check, broadcasters, prune
#include "receiver/intake/receiver_server.h"
#include "receiver/commands/store_commands.h"
#include "receiver/settings_file.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// Dispatches the qvreceiver command line: "serve" runs the TLS receiver until a stop signal, the
// help words print the short usage, and any other command goes to runStoreCommand. serve puts the
// --config file's settings in front of the command line and parses the merged list into
// ReceiverOptions. It then blocks SIGINT, SIGTERM and SIGHUP before starting the server, so the
// server's threads inherit the mask, and waits for them in sigwait. SIGHUP re-reads the file and
// the original command line to swap the certificate and key; a stop drains requests in flight
// within the grace time and prints the counters. kServeHelp is both what --help prints and the
// text serveOptionKinds derives the settings file's option kinds from.
const char kServeHelp[] =
    "usage: qvreceiver serve --data DIR [--store postgresql://...] [options]\n"
    "\n"
    "Serves the auditors: takes uploads (POST /log/receiver.html) and heartbeats\n"
    "(POST /auditor/ping.html) over TLS and answers 200 only after the store (the\n"
    "SQLite file DIR/receiver.db, or the PostgreSQL database of --store) committed them.\n"
    "Only broadcasters with an account (qvreceiver broadcasters add) are let in, unless\n"
    "--open. DIR is created when missing, with a self-signed certificate (DIR/receiver.crt)\n"
    "on first start. One access-log line per request goes to standard output: time\n"
    "(UTC), client address, broadcaster, request line, status (- when none was sent: a\n"
    "body that stalled, or a fault mode), bytes received, milliseconds since the client\n"
    "connected. A store that fails says why on standard error. SIGTERM or SIGINT stops\n"
    "taking connections, lets the requests in flight finish within the grace time,\n"
    "prints what it counted (requests, refusals, dropped connections) and exits 0.\n"
    "SIGHUP reads the --config file again and presents its certificate and key to new\n"
    "connections (those open keep theirs); a pair that cannot be used is not taken, and\n"
    "standard error says why. Other settings change at the next start.\n"
    "\n"
    "options:\n"
    "  --config FILE           read options from FILE first: \"name = value\" lines, name an\n"
    "                          option below without its dashes, a flag as name = yes; \"#\" starts\n"
    "                          a comment. The command line wins. Installed: /etc/qvreceiver/qvreceiver.conf.\n"
    "                          \"daypart = NAME DAYS HH:MM-HH:MM\" lines there are the reports' dayparts\n"
    "                          (qvreceiver report --help)\n"
    "  --data DIR              the certificate and key, and the SQLite store (required)\n"
    "  --store ADDRESS         keep the data in this PostgreSQL database instead, e.g.\n"
    "                          postgresql://qv@db.example:5432/qvaudit; several receivers may\n"
    "                          share one (libpq's environment variables and ~/.pgpass apply)\n"
    "  --host ADDR             the IPv4 address to listen on (default 127.0.0.1; 0.0.0.0: all)\n"
    "  --port P                the port (default 0: any free port)\n"
    "  --port-file FILE        write the port there once listening\n"
    "  --cert-name NAME        the name in a new certificate (default localhost)\n"
    "  --certificate FILE      present this certificate chain (PEM) instead of DIR/receiver.crt,\n"
    "                          the self-signed one made on first start; needs --key\n"
    "  --key FILE              the private key (PEM) of --certificate\n"
    "  --open                  accept any broadcaster (tests)\n"
    "  --no-password-backoff   never make wrong passwords wait (tests whose auditors run on a\n"
    "                          simulated clock, many cycles a second)\n"
    "  --quiet                 no access log\n"
    "  --max-body BYTES        largest request body (default 83886080, 80 MiB)\n"
    "  --max-headers N         most header lines in a request (default 32)\n"
    "  --max-connections N     most open connections (default: as the open-files limit allows);\n"
    "                          when full, the oldest that has not sent its request head makes room,\n"
    "                          or else the body that made no progress for the longest\n"
    "  --max-per-address N     most open connections from one client address (default 64); when\n"
    "                          reached, that address's oldest that has not sent its head makes room\n"
    "  --head-timeout SECONDS  TLS handshake and request head must arrive within this (default 30)\n"
    "  --body-timeout SECONDS  a body that makes no progress this long is dropped (default 30)\n"
    "  --body-grace SECONDS    after this much of its time (default 30) a body must average\n"
    "  --min-body-rate BYTES   this many bytes a second (default 1024; 0: no minimum), with at most\n"
    "                          one body timeout of its time bought ahead, or it is dropped\n"
    "  --memory-cap BYTES      request bytes held in memory at once (default 134217728, 128 MiB;\n"
    "                          bodies over 1 MiB go to a temporary file). When it is reached, the\n"
    "                          request that advanced slowest, of an address holding more than its\n"
    "                          fair share (the cap divided among the addresses holding memory),\n"
    "                          makes room; when there is none, 503\n"
    "  --spool-cap BYTES       bytes of bodies in temporary files at once, in the data directory;\n"
    "                          one client address at most a quarter of it (never less than one\n"
    "                          --max-body); beyond it requests get 503 (default 1073741824, 1 GiB).\n"
    "                          A body goes there only once its auditor block named an account and\n"
    "                          its password\n"
    "  --trusted-proxy ADDR... load balancers (IPv4 addresses; the option may be repeated) that\n"
    "                          begin each connection with a PROXY protocol header, v1 or v2: the\n"
    "                          client it names counts for the caps, the access log and the fleet.\n"
    "                          Their connections without a valid header are closed; a PROXY header\n"
    "                          from any other address fails its TLS handshake\n"
    "  --workers N             threads that commit requests to the store (default 3)\n"
    "  --grace SECONDS         how long a stop waits for requests in flight (default 10)\n"
    "  --fault MODE            misbehave, for tests: none, status:CODE, silent, close, garbage\n"
    "                          or reply:TEXT\n"
    "  --fault-every N         the fault applies to every Nth request (default 1)\n"
    "  --fault-first N         ... and only to the first N requests\n"
    "  --admin-port P          serve the admin side on this port (0: any free port; default: none):\n"
    "                          GET / (dashboard) and /metrics (Prometheus) with HTTP Basic, user\n"
    "                          admin and the password of qvreceiver admin-password; /healthz\n"
    "                          without a password (200 ok, or 503 and why). Plain HTTP, no TLS.\n"
    "  --admin-host ADDR       the IPv4 address of the admin side (default 127.0.0.1)\n"
    "  --admin-port-file FILE  write the admin port there once listening\n";

// Prints the short usage of every command to out, standard error by default, and returns 2, the
// status passed on for a bad command line; main passes stdout for an explicit help request and
// exits 0 instead.
int usage(FILE* out = stderr) {
    fprintf(out,
            "usage: qvreceiver serve --data DIR [options]   (qvreceiver serve --help)\n"
            "       qvreceiver sessions|heartbeats|reparse|conflicts|check --data DIR | --store ADDRESS\n"
            "       qvreceiver prune --older-than DAYS --data DIR | --store ADDRESS\n"
            "       qvreceiver report --data DIR | --store ADDRESS [--by presentation|broadcaster|server|day|hour] ...\n"
            "       qvreceiver admin-password --data DIR | --store ADDRESS\n"
            "       qvreceiver broadcasters add|list|remove ...\n"
            "Each command says what it does with --help.\n");
    return 2;
}

// Written whole or not at all (a temporary renamed), so a watcher never
// reads half a number.
bool writePortFile(const std::string& path, int port) {
    // The temporary sits beside the target, so rename stays within one directory and replaces path
    // in one step; "w" truncates a .tmp left behind by an earlier failed run.
    std::string temporary = path + ".tmp";
    FILE* file = fopen(temporary.c_str(), "w");
    bool written = file != nullptr && fprintf(file, "%d\n", port) >= 0;
    // fclose can report a write that buffering deferred, so its failure also counts as not
    // written.
    if (file != nullptr && fclose(file) != 0) written = false;
    // On any failure the rename is skipped, so an existing port file keeps its old contents; the
    // caller then exits 1.
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "qvreceiver: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

bool parseNumber(const char* text, long low, long high, long& value) {
    char* end = nullptr;
    // strtol sets errno only on a range error, so it is cleared first; otherwise a stale value
    // from an earlier call would read as a failure.
    errno = 0;
    value = strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

// Thousands of auditors mean thousands of open connections: take as many
// descriptors as the system lets this process have.
void raiseOpenFilesLimit() {
    // Only the soft limit is raised, up to the hard one. A failing getrlimit or setrlimit is
    // ignored, and the process keeps the limit it had.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

// Built once, on first use, from kServeHelp, the same text --help prints; a function-local static
// is constructed only once even if first called from several threads.
const SettingsFile::OptionKinds& serveOptionKinds() {
    static const SettingsFile::OptionKinds kinds = SettingsFile::fromHelp(kServeHelp);
    return kinds;
}

// SIGHUP: the settings file read again and the command line after it give
// the certificate and key that new connections get.
void reloadIdentity(ReceiverServer& server, const std::string& configPath,
                    const std::vector<std::string>& commandLine) {
    // Not filled from the settings file of start-up: the file is read anew, so edits made since
    // then take effect.
    std::vector<std::string> arguments;
    std::string error;
    // reloaded starts true when no --config was given, so the certificate and key then come from
    // the command line alone.
    bool reloaded = configPath.empty() || SettingsFile::read(configPath, serveOptionKinds(), arguments, error);
    // The original command line goes after the file, as at start-up, so its --certificate or --key
    // still overrides the file's. Only those two values are taken; every other option read here is
    // ignored.
    arguments.insert(arguments.end(), commandLine.begin(), commandLine.end());
    // Short-circuits: when the file could not be read, the server is not asked, and error already
    // holds the file's message.
    reloaded = reloaded && server.reloadIdentity(SettingsFile::lastValue(arguments, "--certificate"),
                                                 SettingsFile::lastValue(arguments, "--key"), error);
    // Either way the server keeps running; certificatePath names the certificate now in use, the
    // new one or the one kept.
    if (reloaded) {
        fprintf(stderr, "qvreceiver: reloaded: new connections get the certificate %s\n",
                server.certificatePath().c_str());
    } else {
        fprintf(stderr, "qvreceiver: reload failed, the certificate %s stays in use: %s\n",
                server.certificatePath().c_str(), error.c_str());
    }
}

int serve(int argc, char** argv) {
    // The settings of --config FILE go before the command line, whose
    // options, parsed later, win.
    const std::vector<std::string> commandLine(argv + 2, argv + argc);
    // --config is looked for on the command line only, so a "config" line inside the file cannot
    // name another file. The pair stays in the merged list and the loop below skips its value.
    const std::string configPath = SettingsFile::lastValue(commandLine, "--config");
    std::vector<std::string> arguments;
    std::string settingsError;
    // A settings file that cannot be read stops start-up with status 2, before any option is
    // checked.
    if (!configPath.empty() && !SettingsFile::read(configPath, serveOptionKinds(), arguments, settingsError)) {
        fprintf(stderr, "qvreceiver: %s\n", settingsError.c_str());
        return 2;
    }
    arguments.insert(arguments.end(), commandLine.begin(), commandLine.end());
    // argv[0] and "serve" are kept, so the loop below still starts at index 2. The pointers point
    // into the strings of arguments, which must outlive argv and must not be resized while merged
    // is in use.
    std::vector<char*> merged = {argv[0], argv[1]};
    for (std::string& argument : arguments) merged.push_back(&argument[0]);
    // From here on argc and argv describe the merged list, not the process's own arguments.
    argc = static_cast<int>(merged.size());
    argv = merged.data();

    ReceiverOptions options;
    // The access log is on unless --quiet appears in the file or on the command line.
    options.verbose = true;
    if (!configPath.empty()) {
        // The dashboard's dayparts: the file's table, as the reports read it.
        std::vector<std::string> lines;
        // Daypart lines are read apart from the options. Any line that does not parse stops
        // start-up with status 2, naming the file and the line as visibleText shows it.
        if (!SettingsFile::readDayparts(configPath, lines, settingsError)) {
            fprintf(stderr, "qvreceiver: %s\n", settingsError.c_str());
            return 2;
        }
        std::vector<Daypart> table;
        for (const std::string& line : lines) {
            Daypart daypart;
            if (!parseDaypart(line, daypart, settingsError)) {
                fprintf(stderr, "qvreceiver: %s: daypart \"%s\": %s\n", configPath.c_str(), visibleText(line).c_str(),
                        settingsError.c_str());
                return 2;
            }
            table.push_back(daypart);
        }
        // A file without daypart lines leaves options.dayparts as ReceiverOptions sets it, rather
        // than emptying it.
        if (!table.empty()) options.dayparts = table;
    }
    std::string portFile;
    std::string adminPortFile;
    // Kept outside options because only drain uses it, converted to milliseconds there.
    long graceSeconds = 10;
    // Flags are handled first and continue. Every other option takes the next argument as its
    // value, whatever it looks like, so "--data --open" sets the directory to "--open".
    for (int i = 2; i < argc; ++i) {
        std::string option = argv[i];
        // Prints the full help to stdout and exits 0, unless an option before it has already
        // failed or the settings file could not be read.
        if (option == "--help" || option == "-h") {
            fputs(kServeHelp, stdout);
            return 0;
        }
        if (option == "--quiet") {
            options.verbose = false;
            continue;
        }
        if (option == "--open") {
            options.openAccess = true;
            continue;
        }
        // Unlike the valued options, where the last value wins, repeated --trusted-proxy lists
        // from the file and the command line are all added together.
        if (option == "--trusted-proxy") {
            int taken = 0;
            for (; i + 1 < argc && strncmp(argv[i + 1], "--", 2) != 0; ++i, ++taken) {
                in_addr address{};
                char text[INET_ADDRSTRLEN] = "";
                if (inet_pton(AF_INET, argv[i + 1], &address) != 1) {
                    fprintf(stderr, "qvreceiver: --trusted-proxy: not an IPv4 address: %s\n", argv[i + 1]);
                    return usage();
                }
                options.trustedProxies.push_back(inet_ntop(AF_INET, &address, text, sizeof text));
            }
            // taken counts the addresses, so --trusted-proxy as the last argument, or followed at
            // once by another option, is an error.
            if (taken == 0) {
                fprintf(stderr, "qvreceiver: --trusted-proxy needs an address\n");
                return usage();
            }
            continue;
        }
        if (option == "--no-password-backoff") {
            options.passwordBackoff = false;
            continue;
        }
        // Also reached by an unknown option that is the last argument: a trailing "--verbose"
        // reports that it needs a value, not that it is unknown.
        if (i + 1 >= argc) {
            fprintf(stderr, "qvreceiver: %s needs a value\n", option.c_str());
            return usage();
        }
        const char* value = argv[++i];
        long number = 0;
        // --config was handled before parsing began; its value is skipped here.
        if (option == "--config") {
            // read above
        } else if (option == "--data") {
            options.dataDir = value;
        } else if (option == "--store") {
            std::string error;
            // A store address that does not parse prints StoreLocation's reason and the usage,
            // then exits 2.
            if (!StoreLocation::parse(value, options.store, error)) {
                fprintf(stderr, "qvreceiver: %s\n", error.c_str());
                return usage();
            }
        } else if (option == "--host") {
            options.host = value;
        } else if (option == "--cert-name") {
            options.certificateName = value;
        } else if (option == "--certificate") {
            options.certificateFile = value;
        } else if (option == "--key") {
            options.keyFile = value;
        } else if (option == "--port-file") {
            portFile = value;
        } else if (option == "--admin-host") {
            options.adminHost = value;
        } else if (option == "--admin-port-file") {
            adminPortFile = value;
        } else if (option == "--admin-port" && parseNumber(value, 0, 65535, number)) {
            options.adminPort = static_cast<int>(number);
        } else if (option == "--fault") {
            if (!FaultMode::parse(value, options.fault)) {
                fprintf(stderr, "qvreceiver: unknown fault mode %s\n", value);
                return usage();
            }
        } else if (option == "--port" && parseNumber(value, 0, 65535, number)) {
            // 0 lets the system pick a free port; --port-file then records the port actually
            // bound.
            options.port = static_cast<int>(number);
        } else if (option == "--fault-first" && parseNumber(value, 1, 1000000000, number)) {
            options.fault.first = static_cast<uint64_t>(number);
        } else if (option == "--fault-every" && parseNumber(value, 1, 1000000, number)) {
            options.fault.every = static_cast<int>(number);
        } else if (option == "--max-body" && parseNumber(value, 1, 1L << 31, number)) {
            options.limits.maxBodyBytes = static_cast<size_t>(number);
        } else if (option == "--max-headers" && parseNumber(value, 1, 1000, number)) {
            options.limits.maxHeaderCount = static_cast<size_t>(number);
        } else if (option == "--max-connections" && parseNumber(value, 1, 1000000, number)) {
            options.maxConnections = static_cast<int>(number);
        } else if (option == "--max-per-address" && parseNumber(value, 1, 1000000, number)) {
            options.maxPerAddress = static_cast<int>(number);
        } else if (option == "--head-timeout" && parseNumber(value, 1, 3600, number)) {
            // Seconds become milliseconds; the largest value, 3600 × 1000 = 3,600,000, fits an
            // int. The two timeouts below work the same way.
            options.headTimeoutMs = static_cast<int>(number * 1000);
        } else if (option == "--body-timeout" && parseNumber(value, 1, 3600, number)) {
            options.bodyIdleTimeoutMs = static_cast<int>(number * 1000);
        } else if (option == "--body-grace" && parseNumber(value, 1, 3600, number)) {
            options.bodyGraceMs = static_cast<int>(number * 1000);
        } else if (option == "--min-body-rate" && parseNumber(value, 0, 1L << 30, number)) {
            options.minBodyBytesPerSecond = static_cast<size_t>(number);
        } else if (option == "--memory-cap" && parseNumber(value, 1L << 20, 1L << 40, number)) {
            options.memoryCapBytes = static_cast<size_t>(number);
        } else if (option == "--spool-cap" && parseNumber(value, 1L << 20, 1L << 50, number)) {
            options.spoolCapBytes = static_cast<size_t>(number);
        } else if (option == "--workers" && parseNumber(value, 1, 64, number)) {
            options.workers = static_cast<int>(number);
        } else if (option == "--grace" && parseNumber(value, 0, 3600, number)) {
            graceSeconds = number;
        } else {
            fprintf(stderr, "qvreceiver: bad option %s %s\n", option.c_str(), value);
            return usage();
        }
    }
    // Required even with --store, since the certificate and key are kept in the data directory.
    if (options.dataDir.empty()) {
        fprintf(stderr, "qvreceiver: --data DIR is required\n");
        return usage();
    }
    // A negative adminPort means no admin side, as the test before the admin message below shows,
    // so the port file would have nothing to record.
    if (!adminPortFile.empty() && options.adminPort < 0) {
        fprintf(stderr, "qvreceiver: --admin-port-file needs --admin-port\n");
        return usage();
    }

    // The stop and reload signals are taken by this thread alone, in sigwait
    // below; the server's threads inherit the mask.
    sigset_t stopSignals;
    // The mask is set before the server starts so that every thread it creates inherits it.
    // Otherwise one of these signals could be delivered to a server thread, where its default
    // action would end the process instead of the orderly stop below.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Raised before the server starts, so the connections it accepts count against the higher
    // limit.
    raiseOpenFilesLimit();

    ReceiverServer server(options, Markup::fromScrambledTable());
    std::string error;
    // A server that cannot start exits 1, unlike the 2 of a bad command line.
    if (!server.start(error)) {
        fprintf(stderr, "qvreceiver: %s\n", error.c_str());
        return 1;
    }
    // Written only after start, so the file holds the bound port even when 0 asked for any free
    // port. A port file that cannot be written exits 1.
    if ((!portFile.empty() && !writePortFile(portFile, server.port())) ||
        (!adminPortFile.empty() && !writePortFile(adminPortFile, server.adminPort()))) {
        return 1;
    }
    printf("qvreceiver: listening on %s:%d, data in %s\n", options.host.c_str(), server.port(),
           options.store.target.empty() ? options.dataDir.c_str() : options.store.describe().c_str());
    if (options.adminPort >= 0) {
        printf("qvreceiver: admin side on http://%s:%d/\n", options.adminHost.c_str(), server.adminPort());
    }
    // Flushed now because stdout may be a pipe, where the listening lines would otherwise wait in
    // the buffer.
    fflush(stdout);
    int received = 0;
    // A failing sigwait just waits again, and SIGHUP reloads and waits again, so only SIGINT or
    // SIGTERM ends the loop. Resetting received after a reload means a later failing sigwait does
    // not reload a second time.
    while (sigwait(&stopSignals, &received) != 0 || received == SIGHUP) {
        if (received == SIGHUP) {
            reloadIdentity(server, configPath, commandLine);
            received = 0;
        }
    }
    // The grace time is at most 3600 seconds, so 3600 × 1000 milliseconds fits the int.
    server.drain(static_cast<int>(graceSeconds * 1000));
    // Read after drain, so the counts include the requests that finished within the grace time.
    ReceiverServer::Stats stats = server.stats();
    printf("qvreceiver: stopped after %llu requests (%llu uploads stored, %llu duplicates, %llu conflicts, "
           "%llu heartbeats)\n",
           static_cast<unsigned long long>(stats.requests), static_cast<unsigned long long>(stats.uploadsStored),
           static_cast<unsigned long long>(stats.duplicates), static_cast<unsigned long long>(stats.conflicts),
           static_cast<unsigned long long>(stats.heartbeats));
    // The first line counts requests by their outcome, this one connections by how they ended.
    printf("qvreceiver: %llu connections; refused %llu (address over its cap), %llu (receiver full); "
           "%llu closed to make room; dropped %llu (no head in time), %llu (stalled body), %llu (TLS failed); %llu busy (503)\n",
           static_cast<unsigned long long>(stats.connections),
           static_cast<unsigned long long>(stats.refusedPerAddress),
           static_cast<unsigned long long>(stats.refusedCapacity), static_cast<unsigned long long>(stats.evicted),
           static_cast<unsigned long long>(stats.headTimeouts), static_cast<unsigned long long>(stats.bodyTimeouts),
           static_cast<unsigned long long>(stats.handshakeFailures), static_cast<unsigned long long>(stats.busy));
    // A stop by signal is a normal end: status 0.
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // No command at all prints the usage and exits 2.
    if (argc < 2) {
        return usage();
    }
    std::string command = argv[1];
    if (command == "serve") {
        return serve(argc, argv);
    }
    if (command == "--help" || command == "-h" || command == "help") {
        usage(stdout);
        return 0;
    }
    // Store commands get readDayparts, so the reports read the same daypart table as serve. A
    // negative status prints the usage and exits 2.
    int status = runStoreCommand(argc, argv, SettingsFile::readDayparts);
    return status >= 0 ? status : usage();
}
