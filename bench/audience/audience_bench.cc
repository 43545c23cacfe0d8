// The audience measures at fleet scale. A synthetic fleet (stations with
// several streams on several servers, a population of listeners who come
// back day after day, visits cut into pieces as the auditor's periodic pass
// cuts them, uploads of 1000 entries per server arriving somewhat out of
// order) is loaded once through the store, with its rollups. Then a report
// of every measure by stream and daypart over the last day and over the
// whole 30 days, from the rollups and from the raw pieces, in alternating
// rounds. Ingest with and without rollups is compared on fresh stores, one
// upload to each in turn. The 30-day report's memory is the peak resident
// size of a `qvreceiver report` process doing it.
//
//   audience_bench (--data DIR | --store URL) --qvreceiver PATH [--pieces N]
//                  [--rounds N] [--ingest-uploads N (0: none)] [--listeners N]
// On PostgreSQL with the hll extension it also times the 30-day report with
// cume estimates, and gives the report processes' peaks with both cumes:
// where exact cume stops being practical.
// Bars: 30-day report from rollups <= 1.5 x the 1-day one and < 1 s; its
// process under 64 MiB; ingest with rollups <= 1.3 x without.
#include "receiver/report/audience_report.h"
#include "receiver/store/receiver_store.h"
#include "receiver/document/upload_document.h"
#include "receiver/testing/upload_fixture.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace fx = upload_fixture;

// Declared so posix_spawn in Spawner::serve can hand the report processes this program's
// environment.
extern char** environ;

