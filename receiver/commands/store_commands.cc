#include "receiver/commands/store_commands.h"

#include "receiver/store/password_hash.h"
#include "receiver/store/receiver_store.h"
#include "receiver/report/session_report.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

struct Command {
    const char* name;
    const char* usage;
    const char* help;
};

const Command kCommands[] = {
    {"sessions", "qvreceiver sessions STORE [--damaged]",
     "Lists the stored sessions, one per line, oldest upload first, tab-separated: broadcaster,\n"
     "presentation, start, end, client id, client address, extra text. Tabs, line ends and\n"
     "other control characters in a value are printed as \\t, \\n, \\xNN.\n"
     "--damaged lists instead the entries that could not be read: broadcaster, original file\n"
     "name, position in its upload, and the entry's raw text."},
    {"heartbeats", "qvreceiver heartbeats STORE",
     "Lists the stored heartbeats, oldest first, tab-separated: time received (UTC), broadcaster,\n"
     "address, host name, auditor kind, auditor version, OS version, and \"verified\" when it came\n"
     "from where that auditor's uploads came from (else \"unverified\": it counts for nothing)."},
    {"reparse", "qvreceiver reparse STORE",
     "Rebuilds every stored upload's sessions from its stored document, one upload at a time\n"
     "(a receiver may keep serving meanwhile). An upload whose sessions already match its\n"
     "document is left as it is, so running it again changes nothing."},
    {"conflicts", "qvreceiver conflicts STORE",
     "Lists the uploads that named a file already stored for the same broadcaster but carried\n"
     "other content. They were answered as accepted and kept, with their whole document, beside\n"
     "the upload stored first. Tab-separated: time received (UTC), broadcaster, file key, file\n"
     "name of the stored upload, file name of the conflicting one, the entry counts of both."},
    {"check", "qvreceiver check STORE [--sample N]",
     "Verifies the store: the database's own integrity check, that every upload's and\n"
     "conflict's document is present, expands to its recorded size and digest, and parses to\n"
     "its upload's broadcaster, file and sessions, and that the audience rollups kept for the\n"
     "reports are what the stored sessions give, on every day that holds a session, or with\n"
     "--sample N on N of those days spread evenly from the first to the last. Prints what is\n"
     "wrong; exits 0 when the store is sound, 1 when it is not."},
    {"broadcasters", "qvreceiver broadcasters add ID STORE [--password-file FILE] [--replace]\n"
                     "       qvreceiver broadcasters list STORE\n"
                     "       qvreceiver broadcasters remove ID STORE",
     "Manages the broadcaster accounts that may upload (unless the receiver serves with --open).\n"
     "add: creates the account ID with the password the auditor is configured with (its\n"
     "BroadcasterPassword), read from the first line of FILE, or else from standard input\n"
     "(asked for without echo on a terminal). Only a salted hash of it is kept. --replace\n"
     "sets a new password for an existing account.\n"
     "list: the accounts, tab-separated: ID, created (UTC), uploads stored, last upload (UTC).\n"
     "remove: deletes the account; its stored uploads stay, further uploads get 403."},
    {"report", "qvreceiver report --by day|hour|presentation|broadcaster|server STORE [--from TIME] [--to TIME]\n"
               "       [--format table|csv|json]",
     "Audience figures from the stored sessions, one row per day, hour, presentation,\n"
     "broadcaster or server (the auditor's host name): sessions, listening hours, distinct\n"
     "clients and peak concurrent listeners, then the total. Times are the auditors' own clocks.\n"
     "TIME is YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS]; --from is where the range starts, --to where\n"
     "it ends (a date alone: the end of that day). Without them, everything stored.\n"
     "A long visit arrives as pieces of about an hour, each starting where the one before\n"
     "ended: a piece that starts at the second another piece of the same broadcaster, server,\n"
     "presentation, client id and client address ends continues that visit, so the visit is one\n"
     "session, counted in the hour and day it started. Listening hours are split between the\n"
     "hours and days they fall in. A client is its client id, or its address when it has none.\n"
     "Peak: the most sessions playing at one instant (a piece covers start to just before end).\n"
     "csv and json give listening seconds too; names are printed as UTF-8 (bytes that are not\n"
     "UTF-8 are read as Latin-1), control characters as \\xNN (\\uNNNN in json), and a csv cell\n"
     "that begins with =, +, - or @ gets a leading ' so that no spreadsheet runs it."},
    {"admin-password", "qvreceiver admin-password STORE [--password-file FILE]",
     "Sets the password of the receiver's admin listener (the dashboard and /metrics; the user\n"
     "name is admin), read from the first line of FILE, or else from standard input (asked for\n"
     "without echo on a terminal). Only a salted hash of it is kept; a serving receiver takes\n"
     "the new one at once."},
    {"prune", "qvreceiver prune --older-than DAYS STORE",
     "Removes what was received before the start of the UTC day DAYS days ago: the uploads with\n"
     "their documents, sessions and conflicts, and the heartbeats. Whole days go at once; on\n"
     "PostgreSQL each day's sessions are a partition of their own, which is dropped. Prints what\n"
     "was removed. DAYS 0 keeps only today."},
};

