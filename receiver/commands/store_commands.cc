/*
 * Implements the receiver's store subcommands: finding the command named by the first argument,
 * parsing its options into one Invocation, checking which options fit that command, and opening
 * the SQLite or PostgreSQL store to list, rebuild, check, prune, report on it or set passwords.
 * runStoreCommand fills Invocation and Target from argv, and run then hands off to broadcasters,
 * report, adminPassword, prune or a listing. Listings go through printRows, which escapes every
 * cell so that each row stays on one tab-separated line. Exit codes follow one rule throughout: 0
 * success, 1 a failure while working, 2 a wrong invocation (usage), and -1 from runStoreCommand
 * when argv names no command here.
 */
#include "receiver/commands/store_commands.h"

#include "receiver/store/password_hash.h"
#include "receiver/store/receiver_store.h"
#include "receiver/report/audience_report.h"
#include "receiver/report/session_report.h"

#include <openssl/crypto.h>

#include <algorithm>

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

// One entry of the command table: name is matched exactly against the first argument, usage is
// printed on any invocation error, and help is printed only for --help or -h.
struct Command {
    const char* name;
    const char* usage;
    const char* help;
};

// Every command runStoreCommand accepts; findCommand scans it in order, and run tells commands
// apart by comparing name strings, so a name changed here must also change there.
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
    {"check", "qvreceiver check STORE",
     "Verifies the store: the database's own integrity check, and that every upload's and\n"
     "conflict's document is present, expands to its recorded size and digest, and parses to\n"
     "its upload's broadcaster, file and sessions. Prints what is wrong; exits 0 when the\n"
     "store is sound, 1 when it is not."},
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
    {"report", "qvreceiver report STORE [--by presentation|broadcaster|server|day|hour] [--from TIME] [--to TIME]\n"
               "       [--daypart NAME]... [--min-session S] [--min-quarter S] [--from-pieces]\n"
               "       [--cume exact|estimate] [--format table|csv|json] [--config FILE]",
     "The audience measures, per group and daypart, with a total row per daypart.\n"
     "\n"
     "Times are the auditors' own clocks (a daypart is the station's), in quarter-hours: the range\n"
     "is [--from, --to), widened to whole quarter-hours. TIME is YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS];\n"
     "a date alone as --to means the end of that day. Without them: every day that holds a piece.\n"
     "\n"
     "Groups (--by, default presentation): broadcaster (a station); presentation (a stream: the\n"
     "same name at two broadcasters is two streams); server (a broadcaster's host name, as its\n"
     "auditor gave it); day; hour.\n"
     "\n"
     "Words: a listener is the client id, or the client address when the player gave none. A\n"
     "long visit arrives as pieces of about an hour: a piece continues a visit when a piece of the\n"
     "same broadcaster, server, presentation, client id and address ends at the second it starts.\n"
     "A piece's length is end - start, or 0 when its end reads before its start (the auditor's\n"
     "clock was set back: it counts as a session with no listening). A short session is a piece\n"
     "that neither continues nor is continued, with an end not before its start, shorter than\n"
     "--min-session (default 60 s): it is counted apart and left out of every other measure.\n"
     "\n"
     "Measures, each over the quarter-hours of the daypart in the range:\n"
     "  sessions        visits that start there (a visit is counted once, where its first piece starts)\n"
     "  short sessions  the short sessions that start there\n"
     "  TLH             total listening hours: the pieces' seconds there\n"
     "  AQH             average quarter-hour audience: per quarter-hour, each listener of each feed\n"
     "                  (a presentation of a broadcaster on a server) with at least --min-quarter\n"
     "                  (default 300 s) of listening there counts once; AQH is the mean of those\n"
     "                  counts over the quarter-hours\n"
     "  peak            the largest such count of one quarter-hour\n"
     "  cume            distinct listeners that counted in at least one of those quarter-hours\n"
     "  TSL             time spent listening, TLH / cume, as H:MM\n"
     "  avg active      TLH / the hours of those quarter-hours: the mean number listening at once\n"
     "Total rows: sessions, short sessions, TLH and AQH add up over the groups; the peak is the\n"
     "largest total of one quarter-hour; cume counts the distinct listeners of the whole.\n"
     "\n"
     "Dayparts (weekdays and times of the auditor's clock; default all of them):\n"
     "  \"Mon-Sun 06-24\"  Mon-Sun 06:00-24:00     \"Mon-Fri 19-24\"  Mon-Fri 19:00-24:00\n"
     "  \"Mon-Fri 06-10\"  Mon-Fri 06:00-10:00     \"Sat-Sun 06-24\"  Sat-Sun 06:00-24:00\n"
     "  \"Mon-Fri 10-15\"  Mon-Fri 10:00-15:00     \"Whole day\"      Mon-Sun 00:00-24:00\n"
     "  \"Mon-Fri 15-19\"  Mon-Fri 15:00-19:00\n"
     "--daypart NAME picks one by its name (repeatable). --config FILE reads the table from the\n"
     "receiver's settings file: each \"daypart = NAME DAYS HH:MM-HH:MM\" line (DAYS like Mon-Fri,\n"
     "Sat-Sun or Mon,Wed; times on quarter-hours, 24:00 the end of the day) is one daypart, and\n"
     "any such line replaces the whole default table.\n"
     "\n"
     "Sources: the store's rollups, kept as uploads arrive (no look-back limit; they hold the\n"
     "default --min-session only: another length is computed from the pieces, and the report says\n"
     "so). --from-pieces computes every measure from the stored pieces instead (the reference;\n"
     "slower, and it finds only pieces that start at most 7 days before the range, and pieces\n"
     "whose end reads before their start only when that end is at most 2 hours before the range).\n"
     "--cume estimate (PostgreSQL with the hll extension): cume from sketches kept per feed, day\n"
     "and hour, for long ranges; it needs whole days, dayparts on whole hours and the default\n"
     "--min-quarter, and prints its bound beside it (3 standard errors, 6.9% of the figure).\n"
     "\n"
     "Forms (--format, default table): table, csv (with listening seconds and quarter-hours too)\n"
     "or json. Names are the auditors' 8-bit text, every byte read as Latin-1; control characters\n"
     "print as \\xNN (\\uNNNN in json), and a csv cell that begins with =, +, - or @ gets a leading '\n"
     "so that no spreadsheet runs it."},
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

