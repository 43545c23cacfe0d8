// Sessions stored per second by the receiver, against its floor. The
// receiver: uploads of 1000 entries each, sent over TLS by 8 clients at once
// (one connection per upload, as the auditor sends) to a fresh in-process
// ReceiverServer that checks the broadcaster's account, parses, compresses
// and commits each one before it answers. The floor: the same rows (the
// upload row with its compressed document, and its sessions) inserted into
// the same kind of store by a minimal program, one transaction per upload,
// each synced before the next begins (synchronous=FULL): the durability the
// receiver gives every answer.
// The clients run in this process too, so they are kept cheap: one shared
// TLS context, one connection per upload resuming the client's last TLS
// session, the request written whole and the reply read, as the auditor does.
// Alternating rounds in one run; the program prints the ratio of the medians.
//
//   receiver_bench [--clients N] [--uploads N] [--entries N] [--rounds N] [benchmark flags]
//   (RECEIVER_BENCH_WORKERS=N: the receiver's worker threads, when not its default)
#include "bench/common/alternating_rounds.h"
#include "bench/common/upload_clients.h"
#include "receiver/intake/receiver_server.h"
#include "receiver/store/sqlite_store.h"

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

int gClients = 8;
int gUploads = 4;  // per client
int gEntries = 1000;
std::string gRoot;
int gFresh = 0;
UploadWorkload gWork;
SSL_CTX* gClientContext = nullptr;

void fail(const std::string& message) {
    fprintf(stderr, "receiver_bench: %s\n", message.c_str());
    exit(1);
}

void prepare() {
    char pattern[] = "/tmp/qvrecvbench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) fail("no temporary directory");
    gRoot = pattern;
    gWork = makeUploadWorkload(gClients, gUploads, gEntries, 0);
}

std::string freshDir() {
    std::string dir = gRoot + "/store" + std::to_string(++gFresh);
    if (system(("mkdir -p '" + dir + "'").c_str()) != 0) fail("cannot make " + dir);
    return dir;
}

int64_t countSessions(const std::string& path) {
    sqlite3* db = nullptr;
    int64_t count = -1;
    sqlite3_stmt* query = nullptr;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT count(*) FROM sessions", -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW) {
        count = sqlite3_column_int64(query, 0);
    }
    sqlite3_finalize(query);
    sqlite3_close(db);
    return count;
}

void BM_Receiver(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        ReceiverOptions options;
        options.dataDir = freshDir();
        if (getenv("RECEIVER_BENCH_WORKERS") != nullptr) options.workers = atoi(getenv("RECEIVER_BENCH_WORKERS"));
        std::unique_ptr<ReceiverServer> server(new ReceiverServer(options, Markup::fromScrambledTable()));
        std::string error;
        if (!server->start(error)) fail(error);
        if (server->store().addAccount(kBenchBroadcaster, gWork.accountHash, false, 0, error) !=
            ReceiverStore::AccountResult::Done) {
            fail("cannot add the account: " + error);
        }
        int port = server->port();
        {
            // The account's one key derivation per process, before the clock runs.
            std::string reply = exchangeUpload(gClientContext, port, warmUpRequest("warm-up"));
            if (!acceptedReply(reply)) fail("the warm-up upload was refused: " + reply);
        }
        state.ResumeTiming();
        int notAccepted = sendUploads(gClientContext, {port}, gWork.requests);
        state.PauseTiming();
        server.reset();
        int64_t stored = countSessions(options.dataDir + "/receiver.db");
        if (notAccepted != 0 || stored != static_cast<int64_t>(gClients) * gUploads * gEntries) {
            state.SkipWithError("not every upload was stored");
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * gClients * gUploads * gEntries);
}

