#include "receiver/store_commands.h"

#include "receiver/receiver_store.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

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

int runStoreCommand(int argc, char** argv) {
    if (argc < 2) return -1;
    std::string command = argv[1];
    if (command != "sessions" && command != "heartbeats") return -1;
    std::string dataDir;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--data") == 0 && i + 1 < argc) {
            dataDir = argv[++i];
        } else {
            fprintf(stderr, "usage: qvreceiver %s --data DIR\n", command.c_str());
            return 2;
        }
    }
    if (dataDir.empty()) {
        fprintf(stderr, "usage: qvreceiver %s --data DIR\n", command.c_str());
        return 2;
    }
    return list(dataDir, command == "sessions");
}