const char kStoreOptions[] =
    "STORE is --data DIR (the SQLite store a receiver serving with --data DIR keeps in\n"
    "DIR/receiver.db) or --store postgresql://USER@HOST:PORT/DATABASE (a PostgreSQL database,\n"
    "which several receivers may share; libpq's address form, its environment variables and\n"
    "~/.pgpass apply).";

const Command* findCommand(const std::string& name) {
    for (const Command& command : kCommands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

int usage(const Command& command) {
    fprintf(stderr, "usage: %s\n%s\n", command.usage, kStoreOptions);
    return 2;
}

// Tabs, line ends and backslashes inside a value would break the one-line,
// tab-separated form; other control bytes (C0, DEL, and C1 of the auditors'
// 8-bit texts) are shown as \xNN, and a formula-like start is guarded.
std::string escapeField(const std::string& value) {
    std::string out;
    for (unsigned char c : value) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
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

bool printRows(const std::vector<std::vector<std::string>>& rows) {
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            if (i != 0) line += '\t';
            line += spreadsheetCell(escapeField(row[i]));
        }
        line += '\n';
        if (fputs(line.c_str(), stdout) == EOF) return false;
    }
    return fflush(stdout) == 0;
}

// Where the command works: --data DIR or --store ADDRESS.
struct Target {
    std::string dataDir;
    StoreLocation location;
};

// Opens the store; create: make it when missing (else a missing SQLite
// database is an error, so a mistyped directory is not taken for an empty store).
std::unique_ptr<ReceiverStore> openStore(const Target& target, bool create) {
    if (target.location.kind == StoreLocation::Kind::Sqlite) {
        std::string error;
        if (create) {
            if (!makeDataDirectory(target.dataDir, true, error)) {
                fprintf(stderr, "qvreceiver: %s\n", error.c_str());
                return nullptr;
            }
        } else if (access(target.location.target.c_str(), F_OK) != 0) {
            fprintf(stderr, "qvreceiver: no database in %s\n", target.dataDir.c_str());
            return nullptr;
        }
    }
    std::string error;
    std::unique_ptr<ReceiverStore> store = openReceiverStore(target.location, error);
    if (!store) fprintf(stderr, "qvreceiver: %s\n", error.c_str());
    return store;
}

// The first line of text, without its line end.
std::string firstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

bool readPasswordFile(const std::string& path, std::string& password) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        fprintf(stderr, "qvreceiver: cannot read %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    std::string text;
    char buffer[4096];
    size_t got;
    while (text.size() < 65536 && (got = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    fclose(file);
    password = firstLine(text);
    OPENSSL_cleanse(&text[0], text.size());
    return true;
}

bool readPasswordStdin(const std::string& id, std::string& password) {
    bool terminal = isatty(STDIN_FILENO) != 0;
    termios saved {};
    if (terminal) {
        fprintf(stderr, "Password for %s: ", id.c_str());
        fflush(stderr);
        if (tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
    }
    std::string text;
    int c;
    while ((c = fgetc(stdin)) != EOF && c != '\n' && text.size() < 65536) text += static_cast<char>(c);
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        fputc('\n', stderr);
    }
    password = firstLine(text);
    OPENSSL_cleanse(&text[0], text.size());
    return true;
}

// A broadcaster id as the auditor's settings allow it: not empty, no
// control characters.
bool validId(const std::string& id) {
    if (id.empty()) return false;
    for (unsigned char c : id) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// The password of who from the first line of passwordFile, or else from
// standard input, as the hash the store keeps; the password itself is wiped.
bool readPasswordHash(const std::string& who, const std::string& passwordFile, std::string& hash) {
    std::string password;
    if (!(passwordFile.empty() ? readPasswordStdin(who, password) : readPasswordFile(passwordFile, password))) {
        return false;
    }
    if (password.empty()) {
        fprintf(stderr, "qvreceiver: no password given for %s\n", who.c_str());
        return false;
    }
    hash = hashPassword(password);
    OPENSSL_cleanse(&password[0], password.size());
    if (hash.empty()) {
        fprintf(stderr, "qvreceiver: cannot hash the password\n");
        return false;
    }
    return true;
}

int broadcasters(const Command& command, const std::vector<std::string>& words, const Target& target,
                 const std::string& passwordFile, bool replace) {
    if (words.empty()) return usage(command);
    const std::string& action = words[0];
    if (action == "list" && words.size() == 1) {
        std::vector<std::vector<std::string>> rows;
        std::string error;
        std::unique_ptr<ReceiverStore> store = openStore(target, false);
        if (!store) return 1;
        if (!store->listAccounts(rows, error)) {
            fprintf(stderr, "qvreceiver: %s\n", error.c_str());
            return 1;
        }
        return printRows(rows) ? 0 : 1;
    }
    if ((action != "add" && action != "remove") || words.size() != 2) return usage(command);
    const std::string& id = words[1];
    if (!validId(id)) {
        fprintf(stderr, "qvreceiver: a broadcaster id is not empty and has no control characters\n");
        return 2;
    }
    std::string error;
    if (action == "remove") {
        std::unique_ptr<ReceiverStore> store = openStore(target, false);
        if (!store) return 1;
        ReceiverStore::AccountResult result = store->removeAccount(id, error);
        if (result == ReceiverStore::AccountResult::Missing) {
            fprintf(stderr, "qvreceiver: no account %s\n", id.c_str());
            return 1;
        }
        if (result != ReceiverStore::AccountResult::Done) {
            fprintf(stderr, "qvreceiver: %s\n", error.c_str());
            return 1;
        }
        printf("qvreceiver: account %s removed\n", id.c_str());
        return 0;
    }
    std::string hash;
    if (!readPasswordHash(id, passwordFile, hash)) return 1;
    std::unique_ptr<ReceiverStore> store = openStore(target, true);
    if (!store) return 1;
    ReceiverStore::AccountResult result =
        store->addAccount(id, hash, replace, static_cast<int64_t>(time(nullptr)), error);
    if (result == ReceiverStore::AccountResult::Exists) {
        fprintf(stderr, "qvreceiver: account %s exists (--replace sets a new password)\n", id.c_str());
        return 1;
    }
    if (result != ReceiverStore::AccountResult::Done) {
        fprintf(stderr, "qvreceiver: %s\n", error.c_str());
        return 1;
    }
    printf("qvreceiver: account %s %s\n", id.c_str(), replace ? "set" : "added");
    return 0;
}

struct Invocation {
    std::vector<std::string> words;
    Target target;
    std::string passwordFile;
    bool damaged = false;
    bool replace = false;
    long olderThanDays = -1;
    long sampleDays = -1;  // check: every day when -1
    std::string by, from, to, format;  // report
};

// Adds to problems where the audience rollups are not what the pieces give:
// on every day that holds a piece, or on sampleDays of them spread evenly.
// The days checked go to summary.
void checkRollups(ReceiverStore& store, long sampleDays, std::vector<std::string>& problems, std::string& summary) {
    int64_t first = 0, last = 0;
    bool found = false;
    std::string error;
    if (!store.pieceDays(first, last, found, error)) {
        problems.push_back("the audience rollups cannot be checked: " + error);
        return;
    }
    if (!found) return;
    const int64_t span = last - first + 1;
    std::vector<std::pair<int64_t, int64_t>> stretches;
    if (sampleDays < 0 || sampleDays >= span) {
        stretches.emplace_back(first, last);
    } else {
        // The middle day of each of sampleDays equal parts: the same days every time.
        for (int64_t i = 0; i < sampleDays; ++i) {
            int64_t day = first + (2 * i + 1) * span / (2 * sampleDays);
            stretches.emplace_back(day, day);
        }
    }
    int64_t days = 0;
    for (const auto& stretch : stretches) {
        if (!store.checkRollups(stretch.first, stretch.second, problems, error)) {
            problems.push_back("the audience rollups cannot be checked: " + error);
            return;
        }
        days += stretch.second - stretch.first + 1;
    }
    summary += ", audience rollups of " + std::to_string(days) + (days == 1 ? " day" : " days");
}

int prune(ReceiverStore& store, long days) {
    ReceiverStore::PruneStats stats;
    std::string error;
    int64_t cutoff = static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(days) * 86400;
    if (!store.prune(cutoff, stats, error)) {
        fprintf(stderr, "qvreceiver: %s\n", error.c_str());
        return 1;
    }
    int64_t dayStart = utcDay(cutoff) * 86400;
    printf("qvreceiver: removed what was received before %s UTC: %lld uploads, %lld sessions, %lld conflicts, "
           "%lld heartbeats",
           utcText(dayStart).c_str(), static_cast<long long>(stats.uploads), static_cast<long long>(stats.sessions),
           static_cast<long long>(stats.conflicts), static_cast<long long>(stats.heartbeats));
    if (stats.partitions != 0) printf(" (%lld day partitions dropped)", static_cast<long long>(stats.partitions));
    printf("\n");
    return 0;
}

int report(const Command& command, const Invocation& call) {
    ReportBy by;
    ReportFormat format = ReportFormat::Table;
    if (!parseReportBy(call.by, by)) {
        fprintf(stderr, "qvreceiver: --by takes day, hour, presentation, broadcaster or server\n");
        return usage(command);
    }
    if (!call.format.empty() && !parseReportFormat(call.format, format)) {
        fprintf(stderr, "qvreceiver: --format takes table, csv or json\n");
        return usage(command);
    }
    int64_t from = kReportFromStart, to = kReportToEnd;
    bool dateOnly = false;
    if (!call.from.empty() && !parseReportTime(call.from, from, dateOnly)) {
        fprintf(stderr, "qvreceiver: --from takes YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS]\n");
        return usage(command);
    }
    if (!call.to.empty()) {
        if (!parseReportTime(call.to, to, dateOnly)) {
            fprintf(stderr, "qvreceiver: --to takes YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS]\n");
            return usage(command);
        }
        if (dateOnly) to += 86400;
    }
    if (from >= to) {
        fprintf(stderr, "qvreceiver: --from must come before --to\n");
        return 2;
    }
    std::unique_ptr<ReceiverStore> store = openStore(call.target, false);
    if (!store) return 1;
    Report result;
    std::string error;
    bool done = false;
    try {
        done = runReport(*store, by, from, to, result, error);
    } catch (const std::bad_alloc&) {
        error = "not enough memory for a report over this range: report over shorter ranges";
    }
    if (!done) {
        fprintf(stderr, "qvreceiver: %s\n", error.c_str());
        return 1;
    }
    std::string text = formatReport(result, format);
    return fwrite(text.data(), 1, text.size(), stdout) == text.size() && fflush(stdout) == 0 ? 0 : 1;
}

int adminPassword(const Command& command, const Invocation& call) {
    if (!call.words.empty()) return usage(command);
    std::string hash;
    if (!readPasswordHash("admin", call.passwordFile, hash)) return 1;
    std::unique_ptr<ReceiverStore> store = openStore(call.target, true);
    if (!store) return 1;
    std::string error;
    if (store->setAdminPasswordHash(hash, static_cast<int64_t>(time(nullptr)), error) !=
        ReceiverStore::AccountResult::Done) {
        fprintf(stderr, "qvreceiver: %s\n", error.c_str());
        return 1;
    }
    printf("qvreceiver: admin password set\n");
    return 0;
}

int run(const Command& command, const Invocation& call) {
    std::string name = command.name;
    if (name == "broadcasters") return broadcasters(command, call.words, call.target, call.passwordFile, call.replace);
    bool reportOptions = !call.by.empty() || !call.from.empty() || !call.to.empty() || !call.format.empty();
    if (reportOptions != (name == "report")) return usage(command);
    if (name == "report") {
        if (!call.words.empty() || call.damaged || !call.passwordFile.empty() || call.replace ||
            call.olderThanDays >= 0) {
            return usage(command);
        }
        return report(command, call);
    }
    if (name == "admin-password") {
        if (call.damaged || call.replace || call.olderThanDays >= 0) return usage(command);
        return adminPassword(command, call);
    }
    if (!call.words.empty() || (call.damaged && name != "sessions") || !call.passwordFile.empty() || call.replace ||
        (name == "prune") != (call.olderThanDays >= 0) || (call.sampleDays >= 0 && name != "check")) {
        return usage(command);
    }
    std::unique_ptr<ReceiverStore> store = openStore(call.target, false);
    if (!store) return 1;
    if (name == "prune") return prune(*store, call.olderThanDays);
    std::vector<std::vector<std::string>> rows;
    std::string error;
    if (name == "reparse") {
        ReceiverStore::ReparseStats stats;
        bool done = store->reparse(Markup::fromScrambledTable(), stats, error);
        printf("qvreceiver: %lld uploads read, %lld rebuilt; %lld sessions, %lld of them damaged\n",
               static_cast<long long>(stats.uploads), static_cast<long long>(stats.rebuilt),
               static_cast<long long>(stats.sessions), static_cast<long long>(stats.damaged));
        if (!done) fprintf(stderr, "qvreceiver: %s\n", error.c_str());
        return done ? 0 : 1;
    }
    if (name == "check") {
        std::vector<std::string> problems;
        std::string summary;
        bool sound = store->check(Markup::fromScrambledTable(), problems, summary);
        checkRollups(*store, call.sampleDays, problems, summary);
        sound = sound && problems.empty();
        for (const std::string& problem : problems) printf("%s\n", escapeField(problem).c_str());
        std::string where = call.target.location.kind == StoreLocation::Kind::Sqlite
                                ? call.target.dataDir
                                : call.target.location.describe();
        if (sound) {
            printf("qvreceiver: the store in %s is sound: %s\n", where.c_str(), summary.c_str());
        } else {
            printf("qvreceiver: the store in %s is NOT sound: %zu problems\n", where.c_str(), problems.size());
        }
        return sound ? 0 : 1;
    }
    bool listed = name == "sessions"
                      ? (call.damaged ? store->listDamaged(rows, error) : store->listSessions(rows, error))
                  : name == "heartbeats" ? store->listHeartbeats(rows, error)
                                         : store->listConflicts(rows, error);
    if (!listed) {
        fprintf(stderr, "qvreceiver: %s\n", error.c_str());
        return 1;
    }
    return printRows(rows) ? 0 : 1;
}

bool parseDays(const char* text, long& days) {
    char* end = nullptr;
    errno = 0;
    days = strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && days >= 0 && days <= 1000000;
}

}  // namespace

int runStoreCommand(int argc, char** argv) {
    if (argc < 2) return -1;
    const Command* command = findCommand(argv[1]);
    if (command == nullptr) return -1;
    Invocation call;
    std::string dataDir, storeAddress;
    for (int i = 2; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            printf("usage: %s\n\n%s\n\n%s\n", command->usage, command->help, kStoreOptions);
            return 0;
        }
        if (option == "--damaged") {
            call.damaged = true;
        } else if (option == "--replace") {
            call.replace = true;
        } else if ((option == "--data" || option == "--password-file" || option == "--store") && i + 1 < argc) {
            (option == "--data" ? dataDir : option == "--store" ? storeAddress : call.passwordFile) = argv[++i];
        } else if ((option == "--by" || option == "--from" || option == "--to" || option == "--format") &&
                   i + 1 < argc) {
            std::string& value = option == "--by"     ? call.by
                                 : option == "--from" ? call.from
                                 : option == "--to"   ? call.to
                                                      : call.format;
            value = argv[++i];
            if (value.empty()) {
                fprintf(stderr, "qvreceiver: %s takes a value\n", option.c_str());
                return usage(*command);
            }
        } else if (option == "--older-than" && i + 1 < argc) {
            if (!parseDays(argv[++i], call.olderThanDays)) {
                fprintf(stderr, "qvreceiver: --older-than takes a whole number of days\n");
                return usage(*command);
            }
        } else if (option == "--sample" && i + 1 < argc) {
            if (!parseDays(argv[++i], call.sampleDays) || call.sampleDays == 0) {
                fprintf(stderr, "qvreceiver: --sample takes a whole number of days, at least 1\n");
                return usage(*command);
            }
        } else if (option.compare(0, 2, "--") == 0) {
            fprintf(stderr, "qvreceiver: bad option %s\n", option.c_str());
            return usage(*command);
        } else {
            call.words.push_back(option);
        }
    }
    if (dataDir.empty() == storeAddress.empty()) {
        fprintf(stderr, "qvreceiver: give one store: --data DIR or --store postgresql://...\n");
        return usage(*command);
    }
    if (!dataDir.empty()) {
        call.target.dataDir = dataDir;
        call.target.location = StoreLocation::dataDirectory(dataDir);
    } else {
        std::string error;
        if (!StoreLocation::parse(storeAddress, call.target.location, error)) {
            fprintf(stderr, "qvreceiver: %s\n", error.c_str());
            return usage(*command);
        }
    }
    return run(*command, call);
}