namespace {

// Exits with status 2, so a setup or usage failure is told apart from a missed bar, for which main
// returns 1.
void fail(const std::string& why) {
    fprintf(stderr, "audience_bench: %s\n", why.c_str());
    exit(2);
}

// A seeded generator: the same seed gives the same draws, so every run builds the same fleet.
struct Random {
    uint64_t seed;
    explicit Random(uint64_t s) : seed(s) {}
    uint64_t next() {
        // One 64-bit linear congruential step, wrapping modulo 2^64; only the upper 31 bits are
        // returned.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return seed >> 33;
    }
    // The remainder of next() by n, so the result lies in [0, n); n must be positive.
    int64_t below(int64_t n) { return static_cast<int64_t>(next() % static_cast<uint64_t>(n)); }
};

// Reorders utcText's "YYYY-MM-DD HH:MM:SS" into "MM/DD/YYYY HH:MM:SS": substr(10) carries the
// space and the time unchanged.
std::string auditorText(int64_t seconds) {
    std::string utc = utcText(seconds);  // YYYY-MM-DD HH:MM:SS
    return utc.substr(5, 2) + "/" + utc.substr(8, 2) + "/" + utc.substr(0, 4) + utc.substr(10);
}

// The fleet's shape.
const int kStations = 20;
const int kStreamsPerStation = 5;
const int kServersPerStation = 10;
const int kDays = 30;
// Pieces of a visit are cut on this 300-second grid, each server at its own phase within it (see
// the cut in makeFleet).
const int64_t kPass = 300;  // the auditor's periodic pass
// 2026-11-01, a month of 30 days, on the auditors' clocks.
const int64_t kFirstDay = 20758;

// One stored entry: station, stream and server are indexes into the fleet's shape; start and end
// are seconds since the epoch.
struct Piece {
    int32_t station;
    int32_t stream;
    int32_t server;
    // Hidden listeners are kept as -1 - listener, so listener 0 becomes -1 and prepare recovers
    // the number the same way.
    int32_t listener;  // < 0: no client id, the address only
    int64_t start;
    int64_t end;
};

// One log file of at most 1000 pieces from one server; finished starts as the end of its last
// piece and is later pushed back by a retry delay.
struct Upload {
    int station;
    int server;
    int64_t finished;
    std::vector<uint32_t> pieces;  // indexes into the fleet's pieces
};

// visits counts listeners' visits; a visit longer than about 55 minutes yields several pieces.
struct Fleet {
    std::vector<Piece> pieces;
    std::vector<Upload> uploads;  // in the order they arrive
    int64_t visits = 0;
};

// Visits of returning listeners, each mostly to its own stream and server,
// starting by a day's shape, 10% under a minute, some for hours.
Fleet makeFleet(int64_t wanted, int64_t population) {
    // Indexes into fleet.pieces are kept as uint32_t, so the piece count must fit in 32 bits.
    Fleet fleet;
    // A fixed seed, so the fleet is the same on every run and on both stores.
    Random random(20261213);
    // Without --listeners the population is a fortieth of the pieces, at least 1000: 3,000,000
    // pieces give 75,000 listeners.
    const int listeners = static_cast<int>(population > 0 ? population : std::max<int64_t>(1000, wanted / 40));
    // Hours' weights: night low, mornings and evenings high.
    const int weights[24] = {2, 1, 1, 1, 1, 2, 5, 9, 10, 8, 7, 7, 7, 7, 7, 7, 8, 9, 10, 10, 9, 7, 5, 3};
    // The weights add up to 143.
    int weightSum = 0;
    for (int w : weights) weightSum += w;
    // Counted in pieces, not visits: 3,000,000 wanted gives 100,001 a day, and a day may overshoot
    // by the extra pieces of its last visit.
    const int64_t perDay = wanted / kDays + 1;
    for (int day = 0; day < kDays; ++day) {
        int64_t made = 0;
        while (made < perDay) {
            int32_t listener = static_cast<int32_t>(random.below(listeners));
            // Reseeded from the listener on every visit, so own's sequence of draws is the same
            // for a listener each time; the station, its first draw, is fixed per listener.
            Random own(static_cast<uint64_t>(listener) * 7919 + 17);
            int station = static_cast<int>(own.below(kStations));
            // One visit in four takes a stream from the shared generator; otherwise the stream is
            // own's second draw. Because of that choice the server at the next line is own's
            // second or third draw, so a listener uses at most two servers.
            int stream = static_cast<int>(random.below(4) == 0 ? random.below(kStreamsPerStation)
                                                              : own.below(kStreamsPerStation));
            int server = static_cast<int>(own.below(kServersPerStation));
            int pick = static_cast<int>(random.below(weightSum)), hour = 0;
            while (pick >= weights[hour]) pick -= weights[hour++];
            // Day start, plus the hour, plus a second within that hour.
            int64_t start = (kFirstDay + day) * 86400 + hour * 3600 + random.below(3600);
            // Ten equal kinds: 1 in 10 lasts 5 to 59 s, 5 in 10 last 120 to 1799 s, 3 in 10 last
            // 1800 to 7199 s, and 1 in 10 lasts 7200 to 21599 s.
            int64_t kind = random.below(10), length;
            if (kind == 0) {
                length = 5 + random.below(55);
            } else if (kind < 6) {
                length = 120 + random.below(1680);
            } else if (kind < 9) {
                length = 1800 + random.below(5400);
            } else {
                length = 7200 + random.below(14400);
            }
            // One draw in five of own hides the client id, keeping the listener in the negative
            // encoding.
            int32_t who = own.below(5) == 0 ? -1 - listener : listener;
            // Cut at the first pass more than 55 minutes after a piece's start.
            const int64_t phase = (station * kServersPerStation + server) * 37 % kPass;
            for (int64_t at = start, end = start + length; at < end;) {
                // The first candidate lies 3301 s after the piece's start, so the cut falls more
                // than 3300 s (55 min) in.
                int64_t cut = at + 3600 - kPass + 1;
                // Rounds up to the next second whose remainder by 300 is the phase; the double
                // remainder handles C++'s negative %. With phase 37 and at 0: cut 3301, (37 -
                // 3301) % 300 is -264, +300 gives 36, so the cut is 3337.
                cut += ((phase - cut) % kPass + kPass) % kPass;
                // The last piece of a visit ends at the visit's own end, so only it may be shorter
                // than 3301 s.
                int64_t until = std::min(end, cut);
                fleet.pieces.push_back({station, stream, server, who, at, until});
                // Each piece counts toward the day's quota, not each visit.
                ++made;
                at = until;
            }
            ++fleet.visits;
        }
    }
    // Each server writes its pieces as they end, 1000 to a file.
    std::vector<std::vector<uint32_t>> byServer(kStations * kServersPerStation);
    for (uint32_t i = 0; i < fleet.pieces.size(); ++i) {
        const Piece& p = fleet.pieces[i];
        // Groups piece indexes by server, the slot being station * 10 + server.
        byServer[p.station * kServersPerStation + p.server].push_back(i);
    }
    for (std::size_t s = 0; s < byServer.size(); ++s) {
        std::vector<uint32_t>& list = byServer[s];
        // Ordered by end time, then by index when ends are equal, so the files come out the same
        // on every run.
        std::sort(list.begin(), list.end(), [&fleet](uint32_t a, uint32_t b) {
            return fleet.pieces[a].end != fleet.pieces[b].end ? fleet.pieces[a].end < fleet.pieces[b].end : a < b;
        });
        // Consecutive runs of 1000 pieces each; the last file of a server holds the remainder.
        for (std::size_t at = 0; at < list.size(); at += 1000) {
            Upload upload;
            upload.station = static_cast<int>(s / kServersPerStation);
            upload.server = static_cast<int>(s % kServersPerStation);
            upload.pieces.assign(list.begin() + static_cast<long>(at),
                                 list.begin() + static_cast<long>(std::min(list.size(), at + 1000)));
            // The list is sorted by end, so the last piece has the latest end in the file.
            upload.finished = fleet.pieces[upload.pieces.back()].end;
            fleet.uploads.push_back(std::move(upload));
        }
    }
    // They arrive in the order they were finished, give or take a few hours
    // of retries.
    for (Upload& upload : fleet.uploads) upload.finished += random.below(4 * 3600);
    std::sort(fleet.uploads.begin(), fleet.uploads.end(),
              [](const Upload& a, const Upload& b) { return a.finished < b.finished; });
    return fleet;
}

std::string stationName(int station) { return "station" + std::to_string(station); }

// Turns one synthetic file into the store's prepared form, as the receiver would after reading a
// request body.
PreparedUpload prepare(const Fleet& fleet, const Upload& upload, int number, const Markup& markup) {
    std::vector<fx::Entry> entries;
    entries.reserve(upload.pieces.size());
    for (uint32_t index : upload.pieces) {
        const Piece& p = fleet.pieces[index];
        fx::Entry entry;
        // One presentation path per station and stream, which the report groups by.
        entry.presentation = "/live/s" + std::to_string(p.station) + "/stream" + std::to_string(p.stream);
        entry.start = auditorText(p.start);
        entry.end = auditorText(p.end);
        int32_t listener = p.listener < 0 ? -1 - p.listener : p.listener;
        // A hidden listener sends no client id but still has an address, so it can be told apart
        // only by address.
        entry.clientId = p.listener < 0 ? "" : "wmt-" + std::to_string(listener);
        entry.address = "10." + std::to_string(listener >> 16 & 255) + "." + std::to_string(listener >> 8 & 255) + "." +
                        std::to_string(listener & 255);
        entries.push_back(std::move(entry));
    }
    std::string body = fx::uploadBody(stationName(upload.station), "pw",
                                      fx::logFile("f" + std::to_string(number), entries));
    // The fixture's auditor is "host"; each server is its own.
    std::string host = "server" + std::to_string(upload.server);
    // Only the first occurrence of "host" in the body is replaced.
    std::size_t at = body.find("host");
    if (at != std::string::npos) body.replace(at, 4, host);
    UploadMeta meta;
    // The delayed arrival time serves as the time the receiver got the file.
    meta.receivedAt = upload.finished;
    meta.originalFilename = "Quorvel" + std::to_string(number) + ".log";
    UploadDocument document;
    PasswordField password;
    parseUpload(body, markup, document, &password);
    PreparedUpload prepared;
    std::string error;
    // A prepare failure ends the bench with its message.
    if (!ReceiverStore::prepareUpload(meta, body, password, document, prepared, error)) fail(error);
    return prepared;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Target {
    std::string dataDir;  // SQLite
    std::string url;      // PostgreSQL
    // A non-empty url takes precedence; otherwise the SQLite data directory is used.
    StoreLocation location() const {
        if (!url.empty()) {
            StoreLocation location;
            std::string error;
            if (!StoreLocation::parse(url, location, error)) fail(error);
            return location;
        }
        return StoreLocation::dataDirectory(dataDir);
    }
};

// A fresh store beside the main one: a folder, or a database of the same server.
Target freshTarget(const Target& main, const std::string& name) {
    // Leaves main untouched; only the copy's dataDir or url is set.
    Target target;
    if (main.url.empty()) {
        target.dataDir = main.dataDir + "-" + name;
        (void)system(("rm -rf '" + target.dataDir + "' && mkdir -p '" + target.dataDir + "'").c_str());
        return target;
    }
    PGconn* db = PQconnectdb(main.url.c_str());
    if (PQstatus(db) != CONNECTION_OK) fail(PQerrorMessage(db));
    // The drop's result is ignored, so a database that is not there yet is fine; only a failed
    // create ends the bench.
    PQclear(PQexec(db, ("DROP DATABASE IF EXISTS bench_" + name).c_str()));
    PGresult* made = PQexec(db, ("CREATE DATABASE bench_" + name).c_str());
    if (PQresultStatus(made) != PGRES_COMMAND_OK) fail(PQerrorMessage(db));
    PQclear(made);
    PQfinish(db);
    std::string url = main.url;
    // Swaps only the database name in the URL, keeping any query: ".../receiver?sslmode=disable"
    // becomes ".../bench_with?sslmode=disable".
    std::size_t slash = url.rfind('/');
    std::size_t query = url.find('?', slash);
    target.url = url.substr(0, slash + 1) + "bench_" + name + (query == std::string::npos ? "" : url.substr(query));
    return target;
}

std::unique_ptr<ReceiverStore> open(const Target& target) {
    std::string error;
    std::unique_ptr<ReceiverStore> store = openReceiverStore(target.location(), error);
    if (!store) fail(error);
    return store;
}

void store(ReceiverStore& into, const PreparedUpload& upload) {
    std::string error;
    // Any result other than Stored ends the bench, with the store's error.
    if (into.storeUpload(upload, nullptr, error) != ReceiverStore::StoreResult::Stored) fail("cannot store: " + error);
}

// Takes the upper middle when the count is even: {1, 2, 3, 4} gives 3; an empty list gives 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Runs report processes for the bench and gives their peak resident size.
// Linux counts in a child's peak the memory of the process it was spawned
// from, so the spawning is done by a process forked while the bench was
// still small.
class Spawner {
public:
    // Must be called before the bench grows; main calls it before the fleet is built. The child
    // keeps the read end of down and the write end of up, and the parent keeps the other two.
    void start() {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) fail("no pipe");
        pid_ = fork();
        if (pid_ < 0) fail("cannot fork");
        if (pid_ == 0) {
            close(down[1]);
            close(up[0]);
            serve(down[0], up[1]);
            // _exit skips atexit handlers and the stdio flush, so output buffered before the fork
            // is not written a second time by the child.
            _exit(0);
        }
        close(down[0]);
        close(up[1]);
        to_ = down[1];
        from_ = up[0];
    }
    // The peak resident size in KiB and the seconds it took; fails the bench
    // when the process fails.
    std::pair<long, double> run(const std::vector<std::string>& args) {
        // Sends one argument per line and ends the request with an empty line: {"q", "report"}
        // goes out as "q\nreport\n\n".
        std::string line;
        for (const std::string& a : args) line += a + '\n';
        line += '\n';
        if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) fail("spawner gone");
        long answer[3] = {0, 0, 0};
        // The reply is three longs: the status (0 when the process exited 0), the peak resident
        // size in KiB, and the elapsed microseconds.
        if (read(from_, answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) fail("spawner gone");
        if (answer[0] != 0) fail("the report process failed");
        return {answer[1], static_cast<double>(answer[2]) / 1e6};
    }
    void stop() {
        // Closing the request pipe makes the child's read return 0, so serve returns and the child
        // exits; waitpid then reaps it.
        close(to_);
        close(from_);
        waitpid(pid_, nullptr, 0);
    }

private:
    static void serve(int in, int out) {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            std::size_t end;
            // Reads until a whole request, ending in a blank line, is buffered; end of input or an
            // error ends the loop.
            while ((end = buffer.find("\n\n")) == std::string::npos) {
                ssize_t got = read(in, chunk, sizeof chunk);
                if (got <= 0) return;
                buffer.append(chunk, static_cast<std::size_t>(got));
            }
            std::vector<std::string> args;
            // Splits the request into arguments at each newline; argv[0] is the program path given
            // to posix_spawn.
            for (std::size_t at = 0; at < end;) {
                std::size_t stop = buffer.find('\n', at);
                args.push_back(buffer.substr(at, stop - at));
                at = stop + 1;
            }
            // Drops this request and its closing blank line; any bytes of a following request stay
            // in the buffer.
            buffer.erase(0, end + 2);
            std::vector<char*> argv;
            // The pointers refer to the strings in args, which outlive the spawn.
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            // The child's standard output goes to /dev/null, so the CSV report does not mix with
            // the bench's lines; standard error is still shared.
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            // The reply is preset to failure; it is cleared only when the child is spawned, reaped
            // and exited with 0.
            long answer[3] = {1, 0, 0};
            auto began = std::chrono::steady_clock::now();
            pid_t child = 0;
            if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
                int status = 0;
                struct rusage usage;
                // wait4 returns the child's own rusage; on Linux ru_maxrss is in KiB. The time
                // includes spawning and reaping.
                if (wait4(child, &status, 0, &usage) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                    answer[0] = 0;
                    answer[1] = usage.ru_maxrss;
                    answer[2] = static_cast<long>(seconds(std::chrono::steady_clock::now() - began) * 1e6);
                }
            }
            posix_spawn_file_actions_destroy(&actions);
            // A failed write means the bench is gone, so the helper stops.
            if (write(out, answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) return;
        }
    }
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

// Builds a command line such as "PATH report --data DIR --by presentation --from A --to B --format
// csv".
std::vector<std::string> reportArgs(const std::string& qvreceiver, const Target& target, const std::string& from,
                                    const std::string& to) {
    std::vector<std::string> args = {qvreceiver, "report"};
    if (target.url.empty()) {
        args.insert(args.end(), {"--data", target.dataDir});
    } else {
        args.insert(args.end(), {"--store", target.url});
    }
    args.insert(args.end(), {"--by", "presentation", "--from", from, "--to", to, "--format", "csv"});
    return args;
}

// The bytes the store holds, and those of its rollups.
std::pair<int64_t, int64_t> storeSizes(const Target& target) {
    if (target.url.empty()) {
        struct stat st;
        int64_t total = 0;
        // The WAL file counts too, since pages not yet checkpointed live there.
        for (const char* name : {"/receiver.db", "/receiver.db-wal"}) {
            if (stat((target.dataDir + name).c_str(), &st) == 0) total += st.st_size;
        }
        sqlite3* db = nullptr;
        int64_t rollups = -1;
        if (sqlite3_open_v2((target.dataDir + "/receiver.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* q = nullptr;
            // Reads page sizes from SQLite's dbstat table; if that table is unavailable the
            // prepare fails and rollups stays -1. A sum over no rows is NULL, which reads as 0.
            if (sqlite3_prepare_v2(db,
                                   "SELECT sum(pgsize) FROM dbstat WHERE name IN ('audience', 'audience_feeds')"
                                   " OR name LIKE 'sqlite_autoindex_audience%'",
                                   -1, &q, nullptr) == SQLITE_OK &&
                sqlite3_step(q) == SQLITE_ROW) {
                rollups = sqlite3_column_int64(q, 0);
            }
            sqlite3_finalize(q);
        }
        sqlite3_close(db);
        return {total, rollups};
    }
    PGconn* db = PQconnectdb(target.url.c_str());
    int64_t total = -1, rollups = -1;
    // to_regclass gives NULL for a table that does not exist, and coalesce turns its size into 0.
    // The audience_sketches table is counted only here.
    PGresult* r = PQexec(db,
                         "SELECT pg_database_size(current_database()),"
                         " coalesce(pg_total_relation_size(to_regclass('audience')), 0)"
                         " + coalesce(pg_total_relation_size(to_regclass('audience_feeds')), 0)"
                         " + coalesce(pg_total_relation_size(to_regclass('audience_sketches')), 0)");
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
        total = atoll(PQgetvalue(r, 0, 0));
        rollups = atoll(PQgetvalue(r, 0, 1));
    }
    PQclear(r);
    PQfinish(db);
    return {total, rollups};
}


}  // namespace

int main(int argc, char** argv) {
    Target target;
    std::string qvreceiver;
    // The defaults are 3,000,000 pieces, 3 rounds, 120 ingest uploads, and the population derived
    // from the pieces.
    int64_t wanted = 3000000;
    int rounds = 3;
    int ingestUploads = 120;
    int64_t population = 0;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        // Every option takes a value, so an option left without one is an error.
        if (i + 1 >= argc) fail("missing value for " + option);
        std::string value = argv[++i];
        if (option == "--data") {
            target.dataDir = value;
        } else if (option == "--store") {
            target.url = value;
        } else if (option == "--qvreceiver") {
            qvreceiver = value;
        } else if (option == "--pieces") {
            wanted = atoll(value.c_str());
        } else if (option == "--rounds") {
            rounds = atoi(value.c_str());
        } else if (option == "--listeners") {
            population = atoll(value.c_str());
        } else if (option == "--ingest-uploads") {
            ingestUploads = atoi(value.c_str());
        } else {
            fail("unknown option " + option);
        }
    }
    // Exactly one of --data and --store must be given: empty() being equal for both means neither
    // or both were.
    if (target.dataDir.empty() == target.url.empty() || qvreceiver.empty() || wanted < 1000 || rounds < 1) {
        fail("usage: audience_bench (--data DIR | --store URL) --qvreceiver PATH [--pieces N] [--rounds N]");
    }
    Spawner spawner;
    // Started before the fleet fills memory, so the report processes' peaks are not inflated by
    // the bench.
    spawner.start();
    const char* kind = target.url.empty() ? "sqlite" : "postgresql";
    std::string error;
    if (target.url.empty() && !makeDataDirectory(target.dataDir, true, error)) fail(error);
    // The markup is shared by every parseUpload call in prepare.
    Markup markup = Markup::fromScrambledTable();
    Fleet fleet = makeFleet(wanted, population);
    printf("audience/%s: fleet of %zu pieces (%lld visits) over %d days, %d stations x %d streams on %d servers each,"
           " %zu uploads\n",
           kind, fleet.pieces.size(), static_cast<long long>(fleet.visits), kDays, kStations, kStreamsPerStation,
           kServersPerStation, fleet.uploads.size());
    fflush(stdout);

