// Sessions stored per second on PostgreSQL: by one receiver, and by two
// receivers sharing one database with the clients split between them,
// against the floor: the same rows loaded by a minimal libpq program.
//
// The receivers are qvreceiver processes (qvreceiver serve --store ...), as
// they are deployed: each has its own connection pool and credential cache,
// and the CPU each one spends can be told apart from the clients' (this
// process) and the server's (the postmaster and its children), which is
// what says what runs out first on a small machine. One receiver is a
// process too, so that one and two differ only in the count.
//
// Every round gets a database of its own (CREATE DATABASE, then DROP
// DATABASE WITH (FORCE)), its tables made by opening a PostgresqlStore on it.
// The floor loads each upload in one transaction: the upload row with its
// compressed document, and its sessions into the day's partition, both with
// COPY in binary form, over as many connections at once as there are clients
// (of 1, 2, 3, 6 and 8 connections, 6 and 8 were the fastest on a 2-core
// machine; 1 took almost three times as long, waiting on each commit).
// Besides the ratios the program prints the bytes of an upload on the wire,
// the bytes stored per session, and the CPU each side spent in the rounds.
//
//   pgstore_bench --store postgresql://... --qvreceiver PATH [--clients N] [--uploads N]
//                 [--entries N] [--rounds N] [--floor-connections N (default: one per client)]
//                 [--receiver-workers N] [--bar X] [benchmark flags]
#include "bench/common/alternating_rounds.h"
#include "bench/common/upload_clients.h"
#include "receiver/store/copy_rows.h"
#include "receiver/store/postgresql_store.h"
#include "receiver/intake/receiver_server.h"

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <libpq-fe.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

int gClients = 8;
int gUploads = 8;  // per client
int gEntries = 1000;
int gFloorConnections = 0;  // 0: one per client
std::string gReceiverWorkers;  // empty: the receiver's default
std::string gAdminAddress;  // the server's maintenance database
std::string gQvreceiver;
std::string gRoot;
int gFresh = 0;
int64_t gReceivedAt = 0;  // the floor's rows: today, as the receivers stamp theirs
UploadWorkload gWork;
SSL_CTX* gClientContext = nullptr;
PGconn* gAdmin = nullptr;
pid_t gPostmaster = 0;
long gTicks = 100;

void fail(const std::string& message) {
    fprintf(stderr, "pgstore_bench: %s\n", message.c_str());
    exit(1);
}

std::string trimmed(const char* text) {
    std::string out = text == nullptr ? "" : text;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

void exec(PGconn* connection, const std::string& sql) {
    PGresult* result = PQexec(connection, sql.c_str());
    ExecStatusType status = PQresultStatus(result);
    std::string error = trimmed(PQresultErrorMessage(result));
    PQclear(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(sql + ": " + error);
}

// The first column of a one-row query, as text.
std::string single(PGconn* connection, const std::string& sql) {
    PGresult* result = PQexec(connection, sql.c_str());
    if (PQresultStatus(result) != PGRES_TUPLES_OK || PQntuples(result) != 1) {
        std::string error = trimmed(PQresultErrorMessage(result));
        PQclear(result);
        fail(sql + ": " + error);
    }
    std::string value = PQgetvalue(result, 0, 0);
    PQclear(result);
    return value;
}

PGconn* connectTo(const std::string& address) {
    PGconn* connection = PQconnectdb(address.c_str());
    if (PQstatus(connection) != CONNECTION_OK) fail("cannot connect: " + trimmed(PQerrorMessage(connection)));
    return connection;
}

// The address of database name on the same server.
std::string databaseAddress(const std::string& name) {
    return gAdminAddress.substr(0, gAdminAddress.rfind('/') + 1) + name;
}

struct Database {
    std::string name;
    std::string address;
};

// A new empty database with the store's tables.
Database freshDatabase() {
    Database database;
    database.name = "qvbench_" + std::to_string(++gFresh);
    database.address = databaseAddress(database.name);
    exec(gAdmin, "CREATE DATABASE " + database.name);
    PostgresqlStore store;
    std::string error;
    if (!store.open(database.address, error)) fail(error);
    if (store.addAccount(kBenchBroadcaster, gWork.accountHash, false, 0, error) != ReceiverStore::AccountResult::Done) {
        fail("cannot add the account: " + error);
    }
    return database;  // the store closes its connections: awaitDisconnected before reading totals
}

void awaitDisconnected(const std::string& database);

void dropDatabase(const Database& database) { exec(gAdmin, "DROP DATABASE " + database.name + " WITH (FORCE)"); }

int64_t countSessions(PGconn* connection) { return atoll(single(connection, "SELECT count(*) FROM sessions").c_str()); }

// ---- CPU time, from /proc

// Fields of /proc/PID[/task/TID]/stat after the command name: [0] is the
// state, [1] the parent, [11] utime, [12] stime, [13] cutime, [14] cstime.
bool statFields(const std::string& path, std::vector<std::string>& fields) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return false;
    size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 2));
    fields.clear();
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields.size() > 14;
}

