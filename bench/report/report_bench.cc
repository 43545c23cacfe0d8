// A report's speed against its floor. The store: an SQLite store holding a
// week of visits from several servers, written as the auditor writes them
// (a long visit as hourly pieces that meet end to start, some clients
// without a client id). Ours: `qvreceiver report --by hour` over the whole
// week (runReport: the store's query, joining the pieces into visits, the
// figures of every hour). The floor: the same query's rows read by a
// minimal program that only sums their lengths, the least any report must
// do. Alternating rounds in one run; prints the ratio of the medians.
//
//   report_bench [--visits N] [--rounds N] [benchmark flags]
#include "bench/common/alternating_rounds.h"
#include "receiver/store/receiver_store.h"
#include "receiver/report/session_report.h"
#include "receiver/testing/upload_fixture.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace fx = upload_fixture;

namespace {

int gVisits = 100000;
const int kEntriesPerFile = 1000;
std::string gRoot;
std::unique_ptr<ReceiverStore> gStore;
int64_t gPieces = 0;
int64_t gSessions = 0;

void fail(const std::string& why) {
    fprintf(stderr, "report_bench: %s\n", why.c_str());
    exit(2);
}

std::string timeText(int64_t seconds) {
    std::string utc = utcText(seconds);  // YYYY-MM-DD HH:MM:SS
    return utc.substr(5, 2) + "/" + utc.substr(8, 2) + "/" + utc.substr(0, 4) + utc.substr(10);
}

// The week: visits of 2 minutes to 3 hours spread over seven days, cut into
// pieces at every whole hour as the auditor's periodic pass would.
void fill() {
    char pattern[] = "/tmp/qvreportbench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) fail("no temporary folder");
    gRoot = pattern;
    std::string error;
    gStore = openReceiverStore(StoreLocation::dataDirectory(gRoot), error);
    if (!gStore) fail(error);
    Markup markup = Markup::fromScrambledTable();
    const int64_t week = 1800000000;
    std::vector<fx::Entry> entries;
    int file = 0;
    auto flush = [&]() {
        if (entries.empty()) return;
        std::string body = fx::uploadBody("station", "pw", fx::logFile("f" + std::to_string(file), entries));
        UploadMeta meta;
        meta.receivedAt = week;
        UploadDocument document;
        PasswordField password;
        parseUpload(body, markup, document, &password);
        PreparedUpload upload;
        if (!ReceiverStore::prepareUpload(meta, body, password, document, upload, error) ||
            gStore->storeUpload(upload, nullptr, error) != ReceiverStore::StoreResult::Stored) {
            fail("cannot fill the store: " + error);
        }
        ++file;
        entries.clear();
    };
    uint64_t seed = 42;
    auto next = [&seed](uint64_t below) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<int64_t>((seed >> 33) % below);
    };
    for (int v = 0; v < gVisits; ++v) {
        int64_t start = week + next(7 * 86400);
        int64_t end = start + 120 + (next(10) == 0 ? next(3 * 3600) : next(1800));
        fx::Entry entry;
        entry.presentation = "/live/channel" + std::to_string(next(40));
        entry.clientId = next(5) == 0 ? "" : "wmt-" + std::to_string(v);
        entry.address = "10." + std::to_string(next(256)) + "." + std::to_string(next(256)) + ".7";
        for (int64_t at = start; at < end;) {
            int64_t until = std::min(end, (at / 3600 + 1) * 3600);
            entry.start = timeText(at);
            entry.end = timeText(until);
            entries.push_back(entry);
            ++gPieces;
            if (static_cast<int>(entries.size()) == kEntriesPerFile) flush();
            at = until;
        }
        ++gSessions;
    }
    flush();
}

void BM_Report(benchmark::State& state) {
    for (auto _ : state) {
        Report report;
        std::string error;
        if (!runReport(*gStore, ReportBy::Hour, kReportFromStart, kReportToEnd, report, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        if (report.total.sessions != gSessions) {
            state.SkipWithError("the report lost sessions");
            break;
        }
        benchmark::DoNotOptimize(report.rows.data());
    }
    state.SetItemsProcessed(state.iterations() * gPieces);
}

void BM_Floor(benchmark::State& state) {
    for (auto _ : state) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2((gRoot + "/receiver.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            state.SkipWithError("cannot open the store");
            break;
        }
        sqlite3_stmt* query = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT u.broadcaster, u.host, s.presentation, s.client_id, s.address, s.start_at,"
                           " s.end_at FROM sessions s JOIN uploads u ON u.id = s.upload_id"
                           " WHERE s.start_at BETWEEN ?1 AND ?2 AND s.end_at >= ?3",
                           -1, &query, nullptr);
        sqlite3_bind_int64(query, 1, INT64_MIN);
        sqlite3_bind_int64(query, 2, INT64_MAX);
        sqlite3_bind_int64(query, 3, INT64_MIN);
        int64_t rows = 0, bytes = 0;
        while (sqlite3_step(query) == SQLITE_ROW) {
            for (int column = 0; column < 5; ++column) {
                sqlite3_column_text(query, column);
                bytes += sqlite3_column_bytes(query, column);
            }
            bytes += sqlite3_column_int64(query, 6) - sqlite3_column_int64(query, 5);
            ++rows;
        }
        sqlite3_finalize(query);
        sqlite3_close(db);
        if (rows != gPieces) {
            state.SkipWithError("the floor did not read every piece");
            break;
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * gPieces);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--visits") == 0 && i + 1 < argc) {
            gVisits = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = atoi(argv[++i]);
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (gVisits < 1 || rounds < 1) fail("counts must be positive");
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    fill();
    RoundMedians medians = runAlternatingRounds(rounds, "report/by_hour", BM_Report, "sqlite/read_floor", BM_Floor, 1);
    gStore.reset();
    (void)system(("rm -rf '" + gRoot + "'").c_str());
    if (medians.ours <= 0 || medians.floor <= 0) {
        fprintf(stderr, "report_bench: no ratio (a run failed)\n");
        return 1;
    }
    const double bar = 2.5;
    double ratio = medians.ours / medians.floor;
    printf("report: %lld visits in %lld pieces over a week, by hour, median of %d alternating rounds: "
           "report %.1f ms (%.0f pieces/s), floor %.1f ms, ratio %.3f (bar %.1f): %s\n",
           static_cast<long long>(gSessions), static_cast<long long>(gPieces), rounds, medians.ours,
           static_cast<double>(gPieces) / medians.ours * 1000.0, medians.floor, ratio, bar,
           ratio <= bar ? "PASS" : "FAIL");
    return ratio <= bar ? 0 : 1;
}