    // Ingest, one upload to each store in turn.
    bool ok = true;
    if (ingestUploads > 0) {
        // The two ingest stores are separate from the main one, so the main load and the reports
        // do not see their data.
        Target with = freshTarget(target, "with"), without = freshTarget(target, "without");
        std::unique_ptr<ReceiverStore> a = open(with), b = open(without);
        // Store b is the same store with rollups turned off, which is the only difference between
        // the two sides.
        b->keepRollups(false);
        // Ingest is what the receiver does with an upload's body: parse it,
        // digest and compress it, store it; the store's part is shown apart.
        double withSeconds = 0, withoutSeconds = 0, withStore = 0, withoutStore = 0;
        int count = std::min<int>(ingestUploads, static_cast<int>(fleet.uploads.size()));
        for (int n = 0; n < count; ++n) {
            // The first store alternates by upload: for n = 0 rollups go first, for n = 1 turn 0
            // gives (true == false), so the store without rollups goes first.
            bool first = n % 2 == 0;
            for (int turn = 0; turn < 2; ++turn) {
                bool rollups = (turn == 0) == first;
                auto began = std::chrono::steady_clock::now();
                // Each store's turn parses and prepares its own copy, so both totals include the
                // same kind of work.
                PreparedUpload upload = prepare(fleet, fleet.uploads[static_cast<std::size_t>(n)], n, markup);
                auto prepared = std::chrono::steady_clock::now();
                store(rollups ? *a : *b, upload);
                auto stored = std::chrono::steady_clock::now();
                (rollups ? withSeconds : withoutSeconds) += seconds(stored - began);
                (rollups ? withStore : withoutStore) += seconds(stored - prepared);
            }
        }
        // Whole-ingest time with rollups over time without; the bar is 1.3.
        double ratio = withSeconds / withoutSeconds;
        bool pass = ratio <= 1.3;
        ok = ok && pass;
        printf("audience/%s ingest: %d uploads, with rollups %.2f s, without %.2f s, ratio %.3f (bar 1.3): %s;"
               " the store's part alone %.2f s against %.2f s, ratio %.3f\n",
               kind, count, withSeconds, withoutSeconds, ratio, pass ? "PASS" : "FAIL", withStore, withoutStore,
               withStore / withoutStore);
        fflush(stdout);
    }