// Appended to every usage and help text, because every command needs exactly one of --data or
// --store.
const char kStoreOptions[] =
    "STORE is --data DIR (the SQLite store a receiver serving with --data DIR keeps in\n"
    "DIR/receiver.db) or --store postgresql://USER@HOST:PORT/DATABASE (a PostgreSQL database,\n"
    "which several receivers may share; libpq's address form, its environment variables and\n"
    "~/.pgpass apply).";

// Linear search by exact name; nullptr for an unknown word, which runStoreCommand turns into -1.
const Command* findCommand(const std::string& name) {
    for (const Command& command : kCommands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

// Prints the command's usage plus the store options and returns 2, the exit code callers pass on
// for a wrong invocation.
int usage(const Command& command) {
    fprintf(stderr, "usage: %s\n%s\n", command.usage, kStoreOptions);
    return 2;
}

// Tabs, line ends and backslashes inside a value would break the one-line,
// tab-separated form; other control bytes (C0, DEL, and C1 of the auditors'
// 8-bit texts) are shown as \xNN, and a formula-like start is guarded.
std::string escapeField(const std::string& value) {
    // Bytes are read as unsigned char so that bytes 0x80 and above compare correctly against the
    // ranges below.
    std::string out;
    for (unsigned char c : value) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        default:
            // C0 controls (below 0x20), DEL (0x7f) and C1 controls (0x80-0x9f); e.g. byte 0x1b
            // becomes the four characters \x1b, while 0xa0 and above pass through unchanged.
            if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
                char hex[5];
                // Four characters plus the terminating NUL fit in hex[5]; c is at most 0x9f here,
                // so two hex digits always suffice.
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

// Writes each row as one line, cells joined by tabs; returns false on any write or flush failure
// so the command exits 1 rather than reporting success on a broken pipe or full disk.
bool printRows(const std::vector<std::vector<std::string>>& rows) {
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            if (i != 0) line += '\t';
            // escapeField runs first, so any tab or line end inside a value is already two visible
            // characters before the later steps, and the only raw tabs on the line are the
            // separators.
            line += spreadsheetCell(displayText(escapeField(row[i])));
        }
        line += '\n';
        if (fputs(line.c_str(), stdout) == EOF) return false;
    }
    return fflush(stdout) == 0;
}

// Where the command works: --data DIR or --store ADDRESS.
struct Target {
    // Set only with --data; used for making the directory and for messages, while location is what
    // the store is opened with.
    std::string dataDir;
    StoreLocation location;
};

// Opens the store; create: make it when missing (else a missing SQLite
// database is an error, so a mistyped directory is not taken for an empty store).
std::unique_ptr<ReceiverStore> openStore(const Target& target, bool create) {
    // Only SQLite needs the file-system checks; a PostgreSQL location goes straight to
    // openReceiverStore.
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
    // When there is no newline, find returns npos and substr keeps the whole text; e.g.
    // "pw\r\nrest" gives "pw\r".
    std::string line = text.substr(0, text.find('\n'));
    // A CRLF file leaves a trailing carriage return, which would otherwise become part of the
    // password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Reads the file in 4096-byte chunks, stopping once 65536 bytes are collected or at end of file,
// and keeps only its first line; fails with a message only when the file cannot be opened.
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
    // A read error ends the loop just like end of file, so whatever was read up to that point is
    // used.
    fclose(file);
    password = firstLine(text);
    // Wipes the buffered file contents, which may contain the password and later lines, before the
    // string frees its memory.
    OPENSSL_cleanse(&text[0], text.size());
    return true;
}

// Reads one line from standard input, at most 65536 bytes; on a terminal it prompts on stderr and
// turns echo off for the duration. Always returns true: an empty password is rejected by
// readPasswordHash.
bool readPasswordStdin(const std::string& id, std::string& password) {
    bool terminal = isatty(STDIN_FILENO) != 0;
    termios saved {};
    if (terminal) {
        fprintf(stderr, "Password for %s: ", id.c_str());
        fflush(stderr);
        // Echo is turned off only when the current settings could be read, so they can be restored
        // afterwards.
        if (tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // TCSAFLUSH also discards any input typed before the prompt, so earlier keystrokes
            // cannot end up in the password.
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
    }
    std::string text;
    int c;
    while ((c = fgetc(stdin)) != EOF && c != '\n' && text.size() < 65536) text += static_cast<char>(c);
    // Restores the saved settings whether reading stopped at a newline, EOF or the length limit.
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        fputc('\n', stderr);
    }
    // The loop already stops at the newline, so firstLine here only removes a trailing carriage
    // return.
    password = firstLine(text);
    OPENSSL_cleanse(&text[0], text.size());
    return true;
}

// A broadcaster id as the auditor's settings allow it: not empty, no
// control characters.
bool validId(const std::string& id) {
    if (id.empty()) return false;
    for (unsigned char c : id) {
        // Rejects C0 controls and DEL only; bytes 0x80-0x9f are allowed in an id, although
        // escapeField prints them as \xNN.
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// The password of who from the first line of passwordFile, or else from
// standard input, as the hash the store keeps; the password itself is wiped.
bool readPasswordHash(const std::string& who, const std::string& passwordFile, std::string& hash) {
    std::string password;
    // An empty passwordFile means standard input; who is used only in the terminal prompt and the
    // messages.
    if (!(passwordFile.empty() ? readPasswordStdin(who, password) : readPasswordFile(passwordFile, password))) {
        return false;
    }
    // A blank first line or empty input gives an empty password, which is refused rather than
    // hashed.
    if (password.empty()) {
        fprintf(stderr, "qvreceiver: no password given for %s\n", who.c_str());
        return false;
    }
    // An empty hash signals that hashing failed; the plain password is wiped before that case is
    // checked, so it is wiped on both outcomes.
    hash = hashPassword(password);
    OPENSSL_cleanse(&password[0], password.size());
    if (hash.empty()) {
        fprintf(stderr, "qvreceiver: cannot hash the password\n");
        return false;
    }
    return true;
}

// Runs add, list or remove; words[0] is the action and words[1] the id. Read-only actions open the
// store without creating it, and add may create it.
int broadcasters(const Command& command, const std::vector<std::string>& words, const Target& target,
                 const std::string& passwordFile, bool replace) {
    if (words.empty()) return usage(command);
    const std::string& action = words[0];
    // list takes no id; "list X" fails the check below and prints usage.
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
    // Any other action, or add/remove with a missing or extra id, is a usage error (exit 2).
    if ((action != "add" && action != "remove") || words.size() != 2) return usage(command);
    const std::string& id = words[1];
    // The id is checked before any store is opened or password asked for, so a bad id costs no
    // prompt.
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
    // The password is read and hashed before the store is opened, so the prompt comes first and no
    // store is created when no password is given.
    std::string hash;
    if (!readPasswordHash(id, passwordFile, hash)) return 1;
    // create is true: adding the first account may make a new SQLite store in the data directory.
    std::unique_ptr<ReceiverStore> store = openStore(target, true);
    if (!store) return 1;
    ReceiverStore::AccountResult result =
        store->addAccount(id, hash, replace, static_cast<int64_t>(time(nullptr)), error);
    // Exists arises only when replace is false; with --replace an existing account gets the new
    // hash, and the message says "set".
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

// Everything parsed from argv for one command; run decides which of these options the command
// accepts.
struct Invocation {
    std::vector<std::string> words;
    Target target;
    std::string passwordFile;
    bool damaged = false;
    bool replace = false;
    // -1 means --older-than was not given; parseDays only accepts 0 to 1000000, so a negative
    // value always means unset.
    long olderThanDays = -1;
    // report
    std::string by, from, to, format, minSession, minQuarter, cume, config;
    std::vector<std::string> dayparts;
    bool fromPieces = false;
    // True when any report-only option was given; run rejects all of these for every command
    // except report (and broadcasters, which is handled before that check).
    bool reportOptions() const {
        return !by.empty() || !from.empty() || !to.empty() || !format.empty() || !minSession.empty() ||
               !minQuarter.empty() || !cume.empty() || !config.empty() || !dayparts.empty() || fromPieces;
    }
};

// Computes the cutoff as now minus days*86400 seconds and prints the counts the store removed;
// e.g. days 2 gives now - 172800.
int prune(ReceiverStore& store, long days) {
    ReceiverStore::PruneStats stats;
    std::string error;
    int64_t cutoff = static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(days) * 86400;
    if (!store.prune(cutoff, stats, error)) {
        fprintf(stderr, "qvreceiver: %s\n", error.c_str());
        return 1;
    }
    // The message shows the day boundary utcDay gives for the cutoff, times 86400, rather than the
    // exact cutoff second.
    int64_t dayStart = utcDay(cutoff) * 86400;
    printf("qvreceiver: removed what was received before %s UTC: %lld uploads, %lld sessions, %lld conflicts, "
           "%lld heartbeats",
           utcText(dayStart).c_str(), static_cast<long long>(stats.uploads), static_cast<long long>(stats.sessions),
           static_cast<long long>(stats.conflicts), static_cast<long long>(stats.heartbeats));
    // Partitions are mentioned only when some were dropped; stats.partitions is zero otherwise.
    if (stats.partitions != 0) printf(" (%lld day partitions dropped)", static_cast<long long>(stats.partitions));
    printf("\n");
    return 0;
}

// Parses a whole decimal number within [low, high], both ends included: "60" passes, while "60s",
// "" and "1e3" fail because parsing must consume the whole text.
bool parseSeconds(const std::string& text, int64_t low, int64_t high, int64_t& seconds) {
    char* end = nullptr;
    errno = 0;
    long long value = strtoll(text.c_str(), &end, 10);
    // errno catches overflow past long long, end == start catches no digits, and *end catches
    // trailing characters.
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < low || value > high) return false;
    seconds = value;
    return true;
}

// The dayparts the report is asked for: the table (the default one, or the
// settings file's), narrowed to the names of --daypart.
bool reportDayparts(const Invocation& call, const DaypartLines& readDayparts, std::vector<Daypart>& dayparts) {
    // Starts from the default table; settings lines, if any, replace it whole rather than adding
    // to it.
    std::vector<Daypart> table = defaultDayparts();
    if (!call.config.empty()) {
        std::vector<std::string> lines;
        std::string error;
        // An empty readDayparts means this program has no settings reader, so --config cannot be
        // honoured and the report fails.
        if (!readDayparts || !readDayparts(call.config, lines, error)) {
            fprintf(stderr, "qvreceiver: %s\n", readDayparts ? error.c_str() : "no settings file here");
            return false;
        }
        // A settings file with no daypart lines keeps the default table; one or more lines replace
        // it entirely, and the first bad line stops the report.
        if (!lines.empty()) table.clear();
        for (const std::string& line : lines) {
            Daypart daypart;
            if (!parseDaypart(line, daypart, error)) {
                fprintf(stderr, "qvreceiver: %s: daypart \"%s\": %s\n", call.config.c_str(),
                        visibleText(line).c_str(), error.c_str());
                return false;
            }
            table.push_back(daypart);
        }
    }
    if (call.dayparts.empty()) {
        dayparts = table;
    } else {
        dayparts.clear();
        // Dayparts follow the order of the --daypart options; a name given twice is included
        // twice.
        for (const std::string& name : call.dayparts) {
            auto found = std::find_if(table.begin(), table.end(), [&](const Daypart& d) { return d.name == name; });
            if (found == table.end()) {
                std::string names;
                for (const Daypart& d : table) names += (names.empty() ? "\"" : ", \"") + d.name + "\"";
                fprintf(stderr, "qvreceiver: no daypart \"%s\"; the table has %s\n", visibleText(name).c_str(),
                        names.c_str());
                return false;
            }
            dayparts.push_back(*found);
        }
    }
    // The limit applies to the final list, whether it came from the table or from the --daypart
    // names.
    if (dayparts.size() > 32) {
        fprintf(stderr, "qvreceiver: a report takes at most 32 dayparts\n");
        return false;
    }
    return true;
}

// Validates every report option before opening the store, fills in any missing range end from the
// days that hold pieces, then runs and formats the report; option errors return 2, store or output
// failures 1.
int report(const Command& command, const Invocation& call, const DaypartLines& readDayparts) {
    AudienceQuery query;
    ReportFormat format = ReportFormat::Table;
    if (!call.by.empty() && !parseReportBy(call.by, query.by)) {
        fprintf(stderr, "qvreceiver: --by takes presentation, broadcaster, server, day or hour\n");
        return usage(command);
    }
    if (!call.format.empty() && !parseReportFormat(call.format, format)) {
        fprintf(stderr, "qvreceiver: --format takes table, csv or json\n");
        return usage(command);
    }
    if (!call.minSession.empty() && !parseSeconds(call.minSession, 0, 86400, query.minSession)) {
        fprintf(stderr, "qvreceiver: --min-session takes whole seconds, 0 to 86400\n");
        return usage(command);
    }
    if (!call.minQuarter.empty() && !parseSeconds(call.minQuarter, 1, kQuarterSeconds, query.minQuarter)) {
        fprintf(stderr, "qvreceiver: --min-quarter takes whole seconds, 1 to 900\n");
        return usage(command);
    }
    if (!call.cume.empty() && call.cume != "exact" && call.cume != "estimate") {
        fprintf(stderr, "qvreceiver: --cume takes exact or estimate\n");
        return usage(command);
    }
    // With no --cume option, cume is Exact; the check above guarantees the string is empty,
    // "exact" or "estimate".
    query.cume = call.cume == "estimate" ? CumeMode::Estimate : CumeMode::Exact;
    query.source = call.fromPieces ? AudienceSource::Pieces : AudienceSource::Rollups;
    if (!reportDayparts(call, readDayparts, query.dayparts)) return 2;
    // dateOnly is shared by both time parses; the value set by the --to parse decides whether a
    // day is added to --to.
    bool dateOnly = false, hasFrom = !call.from.empty(), hasTo = !call.to.empty();
    if (hasFrom && !parseReportTime(call.from, query.from, dateOnly)) {
        fprintf(stderr, "qvreceiver: --from takes YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS]\n");
        return usage(command);
    }
    if (hasTo) {
        if (!parseReportTime(call.to, query.to, dateOnly)) {
            fprintf(stderr, "qvreceiver: --to takes YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS]\n");
            return usage(command);
        }
        // A date alone parses as the start of that day; adding 86400 moves --to to the end of the
        // same day, so the day itself is included in the half-open range.
        if (dateOnly) query.to += 86400;
    }
    // Range order can be checked this early only when both ends were given; a missing end is
    // filled in from the store below and checked there.
    if (hasFrom && hasTo && query.from >= query.to) {
        fprintf(stderr, "qvreceiver: --from must come before --to\n");
        return 2;
    }
    std::unique_ptr<ReceiverStore> store = openStore(call.target, false);
    if (!store) return 1;
    std::string error;
    // Missing ends come from the first and last UTC day numbers holding pieces: e.g. firstDay 10
    // and lastDay 12 give [864000, 1123200), three whole days.
    if (!hasFrom || !hasTo) {
        int64_t firstDay = 0, lastDay = 0;
        bool found = false;
        if (!store->pieceDays(firstDay, lastDay, found, error)) {
            fprintf(stderr, "qvreceiver: %s: give --from and --to\n", error.c_str());
            return 1;
        }
        // An empty store falls back to today alone, so the range is still one whole day.
        if (!found) firstDay = lastDay = utcDay(static_cast<int64_t>(time(nullptr)));
        if (!hasFrom) query.from = firstDay * 86400;
        // With only --from given, a --from after the last stored day makes from >= to and is
        // reported as nothing stored.
        if (!hasTo) query.to = (lastDay + 1) * 86400;
        if (query.from >= query.to) {
            fprintf(stderr, "qvreceiver: nothing is stored in that range\n");
            return 1;
        }
    }
    AudienceReport result;
    if (!runAudienceReport(*store, query, result, error)) {
        fprintf(stderr, "qvreceiver: %s\n", error.c_str());
        return 1;
    }
    std::string text = formatAudienceReport(result, format);
    // For csv and json the note goes to stderr so that stdout contains only the formatted data;
    // for table it is not written here.
    if (!result.note.empty() && format != ReportFormat::Table) fprintf(stderr, "qvreceiver: %s\n", result.note.c_str());
    // Exit 1 if the output could not be fully written or flushed.
    return fwrite(text.data(), 1, text.size(), stdout) == text.size() && fflush(stdout) == 0 ? 0 : 1;
}

// Takes no positional words; the password is read and hashed before the store is opened, and the
// store may be created.
int adminPassword(const Command& command, const Invocation& call) {
    if (!call.words.empty()) return usage(command);
    std::string hash;
    // "admin" here is only the name shown in the prompt and the messages.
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

// Checks the options for the named command, then hands off; broadcasters is handled before any of
// the checks and receives only its words, the target, the password file and --replace.
int run(const Command& command, const Invocation& call, const DaypartLines& readDayparts) {
    std::string name = command.name;
    if (name == "broadcasters") return broadcasters(command, call.words, call.target, call.passwordFile, call.replace);
    // Report options with any other command are a usage error.
    if (call.reportOptions() && name != "report") return usage(command);
    if (name == "report") {
        // report takes no words, no --damaged, --password-file, --replace or --older-than.
        if (!call.words.empty() || call.damaged || !call.passwordFile.empty() || call.replace ||
            call.olderThanDays >= 0) {
            return usage(command);
        }
        return report(command, call, readDayparts);
    }
    if (name == "admin-password") {
        if (call.damaged || call.replace || call.olderThanDays >= 0) return usage(command);
        return adminPassword(command, call);
    }
    // For the remaining commands: no words, --damaged only with sessions, no password file or
    // --replace, and --older-than given exactly when the command is prune.
    if (!call.words.empty() || (call.damaged && name != "sessions") || !call.passwordFile.empty() || call.replace ||
        (name == "prune") != (call.olderThanDays >= 0)) {
        return usage(command);
    }
    std::unique_ptr<ReceiverStore> store = openStore(call.target, false);
    if (!store) return 1;
    // Only these commands reach here, after the store was opened without create, so none of them
    // can create an empty store.
    if (name == "prune") return prune(*store, call.olderThanDays);
    std::vector<std::vector<std::string>> rows;
    std::string error;
    if (name == "reparse") {
        ReceiverStore::ReparseStats stats;
        bool done = store->reparse(Markup::fromScrambledTable(), stats, error);
        // Counts are printed even when reparse fails, showing how far it got before the error.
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
        // Problems are escaped so that each one stays on a single output line.
        for (const std::string& problem : problems) printf("%s\n", escapeField(problem).c_str());
        // A SQLite store is named by its data directory; any other is named by its location's
        // describe() text.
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
    // After the returns above, only sessions, heartbeats and conflicts reach this point, so
    // conflicts is the last alternative.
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

// Accepts a whole number of days from 0 to 1000000; the upper bound keeps days * 86400 far from
// overflowing in prune.
bool parseDays(const char* text, long& days) {
    char* end = nullptr;
    errno = 0;
    days = strtol(text, &end, 10);
    // The days >= 0 check also rejects "-1", which strtol parses as a valid number.
    return errno == 0 && end != text && *end == '\0' && days >= 0 && days <= 1000000;
}

}  // namespace

// Parses argv[2] onward into an Invocation, requires exactly one store, and runs the command;
// returns -1 when argv[1] is missing or not a command listed here.
int runStoreCommand(int argc, char** argv, const DaypartLines& readDayparts) {
    if (argc < 2) return -1;
    const Command* command = findCommand(argv[1]);
    if (command == nullptr) return -1;
    Invocation call;
    std::string dataDir, storeAddress;
    for (int i = 2; i < argc; ++i) {
        std::string option = argv[i];
        // --help returns at once with exit 0, so later options are never looked at; an error in an
        // earlier option has already returned.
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
        } else if (option == "--from-pieces") {
            call.fromPieces = true;
        } else if (option == "--daypart" && i + 1 < argc) {
            call.dayparts.push_back(argv[++i]);
        } else if ((option == "--by" || option == "--from" || option == "--to" || option == "--format" ||
                    option == "--min-session" || option == "--min-quarter" || option == "--cume" ||
                    option == "--config") &&
                   i + 1 < argc) {
            // Picks the field to fill; the condition above ensures option is one of these eight,
            // and the last alternative is --config.
            std::string& value = option == "--by"            ? call.by
                                 : option == "--from"        ? call.from
                                 : option == "--to"          ? call.to
                                 : option == "--format"      ? call.format
                                 : option == "--min-session" ? call.minSession
                                 : option == "--min-quarter" ? call.minQuarter
                                 : option == "--cume"        ? call.cume
                                                             : call.config;
            value = argv[++i];
            // An empty value is refused, because an empty field means "not given" in Invocation
            // and run.
            if (value.empty()) {
                fprintf(stderr, "qvreceiver: %s takes a value\n", option.c_str());
                return usage(*command);
            }
        } else if (option == "--older-than" && i + 1 < argc) {
            // The value is consumed even when it fails to parse, and the failure is reported as a
            // usage error.
            if (!parseDays(argv[++i], call.olderThanDays)) {
                fprintf(stderr, "qvreceiver: --older-than takes a whole number of days\n");
                return usage(*command);
            }
        } else if (option.compare(0, 2, "--") == 0) {
            fprintf(stderr, "qvreceiver: bad option %s\n", option.c_str());
            return usage(*command);
        } else {
            // Anything not starting with "--" is a positional word, such as broadcasters' action
            // and id.
            call.words.push_back(option);
        }
    }
    // True when both are empty or both are given; exactly one store must be named.
    if (dataDir.empty() == storeAddress.empty()) {
        fprintf(stderr, "qvreceiver: give one store: --data DIR or --store postgresql://...\n");
        return usage(*command);
    }
    // A data directory becomes the SQLite location; a --store address is parsed, and a bad address
    // is reported as a usage error.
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
    return run(*command, call, readDayparts);
}
