/*
 * Implements the qvreceiver administration commands that work on a receiver's stored database:
 * listing sessions, damaged entries, heartbeats and conflicts, rebuilding sessions, checking the
 * store, and managing broadcaster accounts. runStoreCommand looks up the command named by argv[1]
 * in kCommands and parses the shared options. It passes them to run, which either hands off to
 * broadcasters or opens the store through openStore and calls one ReceiverStore method. Listings
 * come back as rows of strings and printRows prints them, with escapeField keeping each row on one
 * tab-separated line. Exit codes are 0 on success, 1 when the work fails or the store is not
 * sound, and 2 on a malformed command line.
 */
#include "receiver/store_commands.h"

#include "receiver/password_hash.h"
#include "receiver/receiver_store.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// One entry of the command table: the name matched against argv[1], the usage line printed on a
// usage error, and the help text printed with it for --help.
struct Command {
    const char* name;
    const char* usage;
    const char* help;
};

// run dispatches by these names, and its last branch falls through to listConflicts, so a new
// command needs both an entry here and its own branch in run.
const Command kCommands[] = {
    {"sessions", "qvreceiver sessions --data DIR [--damaged]",
     "Lists the stored sessions, one per line, oldest upload first, tab-separated: broadcaster,\n"
     "presentation, start, end, client id, client address, extra text. Tabs, line ends and\n"
     "other control characters in a value are printed as \\t, \\n, \\xNN.\n"
     "--damaged lists instead the entries that could not be read: broadcaster, original file\n"
     "name, position in its upload, and the entry's raw text."},
    {"heartbeats", "qvreceiver heartbeats --data DIR",
     "Lists the stored heartbeats, oldest first, tab-separated: time received (UTC), broadcaster,\n"
     "address, host name, auditor kind, auditor version, OS version."},
    {"reparse", "qvreceiver reparse --data DIR",
     "Rebuilds every stored upload's sessions from its stored document, one upload at a time\n"
     "(a receiver may keep serving meanwhile). An upload whose sessions already match its\n"
     "document is left as it is, so running it again changes nothing."},
    {"conflicts", "qvreceiver conflicts --data DIR",
     "Lists the uploads that named a file already stored for the same broadcaster but carried\n"
     "other content. They were answered as accepted and kept, with their whole document, beside\n"
     "the upload stored first. Tab-separated: time received (UTC), broadcaster, file key, file\n"
     "name of the stored upload, file name of the conflicting one, the entry counts of both."},
    {"check", "qvreceiver check --data DIR",
     "Verifies the store: the database's own integrity check, and that every upload's and\n"
     "conflict's document is present, expands to its recorded size and digest, and parses to\n"
     "its upload's broadcaster, file and sessions. Prints what is wrong; exits 0 when the\n"
     "store is sound, 1 when it is not."},
    {"broadcasters", "qvreceiver broadcasters add ID --data DIR [--password-file FILE] [--replace]\n"
                     "       qvreceiver broadcasters list --data DIR\n"
                     "       qvreceiver broadcasters remove ID --data DIR",
     "Manages the broadcaster accounts that may upload (unless the receiver serves with --open).\n"
     "add: creates the account ID with the password the auditor is configured with (its\n"
     "BroadcasterPassword), read from the first line of FILE, or else from standard input\n"
     "(asked for without echo on a terminal). Only a salted hash of it is kept. --replace\n"
     "sets a new password for an existing account.\n"
     "list: the accounts, tab-separated: ID, created (UTC), uploads stored, last upload (UTC).\n"
     "remove: deletes the account; its stored uploads stay, further uploads get 403."},
};