double ticks(const std::vector<std::string>& fields, bool children) {
    long long sum = atoll(fields[11].c_str()) + atoll(fields[12].c_str());
    if (children) sum += atoll(fields[13].c_str()) + atoll(fields[14].c_str());
    return static_cast<double>(sum) / static_cast<double>(gTicks);
}

// Seconds of CPU the postmaster and all its children used, the ones that
// ended (their time is the postmaster's children's time once reaped) and
// the ones alive.
double postgresCpu() {
    std::vector<std::string> fields;
    if (!statFields("/proc/" + std::to_string(gPostmaster) + "/stat", fields)) fail("the server is gone");
    double total = ticks(fields, true);
    std::string parent = std::to_string(gPostmaster);
    DIR* proc = opendir("/proc");
    if (proc == nullptr) fail("cannot read /proc");
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        if (statFields(std::string("/proc/") + entry->d_name + "/stat", fields) && fields[1] == parent) {
            total += ticks(fields, true);
        }
    }
    closedir(proc);
    return total;
}

// Seconds of CPU of each thread of pid, by thread id.
std::map<std::string, double> threadCpu(pid_t pid) {
    std::map<std::string, double> threads;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(dir.c_str());
    if (tasks == nullptr) return threads;
    std::vector<std::string> fields;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        if (statFields(dir + "/" + entry->d_name + "/stat", fields)) threads[entry->d_name] = ticks(fields, false);
    }
    closedir(tasks);
    return threads;
}

double processCpu(pid_t pid) {
    std::vector<std::string> fields;
    return statFields("/proc/" + std::to_string(pid) + "/stat", fields) ? ticks(fields, false) : 0;
}

double selfCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What one round spent: CPU in cores (CPU seconds over wall seconds), and
// the server's write-ahead log.
struct RoundCpu {
    double receivers = 0;     // all receiver processes together
    double busiestReceiver = 0;
    double busiestThread = 0;  // the busiest single thread of any receiver
    double postgres = 0;
    double bench = 0;          // this process: the clients, or the floor's loader
    double walBytes = 0;
    double walSyncs = 0;
    double wall = 0;           // seconds
};

// A round's wall time and the CPU this process and the server spent in it,
// per second of that wall time.
RoundCpu roundCpu(double wall, double benchBefore, double postgresBefore) {
    RoundCpu cpu;
    cpu.wall = wall;
    cpu.bench = (selfCpu() - benchBefore) / wall;
    cpu.postgres = (postgresCpu() - postgresBefore) / wall;
    return cpu;
}

// The server's write-ahead log totals since it started: bytes and flushes
// to disk. Server processes report theirs at commit (at most once a second)
// and when they end, so a round reads them after its connections closed.
struct Wal {
    double bytes = 0;
    double syncs = 0;
};
// Waits (at most 10 s) until no server process serves database any more, so
// that theirs are in the totals.
void awaitDisconnected(const std::string& database) {
    std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + database + "'";
    for (int waited = 0; waited < 10000; waited += 5) {
        PGresult* result = PQexec(gAdmin, sql.c_str());
        bool gone = PQresultStatus(result) == PGRES_TUPLES_OK && atoi(PQgetvalue(result, 0, 0)) == 0;
        PQclear(result);
        if (gone) {
            // A process leaves that list a moment before it reports its totals.
            usleep(20000);
            return;
        }
        usleep(5000);
    }
    fail("the server still serves " + database);
}

Wal walTotals() {
    // This connection's own (CREATE and DROP DATABASE write megabytes) are
    // reported before the server answers the next statement.
    exec(gAdmin, "SELECT pg_stat_force_next_flush()");
    PGresult* result = PQexec(gAdmin, "SELECT wal_bytes, wal_sync FROM pg_stat_wal");
    Wal wal;
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1) {
        wal.bytes = atof(PQgetvalue(result, 0, 0));
        wal.syncs = atof(PQgetvalue(result, 0, 1));
    }
    PQclear(result);
    return wal;
}

