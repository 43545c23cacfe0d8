// qvreceiver: the data receiver the auditor uploads to.
//
//   qvreceiver serve --data DIR [--port P] [--host ADDR] [--fault MODE]
//                    [--fault-every N] [--fault-first N] [--max-body BYTES] [--max-headers N]
//                    [--max-connections N] [--cert-name NAME] [--port-file FILE] [--quiet]
//   qvreceiver sessions --data DIR
//   qvreceiver heartbeats --data DIR
#include "receiver/receiver_server.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::atomic<bool> stopRequested(false);

void onSignal(int) { stopRequested.store(true); }

int usage() {
    fprintf(stderr,
            "usage: qvreceiver serve --data DIR [--port P] [--host ADDR] [--fault MODE] [--fault-every N]\n"
            "                        [--fault-first N]\n"
            "                        [--max-body BYTES] [--max-headers N] [--max-connections N]\n"
            "                        [--cert-name NAME] [--port-file FILE] [--quiet] [--open]\n"
            "       qvreceiver sessions --data DIR\n"
            "       qvreceiver heartbeats --data DIR\n"
            "MODE: none, status:CODE, silent, close, garbage or reply:TEXT; it applies to every Nth\n"
            "request (--fault-every), only to the first N requests when --fault-first is given\n");
    return 2;
}

bool parseNumber(const char* text, long low, long high, long& value) {
    char* end = nullptr;
    errno = 0;
    value = strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

// Tabs, line ends and backslashes inside a value would break the one-line,
// tab-separated form.
std::string escapeField(const std::string& value) {
    std::string out;
    for (unsigned char c : value) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char hex[5];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

int list(const std::string& dataDir, bool sessions) {
    std::string path = dataDir + "/receiver.db";
    if (access(path.c_str(), R_OK) != 0) {
        fprintf(stderr, "qvreceiver: no database in %s\n", dataDir.c_str());
        return 1;
    }
    ReceiverStore store;
    std::string error;
    std::vector<std::vector<std::string>> rows;
    if (!store.open(path, error) ||
        !(sessions ? store.listSessions(rows, error) : store.listHeartbeats(rows, error))) {
        fprintf(stderr, "qvreceiver: %s\n", error.c_str());
        return 1;
    }
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            if (i != 0) line += '\t';
            line += escapeField(row[i]);
        }
        line += '\n';
        fputs(line.c_str(), stdout);
    }
    return fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    std::string command = argv[1];
    ReceiverOptions options;
    options.verbose = true;
    std::string portFile;
    for (int i = 2; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--quiet") {
            options.verbose = false;
            continue;
        }
        if (option == "--open") {
            options.openAccess = true;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "qvreceiver: %s needs a value\n", option.c_str());
            return usage();
        }
        const char* value = argv[++i];
        long number = 0;
        if (option == "--data") {
            options.dataDir = value;
        } else if (option == "--host") {
            options.host = value;
        } else if (option == "--cert-name") {
            options.certificateName = value;
        } else if (option == "--port-file") {
            portFile = value;
        } else if (option == "--fault") {
            if (!FaultMode::parse(value, options.fault)) {
                fprintf(stderr, "qvreceiver: unknown fault mode %s\n", value);
                return usage();
            }
        } else if (option == "--port" && parseNumber(value, 0, 65535, number)) {
            options.port = static_cast<int>(number);
        } else if (option == "--fault-first" && parseNumber(value, 1, 1000000000, number)) {
            options.fault.first = static_cast<uint64_t>(number);
        } else if (option == "--fault-every" && parseNumber(value, 1, 1000000, number)) {
            options.fault.every = static_cast<int>(number);
        } else if (option == "--max-body" && parseNumber(value, 1, 1L << 30, number)) {
            options.limits.maxBodyBytes = static_cast<size_t>(number);
        } else if (option == "--max-headers" && parseNumber(value, 1, 1000, number)) {
            options.limits.maxHeaderCount = static_cast<size_t>(number);
        } else if (option == "--max-connections" && parseNumber(value, 1, 10000, number)) {
            options.maxConnections = static_cast<int>(number);
        } else {
            fprintf(stderr, "qvreceiver: bad option %s %s\n", option.c_str(), value);
            return usage();
        }
    }
    if (options.dataDir.empty()) {
        fprintf(stderr, "qvreceiver: --data DIR is required\n");
        return usage();
    }
    if (command == "sessions" || command == "heartbeats") {
        return list(options.dataDir, command == "sessions");
    }
    if (command != "serve") {
        return usage();
    }

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    ReceiverServer server(options, Markup::fromScrambledTable());
    std::string error;
    if (!server.start(error)) {
        fprintf(stderr, "qvreceiver: %s\n", error.c_str());
        return 1;
    }
    if (!portFile.empty()) {
        std::string temporary = portFile + ".tmp";
        FILE* file = fopen(temporary.c_str(), "w");
        if (file == nullptr || fprintf(file, "%d\n", server.port()) < 0 || fclose(file) != 0 ||
            rename(temporary.c_str(), portFile.c_str()) != 0) {
            fprintf(stderr, "qvreceiver: cannot write %s\n", portFile.c_str());
            return 1;
        }
    }
    printf("qvreceiver: listening on %s:%d, data in %s\n", options.host.c_str(), server.port(),
           options.dataDir.c_str());
    fflush(stdout);
    while (!stopRequested.load()) {
        pause();
    }
    server.stop();
    ReceiverServer::Stats stats = server.stats();
    printf("qvreceiver: stopped after %llu requests (%llu uploads stored, %llu duplicates, %llu heartbeats)\n",
           static_cast<unsigned long long>(stats.requests), static_cast<unsigned long long>(stats.uploadsStored),
           static_cast<unsigned long long>(stats.duplicates), static_cast<unsigned long long>(stats.heartbeats));
    return 0;
}