bool run(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

void BM_Floor(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::string path = freshDir() + "/receiver.db";
        {
            SqliteStore store;  // the receiver's own schema and settings
            std::string error;
            if (!store.open(path, error)) fail(error);
        }
        sqlite3* db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK || !run(db, "PRAGMA journal_mode=WAL") ||
            !run(db, "PRAGMA synchronous=FULL")) {
            fail("cannot open the floor's store");
        }
        sqlite3_stmt* upload = nullptr;
        sqlite3_stmt* session = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO uploads(broadcaster, file_key, content_digest, received_at, peer,"
                           " original_filename, auditor_version, headers, upload_time, address, host, version,"
                           " entry_count, damaged_entries, document, document_size, document_digest)"
                           " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                           -1, &upload, nullptr);
        sqlite3_prepare_v2(db,
                           "INSERT INTO sessions(upload_id, position, broadcaster, presentation, start_time,"
                           " end_time, client_id, address, extra, damaged, raw, start_at, end_at)"
                           " VALUES(?,?,?,?,?,?,?,?,?,0,NULL,?,?)",
                           -1, &session, nullptr);
        if (upload == nullptr || session == nullptr) fail(sqlite3_errmsg(db));
        auto text = [](sqlite3_stmt* s, int i, const std::string& v) {
            sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        };
        bool ok = true;
        state.ResumeTiming();
        for (const PreparedUpload& row : gWork.rows) {
            ok = ok && run(db, "BEGIN IMMEDIATE");
            sqlite3_reset(upload);
            text(upload, 1, row.broadcaster);
            text(upload, 2, row.fileKey);
            text(upload, 3, row.contentDigest);
            sqlite3_bind_int64(upload, 4, 0);
            text(upload, 5, row.meta.peer);
            text(upload, 6, row.meta.originalFilename);
            text(upload, 7, row.meta.auditorVersion);
            text(upload, 8, row.meta.headerBlock);
            text(upload, 9, row.document.uploadTime);
            text(upload, 10, row.document.address);
            text(upload, 11, row.document.host);
            text(upload, 12, row.document.version);
            sqlite3_bind_int64(upload, 13, static_cast<int64_t>(row.document.entries.size()));
            sqlite3_bind_int64(upload, 14, row.document.damagedEntries);
            sqlite3_bind_blob64(upload, 15, row.archived.compressed.data(), row.archived.compressed.size(),
                                SQLITE_STATIC);
            sqlite3_bind_int64(upload, 16, row.archived.size);
            text(upload, 17, row.archived.digest);
            ok = ok && sqlite3_step(upload) == SQLITE_DONE;
            int64_t id = sqlite3_last_insert_rowid(db);
            int64_t position = 0;
            for (const UploadEntry& entry : row.document.entries) {
                sqlite3_reset(session);
                sqlite3_bind_int64(session, 1, id);
                sqlite3_bind_int64(session, 2, position++);
                text(session, 3, row.broadcaster);
                text(session, 4, entry.presentation);
                text(session, 5, entry.start);
                text(session, 6, entry.end);
                text(session, 7, entry.clientId);
                text(session, 8, entry.address);
                text(session, 9, entry.extra);
                // The times as numbers, as the store keeps them for reports.
                int64_t start = 0, end = 0;
                ok = ok && auditorTime(entry.start, start) && auditorTime(entry.end, end);
                sqlite3_bind_int64(session, 10, start);
                sqlite3_bind_int64(session, 11, end);
                ok = ok && sqlite3_step(session) == SQLITE_DONE;
            }
            ok = ok && run(db, "COMMIT");
        }
        state.PauseTiming();
        sqlite3_finalize(upload);
        sqlite3_finalize(session);
        sqlite3_close(db);
        if (!ok || countSessions(path) != static_cast<int64_t>(gWork.rows.size()) * gEntries) {
            state.SkipWithError("the floor did not store every row");
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(gWork.rows.size()) * gEntries);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--clients") == 0 && i + 1 < argc) {
            gClients = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--uploads") == 0 && i + 1 < argc) {
            gUploads = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--entries") == 0 && i + 1 < argc) {
            gEntries = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = atoi(argv[++i]);
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (gClients < 1 || gUploads < 1 || gEntries < 1 || rounds < 1) fail("counts must be positive");
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    gClientContext = SSL_CTX_new(TLS_client_method());
    if (gClientContext == nullptr) fail("no TLS context");
    prepare();
    RoundMedians medians = runAlternatingRounds(rounds, "receiver/tls", BM_Receiver, "sqlite/floor", BM_Floor, 1);
    (void)system(("rm -rf '" + gRoot + "'").c_str());
    double ours = medians.ours;
    double floor = medians.floor;
    if (ours <= 0 || floor <= 0) {
        fprintf(stderr, "receiver_bench: no ratio (a run failed)\n");
        return 1;
    }
    double sessions = static_cast<double>(gClients) * gUploads * gEntries;
    double ratio = ours / floor;
    printf("receiver: %d clients x %d uploads x %d entries over TLS, median of %d alternating rounds: "
           "receiver %.1f ms (%.0f sessions/s), floor %.1f ms (%.0f sessions/s), ratio %.3f (bar 1.5): %s\n",
           gClients, gUploads, gEntries, rounds, ours, sessions / ours * 1000.0, floor, sessions / floor * 1000.0,
           ratio, ratio <= 1.5 ? "PASS" : "FAIL");
    return ratio <= 1.5 ? 0 : 1;
}