std::map<std::string, std::vector<RoundCpu>> gCpu;

// ---- receivers

struct Receiver {
    pid_t pid = 0;
    int port = 0;
    double cpuBefore = 0;
    std::map<std::string, double> threadsBefore;
};

Receiver startReceiver(const Database& database, int index) {
    std::string dir = gRoot + "/receiver" + std::to_string(gFresh) + "-" + std::to_string(index);
    std::string portFile = dir + "/port";
    if (system(("mkdir -p '" + dir + "'").c_str()) != 0) fail("cannot make " + dir);
    std::string errorFile = dir + "/stderr";
    std::vector<const char*> args{gQvreceiver.c_str(), "serve", "--data", dir.c_str(), "--store",
                                  database.address.c_str(), "--port-file", portFile.c_str(), "--quiet",
                                  "--grace", "5"};
    if (!gReceiverWorkers.empty()) {
        args.push_back("--workers");
        args.push_back(gReceiverWorkers.c_str());
    }
    args.push_back(nullptr);
    Receiver receiver;
    receiver.pid = fork();
    if (receiver.pid < 0) fail("cannot fork");
    if (receiver.pid == 0) {
        // Only calls that are safe between fork and exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int out = open("/dev/null", O_WRONLY);
        int err = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) dup2(out, 1);
        if (err >= 0) dup2(err, 2);
        execv(gQvreceiver.c_str(), const_cast<char* const*>(args.data()));
        _exit(127);
    }
    // Bounded: a receiver that is not listening within 30 s is a failure.
    for (int waited = 0; receiver.port == 0; waited += 10) {
        std::ifstream in(portFile);
        if (in >> receiver.port) break;
        int status = 0;
        if (waited > 30000 || waitpid(receiver.pid, &status, WNOHANG) == receiver.pid) {
            fail("qvreceiver did not start (see " + dir + "/stderr)");
        }
        usleep(10000);
    }
    // The account's one key derivation, then as many uploads at once as the
    // receiver has workers, so that its pool holds that many connections
    // to the server (a running receiver's are open already) and the day's
    // partition exists before the clock runs.
    std::string tag = "warm-up-" + std::to_string(index);
    std::string reply = exchangeUpload(gClientContext, receiver.port, warmUpRequest(tag));
    if (!acceptedReply(reply)) fail("the warm-up upload was refused: " + reply);
    std::vector<std::vector<std::string>> warmUps;
    int workers = gReceiverWorkers.empty() ? ReceiverOptions().workers : atoi(gReceiverWorkers.c_str());
    for (int i = 0; i < workers; ++i) warmUps.push_back({warmUpRequest(tag + "-" + std::to_string(i))});
    if (sendUploads(gClientContext, {receiver.port}, warmUps) != 0) fail("a warm-up upload was refused");
    return receiver;
}