// Exact, case-sensitive match by linear search; nullptr for an unknown name, which runStoreCommand
// turns into -1.
const Command* findCommand(const std::string& name) {
    for (const Command& command : kCommands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

// Prints the usage line to stderr and gives exit code 2, the code every caller returns for a
// malformed command line.
int usage(const Command& command) {
    fprintf(stderr, "usage: %s\n", command.usage);
    return 2;
}

// Tabs, line ends and backslashes inside a value would break the one-line,
// tab-separated form.
std::string escapeField(const std::string& value) {
    std::string out;
    // Iterating as unsigned char keeps bytes 0x80 and above positive, so they pass through
    // unchanged and UTF-8 text stays readable; only ASCII control bytes and DEL are escaped.
    for (unsigned char c : value) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        // The backslash is doubled so an escaped \t in the output cannot be confused with a value
        // that really held a backslash followed by t.
        case '\\': out += "\\\\"; break;
        default:
            // Any other control byte becomes \x with two lowercase hex digits, e.g. 0x01 gives
            // \x01 and DEL gives \x7f; hex holds those four characters plus the terminator.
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

// Builds each row as one whole line before writing it. Returns false on the first failed write or
// on a failed final flush, and callers turn that into exit 1.
bool printRows(const std::vector<std::vector<std::string>>& rows) {
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            if (i != 0) line += '\t';
            line += escapeField(row[i]);
        }
        line += '\n';
        if (fputs(line.c_str(), stdout) == EOF) return false;
    }
    return fflush(stdout) == 0;
}

// Opens the store of dataDir; create: make it when missing (else a missing
// database is an error, so a mistyped directory is not taken for an empty store).
bool openStore(const std::string& dataDir, bool create, ReceiverStore& store) {
    std::string path = dataDir + "/receiver.db";
    if (create) {
        // A failure here is not reported; the open below is left to fail if the folder still
        // cannot be used.
        std::error_code ignored;
        std::filesystem::create_directories(dataDir, ignored);
    }
    // Only existence is tested, not permissions. Without create, a missing database stops here, so
    // store.open never makes a fresh one.
    if (!create && access(path.c_str(), F_OK) != 0) {
        fprintf(stderr, "qvreceiver: no database in %s\n", dataDir.c_str());
        return false;
    }
    std::string error;
    if (!store.open(path, error)) {
        fprintf(stderr, "qvreceiver: %s\n", error.c_str());
        return false;
    }
    return true;
}

// The first line of text, without its line end.
std::string firstLine(const std::string& text) {
    // find gives npos when there is no newline, and substr(0, npos) takes the whole text. Dropping
    // a trailing \r makes a CRLF file give the same password, e.g. "pw\r\nrest" gives "pw".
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
    // Reads in 4096-byte chunks and stops once 65536 bytes or more are held, so a huge file is not
    // read whole; only its first line is used anyway.
    size_t got;
    while (text.size() < 65536 && (got = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    fclose(file);
    password = firstLine(text);
    // The raw text may hold the password and later lines, so it is wiped before it is freed; the
    // caller wipes the password copy after hashing.
    OPENSSL_cleanse(&text[0], text.size());
    return true;
}

bool readPasswordStdin(const std::string& id, std::string& password) {
    bool terminal = isatty(STDIN_FILENO) != 0;
    termios saved {};
    if (terminal) {
        // The prompt goes to stderr and is shown only on a terminal, so piped input gets no prompt
        // and stdout stays free for results.
        fprintf(stderr, "Password for %s: ", id.c_str());
        fflush(stderr);
        // Echo is turned off only when the current settings could be read; TCSAFLUSH also discards
        // input typed before the change.
        if (tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
    }
    std::string text;
    // Stops at the first newline or end of input, at most about 65536 characters, so anything
    // after the first line stays unread.
    int c;
    while ((c = fgetc(stdin)) != EOF && c != '\n' && text.size() < 65536) text += static_cast<char>(c);
    // Restores the saved settings, then prints the newline the user's unechoed Enter did not show.
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        fputc('\n', stderr);
    }
    // The loop has already stopped at the newline, so firstLine here only strips a trailing \r.
    password = firstLine(text);
    OPENSSL_cleanse(&text[0], text.size());
    return true;
}

// A broadcaster id as the auditor's settings allow it: not empty, no
// control characters.
bool validId(const std::string& id) {
    // Uses the same control-byte range as escapeField; bytes 0x80 and above are allowed. add and
    // remove check it; list takes no ID.
    if (id.empty()) return false;
    for (unsigned char c : id) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

int broadcasters(const Command& command, const std::vector<std::string>& words, const std::string& dataDir,
                 const std::string& passwordFile, bool replace) {
    // list takes no ID, while add and remove take exactly one; anything else, such as add alone or
    // an extra word, is a usage error with exit 2.
    if (words.empty()) return usage(command);
    const std::string& action = words[0];
    if (action == "list" && words.size() == 1) {
        ReceiverStore store;
        std::vector<std::vector<std::string>> rows;
        std::string error;
        if (!openStore(dataDir, false, store)) return 1;
        if (!store.listAccounts(rows, error)) {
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
    ReceiverStore store;
    std::string error;
    if (action == "remove") {
        // remove never creates a store, so a mistyped --data gives an error instead of an empty
        // new database.
        if (!openStore(dataDir, false, store)) return 1;
        ReceiverStore::AccountResult result = store.removeAccount(id, error);
        // Missing gets its own message; any other result that is not Done prints the store's error
        // text.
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
    std::string password;
    // The password is read and hashed before the store is opened, so an empty password or a
    // hashing failure leaves no new folder or database behind.
    if (!(passwordFile.empty() ? readPasswordStdin(id, password) : readPasswordFile(passwordFile, password))) {
        return 1;
    }
    // Rejects an empty first line of the file, or Enter pressed at once on the terminal.
    if (password.empty()) {
        fprintf(stderr, "qvreceiver: no password given for %s\n", id.c_str());
        return 1;
    }
    std::string hash = hashPassword(password);
    // The plaintext is wiped as soon as the hash exists, before any later return can leave it in
    // memory.
    OPENSSL_cleanse(&password[0], password.size());
    if (hash.empty()) {
        fprintf(stderr, "qvreceiver: cannot hash the password\n");
        return 1;
    }
    // add is the only action that creates a missing folder and database, so the first account can
    // be set up in a fresh directory.
    if (!openStore(dataDir, true, store)) return 1;
    // The creation time is whole seconds since the epoch. Exists is reported with a hint about
    // --replace.
    ReceiverStore::AccountResult result = store.addAccount(id, hash, replace, static_cast<int64_t>(time(nullptr)), error);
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

int run(const Command& command, const std::vector<std::string>& words, const std::string& dataDir, bool damaged,
        const std::string& passwordFile, bool replace) {
    std::string name = command.name;
    if (name == "broadcasters") return broadcasters(command, words, dataDir, passwordFile, replace);
    // Extra words, the broadcasters-only options --password-file and --replace, and --damaged on
    // anything but sessions all make a usage error for these commands.
    if (!words.empty() || (damaged && name != "sessions") || !passwordFile.empty() || replace) {
        return usage(command);
    }
    ReceiverStore store;
    if (!openStore(dataDir, false, store)) return 1;
    std::vector<std::vector<std::string>> rows;
    std::string error;
    if (name == "reparse") {
        ReceiverStore::ReparseStats stats;
        // The counts are printed whether or not reparse succeeded; on failure the error goes to
        // stderr and the exit code is 1.
        bool done = store.reparse(Markup::fromScrambledTable(), stats, error);
        printf("qvreceiver: %lld uploads read, %lld rebuilt; %lld sessions, %lld of them damaged\n",
               static_cast<long long>(stats.uploads), static_cast<long long>(stats.rebuilt),
               static_cast<long long>(stats.sessions), static_cast<long long>(stats.damaged));
        if (!done) fprintf(stderr, "qvreceiver: %s\n", error.c_str());
        return done ? 0 : 1;
    }
    if (name == "check") {
        std::vector<std::string> problems;
        std::string summary;
        // Problems go to stdout escaped like list fields, one per line. The exit code reflects
        // only whether the store is sound.
        bool sound = store.check(Markup::fromScrambledTable(), problems, summary);
        for (const std::string& problem : problems) printf("%s\n", escapeField(problem).c_str());
        if (sound) {
            printf("qvreceiver: the store in %s is sound: %s\n", dataDir.c_str(), summary.c_str());
        } else {
            printf("qvreceiver: the store in %s is NOT sound: %zu problems\n", dataDir.c_str(), problems.size());
        }
        return sound ? 0 : 1;
    }
    // sessions picks the damaged listing when --damaged was given; every remaining name ends up at
    // listConflicts.
    bool listed = name == "sessions"     ? (damaged ? store.listDamaged(rows, error) : store.listSessions(rows, error))
                  : name == "heartbeats" ? store.listHeartbeats(rows, error)
                                         : store.listConflicts(rows, error);
    if (!listed) {
        fprintf(stderr, "qvreceiver: %s\n", error.c_str());
        return 1;
    }
    return printRows(rows) ? 0 : 1;
}

}  // namespace

// Returns -1, not an exit code, when argv[1] is missing or names no command here; every other
// outcome is the command's own exit code.
int runStoreCommand(int argc, char** argv) {
    if (argc < 2) return -1;
    const Command* command = findCommand(argv[1]);
    if (command == nullptr) return -1;
    std::vector<std::string> words;
    std::string dataDir, passwordFile;
    bool damaged = false, replace = false;
    for (int i = 2; i < argc; ++i) {
        std::string option = argv[i];
        // --help ends parsing where it is seen and exits 0 without needing --data. A bad option
        // earlier in argv has already returned a usage error.
        if (option == "--help" || option == "-h") {
            printf("usage: %s\n\n%s\n", command->usage, command->help);
            return 0;
        }
        if (option == "--damaged") {
            damaged = true;
        } else if (option == "--replace") {
            // Flags and values may come in any order; a repeated --data or --password-file keeps
            // its last value.
            replace = true;
        } else if ((option == "--data" || option == "--password-file") && i + 1 < argc) {
            (option == "--data" ? dataDir : passwordFile) = argv[++i];
        } else if (option.compare(0, 2, "--") == 0) {
            // Any other word starting with --, including --data or --password-file given last with
            // no value, is rejected. Plain words are collected as the broadcasters action and ID.
            fprintf(stderr, "qvreceiver: bad option %s\n", option.c_str());
            return usage(*command);
        } else {
            words.push_back(option);
        }
    }
    // Checked after the whole argv is parsed, so the position of --data does not matter; every
    // command needs it.
    if (dataDir.empty()) {
        fprintf(stderr, "qvreceiver: --data DIR is required\n");
        return usage(*command);
    }
    return run(*command, words, dataDir, damaged, passwordFile, replace);
}