    // The whole fleet, once.
    {
        // This store handle lives only for the load; the reports open a new one.
        std::unique_ptr<ReceiverStore> main = open(target);
        auto began = std::chrono::steady_clock::now();
        for (std::size_t n = 0; n < fleet.uploads.size(); ++n) {
            store(*main, prepare(fleet, fleet.uploads[n], static_cast<int>(n), markup));
        }
        double took = seconds(std::chrono::steady_clock::now() - began);
        // Measured while the store is still open, after the last upload.
        std::pair<int64_t, int64_t> sizes = storeSizes(target);
        printf("audience/%s load: %zu pieces in %.1f s (%.0f pieces/s, parsing and preparing included); store %.1f MiB,"
               " of it rollups %.1f MiB (without them about %.1f MiB)\n",
               kind, fleet.pieces.size(), took, static_cast<double>(fleet.pieces.size()) / took,
               static_cast<double>(sizes.first) / 1048576.0, static_cast<double>(sizes.second) / 1048576.0,
               static_cast<double>(sizes.first - sizes.second) / 1048576.0);
        fflush(stdout);
    }

    // Reports: the last day and the whole month, from rollups and from pieces.
    std::unique_ptr<ReceiverStore> main = open(target);
    struct Run {
        const char* name;
        int64_t fromDay;
        AudienceSource source;
        std::vector<double> times;
    };
    // The one-day runs start at the last day; all four end at the same second, the end of the
    // thirtieth day.
    std::vector<Run> runs = {{"1 day, rollups", kFirstDay + kDays - 1, AudienceSource::Rollups, {}},
                             {"30 days, rollups", kFirstDay, AudienceSource::Rollups, {}},
                             {"1 day, pieces", kFirstDay + kDays - 1, AudienceSource::Pieces, {}},
                             {"30 days, pieces", kFirstDay, AudienceSource::Pieces, {}}};
    // Each slot keeps the report of the last round, for the comparisons below.
    std::vector<AudienceReport> results(runs.size());
    // Every round runs all four queries in turn, so a slow moment of the machine falls on all of
    // them.
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t r = 0; r < runs.size(); ++r) {
            AudienceQuery query;
            query.by = ReportBy::Presentation;
            query.from = runs[r].fromDay * 86400;
            query.to = (kFirstDay + kDays) * 86400;
            query.source = runs[r].source;
            std::string error;
            AudienceReport report;
            auto began = std::chrono::steady_clock::now();
            if (!runAudienceReport(*main, query, report, error)) fail(error);
            runs[r].times.push_back(seconds(std::chrono::steady_clock::now() - began));
            results[r] = std::move(report);
        }
    }
    // Cume from the sketches, where the store keeps them.
    std::vector<double> estimateTimes;
    AudienceReport estimated;
    // Runs only on stores that report they can estimate cume; estimateTimes stays empty otherwise,
    // which skips the summary below.
    if (main->estimatesCume()) {
        for (int round = 0; round < rounds; ++round) {
            AudienceQuery query;
            query.by = ReportBy::Presentation;
            query.from = kFirstDay * 86400;
            query.to = (kFirstDay + kDays) * 86400;
            query.cume = CumeMode::Estimate;
            std::string error;
            auto began = std::chrono::steady_clock::now();
            if (!runAudienceReport(*main, query, estimated, error)) fail(error);
            estimateTimes.push_back(seconds(std::chrono::steady_clock::now() - began));
        }
    }
    // Closes the bench's own store handle before any report process runs.
    main.reset();
    for (std::size_t r = 0; r < runs.size(); ++r) {
        printf("audience/%s report by stream and daypart, %s: median %.1f ms of %d rounds, %zu rows\n", kind,
               runs[r].name, median(runs[r].times) * 1000.0, rounds, results[r].rows.size());
    }
    // Both ways the same figures.
    for (std::size_t r : {std::size_t(0), std::size_t(1)}) {
        const AudienceReport& a = results[r];
        const AudienceReport& b = results[r + 2];
        // Rows are compared only by count; the totals are compared measure by measure, exactly.
        bool same = a.rows.size() == b.rows.size() && a.totals.size() == b.totals.size();
        for (std::size_t i = 0; same && i < a.totals.size(); ++i) {
            const AudienceMeasures& x = a.totals[i].measures;
            const AudienceMeasures& y = b.totals[i].measures;
            same = x.sessions == y.sessions && x.shortSessions == y.shortSessions &&
                   x.listeningSeconds == y.listeningSeconds && x.quarterListeners == y.quarterListeners &&
                   x.peak == y.peak && x.cume == y.cume;
        }
        if (!same) {
            printf("audience/%s: %s and %s disagree: FAIL\n", kind, runs[r].name, runs[r + 2].name);
            ok = false;
        }
    }
    double day = median(runs[0].times), month = median(runs[1].times);
    // The 30-day rollup median must be at most 1.5 times the 1-day one and under a second.
    bool rangePass = month <= 1.5 * day, timePass = month < 1.0;
    std::pair<long, double> process =
        spawner.run(reportArgs(qvreceiver, target, dayText(kFirstDay), dayText(kFirstDay + kDays)));
    // The peak is in KiB, so the bar of 64 MiB is 65536 KiB.
    bool memoryPass = process.first < 64 * 1024;
    ok = ok && rangePass && timePass && memoryPass;
    printf("audience/%s: 30 days / 1 day from rollups %.3f (bar 1.5): %s; 30 days %.1f ms (bar 1000): %s;"
           " its report process %.1f MiB at most (bar 64), %.0f ms: %s; from pieces 1 day %.1f ms, 30 days %.1f ms\n",
           kind, month / day, rangePass ? "PASS" : "FAIL", month * 1000.0, timePass ? "PASS" : "FAIL",
           static_cast<double>(process.first) / 1024.0, process.second * 1000.0, memoryPass ? "PASS" : "FAIL",
           median(runs[2].times) * 1000.0, median(runs[3].times) * 1000.0);
    if (!estimateTimes.empty()) {
        std::vector<std::string> args = reportArgs(qvreceiver, target, dayText(kFirstDay), dayText(kFirstDay + kDays));
        // The exact-cume process is the one already run for the memory bar.
        std::pair<long, double> exactProcess = process;
        args.insert(args.end(), {"--cume", "estimate"});
        std::pair<long, double> estimateProcess = spawner.run(args);
        const AudienceReport& exact = results[1];
        double worst = 0;
        // Totals are paired by position, so both reports must have the same number.
        bool within = exact.totals.size() == estimated.totals.size();
        for (std::size_t i = 0; within && i < exact.totals.size(); ++i) {
            const AudienceMeasures& e = estimated.totals[i].measures;
            double off = std::fabs(static_cast<double>(e.cume - exact.totals[i].measures.cume));
            // The worst relative error over the totals; a total whose exact cume is 0 adds 0.
            worst = std::max(worst, exact.totals[i].measures.cume > 0
                                        ? off / static_cast<double>(exact.totals[i].measures.cume) : 0.0);
            // Each estimate must lie within its own reported error bound of the exact cume.
            within = within && off <= e.cumeError;
        }
        ok = ok && within;
        // The first estimate after the load makes the sketches of the days
        // the uploads changed; the rounds after it find them made.
        printf("audience/%s cume over 30 days: exact %.1f ms (process %.1f MiB), estimated %.1f ms (process %.1f MiB;"
               " the first, which made the sketches, %.1f ms); the estimated totals within %.2f%% of the exact ones,"
               " inside their bound: %s\n",
               kind, month * 1000.0, static_cast<double>(exactProcess.first) / 1024.0,
               median(estimateTimes) * 1000.0, static_cast<double>(estimateProcess.first) / 1024.0,
               estimateTimes.front() * 1000.0, worst * 100.0, within ? "PASS" : "FAIL");
    }
    spawner.stop();
    // Returns 1 when any bar or comparison failed; setup errors have already exited with 2.
    return ok ? 0 : 1;
}