void stopReceiver(const Receiver& receiver) {
    kill(receiver.pid, SIGTERM);
    int status = 0;
    waitpid(receiver.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("a receiver did not stop cleanly");
}

// Bytes of the first one-receiver round, for the report.
WireBytes gWire;
bool gWireMeasured = false;
int64_t gUploadBytes = -1, gSessionBytes = -1, gStoredSessions = -1;

void measureStorage(PGconn* connection) {
    gUploadBytes = atoll(single(connection, "SELECT pg_total_relation_size('uploads')").c_str());
    gSessionBytes = atoll(
        single(connection, "SELECT coalesce(sum(pg_total_relation_size(relid)), 0) FROM pg_partition_tree('sessions')")
            .c_str());
    gStoredSessions = countSessions(connection);
}

void runReceivers(benchmark::State& state, int count, const char* name) {
    for (auto _ : state) {
        state.PauseTiming();
        Database database = freshDatabase();
        awaitDisconnected(database.name);
        std::vector<Receiver> receivers;
        std::vector<int> ports;
        for (int i = 0; i < count; ++i) {
            receivers.push_back(startReceiver(database, i));
            ports.push_back(receivers.back().port);
        }
        for (Receiver& receiver : receivers) {
            receiver.cpuBefore = processCpu(receiver.pid);
            receiver.threadsBefore = threadCpu(receiver.pid);
        }
        Wal walBefore = walTotals();
        double postgresBefore = postgresCpu();
        double benchBefore = selfCpu();
        bool measureWire = count == 1 && !gWireMeasured;
        WireBytes wire;  // every round reads its replies the same way; the first one-receiver round reports
        auto started = std::chrono::steady_clock::now();
        state.ResumeTiming();
        int notAccepted = sendUploads(gClientContext, ports, gWork.requests, &wire);
        state.PauseTiming();
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        RoundCpu cpu = roundCpu(wall, benchBefore, postgresBefore);
        for (const Receiver& receiver : receivers) {
            double spent = (processCpu(receiver.pid) - receiver.cpuBefore) / wall;
            cpu.receivers += spent;
            cpu.busiestReceiver = std::max(cpu.busiestReceiver, spent);
            for (const auto& thread : threadCpu(receiver.pid)) {
                auto before = receiver.threadsBefore.find(thread.first);
                double start = before == receiver.threadsBefore.end() ? 0 : before->second;
                cpu.busiestThread = std::max(cpu.busiestThread, (thread.second - start) / wall);
            }
        }
        for (const Receiver& receiver : receivers) stopReceiver(receiver);
        awaitDisconnected(database.name);
        Wal walAfter = walTotals();
        cpu.walBytes = walAfter.bytes - walBefore.bytes;
        cpu.walSyncs = walAfter.syncs - walBefore.syncs;
        gCpu[name].push_back(cpu);
        PGconn* connection = connectTo(database.address);
        int64_t stored = countSessions(connection);
        if (notAccepted == 0 && stored == gWork.sessions) {
            if (measureWire) {
                gWire = wire;
                gWireMeasured = true;
                measureStorage(connection);
            }
        } else {
            state.SkipWithError("not every upload was stored");
        }
        PQfinish(connection);
        dropDatabase(database);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * gWork.sessions);
}

void BM_OneReceiver(benchmark::State& state) { runReceivers(state, 1, "one"); }
void BM_TwoReceivers(benchmark::State& state) { runReceivers(state, 2, "two"); }

// ---- the floor


bool command(PGconn* connection, const char* sql) {
    PGresult* result = PQexec(connection, sql);
    bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    return ok;
}

bool copy(PGconn* connection, const char* sql, const std::string& data) {
    PGresult* started = PQexec(connection, sql);
    bool ok = PQresultStatus(started) == PGRES_COPY_IN;
    PQclear(started);
    if (!ok) return false;
    ok = PQputCopyData(connection, data.data(), static_cast<int>(data.size())) == 1;
    ok = PQputCopyEnd(connection, ok ? nullptr : "not sent") == 1 && ok;
    PGresult* done = PQgetResult(connection);
    ok = ok && PQresultStatus(done) == PGRES_COMMAND_OK;
    PQclear(done);
    while (PGresult* more = PQgetResult(connection)) PQclear(more);
    return ok;
}

const char kCopyUpload[] =
    "COPY uploads(id, broadcaster, file_key, content_digest, received_at, peer, original_filename,"
    " auditor_version, headers, upload_time, address, host, version, entry_count, damaged_entries, document,"
    " document_size, document_digest) FROM STDIN (FORMAT binary)";

// One upload in one transaction; its id is given, the database being fresh.
bool loadUpload(PGconn* connection, int64_t id, const PreparedUpload& upload) {
    int64_t day = utcDay(upload.meta.receivedAt);
    const UploadDocument& document = upload.document;
    CopyRows row;
    row.row(18);
    row.int8(id);
    row.bytes(upload.broadcaster);
    row.bytes(upload.fileKey);
    row.bytes(upload.contentDigest);
    row.int8(upload.meta.receivedAt);
    row.bytes(upload.meta.peer);
    row.bytes(upload.meta.originalFilename);
    row.bytes(upload.meta.auditorVersion);
    row.bytes(upload.meta.headerBlock);
    row.bytes(document.uploadTime);
    row.bytes(document.address);
    row.bytes(document.host);
    row.bytes(document.version);
    row.int8(static_cast<int64_t>(document.entries.size()));
    row.int8(document.damagedEntries);
    row.bytes(upload.archived.compressed);
    row.int8(upload.archived.size);
    row.bytes(upload.archived.digest);
    CopyRows sessions;
    PostgresqlStore::addSessionRows(sessions, day, id, upload.broadcaster, document.host, document.entries);
    return command(connection, "BEGIN") && copy(connection, kCopyUpload, row.finish()) &&
           copy(connection, PostgresqlStore::kCopySessions, sessions.finish()) && command(connection, "COMMIT");
}

void BM_Floor(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Database database = freshDatabase();
        awaitDisconnected(database.name);
        std::vector<PGconn*> connections;
        for (int i = 0; i < gFloorConnections; ++i) connections.push_back(connectTo(database.address));
        int64_t day = utcDay(gReceivedAt);
        exec(connections[0], "CREATE TABLE " + PostgresqlStore::partitionName(day) +
                                 " PARTITION OF sessions FOR VALUES FROM (" + std::to_string(day) + ") TO (" +
                                 std::to_string(day + 1) + ")");
        Wal walBefore = walTotals();
        double postgresBefore = postgresCpu();
        double benchBefore = selfCpu();
        std::atomic<size_t> next(0);
        std::atomic<int> failed(0);
        auto started = std::chrono::steady_clock::now();
        state.ResumeTiming();
        std::vector<std::thread> loaders;
        for (PGconn* connection : connections) {
            loaders.emplace_back([&, connection] {
                for (size_t i; (i = next++) < gWork.rows.size();) {
                    if (!loadUpload(connection, static_cast<int64_t>(i) + 1, gWork.rows[i])) ++failed;
                }
            });
        }
        for (std::thread& loader : loaders) loader.join();
        state.PauseTiming();
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        RoundCpu cpu = roundCpu(wall, benchBefore, postgresBefore);
        if (failed != 0) fprintf(stderr, "pgstore_bench: %s\n", trimmed(PQerrorMessage(connections[0])).c_str());
        int64_t stored = countSessions(connections[0]);
        for (PGconn* connection : connections) PQfinish(connection);
        awaitDisconnected(database.name);
        Wal walAfter = walTotals();
        cpu.walBytes = walAfter.bytes - walBefore.bytes;
        cpu.walSyncs = walAfter.syncs - walBefore.syncs;
        gCpu["floor"].push_back(cpu);
        if (failed != 0 || stored != gWork.sessions) state.SkipWithError("the floor did not store every row");
        dropDatabase(database);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * gWork.sessions);
}

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void printCpu(const char* name, const char* label) {
    const std::vector<RoundCpu>& rounds = gCpu[name];
    auto median = [&](double RoundCpu::*field) {
        std::vector<double> values;
        for (const RoundCpu& round : rounds) values.push_back(round.*field);
        return medianOf(values);
    };
    // CPU microseconds per session: what the machine's load does not change.
    auto perSession = [&](double RoundCpu::*field) {
        std::vector<double> values;
        for (const RoundCpu& round : rounds) values.push_back(round.*field * round.wall);
        return medianOf(values) / static_cast<double>(gWork.sessions) * 1e6;
    };
    double receivers = median(&RoundCpu::receivers);
    double postgres = median(&RoundCpu::postgres);
    double bench = median(&RoundCpu::bench);
    const char* side = receivers > 0 ? "clients" : "loader";
    printf("  %-14s cores busy: ", label);
    if (receivers > 0) {
        printf("receivers %.2f (busiest process %.2f, busiest thread %.2f), ", receivers,
               median(&RoundCpu::busiestReceiver), median(&RoundCpu::busiestThread));
    }
    printf("postgres %.2f, %s %.2f; all %.2f of %ld\n", postgres, side, bench, receivers + postgres + bench,
           sysconf(_SC_NPROCESSORS_ONLN));
    printf("  %-14s CPU per session: ", "");
    if (receivers > 0) printf("receivers %.1f us, ", perSession(&RoundCpu::receivers));
    printf("postgres %.1f us, %s %.1f us\n", perSession(&RoundCpu::postgres), side, perSession(&RoundCpu::bench));
    printf("  %-14s WAL %.0f bytes per session, %.2f flushes per upload\n", "",
           median(&RoundCpu::walBytes) / static_cast<double>(gWork.sessions),
           median(&RoundCpu::walSyncs) / static_cast<double>(gWork.rows.size()));
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    double bar = 2.0;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        bool valued = i + 1 < argc;
        if (option == "--clients" && valued) {
            gClients = atoi(argv[++i]);
        } else if (option == "--uploads" && valued) {
            gUploads = atoi(argv[++i]);
        } else if (option == "--entries" && valued) {
            gEntries = atoi(argv[++i]);
        } else if (option == "--rounds" && valued) {
            rounds = atoi(argv[++i]);
        } else if (option == "--floor-connections" && valued) {
            gFloorConnections = atoi(argv[++i]);
        } else if (option == "--receiver-workers" && valued) {
            gReceiverWorkers = argv[++i];
        } else if (option == "--bar" && valued) {
            bar = atof(argv[++i]);
        } else if (option == "--store" && valued) {
            gAdminAddress = argv[++i];
        } else if (option == "--qvreceiver" && valued) {
            gQvreceiver = argv[++i];
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (gFloorConnections == 0) gFloorConnections = gClients;
    if (gClients < 1 || gUploads < 1 || gEntries < 1 || rounds < 1 || gFloorConnections < 1) {
        fail("counts must be positive");
    }
    if (gAdminAddress.empty() || gQvreceiver.empty()) fail("--store ADDRESS and --qvreceiver PATH are required");
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    gTicks = sysconf(_SC_CLK_TCK);
    gClientContext = SSL_CTX_new(TLS_client_method());
    if (gClientContext == nullptr) fail("no TLS context");
    char pattern[] = "/tmp/qvpgbench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) fail("no temporary directory");
    gRoot = pattern;
    gAdmin = connectTo(gAdminAddress);
    {
        // The postmaster is the parent of this connection's server process.
        std::vector<std::string> fields;
        std::string backend = single(gAdmin, "SELECT pg_backend_pid()");
        if (!statFields("/proc/" + backend + "/stat", fields)) fail("the server is not on this machine");
        gPostmaster = static_cast<pid_t>(atol(fields[1].c_str()));
    }
    gReceivedAt = static_cast<int64_t>(time(nullptr));
    gWork = makeUploadWorkload(gClients, gUploads, gEntries, gReceivedAt);

    std::vector<double> medians = runAlternatingRounds(
        rounds, {{"pg/one_receiver", BM_OneReceiver}, {"pg/two_receivers", BM_TwoReceivers}, {"pg/copy_floor", BM_Floor}},
        1);
    PQfinish(gAdmin);
    (void)system(("rm -rf '" + gRoot + "'").c_str());
    double one = medians[0], two = medians[1], floor = medians[2];
    if (one <= 0 || two <= 0 || floor <= 0) {
        fprintf(stderr, "pgstore_bench: no ratio (a run failed)\n");
        return 1;
    }
    double sessions = static_cast<double>(gWork.sessions);
    double uploads = static_cast<double>(gWork.rows.size());
    size_t requestBytes = 0;
    for (const auto& client : gWork.requests) {
        for (const std::string& request : client) requestBytes += request.size();
    }
    printf("pgstore: %d clients x %d uploads x %d entries over TLS, median of %d alternating rounds:\n", gClients,
           gUploads, gEntries, rounds);
    printf("  one receiver   %8.1f ms (%6.0f sessions/s)  one/floor %.3f (bar %.1f): %s\n", one,
           sessions / one * 1000.0, one / floor, bar, one / floor <= bar ? "PASS" : "FAIL");
    printf("  two receivers  %8.1f ms (%6.0f sessions/s)  two/floor %.3f\n", two, sessions / two * 1000.0,
           two / floor);
    printf("  COPY floor     %8.1f ms (%6.0f sessions/s)  %d connections\n", floor, sessions / floor * 1000.0,
           gFloorConnections);
    printf("  wire: %.0f bytes per upload request (HTTP); over TLS %.0f sent + %.0f received per upload (TCP payload)\n",
           static_cast<double>(requestBytes) / uploads, static_cast<double>(gWire.sent) / uploads,
           static_cast<double>(gWire.received) / uploads);
    if (gStoredSessions > 0) {
        printf("  stored: %.1f bytes per session (uploads %lld + sessions %lld bytes for %lld sessions)\n",
               static_cast<double>(gUploadBytes + gSessionBytes) / static_cast<double>(gStoredSessions),
               static_cast<long long>(gUploadBytes), static_cast<long long>(gSessionBytes),
               static_cast<long long>(gStoredSessions));
    }
    printCpu("one", "one receiver");
    printCpu("two", "two receivers");
    printCpu("floor", "COPY floor");
    return one / floor <= bar ? 0 : 1;
}
