/*
 * Exercises ReceiverStore through both of its kinds: every ReceiverStoreTest and AudienceStoreTest
 * case runs once on SQLite and once on PostgreSQL, and the PostgresqlStoreTest and SqliteStoreTest
 * suites add what only one kind has. Each test drives the public calls (storeUpload,
 * storeHeartbeat, the listings, reparse, check, prune and the rollup calls) on the fixture's
 * store_. It then inspects the database directly with tamper, which runs SQL behind the store's
 * back and returns one text; an Sql pair gives the SQLite and the PostgreSQL form. Damage and
 * older formats are made the same way, by editing or dropping tables, and reopen gives a second
 * store on the same location, which also stands for a second receiver. Rollup tests compare what
 * storeUpload kept as uploads came with what rebuildRollups makes from the pieces, and with what
 * checkRollups reports.
 */
#include "receiver/store/receiver_store.h"

#include "receiver/store/audience_rollup.h"
#include "receiver/store/password_hash.h"
#include "receiver/store/postgresql_store.h"
#include "receiver/store/sqlite_store.h"
#include "receiver/testing/store_fixture.h"
#include "receiver/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace fx = upload_fixture;


namespace {

using Kind = StoreLocation::Kind;

// An empty subclass of the fixture so that TEST_P has a suite to attach to; the parameter is the
// kind of store the fixture's store_ is.
class ReceiverStoreTest : public StoreFixture {};

// Runs every ReceiverStoreTest, those defined further down included, once per kind; storeKindName
// turns the parameter into the instance's name.
INSTANTIATE_TEST_SUITE_P(BothStores, ReceiverStoreTest, ::testing::Values(Kind::Sqlite, Kind::Postgresql),
                         storeKindName);

// The cases run in order against one store, and each depends on the ones before. "sent again" is a
// Duplicate only because "first" was stored. "that conflict again" is a Duplicate of the conflict,
// not of the stored upload, so a conflicting content is remembered too. Without a file id the key
// is a digest of the file's text, so two texts give two uploads.
TEST_P(ReceiverStoreTest, TheBroadcasterAndTheFileIdDecideWhatIsNew) {
    using R = ReceiverStore::StoreResult;
    const struct {
        const char* what;
        std::string broadcaster;
        std::string body;
        R result;
    } cases[] = {
        {"first", "a", body("a", "f1", 2, "one"), R::Stored},
        {"sent again (the answer was lost)", "a", body("a", "f1", 2, "one"), R::Duplicate},
        {"same file id, other broadcaster", "b", body("b", "f1", 2, "one"), R::Stored},
        {"same broadcaster and file id, other content", "a", body("a", "f1", 3, "other"), R::Conflict},
        {"that conflict again", "a", body("a", "f1", 3, "other"), R::Duplicate},
        {"a second conflict", "a", body("a", "f1", 1, "third"), R::Conflict},
        {"a new file", "a", body("a", "f2", 2, "two"), R::Stored},
        {"no file id: its text decides", "a", fx::uploadBody("a", "pw", "no header\n"), R::Stored},
        {"no file id, same text", "a", fx::uploadBody("a", "pw", "no header\n"), R::Duplicate},
        {"no file id, other text", "a", fx::uploadBody("a", "pw", "other\n"), R::Stored},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store(c.broadcaster, c.body), c.result) << c.what;
    }
    // Five uploads rows: "first", the other broadcaster's, "a new file" and the two bodies without
    // a file id. Duplicates add nothing, and Conflicts go to the conflicts table, not to uploads.
    EXPECT_EQ(store_->countUploads(), 5);
    // Conflicts keep their document but add no sessions.
    std::vector<std::vector<std::string>> rows = sessions();
    // Six sessions, two from each stored body that has entries (a/f1, b/f1, a/f2). The conflicts'
    // three entries and one entry add none, and neither do the bodies without a file id, which
    // hold no entries.
    ASSERT_EQ(rows.size(), 6u);
    // The first row is the first entry of the first stored body: broadcaster, presentation, start
    // and end as the auditor wrote them, client id and address, then a last column that is empty
    // here.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"a", "/live/one/clip0", "06/15/2021 10:00:00",
                                                 "06/15/2021 10:10:00", "wmt-one-0", "10.2.2.2", ""}));
    // Row 2 is broadcaster b's, although a's f2 sessions exist too: the listing follows the order
    // the uploads were stored in, not the broadcasters' names.
    EXPECT_EQ(rows[2][0], "b");
    std::vector<std::vector<std::string>> conflicts;
    std::string error;
    ASSERT_TRUE(store_->listConflicts(conflicts, error)) << error;
    ASSERT_EQ(conflicts.size(), 2u);
    // Conflict rows follow the header's columns: time received, broadcaster, file key ("id:" and
    // the file id), the stored upload's and the conflicting upload's file names, then their entry
    // counts. The first conflict had 3 entries against the stored upload's 2.
    EXPECT_EQ(conflicts[0][1], "a");
    EXPECT_EQ(conflicts[0][2], "id:f1");
    EXPECT_EQ(conflicts[0][5], "2");
    EXPECT_EQ(conflicts[0][6], "3");
    std::vector<std::string> problems;
    // Conflicts keep a document each and add no sessions, and check accepts them.
    EXPECT_TRUE(check(problems));
    EXPECT_EQ(problems, std::vector<std::string>());
}

// The upload's body is archived whole: once expanded, it equals the text sent with exactly the
// password's value removed, so everything around the value stays.
TEST_P(ReceiverStoreTest, TheWholeDocumentIsKeptWithoutItsPassword) {
    std::string text = fx::uploadBody("a", "s3cret-pw", fx::logFile("f", fx::entries(3, "x")));
    ASSERT_EQ(store("a", text), ReceiverStore::StoreResult::Stored);
    // tamper gives the first column of the query's first row as text, here the compressed bytes of
    // the one upload.
    std::string compressed = tamper("SELECT document FROM uploads");
    int64_t size = std::stoll(tamper("SELECT CAST(document_size AS TEXT) FROM uploads"));
    std::string digest = tamper("SELECT document_digest FROM uploads");
    // The archive is compressed: its bytes are fewer than the body's.
    EXPECT_LT(compressed.size(), text.size());
    std::string document, error;
    // expandDocument inflates the bytes and holds the result against the stored size and digest,
    // failing with a message when either differs.
    ASSERT_TRUE(expandDocument(compressed, size, digest, document, error)) << error;
    std::string expected = text;
    // Nine characters, the length of "s3cret-pw": only the value is cut, not the field that
    // carried it.
    expected.erase(expected.find("s3cret-pw"), 9);
    EXPECT_EQ(document, expected);
}

// Sessions are deleted, altered and invented by hand. One reparse run rebuilds them from the
// archived documents so that the listing is exactly as before. A second run finds every upload
// already matching its document and rewrites nothing.
TEST_P(ReceiverStoreTest, ReparseRebuildsSessionsFromDocumentsAndASecondRunChangesNothing) {
    ASSERT_EQ(store("a", body("a", "f1", 4, "one")), ReceiverStore::StoreResult::Stored);
    ASSERT_EQ(store("b", body("b", "f2", 3, "two")), ReceiverStore::StoreResult::Stored);
    std::vector<std::vector<std::string>> before = sessions();
    ASSERT_EQ(before.size(), 7u);

    // Sessions lost, altered and invented behind the store's back.
    const std::string changes = "DELETE FROM sessions WHERE position = 1 AND broadcaster = 'a';"
                                "UPDATE sessions SET presentation = 'wrong' WHERE broadcaster = 'b' AND position = 0;";
    // The invented row's upload_id 1 is broadcaster a's upload. The PostgreSQL form must also give
    // received_day, the column its session partitions go by, here 0.
    tamper(Sql{changes + "INSERT INTO sessions(upload_id, position, broadcaster) VALUES(1, 99, 'a');",
               changes + "INSERT INTO sessions(received_day, upload_id, position, broadcaster)"
                         " VALUES(0, 1, 99, 'a');"});
    std::vector<std::string> problems;
    EXPECT_FALSE(check(problems));
    // Both uploads were touched (a lost a row and gained one, b had one altered), and check
    // reports two problems.
    EXPECT_EQ(problems.size(), 2u);

    std::string error;
    ReceiverStore::ReparseStats first;
    ASSERT_TRUE(store_->reparse(markup_, first, error)) << error;
    EXPECT_EQ(first.uploads, 2);
    // Both uploads differed from their documents, so both were rebuilt, seven sessions in all.
    EXPECT_EQ(first.rebuilt, 2);
    EXPECT_EQ(first.sessions, 7);
    EXPECT_EQ(sessions(), before);

    // A copy of every sessions row, taken before the second run, so that a rewrite that leaves the
    // listing unchanged still shows.
    tamper("CREATE TABLE snapshot AS SELECT * FROM sessions;");
    ReceiverStore::ReparseStats second;
    ASSERT_TRUE(store_->reparse(markup_, second, error)) << error;
    // Nothing differs, so nothing is rebuilt. The EXCEPT queries below count the rows found on one
    // side only, in both directions, and must give zero.
    EXPECT_EQ(second.rebuilt, 0);
    EXPECT_EQ(sessions(), before);
    // Not one row moved: the same rows (in SQLite the same row ids), the same values.
    EXPECT_EQ(tamper("SELECT CAST((SELECT count(*) FROM (SELECT * FROM sessions EXCEPT SELECT * FROM snapshot) AS a)"
                     " + (SELECT count(*) FROM (SELECT * FROM snapshot EXCEPT SELECT * FROM sessions) AS b) AS TEXT)"),
              "0");
    problems.clear();
    EXPECT_TRUE(check(problems)) << problems.front();
}

// A file of two readable entries followed by one whose content cannot be read. The damaged entry
// is stored with its position and raw text but stays out of the sessions listing.
TEST_P(ReceiverStoreTest, DamagedEntriesAreStoredMarkedWithTheirRawText) {
    std::string file = fx::logFile("f", fx::entries(2, "d"));
    std::string broken = "<entry>\n\t<undecryptable><![CDATA[\x01\xfe]]></undecryptable>\n</entry>\n";
    ASSERT_EQ(store("a", fx::uploadBody("a", "pw", file + broken)), ReceiverStore::StoreResult::Stored);
    EXPECT_EQ(sessions().size(), 2u);  // the listing holds the readable ones
    std::vector<std::vector<std::string>> damaged;
    std::string error;
    ASSERT_TRUE(store_->listDamaged(damaged, error)) << error;
    ASSERT_EQ(damaged.size(), 1u);
    // Damaged row columns: broadcaster, the upload's original file name as the fixture gives it,
    // position 2 (after the readable 0 and 1), and the entry's raw text byte for byte.
    EXPECT_EQ(damaged[0], (std::vector<std::string>{"a", "Quorvel20210615102030.log", "2", broken}));
    std::vector<std::string> problems;
    EXPECT_TRUE(check(problems));
}

// A large upload's entries are not held as a batch: the store reads them
// from a source while it writes them, with the same result; a source that
// fails midway leaves nothing of the upload behind.
TEST_P(ReceiverStoreTest, EntriesFromASourceAreStoredAsFromTheBatch) {
    // Forty entries, each with 60000 more characters in its presentation (a letter cycling through
    // the alphabet), make a body of about 2.4 MB.
    std::vector<fx::Entry> entries = fx::entries(40, "src");
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].presentation += std::string(60000, 'a' + i % 26);
    // The stray text after the log becomes one damaged entry, so the document has 41 entries.
    const std::string body = fx::uploadBody("a", "pw", fx::logFile("f", entries) + "stray text\n");
    PreparedUpload batch = prepare("a", body);
    std::vector<UploadEntry> held;
    // Swapping the entries out leaves document.entries empty, so the store can only get them from
    // entrySource, while entryCount still counts 41.
    held.swap(batch.document.entries);
    ASSERT_EQ(held.size(), 41u);
    int visited = 0;
    // The failing copy reads the same held entries; its source gives up on the 30th entry, after
    // 29 reached visit.
    PreparedUpload failing = batch;
    failing.entrySource = [&held, &visited](const EntryVisitor& visit, std::string& error) {
        for (const UploadEntry& entry : held) {
            // visited is raised before the entry is visited, so the 30th entry never reaches
            // visit.
            if (++visited == 30) {
                error = "the spool is gone";
                return false;
            }
            if (!visit(entry)) return false;
        }
        return true;
    };
    std::string error;
    // The source's failure makes the whole call Failed with the source's own message. The entries
    // already written go with the rolled-back upload, so none is counted.
    EXPECT_EQ(store_->storeUpload(failing, nullptr, error), ReceiverStore::StoreResult::Failed);
    EXPECT_EQ(error, "the spool is gone");
    EXPECT_EQ(store_->countUploads(), 0);

    // The same entries, visited in full, give 40 readable sessions and one damaged entry, as the
    // batch would have.
    batch.entrySource = [&held](const EntryVisitor& visit, std::string&) {
        for (const UploadEntry& entry : held) {
            if (!visit(entry)) return false;
        }
        return true;
    };
    ASSERT_EQ(store_->storeUpload(batch, nullptr, error), ReceiverStore::StoreResult::Stored) << error;
    EXPECT_EQ(sessions().size(), 40u);
    std::vector<std::vector<std::string>> damaged;
    ASSERT_TRUE(store_->listDamaged(damaged, error)) << error;
    EXPECT_EQ(damaged.size(), 1u);
    std::vector<std::string> problems;
    EXPECT_TRUE(check(problems)) << (problems.empty() ? "" : problems.front());
}

// Each case corrupts one thing in a store of two fresh uploads and expects check to fail with a
// problem naming that kind of damage. A case with no text for the running kind is skipped.
TEST_P(ReceiverStoreTest, CheckFindsEveryKindOfDamage) {
    const struct {
        const char* what;
        Sql sql;              // empty for a store where the damage cannot happen
        const char* problem;  // part of the one problem reported
    } cases[] = {
        {"document replaced by junk",
         {"UPDATE uploads SET document = x'00010203' WHERE id = 1",
          "UPDATE uploads SET document = '\\x00010203'::bytea WHERE id = 1"},
         "does not expand"},
        {"document cut short",
         {"UPDATE uploads SET document = substr(document, 1, 20) WHERE id = 1",
          "UPDATE uploads SET document = substr(document, 1, 20) WHERE id = 1"},
         "does not expand"},
        {"document of another upload",
         {"UPDATE uploads SET (document, document_size, document_digest) ="
          " (SELECT document, document_size, document_digest FROM uploads WHERE id = 2) WHERE id = 1",
          "UPDATE uploads SET (document, document_size, document_digest) ="
          " (SELECT document, document_size, document_digest FROM uploads WHERE id = 2) WHERE id = 1"},
         "file ids"},
        {"digest wrong",
         {"UPDATE uploads SET document_digest = 'x' WHERE id = 2",
          "UPDATE uploads SET document_digest = 'x' WHERE id = 2"},
         "digest"},
        {"a session lost",
         {"DELETE FROM sessions WHERE upload_id = 2 AND position = 0",
          "DELETE FROM sessions WHERE upload_id = 2 AND position = 0"},
         "reparse"},
        {"a session without its upload",
         {"PRAGMA foreign_keys=OFF;INSERT INTO sessions(upload_id, position) VALUES(77, 0)", ""},
         "missing row"},
        {"a session in another day's partition",
         {"", "CREATE TABLE IF NOT EXISTS sessions_19700106 PARTITION OF sessions FOR VALUES FROM (5) TO (6);"
              "UPDATE sessions SET received_day = 5 WHERE upload_id = 2 AND position = 0"},
         "another day's partition"},
    };
    // For each case: store uploads 1 (f1) and 2 (f2), see check pass, apply the damage and look
    // for the case's text among the problems. The swapped document parses to f2's file ids under
    // upload 1, hence "file ids". The orphan session needs SQLite's foreign keys off. The
    // partition case makes a partition for received_day 5 and moves a row of upload 2 into it.
    for (const auto& c : cases) {
        // GetParam is the store kind, so each case picks its SQLite or its PostgreSQL text.
        const std::string& sql = GetParam() == Kind::Sqlite ? c.sql.sqlite : c.sql.postgresql;
        if (sql.empty()) continue;
        ASSERT_EQ(store("a", body("a", "f1", 2, "one")), ReceiverStore::StoreResult::Stored) << c.what;
        ASSERT_EQ(store("a", body("a", "f2", 2, "two")), ReceiverStore::StoreResult::Stored) << c.what;
        std::vector<std::string> problems;
        ASSERT_TRUE(check(problems)) << c.what;
        tamper(sql);
        EXPECT_FALSE(check(problems)) << c.what;
        ASSERT_FALSE(problems.empty()) << c.what;
        bool named = false;
        // It is enough that any one of the problems holds the case's text.
        for (const std::string& problem : problems) named = named || problem.find(c.problem) != std::string::npos;
        EXPECT_TRUE(named) << c.what << ": " << problems[0];
        // Emptied so that the next case's uploads are 1 and 2 again.
        tamper(Sql{"DELETE FROM sessions; DELETE FROM conflicts; DELETE FROM uploads;",
                   "TRUNCATE sessions, conflicts, uploads RESTART IDENTITY"});
    }
}

// An upload given an account hash is stored only while the account still holds that hash, and a
// heartbeat with requireAccount only for a broadcaster that has an account.
TEST_P(ReceiverStoreTest, AccountsDecideWhoMayStore) {
    using A = ReceiverStore::AccountResult;
    std::string error, hash = hashPassword("pw", 1000), other = hashPassword("pw2", 1000);
    EXPECT_EQ(store_->addAccount("a", hash, false, 0, error), A::Done);
    // Without replace, a second add for the same broadcaster gives Exists, and the first hash
    // stays.
    EXPECT_EQ(store_->addAccount("a", other, false, 0, error), A::Exists);
    std::string found;
    ASSERT_EQ(store_->accountHash("a", found, error), A::Done);
    EXPECT_EQ(found, hash);
    EXPECT_EQ(store_->accountHash("nobody", found, error), A::Missing);

    // The upload is stored only while the account holds the hash it was checked against.
    EXPECT_EQ(store_->storeUpload(prepare("a", body("a", "f1", 1, "x")), &hash, error),
              ReceiverStore::StoreResult::Stored);
    // With replace the hash is swapped, so the next upload, checked against the old hash, is
    // refused as NoAccount and nothing is stored.
    EXPECT_EQ(store_->addAccount("a", other, true, 0, error), A::Done);
    EXPECT_EQ(store_->storeUpload(prepare("a", body("a", "f2", 1, "y")), &hash, error),
              ReceiverStore::StoreResult::NoAccount);
    EXPECT_EQ(store_->removeAccount("a", error), A::Done);
    EXPECT_EQ(store_->removeAccount("a", error), A::Missing);
    // Once the account is removed, no hash matches, the current one included, and of the three
    // uploads only the first was ever counted.
    EXPECT_EQ(store_->storeUpload(prepare("a", body("a", "f3", 1, "z")), &other, error),
              ReceiverStore::StoreResult::NoAccount);
    EXPECT_EQ(store_->countUploads(), 1);

    HeartbeatDocument heartbeat;
    heartbeat.broadcasterId = "b";
    // requireAccount refuses b until its account exists. c passes with requireAccount false though
    // it has none. Two heartbeats are kept, and b's is listed first, both having arrived at time
    // 0.
    EXPECT_EQ(store_->storeHeartbeat(heartbeat, "p", 0, true, error), ReceiverStore::StoreResult::NoAccount);
    EXPECT_EQ(store_->addAccount("b", hash, false, 0, error), A::Done);
    EXPECT_EQ(store_->storeHeartbeat(heartbeat, "p", 0, true, error), ReceiverStore::StoreResult::Stored);
    heartbeat.broadcasterId = "c";
    EXPECT_EQ(store_->storeHeartbeat(heartbeat, "p", 0, false, error), ReceiverStore::StoreResult::Stored);
    std::vector<std::vector<std::string>> rows;
    ASSERT_TRUE(store_->listHeartbeats(rows, error)) << error;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][1], "b");
    rows.clear();
    // Only b's account remains, a's having been removed, and no field of its row carries the
    // password hash's text.
    ASSERT_TRUE(store_->listAccounts(rows, error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "b");
    for (const std::string& field : rows[0]) EXPECT_EQ(field.find("pbkdf2"), std::string::npos);
}

// A heartbeat and an upload's idempotency key live in the database, not in the store object: a
// second store opened on the same location lists the one and answers the resent upload with
// Duplicate.
TEST_P(ReceiverStoreTest, HeartbeatsAndUploadsSurviveAReopen) {
    HeartbeatDocument heartbeat;
    heartbeat.broadcasterId = "b";
    heartbeat.host = "h";
    heartbeat.kind = "wmt";
    std::string error;
    ASSERT_EQ(store_->storeHeartbeat(heartbeat, "127.0.0.1", 0, false, error), ReceiverStore::StoreResult::Stored);
    ASSERT_EQ(store("a", body("a", "x", 1, "p")), ReceiverStore::StoreResult::Stored);

    std::unique_ptr<ReceiverStore> again = reopen();
    ASSERT_TRUE(again);
    std::vector<std::vector<std::string>> rows;
    ASSERT_TRUE(again->listHeartbeats(rows, error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    // Time 0 shows as the epoch's text; address, version and OS were never given; b never
    // uploaded, so its heartbeat is unverified.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"1970-01-01 00:00:00", "b", "", "h", "wmt", "", "", "unverified"}));
    EXPECT_EQ(again->storeUpload(prepare("a", body("a", "x", 1, "p")), nullptr, error),
              ReceiverStore::StoreResult::Duplicate);
}

// A PostgreSQL server that restarts, or an administrator who ends the
// receiver's sessions, costs no upload: a connection found closed is
// replaced before it is used.
class PostgresqlStoreTest : public ReceiverStoreTest {};
// Runs the PostgresqlStoreTest tests on PostgreSQL only.
INSTANTIATE_TEST_SUITE_P(PostgresqlOnly, PostgresqlStoreTest, ::testing::Values(Kind::Postgresql), storeKindName);

// The query terminates every backend of the database except tamper's own and counts them. There is
// exactly one, the store's connection. The upload and the account read that follow still succeed.
TEST_P(PostgresqlStoreTest, ConnectionsTheServerClosedAreReplacedBeforeUse) {
    std::string error;
    ASSERT_EQ(store("a", body("a", "f1", 2, "one")), ReceiverStore::StoreResult::Stored);
    ASSERT_EQ(store_->addAccount("a", "hash", false, 0, error), ReceiverStore::AccountResult::Done);
    EXPECT_EQ(tamper("SELECT CAST(count(*) AS TEXT) FROM (SELECT pg_terminate_backend(pid, 5000) FROM"
                     " pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()) AS t"),
              "1");
    EXPECT_EQ(store("a", body("a", "f2", 2, "two")), ReceiverStore::StoreResult::Stored);
    std::string hash;
    EXPECT_EQ(store_->accountHash("a", hash, error), ReceiverStore::AccountResult::Done) << error;
    // Four sessions, two from each upload: the one stored before the termination is still there.
    EXPECT_EQ(sessions().size(), 4u);
}

// Commits are flushed before they return whatever default the database has.
TEST_P(PostgresqlStoreTest, CommitsAreDurableWhateverTheDatabaseDefault) {
    // Makes off the database's default, which new connections take up; reopening gives the store
    // new connections.
    tamper("DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET synchronous_commit = off', current_database()); END $$");
    store_ = reopen();
    ASSERT_TRUE(store_);
    // tamper's connection shows the database default, off, while the store's own session reports
    // on, so the store sets the value itself on its connections.
    EXPECT_EQ(tamper("SELECT current_setting('synchronous_commit')"), "off");  // what others get
    std::string value, error;
    ASSERT_TRUE(dynamic_cast<PostgresqlStore&>(*store_).sessionSetting("synchronous_commit", value, error)) << error;
    EXPECT_EQ(value, "on");
    EXPECT_EQ(store("a", body("a", "f1", 2, "one")), ReceiverStore::StoreResult::Stored);
}

// What only the SQLite store has: its write-ahead log.
class SqliteStoreTest : public ReceiverStoreTest {};
// Runs the SqliteStoreTest tests on SQLite only.
INSTANTIATE_TEST_SUITE_P(SqliteOnly, SqliteStoreTest, ::testing::Values(Kind::Sqlite), storeKindName);

// An answer lets the auditor delete its file, so every call that answers
// returns only after its commit, and all before it, reached stable storage;
// a call that finds everything synced already costs no sync.
TEST_P(SqliteStoreTest, EveryAnsweredWriteIsSyncedAndNothingIsSyncedTwice) {
    // walSyncs counts the syncs of the write-ahead log made so far; each case compares it before
    // and after one call.
    auto& sqlite = dynamic_cast<SqliteStore&>(*store_);
    std::string error;
    HeartbeatDocument heartbeat;
    heartbeat.broadcasterId = "a";
    heartbeat.host = "h";
    const struct {
        const char* what;
        std::function<ReceiverStore::StoreResult()> call;
        ReceiverStore::StoreResult result;
        uint64_t syncs;
    } cases[] = {
        {"a new upload", [&] { return store("a", body("a", "f1", 2, "one")); }, ReceiverStore::StoreResult::Stored, 1},
        {"the same again", [&] { return store("a", body("a", "f1", 2, "one")); },
         ReceiverStore::StoreResult::Duplicate, 0},
        {"a conflict", [&] { return store("a", body("a", "f1", 3, "two")); }, ReceiverStore::StoreResult::Conflict, 1},
        {"a heartbeat", [&] { return store_->storeHeartbeat(heartbeat, "p", 5, false, error); },
         ReceiverStore::StoreResult::Stored, 1},
    };
    // A Duplicate commits nothing and costs no sync. Every call here that commits, a new upload, a
    // conflict or a kept heartbeat, costs exactly one.
    for (const auto& c : cases) {
        uint64_t before = sqlite.walSyncs();
        EXPECT_EQ(c.call(), c.result) << c.what;
        EXPECT_EQ(sqlite.walSyncs() - before, c.syncs) << c.what;
    }
}

// Writers that commit while a sync runs share the next one.
TEST_P(SqliteStoreTest, ConcurrentUploadsAreAllStoredAndSynced) {
    // Sixty uploads with distinct file ids from six threads, so every one is Stored. Syncs must
    // number between one and sixty: commits that wait on a running sync may share the next one,
    // but none costs two.
    auto& sqlite = dynamic_cast<SqliteStore&>(*store_);
    const int threads = 6, each = 10;
    std::vector<std::thread> writers;
    std::atomic<int> stored{0};
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
                if (store("a", body("a", id, 1, id)) == ReceiverStore::StoreResult::Stored) ++stored;
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(stored.load(), threads * each);
    EXPECT_GE(sqlite.walSyncs(), 1u);
    EXPECT_LE(sqlite.walSyncs(), static_cast<uint64_t>(threads * each));
    EXPECT_EQ(sessions().size(), static_cast<size_t>(threads * each));
}

// The committing call no longer checkpoints on its own; the log must still
// stay bounded (the background thread, or the committing call once the log
// is far past its mark) while every upload is kept.

TEST_P(SqliteStoreTest, WithCheckpointsInBackgroundTheLogStaysBoundedAndNothingIsLost) {
    // Starts the checkpoints on a thread of their own. The uploads after this rely on that thread,
    // or on the committing call once the log is far past its mark, to keep the log short.
    std::string error;
    ASSERT_TRUE(static_cast<SqliteStore&>(*store_).checkpointInBackground(error)) << error;
    // About 9,000 pages of rows in all, more than twice the inline mark.
    const int uploads = 150;
    const int entries = 400;
    std::vector<fx::Entry> rows = fx::entries(entries, "w");
    for (fx::Entry& row : rows) row.presentation += "/" + std::string(400, 'p');
    std::vector<PreparedUpload> prepared;
    for (int i = 0; i < uploads; ++i) {
        prepared.push_back(prepare("a", fx::uploadBody("a", "pw", fx::logFile("f" + std::to_string(i), rows))));
    }
    for (const PreparedUpload& upload : prepared) {
        ASSERT_EQ(store_->storeUpload(upload, nullptr, error), ReceiverStore::StoreResult::Stored) << error;
    }
    // The file is opened at its end, so tellg gives the log's size in bytes.
    std::ifstream wal(location_.target + "-wal", std::ios::binary | std::ios::ate);
    ASSERT_TRUE(wal.good());
    // A log frame is one page plus its 24-byte frame header. With 4096-byte pages, 6000 frames
    // bounds the log well under the pages written, so a log that was never checkpointed would fail
    // the check.
    const long frame = 4096 + 24;
    EXPECT_LT(static_cast<long>(wal.tellg()), 6000 * frame);
    EXPECT_EQ(sessions().size(), static_cast<size_t>(uploads * entries));
    std::vector<std::string> problems;
    EXPECT_TRUE(check(problems)) << (problems.empty() ? "" : problems[0]);
}

// Time texts as the auditor writes them and texts that are none: a piece
// counts in reports only when both of its times read.
std::vector<fx::Entry> timedEntries() {
    // Eight time pairs. Only the first three read as both times: an ordinary pair, a leap day, and
    // a pair across the start of 1970. Each of the others fails in one way: an impossible day,
    // month or hour, a one-digit month, or an empty end.
    const struct {
        const char* start;
        const char* end;
    } times[] = {
        {"06/15/2021 10:00:00", "06/15/2021 10:10:00"},
        {"02/29/2024 23:59:59", "03/01/2024 00:00:01"},  // a leap day
        {"12/31/1969 23:59:59", "01/01/1970 00:00:10"},  // before 1970
        {"02/29/2023 10:00:00", "03/01/2023 10:00:00"},  // no such day
        {"13/01/2021 10:00:00", "13/01/2021 11:00:00"},  // no such month
        {"06/15/2021 24:00:00", "06/16/2021 00:10:00"},  // no such hour
        {"06/15/2021 10:00:00", "6/15/2021 10:10:00"},   // the end too short
        {"06/15/2021 10:00:00", ""},
    };
    std::vector<fx::Entry> entries;
    for (const auto& t : times) {
        fx::Entry entry;
        entry.presentation = "/live/timed";
        entry.start = t.start;
        entry.end = t.end;
        // Client ids number the entries, so that no two pieces are the same.
        entry.clientId = "wmt-" + std::to_string(entries.size());
        entries.push_back(entry);
    }
    return entries;
}

// Reads every piece over the whole int64 range and sorts their times, because readReportPieces
// gives them in no particular order.
std::vector<std::pair<int64_t, int64_t>> pieceTimes(ReceiverStore& store) {
    std::vector<std::pair<int64_t, int64_t>> times;
    std::string error;
    EXPECT_TRUE(store.readReportPieces(
        INT64_MIN, INT64_MAX, [&times](const ReportPiece& piece) { times.emplace_back(piece.start, piece.end); },
        error))
        << error;
    std::sort(times.begin(), times.end());
    return times;
}

// One text per auditor joining its broadcaster, host, address, version, OS, last heartbeat and
// last upload; the offsets are left out.
std::vector<std::string> auditorTexts(ReceiverStore& store) {
    std::vector<AuditorRow> auditors;
    std::string error;
    EXPECT_TRUE(store.listAuditors(auditors, error)) << error;
    std::vector<std::string> texts;
    for (const AuditorRow& a : auditors) {
        texts.push_back(a.broadcaster + "|" + a.host + "|" + a.address + "|" + a.version + "|" + a.os + "|" +
                        std::to_string(a.lastHeartbeat) + "|" + std::to_string(a.lastUpload));
    }
    return texts;
}

// What formats 6 and 7 added to an SQLite store.
const char kBeforeFormat6[] =
    "DROP TABLE audience; DROP TABLE audience_feeds;"
    "DROP INDEX sessions_long; ALTER TABLE sessions DROP COLUMN visit;";

// Builds a store with sessions, timed pieces, an auditor and a heartbeat, then takes it back to an
// older format by dropping what later formats added. The reopened store must be format 7 again,
// with the same listings, piece times, auditors and latest start. A store marked format 8 is
// refused.
TEST_P(ReceiverStoreTest, AnOlderStoreIsBroughtForwardAndANewerOneRefused) {
    // The third argument is the receiver's clock at arrival: 500 for the first upload, 700 for the
    // second.
    ASSERT_EQ(store("a", body("a", "f1", 3, "one"), 500), ReceiverStore::StoreResult::Stored);
    ASSERT_EQ(store("a", fx::uploadBody("a", "pw", fx::logFile("f2", timedEntries())), 700),
              ReceiverStore::StoreResult::Stored);
    HeartbeatDocument heartbeat;
    parseHeartbeat(fx::heartbeatBody("a"), markup_, heartbeat);
    std::string error;
    // From where the uploads came (the fixture's uploads give no peer).
    ASSERT_EQ(store_->storeHeartbeat(heartbeat, "", 600, false, error), ReceiverStore::StoreResult::Stored);
    std::vector<std::vector<std::string>> before = sessions();

    // What format 4 reads of them: three timed pieces of the second file beside the first file's three.
    const std::vector<std::pair<int64_t, int64_t>> timed = {{-1, 10},
                                                            {1623751200, 1623751800},
                                                            {1623751200, 1623751800},
                                                            {1623751200, 1623751800},
                                                            {1623751200, 1623751800},
                                                            {1709251199, 1709251201}};
    // Address and version are what the second upload, the latest, gave; the OS comes from the
    // heartbeat; last heartbeat 600, last upload 700.
    const std::vector<std::string> auditors = {"a|host|10.1.1.1|1.2.0.4.2|WinNT 6.1.0 |600|700"};
    // f1's three pieces all start when the fixtures' entries do, and timedEntries' first pair
    // starts there too, hence four equal pairs; -1 to 10 is the pair across the start of 1970, and
    // 1709251199 the leap day's.
    EXPECT_EQ(pieceTimes(*store_), timed);
    EXPECT_EQ(auditorTexts(*store_), auditors);
    // latest gives the store's latest piece start, or -999 when found is false, so that a missing
    // start shows as a mismatch.
    auto latest = [this] {
        int64_t start = 0;
        bool found = false;
        std::string problem;
        EXPECT_TRUE(store_->latestPieceStart(start, found, problem)) << problem;
        return found ? start : -999;
    };
    // The leap day's start, the largest start among the readable pieces; the unreadable ones play
    // no part.
    EXPECT_EQ(latest(), 1709251199);
    // The store is closed before its tables are altered beneath it.
    store_.reset();

    // Format 3 had neither the times as numbers nor the auditors' table; format 2
    // (SQLite only) not even the indexes prune looks up by.
    tamper(Sql{std::string(kBeforeFormat6) + "DROP INDEX sessions_start; ALTER TABLE sessions DROP COLUMN start_at;"
               "ALTER TABLE sessions DROP COLUMN end_at; DROP TABLE auditors; DROP TABLE admin;"
               "DROP INDEX uploads_received; DROP INDEX heartbeats_received; DROP INDEX conflicts_upload;"
               "ALTER TABLE heartbeats DROP COLUMN verified; DROP TABLE unverified_heartbeats;"
               "DROP TABLE heartbeats_not_kept; DROP TABLE auditor_offsets; PRAGMA user_version=2;",
               "DROP INDEX sessions_start; ALTER TABLE sessions DROP COLUMN start_at, DROP COLUMN end_at;"
               "DROP TABLE auditors; DROP TABLE admin; ALTER TABLE heartbeats DROP COLUMN verified;"
               "DROP TABLE unverified_heartbeats; DROP TABLE heartbeats_not_kept; DROP TABLE auditor_offsets;"
               "UPDATE qvreceiver_schema SET format = 3;"});
    // Reopening brings the altered store forward. Its columns, tables and indexes come back, and
    // the values checked below are made again from the rows that remain.
    store_ = reopen();
    ASSERT_TRUE(store_);
    EXPECT_EQ(tamper(Sql{"SELECT CAST(user_version AS TEXT) FROM pragma_user_version",
                         "SELECT format::text FROM qvreceiver_schema"}),
              "7");
    if (GetParam() == Kind::Sqlite) {
        // The four indexes dropped from the format-2 SQLite store are made again.
        EXPECT_EQ(tamper("SELECT CAST(count(*) AS TEXT) FROM sqlite_master WHERE type = 'index' AND name IN"
                         " ('uploads_received', 'heartbeats_received', 'conflicts_upload', 'sessions_start')"),
                  "4");
    }
    // The listings are as before the upgrade. The start and end numbers are read again from the
    // time texts. The auditor comes again from the uploads and from the heartbeat that came from
    // their peer.
    EXPECT_EQ(sessions(), before);
    EXPECT_EQ(pieceTimes(*store_), timed);
    EXPECT_EQ(auditorTexts(*store_), auditors);
    EXPECT_EQ(latest(), 1709251199);
    std::vector<std::string> problems;
    EXPECT_TRUE(check(problems)) << problems.front();
    store_.reset();

    // A format this receiver does not know is refused on open, with a message naming both formats.
    tamper(Sql{"PRAGMA user_version=8", "UPDATE qvreceiver_schema SET format = 8"});
    EXPECT_FALSE(openReceiverStore(location_, error));
    EXPECT_NE(error.find("newer qvreceiver (store format 8, this one reads up to 7)"), std::string::npos) << error;
}

// One text per unverified heartbeat, in the store's order (the latest first), with how many were
// kept.
std::vector<std::string> unverifiedTexts(ReceiverStore& store) {
    std::vector<UnverifiedHeartbeat> beats;
    std::string error;
    EXPECT_TRUE(store.listUnverifiedHeartbeats(100, beats, error)) << error;
    std::vector<std::string> texts;
    for (const UnverifiedHeartbeat& b : beats) {
        texts.push_back(b.broadcaster + "|" + b.host + "|" + b.peer + "|" + b.address + "|" + b.version + "|" + b.os +
                        "|" + std::to_string(b.lastSeen) + "|" + std::to_string(b.beats));
    }
    return texts;
}

// Format 4 took every heartbeat into the fleet: one from anywhere made an
// auditor or wrote over a real one's address, version and OS.
TEST_P(ReceiverStoreTest, AFormat4FleetKeepsOnlyWhatUploadsAndTheirOwnHeartbeatsSaid) {
    // The upload comes from a known peer at 500. The rows inserted below are what a format-4 store
    // could hold, including an auditor that a heartbeat alone made.
    PreparedUpload upload = prepare("a", body("a", "f1", 2, "one"), "Quorvel20210615102030.log", 500);
    upload.meta.peer = "192.0.2.1";
    std::string error;
    ASSERT_EQ(store_->storeUpload(upload, nullptr, error), ReceiverStore::StoreResult::Stored) << error;
    store_.reset();
    // What format 4 left: the real heartbeat, a forged one that wrote over
    // the auditor, and one that made an auditor of its own.
    const char* beats =
        "INSERT INTO heartbeats(received_at, peer, broadcaster, address, host, kind, version, os) VALUES"
        " (600, '192.0.2.1', 'a', '10.1.1.1', 'host', 'wmt', '1.2.0.4.2', 'Real OS'),"
        " (650, '203.0.113.9', 'ghost', '1.1.1.1', 'ghost-host', 'wmt', '1.0', 'Ghost OS'),"
        " (700, '203.0.113.9', 'a', '6.6.6.6', 'host', 'wmt', '9.9', 'Forged OS');"
        "UPDATE auditors SET address = '6.6.6.6', version = '9.9', os = 'Forged OS', last_heartbeat = 700;"
        "INSERT INTO auditors(broadcaster, host, address, version, os, last_heartbeat)"
        " VALUES('ghost', 'ghost-host', '1.1.1.1', '1.0', 'Ghost OS', 650);";
    // The SQLite text drops what later formats added, marks the store format 4 and inserts the
    // rows. PostgreSQL keeps these values in bytea columns, so the lambda rewrites each quoted
    // value with a bytea cast.
    tamper(Sql{std::string(kBeforeFormat6) +
                   "ALTER TABLE auditors DROP COLUMN peer; ALTER TABLE heartbeats DROP COLUMN verified;"
                   "DROP TABLE unverified_heartbeats; DROP TABLE heartbeats_not_kept;"
                   "ALTER TABLE auditors DROP COLUMN utc_offset; ALTER TABLE auditors DROP COLUMN offset_at;"
                   "DROP TABLE auditor_offsets; PRAGMA user_version=4;" + beats,
               std::string("ALTER TABLE auditors DROP COLUMN peer; ALTER TABLE heartbeats DROP COLUMN verified;"
                           "DROP TABLE unverified_heartbeats; DROP TABLE heartbeats_not_kept;"
                           "ALTER TABLE auditors DROP COLUMN utc_offset, DROP COLUMN offset_at;"
                           "DROP TABLE auditor_offsets; UPDATE qvreceiver_schema SET format = 4;") +
                   [&] {
                       // bytea columns: the same texts as bytes.
                       std::string sql = beats;
                       for (const char* text : {"'a'", "'10.1.1.1'", "'host'", "'wmt'", "'1.2.0.4.2'", "'Real OS'",
                                                "'ghost'", "'1.1.1.1'", "'ghost-host'", "'1.0'", "'Ghost OS'",
                                                "'6.6.6.6'", "'9.9'", "'Forged OS'"}) {
                           std::string from = text, to = from + "::bytea";
                           // After each replacement the search resumes past the inserted text, so
                           // a value already cast is never matched again.
                           for (std::size_t at = 0; (at = sql.find(from, at)) != std::string::npos;
                                at += to.size()) {
                               sql.replace(at, from.size(), to);
                           }
                       }
                       return sql;
                   }()});
    store_ = reopen();
    ASSERT_TRUE(store_);
    EXPECT_EQ(tamper(Sql{"SELECT CAST(user_version AS TEXT) FROM pragma_user_version",
                         "SELECT format::text FROM qvreceiver_schema"}),
              "7");
    // The upgrade keeps of the fleet only the uploading auditor, with the heartbeat that came from
    // its upload's peer: OS "Real OS", last heartbeat 600, last upload 500. Its address and
    // version are again those its upload gave.
    EXPECT_EQ(auditorTexts(*store_), (std::vector<std::string>{"a|host|10.1.1.1|1.2.0.4.2|Real OS|600|500"}));
    // The other two heartbeats become unverified ones, the latest first, each counted once. The
    // auditor that a heartbeat alone made is gone from the fleet.
    EXPECT_EQ(unverifiedTexts(*store_),
              (std::vector<std::string>{"a|host|203.0.113.9|6.6.6.6|9.9|Forged OS|700|1",
                                        "ghost|ghost-host|203.0.113.9|1.1.1.1|1.0|Ghost OS|650|1"}));
    std::vector<std::vector<std::string>> rows;
    ASSERT_TRUE(store_->listHeartbeats(rows, error)) << error;
    ASSERT_EQ(rows.size(), 3u);
    // The heartbeat listing, oldest first, keeps all three and marks only the one at 600 verified.
    EXPECT_EQ(rows[0].back(), "verified");
    EXPECT_EQ(rows[1].back(), "unverified");
    EXPECT_EQ(rows[2].back(), "unverified");
    // The carried-over auditor goes on being verified by its own address.
    HeartbeatDocument heartbeat;
    parseHeartbeat(fx::heartbeatBody("a"), markup_, heartbeat);
    // At 1300, from the upload's peer with the upload's host and address, and within
    // kVerifyingUploadAge of the upload at 500, the heartbeat verifies: it sets the last heartbeat
    // and the OS.
    ASSERT_EQ(store_->storeHeartbeat(heartbeat, "192.0.2.1", 1300, false, error), ReceiverStore::StoreResult::Stored);
    EXPECT_EQ(auditorTexts(*store_), (std::vector<std::string>{"a|host|10.1.1.1|1.2.0.4.2|WinNT 6.1.0 |1300|500"}));
}

// One auditor uploads at 1000 from one peer. Heartbeats from that peer and from another, for its
// host and for others, are then verified, kept apart as unverified, spaced out or refused.
TEST_P(ReceiverStoreTest, HeartbeatsOnlyAddLastSeenToWhatUploadsEstablished) {
    std::string error;
    ASSERT_EQ(store_->addAccount("a", hashPassword("pw", 1000), false, 0, error), ReceiverStore::AccountResult::Done);
    const std::string auditor = "192.0.2.1", forger = "203.0.113.9";
    PreparedUpload upload = prepare("a", body("a", "f1", 2, "one"), "Quorvel20210615102030.log", 1000);
    upload.meta.peer = auditor;
    ASSERT_EQ(store_->storeUpload(upload, nullptr, error), ReceiverStore::StoreResult::Stored) << error;
    using R = ReceiverStore::StoreResult;
    // Builds the fixture's heartbeat for a broadcaster and sets host, address and peer. One not
    // from the auditor's peer says version 9.9 and another OS, so the listings show which row it
    // reached.
    auto beat = [&](const std::string& broadcaster, const std::string& host, const std::string& address,
                    const std::string& peer, int64_t at) {
        HeartbeatDocument heartbeat;
        parseHeartbeat(fx::heartbeatBody(broadcaster), markup_, heartbeat);
        heartbeat.host = host;
        heartbeat.address = address;
        heartbeat.version = peer == auditor ? heartbeat.version : "9.9";
        heartbeat.os = peer == auditor ? "Real OS" : "Forged OS";
        std::string problem;
        R result = store_->storeHeartbeat(heartbeat, peer, at, true, problem);
        EXPECT_NE(result, R::Failed) << problem;
        return result;
    };
    struct Case {
        const char* what;
        std::string broadcaster, host, address, peer;
        int64_t at;
        R result;
    } cases[] = {
        {"the auditor's own", "a", "host", "10.1.1.1", auditor, 1100, R::Stored},
        {"the auditor's own, too soon", "a", "host", "10.1.1.1", auditor, 1100 + 599, R::Duplicate},
        {"the auditor's own, in time", "a", "host", "10.1.1.1", auditor, 1100 + 600, R::Stored},
        {"forged from elsewhere", "a", "host", "10.1.1.1", forger, 1800, R::Stored},
        {"forged again, too soon", "a", "host", "10.1.1.1", forger, 1900, R::Duplicate},
        {"from the auditor's address with another address", "a", "host", "6.6.6.6", auditor, 2400, R::Stored},
        {"a host that never uploaded", "a", "other", "10.1.1.1", auditor, 1800, R::Stored},
        {"a broadcaster without an account", "zz", "host", "10.1.1.1", forger, 1800, R::NoAccount},
        {"the auditor's own, its upload long past", "a", "host", "10.1.1.1", auditor,
         1000 + ReceiverStore::kVerifyingUploadAge + 1, R::Stored},
    };
    // From the auditor: 1100 Stored; 1699, only 599 s later, Duplicate; 1700 Stored. From the
    // other peer: 1800 kept unverified; 1900, 100 s after it, refused. The auditor's peer with
    // another address at 2400 is unverified, 600 s after 1800. Host "other" is spaced on its own.
    // zz has no account. A heartbeat when the upload is older than kVerifyingUploadAge no longer
    // verifies.
    for (const Case& c : cases) EXPECT_EQ(beat(c.broadcaster, c.host, c.address, c.peer, c.at), c.result) << c.what;
    // Nothing but the auditor's own heartbeats touched its row; the fleet
    // has no auditor that did not upload.
    EXPECT_EQ(auditorTexts(*store_), (std::vector<std::string>{"a|host|10.1.1.1|1.2.0.4.2|Real OS|1700|1000"}));
    // a/host kept three unverified beats (1800, 2400 and the one after the upload aged out), and
    // the latest of them gave the peer, address, version and OS shown. a/other has one.
    EXPECT_EQ(unverifiedTexts(*store_),
              (std::vector<std::string>{
                  "a|host|192.0.2.1|10.1.1.1|1.2.0.4.2|Real OS|" +
                      std::to_string(1000 + ReceiverStore::kVerifyingUploadAge + 1) + "|3",
                  "a|other|192.0.2.1|10.1.1.1|1.2.0.4.2|Real OS|1800|1"}));
    // A flood of made-up hosts keeps at most kUnverifiedHosts of them; the
    // hosts already kept go on being updated.
    int kept = 0;
    // The broadcaster already has unverified heartbeats of two hosts, so of the 40 new hosts 14
    // are kept (kUnverifiedHosts, 16, less 2) and 26 refused.
    for (int i = 0; i < 40; ++i) kept += beat("a", "made-up-" + std::to_string(i), "1.1.1.1", forger, 5000000) == R::Stored;
    EXPECT_EQ(kept, ReceiverStore::kUnverifiedHosts - 2);
    // A host already kept is still updated: 5000000 is far more than kHeartbeatSpacing past its
    // 1800.
    EXPECT_EQ(beat("a", "other", "10.1.1.1", auditor, 5000000), R::Stored);
    std::vector<std::vector<std::string>> rows;
    ASSERT_TRUE(store_->listHeartbeats(rows, error)) << error;
    // The listing holds the two verified beats, the four unverified ones from before the flood,
    // the new hosts kept and the last one. Those not kept are counted: the two too soon, the one
    // without an account and the 26 refused hosts, 3 + 40 - kept.
    EXPECT_EQ(rows.size(), 2u + 4u + static_cast<std::size_t>(kept) + 1u);
    // Those not kept cost a commit all the same (their time tells nothing),
    // and are counted.
    EXPECT_EQ(tamper(Sql{"SELECT CAST(count AS TEXT) FROM heartbeats_not_kept",
                         "SELECT count::text FROM heartbeats_not_kept"}),
              std::to_string(3 + 40 - kept));
}

// An upload of broadcaster whose auditor wrote uploadTime as its time.
std::string bodyWrittenAt(const std::string& broadcaster, const std::string& fileId, const std::string& uploadTime) {
    std::string text = body(broadcaster, fileId, 1, fileId);
    // The upload time text of the fixture's body; only its first occurrence is replaced.
    const std::string fixtures = "06/15/2021 10:20:30";
    return text.replace(text.find(fixtures), fixtures.size(), uploadTime);
}

// The listed auditor of a broadcaster; when there is none the test fails and an empty row comes
// back.
AuditorRow auditorNamed(ReceiverStore& store, const std::string& broadcaster) {
    std::vector<AuditorRow> auditors;
    std::string error;
    EXPECT_TRUE(store.listAuditors(auditors, error)) << error;
    for (const AuditorRow& a : auditors) {
        if (a.broadcaster == broadcaster) return a;
    }
    ADD_FAILURE() << "no auditor " << broadcaster;
    return AuditorRow();
}

// written is the fixture's upload time counted as UTC. Each upload arrives at written -
// arrivedBefore, so before rounding the offset is arrivedBefore itself. 3600 + 420 = 4020 s is
// about 4.47 quarter-hours and rounds to 3600; 450 is exactly half of 900 and goes to 900; 449 and
// -40 go to 0. A year off, or 18 h 15 min, lies beyond kLargestUtcOffset and leaves the offset
// unknown.
TEST_P(ReceiverStoreTest, AnAuditorsUtcOffsetIsItsUploadTimeLessTheArrivalToTheQuarterHour) {
    int64_t written = 0;
    ASSERT_TRUE(auditorTime("06/15/2021 10:20:30", written));
    const struct {
        const char* broadcaster;
        const char* uploadTime;
        int64_t arrivedBefore;  // the receiver's clock: written - arrivedBefore
        bool known;
        int64_t offset;
    } cases[] = {
        {"india", "06/15/2021 10:20:30", 5 * 3600 + 1800, true, 5 * 3600 + 1800},
        {"brazil", "06/15/2021 10:20:30", -3 * 3600, true, -3 * 3600},
        {"utc", "06/15/2021 10:20:30", 0, true, 0},
        {"late-post", "06/15/2021 10:20:30", -40, true, 0},              // forty seconds in transit
        {"fast-clock", "06/15/2021 10:20:30", 3600 + 7 * 60, true, 3600},  // seven minutes ahead
        {"slow-clock", "06/15/2021 10:20:30", -3600 - 7 * 60, true, -3600},
        {"behind-clock", "06/15/2021 10:20:30", 3600 - 7 * 60, true, 3600},  // seven minutes behind
        {"half-way", "06/15/2021 10:20:30", 450, true, 900},             // ties away from zero
        {"half-way-back", "06/15/2021 10:20:30", -450, true, -900},
        {"under-half", "06/15/2021 10:20:30", 449, true, 0},
        {"chatham", "06/15/2021 10:20:30", 12 * 3600 + 2700, true, 12 * 3600 + 2700},
        {"unreadable", "6/15/2021 10:20:30", 0, false, 0},
        {"no-time", "", 0, false, 0},
        {"wrong-year", "06/15/2022 10:20:30", 0, false, 0},              // a clock a year off says no zone
        {"beyond-a-zone", "06/15/2021 10:20:30", 18 * 3600 + 900, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.broadcaster);
        // Each broadcaster is a new auditor, so its one upload makes its first and only change, at
        // the arrival time.
        ASSERT_EQ(store(c.broadcaster, bodyWrittenAt(c.broadcaster, "f1", c.uploadTime), written - c.arrivedBefore),
                  ReceiverStore::StoreResult::Stored);
        AuditorRow auditor = auditorNamed(*store_, c.broadcaster);
        EXPECT_EQ(auditor.offsetKnown, c.known);
        if (c.known) {
            EXPECT_EQ(auditor.utcOffset, c.offset);
            // One change, on the receiver's clock at arrival, with the rounded offset.
            std::vector<std::pair<int64_t, int64_t>> changes = {{written - c.arrivedBefore, c.offset}};
            EXPECT_EQ(auditor.offsetChanges, changes);
        } else {
            EXPECT_TRUE(auditor.offsetChanges.empty());
        }
    }
}

// A clock followed over a summer and a winter change: the current offset is
// the latest upload's (by the receiver's clock, whatever order they were
// stored in), each change is kept with when it happened, and an upload
// without a readable time changes nothing.
TEST_P(ReceiverStoreTest, AnAuditorsOffsetIsFollowedOverDaylightSavingChanges) {
    const int64_t spring = 1616893200;  // 2021-03-28 01:00 UTC: Europe/Paris from +1 h to +2 h
    const int64_t autumn = 1635642000;  // 2021-10-31 01:00 UTC: back to +1 h
    // Writes utc + offset, the auditor's wall clock, in the auditor's MM/DD/YYYY form.
    auto localText = [](int64_t utc, int64_t offset) {
        // "YYYY-MM-DD HH:MM:SS" of the wall clock, as the auditor writes it.
        std::string t = utcText(utc + offset);
        return t.substr(5, 2) + "/" + t.substr(8, 2) + "/" + t.substr(0, 4) + " " + t.substr(11);
    };
    struct Upload {
        int64_t at;
        std::string time;
    };
    const std::vector<Upload> uploads = {
        {spring - 7200, localText(spring - 7200, 3600)},
        {spring - 10, localText(spring - 10, 3600)},
        {spring + 3600, localText(spring + 3600, 7200)},
        {autumn + 3600, localText(autumn + 3600, 3600)},
        {autumn - 3600, localText(autumn - 3600, 7200)},  // stored late: the latest still decides
        {autumn + 7200, "not a time"},
    };
    // Each upload is a new file, so all are Stored. spring-7200 starts at 3600 and spring-10
    // repeats it; spring+3600 brings 7200; autumn+3600 brings 3600. The one at autumn-3600, stored
    // after it, reads 7200, which was already in effect then, so it adds no change. The current
    // offset stays that of autumn+3600, the latest arrival.
    int file = 0;
    for (const Upload& u : uploads) {
        ASSERT_EQ(store("paris", bodyWrittenAt("paris", "f" + std::to_string(++file), u.time), u.at),
                  ReceiverStore::StoreResult::Stored);
    }
    AuditorRow paris = auditorNamed(*store_, "paris");
    EXPECT_TRUE(paris.offsetKnown);
    EXPECT_EQ(paris.utcOffset, 3600);
    const std::vector<std::pair<int64_t, int64_t>> changes = {
        {spring - 7200, 3600}, {spring + 3600, 7200}, {autumn + 3600, 3600}};
    // Three changes, oldest first, each at its arrival time.
    EXPECT_EQ(paris.offsetChanges, changes);

    // The offset of a moment of the auditor's clock, as figures of the past need it.
    const struct {
        int64_t auditorTime;
        int64_t offset;
    } moments[] = {
        {spring - 86400 + 3600, 3600},  // before anything was learnt: the earliest known
        {spring + 3600 - 1, 3600},
        {spring + 3 * 3600, 7200},
        {autumn + 7200 - 1, 7200},
        {autumn + 3600 + 3600, 3600},
        {autumn + 30 * 86400, 3600},
    };
    // autumn+7199 still reads 7200, while autumn+7200 (the change's since, autumn+3600, plus its
    // new 3600) already reads 3600. A moment before the first change takes the earliest offset
    // known.
    for (const auto& m : moments) {
        int64_t offset = -1;
        EXPECT_TRUE(paris.offsetAt(m.auditorTime, offset));
        EXPECT_EQ(offset, m.offset) << utcText(m.auditorTime);
    }
    // The changes are kept in the database: a reopened store lists the same ones.
    store_ = reopen();
    ASSERT_TRUE(store_);
    EXPECT_EQ(auditorNamed(*store_, "paris").offsetChanges, changes);
    int64_t none = 0;
    // A row without changes knows no offset at any moment.
    EXPECT_FALSE(AuditorRow().offsetAt(spring, none));
}

// The admin hash is Missing until it is set. Each set replaces the one before, and the text given
// comes back unchanged.
TEST_P(ReceiverStoreTest, TheAdminPasswordIsKeptAsItsHashAndReplaced) {
    std::string hash, error;
    EXPECT_EQ(store_->adminPasswordHash(hash, error), ReceiverStore::AccountResult::Missing) << error;
    for (const char* stored : {"hash-one", "hash-two"}) {
        ASSERT_EQ(store_->setAdminPasswordHash(stored, 10, error), ReceiverStore::AccountResult::Done) << error;
        ASSERT_EQ(store_->adminPasswordHash(hash, error), ReceiverStore::AccountResult::Done) << error;
        EXPECT_EQ(hash, stored);
    }
}

// In days of the receiver's clock: uploads on days 10, 12 and 13, a conflict on day 13 naming the
// day-10 file, heartbeats on days 11 and 12.
TEST_P(ReceiverStoreTest, PruneRemovesWholeDaysAndKeepsTheRest) {
    const int64_t day = 86400;
    using R = ReceiverStore::StoreResult;
    ASSERT_EQ(store("a", body("a", "f1", 2, "old"), 10 * day + 5), R::Stored);
    ASSERT_EQ(store("a", body("a", "f2", 3, "kept"), 12 * day), R::Stored);
    ASSERT_EQ(store("a", body("a", "f3", 1, "new"), 13 * day + 7), R::Stored);
    // A conflict that arrives later still goes with the upload it names.
    ASSERT_EQ(store("a", body("a", "f1", 1, "other"), 13 * day), R::Conflict);
    HeartbeatDocument heartbeat;
    heartbeat.broadcasterId = "a";
    std::string error;
    ASSERT_EQ(store_->storeHeartbeat(heartbeat, "p", 11 * day + 3600, false, error), R::Stored);
    ASSERT_EQ(store_->storeHeartbeat(heartbeat, "p", 12 * day, false, error), R::Stored);

    ReceiverStore::PruneStats stats;
    // The cutoff, 12 days and an hour, falls on day 12, so everything before day 12's start goes.
    // That is the day-10 upload with its two sessions, its conflict though it came on day 13, and
    // the day-11 heartbeat. On PostgreSQL the day-10 partition is dropped.
    ASSERT_TRUE(store_->prune(12 * day + 3600, stats, error)) << error;  // before the start of day 12
    EXPECT_EQ(stats.uploads, 1);
    EXPECT_EQ(stats.sessions, 2);
    EXPECT_EQ(stats.conflicts, 1);
    EXPECT_EQ(stats.heartbeats, 1);
    EXPECT_EQ(stats.partitions, GetParam() == Kind::Postgresql ? 1 : 0);
    EXPECT_EQ(store_->countUploads(), 2);
    std::vector<std::vector<std::string>> rows = sessions();
    // The four sessions left are the day-12 upload's three and the day-13 upload's one, the day-12
    // ones first.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0][1], "/live/kept/clip0");
    std::vector<std::vector<std::string>> conflicts, heartbeats;
    ASSERT_TRUE(store_->listConflicts(conflicts, error)) << error;
    EXPECT_TRUE(conflicts.empty());
    ASSERT_TRUE(store_->listHeartbeats(heartbeats, error)) << error;
    ASSERT_EQ(heartbeats.size(), 1u);
    EXPECT_EQ(heartbeats[0][0], "1970-01-13 00:00:00");
    if (GetParam() == Kind::Postgresql) {
        // The partitions left are those of days 12 and 13.
        EXPECT_EQ(tamper("SELECT string_agg(c.relname::text, ',' ORDER BY c.relname) FROM pg_inherits i"
                         " JOIN pg_class c ON c.oid = i.inhrelid WHERE i.inhparent = 'sessions'::regclass"),
                  "sessions_19700113,sessions_19700114");
    }
    std::vector<std::string> problems;
    EXPECT_TRUE(check(problems)) << problems.front();

    // Nothing older is left, so a second prune removes nothing; the pruned
    // file is new again, and its day's table comes back.
    ReceiverStore::PruneStats again;
    // A second prune with the same cutoff finds nothing older. f1 went with its upload, so its
    // body is new again at day 10, its day's partition is made again, and two more sessions make
    // six.
    ASSERT_TRUE(store_->prune(12 * day + 3600, again, error)) << error;
    EXPECT_EQ(again.uploads + again.sessions + again.conflicts + again.heartbeats + again.partitions, 0);
    EXPECT_EQ(store("a", body("a", "f1", 2, "old"), 10 * day + 5), R::Stored);
    EXPECT_EQ(sessions().size(), 6u);
}

// Two receivers on one store, each handed the same file at the same moment
// (an auditor that timed out on one and sent again through the other).
TEST_P(ReceiverStoreTest, TwoReceiversGivenTheSameFileAtOnceStoreItOnce) {
    // A second store on the same location, standing in for a second receiver.
    std::unique_ptr<ReceiverStore> other = reopen();
    ASSERT_TRUE(other);
    const int rounds = 12;
    const int entries = 50;
    for (int round = 0; round < rounds; ++round) {
        PreparedUpload upload = prepare("a", body("a", "f" + std::to_string(round), entries, "r"));
        ReceiverStore::StoreResult results[2];
        std::string errors[2];
        // Both stores get the same prepared upload at once, one on a thread. Exactly one must be
        // Stored and the other Duplicate, never two Stored and never a failure.
        std::thread second([&] { results[1] = other->storeUpload(upload, nullptr, errors[1]); });
        results[0] = store_->storeUpload(upload, nullptr, errors[0]);
        second.join();
        using R = ReceiverStore::StoreResult;
        EXPECT_TRUE((results[0] == R::Stored && results[1] == R::Duplicate) ||
                    (results[0] == R::Duplicate && results[1] == R::Stored))
            << "round " << round << ": " << errors[0] << " / " << errors[1];
    }
    // Twelve uploads and 600 sessions: no round stored its file twice.
    EXPECT_EQ(store_->countUploads(), rounds);
    EXPECT_EQ(sessions().size(), static_cast<size_t>(rounds * entries));
    std::vector<std::string> problems;
    EXPECT_TRUE(check(problems)) << problems.front();
}

// Auditors write their presentation names in whatever code page the server
// uses: the store keeps the bytes, whatever the database's own encoding.
TEST_P(ReceiverStoreTest, ValuesAreKeptByteForByte) {
    std::vector<fx::Entry> rows = fx::entries(2, "b");
    rows[0].presentation = "/live/\xe9t\xe9/\xff\xfe";
    rows[1].clientId = "\xc3\x28";  // not UTF-8 either
    ASSERT_EQ(store("st\xe4tion", fx::uploadBody("st\xe4tion", "pw", fx::logFile("f", rows))),
              ReceiverStore::StoreResult::Stored);
    std::vector<std::vector<std::string>> listed = sessions();
    ASSERT_EQ(listed.size(), 2u);
    // Listing columns 0, 1 and 4: broadcaster, presentation, client id.
    EXPECT_EQ(listed[0][0], "st\xe4tion");
    EXPECT_EQ(listed[0][1], "/live/\xe9t\xe9/\xff\xfe");
    EXPECT_EQ(listed[1][4], "\xc3\x28");
    std::vector<std::string> problems;
    EXPECT_TRUE(check(problems)) << problems.front();
}

// A path in a directory that does not exist fails to open with a message naming the path, and the
// store that failed to open answers storeUpload with Failed.
TEST(ReceiverStoreOpenTest, AnUnwritablePlaceOrAnOlderStoreIsAClearError) {
    SqliteStore store;
    std::string error;
    EXPECT_FALSE(store.open("/nonexistent-dir/receiver.db", error));
    EXPECT_NE(error.find("/nonexistent-dir/receiver.db"), std::string::npos);
    EXPECT_EQ(store.storeUpload(PreparedUpload(), nullptr, error), ReceiverStore::StoreResult::Failed);

    TempDir temp("qvstore");
    std::string path = temp.path() + "/receiver.db";
    // A database made outside the store, holding an uploads table but nothing of the store's own
    // format, is refused with a message calling it another version.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE uploads(id INTEGER PRIMARY KEY, file_key TEXT UNIQUE)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    EXPECT_FALSE(store.open(path, error));
    EXPECT_NE(error.find("another version"), std::string::npos) << error;
}

}  // namespace

// The reader throws on the first piece: the read stops after that piece and gives the exception's
// text as its error.
TEST_P(ReceiverStoreTest, AReaderThatFailsStopsTheReadAndLeavesTheStoreUsable) {
    ASSERT_EQ(store("a", body("a", "f1", 3, "one")), ReceiverStore::StoreResult::Stored);
    std::string error;
    int seen = 0;
    EXPECT_FALSE(store_->readReportPieces(
        INT64_MIN, INT64_MAX,
        [&seen](const ReportPiece&) {
            ++seen;
            throw std::runtime_error("no room for more");
        },
        error));
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(error, "no room for more");
    // Every pooled connection is whole again: the next reads and writes work.
    for (int i = 0; i < 3; ++i) {
        // Three full reads in a row and then a write all succeed, so the stopped read left nothing
        // open that later calls would meet.
        EXPECT_EQ(pieceTimes(*store_).size(), 3u);
    }
    EXPECT_EQ(store("a", body("a", "f2", 1, "two")), ReceiverStore::StoreResult::Stored);
}

namespace {

// The audience rollups kept by the store.
class AudienceStoreTest : public StoreFixture {
protected:
    // The rollups of one broadcaster's feeds, summed per (presentation,
    // server, month, listener, slot, kind), zeros left out.
    using Sums = std::map<std::tuple<std::string, std::string, int64_t, uint64_t, int, int>, int64_t>;
    // Feeds are listed first to map a row's feed id to its broadcaster, presentation and server.
    // Rows of other broadcasters are skipped, so a test can store several broadcasters side by
    // side and compare each one alone.
    Sums rollups(const std::string& broadcaster) {
        std::vector<ReceiverStore::AudienceFeed> feeds;
        std::string error;
        EXPECT_TRUE(store_->listAudienceFeeds(feeds, error)) << error;
        std::map<int64_t, ReceiverStore::AudienceFeed> byId;
        for (const auto& feed : feeds) byId[feed.id] = feed;
        Sums sums;
        EXPECT_TRUE(store_->readAudience(
            INT64_MIN, INT64_MAX,
            [&](const ReceiverStore::AudienceRow& row) {
                const ReceiverStore::AudienceFeed& feed = byId.at(row.feed);
                if (feed.broadcaster != broadcaster) return;
                std::vector<AudienceEntry> entries;
                // A row's bytes decode into entries of slot, kind and value, and entries of the
                // same key add up across rows.
                EXPECT_TRUE(decodeAudienceEntries(row.entries, row.size, entries));
                for (const AudienceEntry& entry : entries) {
                    auto key = std::make_tuple(feed.presentation, feed.server, row.month, row.listener, entry.slot,
                                               static_cast<int>(entry.kind));
                    // A sum that comes back to zero is erased, so that two sets of rollups whose
                    // entries cancel in different places still compare equal.
                    if ((sums[key] += entry.value) == 0) sums.erase(key);
                }
            },
            error))
            << error;
        return sums;
    }

    // The sums of one kind over every row of a broadcaster.
    static int64_t total(const Sums& sums, AudienceKind kind) {
        // Adds up every sum of one kind, whatever its feed, month, listener or slot.
        int64_t sum = 0;
        for (const auto& s : sums) {
            if (std::get<5>(s.first) == static_cast<int>(kind)) sum += s.second;
        }
        return sum;
    }

    // Rebuilds the rollups of every day that holds a piece; the test fails when there is none.
    void rebuildAll() {
        int64_t first = 0, last = 0;
        bool found = false;
        std::string error;
        ASSERT_TRUE(store_->pieceDays(first, last, found, error)) << error;
        ASSERT_TRUE(found);
        ASSERT_TRUE(store_->rebuildRollups(first, last, error)) << error;
    }

    // What checkRollups finds wrong over every day that holds a piece.
    std::vector<std::string> rollupProblems() {
        int64_t first = 0, last = 0;
        bool found = false;
        std::string error;
        std::vector<std::string> problems;
        EXPECT_TRUE(store_->pieceDays(first, last, found, error)) << error;
        EXPECT_TRUE(store_->checkRollups(first, last, problems, error)) << error;
        return problems;
    }

    // Stores pieces as uploads of broadcaster, in the given order.
    void upload(const std::string& broadcaster, const std::vector<std::vector<fx::Entry>>& uploads,
                const std::vector<std::size_t>& order, int64_t receivedAt = 0, const std::string& files = "f") {
        // Each chosen upload is a file of its own, named files plus its index, so the same index
        // under another broadcaster is another upload. All get one original file name and one
        // arrival time.
        for (std::size_t i : order) {
            std::string body = fx::uploadBody(broadcaster, "pw", fx::logFile(files + std::to_string(i), uploads[i]));
            std::string error;
            ASSERT_EQ(store_->storeUpload(prepare(broadcaster, body, "Quorvel.log", receivedAt), nullptr, error),
                      ReceiverStore::StoreResult::Stored)
                << error;
        }
    }
};

INSTANTIATE_TEST_SUITE_P(BothStores, AudienceStoreTest, ::testing::Values(Kind::Sqlite, Kind::Postgresql),
                         storeKindName);

// "MM/DD/YYYY HH:MM:SS" of seconds counted as UTC.
std::string auditorText(int64_t seconds) {
    // utcText's "YYYY-MM-DD HH:MM:SS" rearranged into the auditor's "MM/DD/YYYY HH:MM:SS";
    // substr(10) keeps the space before the time.
    std::string utc = utcText(seconds);
    return utc.substr(5, 2) + "/" + utc.substr(8, 2) + "/" + utc.substr(0, 4) + utc.substr(10);
}

// One piece of a client on a presentation, its times the given seconds written as the auditor
// writes them.
fx::Entry timed(const std::string& clientId, const std::string& presentation, int64_t start, int64_t end) {
    fx::Entry entry;
    entry.presentation = presentation;
    entry.clientId = clientId;
    entry.start = auditorText(start);
    entry.end = auditorText(end);
    return entry;
}

// Visits around the end of June 2021, cut into pieces that go in different
// uploads: chains cut inside quarter-hours and across midnight and the
// month's end, a short piece continued, one alone, duplicates, a clock set
// back, and a piece longer than a week.
const int64_t kJuly2021 = 1625097600;

// Seven uploads. A visit's pieces are spread over several of them, so a piece's neighbours must be
// found in uploads stored before or after its own.
std::vector<std::vector<fx::Entry>> audienceUploads() {
    const int64_t t = kJuly2021;
    return {
        {timed("c1", "/live/a", t - 4000, t - 1234), timed("c2", "/live/a", t - 100, t - 70),
         timed("c7", "/live/a", t + 9000, t + 9200), timed("c8", "/live/b", t + 20, t + 500)},
        {timed("c1", "/live/a", t - 1234, t + 450), timed("c3", "/live/b", t + 5000, t + 5030)},
        {timed("c1", "/live/a", t + 450, t + 3000), timed("c2", "/live/a", t - 70, t + 1000)},
        // c7's quarter-hour holds 300 s only with the pieces of two uploads.
        {timed("c4", "/live/b", t - 900, t - 300), timed("c4", "/live/b", t - 900, t - 300),
         timed("c7", "/live/a", t + 9200, t + 9400), timed("c8", "/live/b", t - 600, t - 20)},
        {timed("c4", "/live/b", t - 300, t - 250), timed("c5", "/live/a", t + 7200, t + 3600)},
        // c8's middle piece is short and spans the month's end: a neighbour
        // whose other end lies in a row the upload did not name.
        {timed("c5", "/live/a", t + 3600, t + 3650), timed("", "/live/b", t - 10 * 86400, t + 600),
         timed("c8", "/live/b", t - 20, t + 20)},
        {timed("", "/live/b", t + 600, t + 700), timed("c6", "/live/a", t + 86400 - 30, t + 86400 + 30)},
    };
}

TEST_P(AudienceStoreTest, UploadsInAnyOrderGiveTheRollupsOfARebuild) {
    const std::vector<std::vector<fx::Entry>> uploads = audienceUploads();
    std::vector<std::size_t> order(uploads.size());
    std::iota(order.begin(), order.end(), 0);
    upload("in order", uploads, order);
    // expected is what the uploads stored in order kept.
    const Sums expected = rollups("in order");
    // Every piece's seconds but the short ones', each session once.
    EXPECT_EQ(total(expected, AudienceKind::Seconds),
              7000 + 1100 + 2 * 600 + 50 + 50 + (10 * 86400 + 600) + 100 + 60 + 400 + 1100);
    // Nine visits counted as starts, and one short session: c3's lone 30-second piece.
    EXPECT_EQ(total(expected, AudienceKind::Start), 9);
    EXPECT_EQ(total(expected, AudienceKind::Short), 1);

    // A fixed seed gives the same six orders on every run. Each order is stored under a new
    // broadcaster, so its feeds are its own.
    std::mt19937 shuffler(22);
    for (int round = 0; round < 6; ++round) {
        std::shuffle(order.begin(), order.end(), shuffler);
        const std::string broadcaster = "order " + std::to_string(round);
        upload(broadcaster, uploads, order);
        EXPECT_EQ(rollups(broadcaster), expected) << broadcaster;
    }
    // The kept rollups match their pieces, and a rebuild from the pieces changes neither the
    // in-order broadcaster's nor the last order's.
    EXPECT_EQ(rollupProblems(), std::vector<std::string>());
    rebuildAll();
    EXPECT_EQ(rollups("in order"), expected);
    EXPECT_EQ(rollups("order 5"), expected);
}

TEST_P(AudienceStoreTest, ReparseAndPruneKeepTheRollupsThoseOfTheirPieces) {
    const std::vector<std::vector<fx::Entry>> uploads = audienceUploads();
    upload("a", uploads, {0, 1, 2, 3, 4, 5, 6});
    const Sums original = rollups("a");

    // Pieces lost behind the store's back, and rollups made to agree with
    // that: reparse brings back the pieces and their rollups.
    tamper("DELETE FROM sessions WHERE upload_id IN (SELECT id FROM uploads WHERE file_key = 'id:f2')");
    // The rebuild makes the rollups agree with the pieces left, so they now differ from the
    // original. reparse rebuilds only the upload whose pieces went, and the original rollups come
    // back with them.
    rebuildAll();
    ASSERT_NE(rollups("a"), original);
    std::string error;
    ReceiverStore::ReparseStats stats;
    ASSERT_TRUE(store_->reparse(markup_, stats, error)) << error;
    EXPECT_EQ(stats.rebuilt, 1);
    EXPECT_EQ(rollups("a"), original);
    EXPECT_EQ(rollupProblems(), std::vector<std::string>());

    // Pruned uploads take their pieces out of the rollups, and with them
    // what they gave their neighbours: as if only the rest had come.
    const int64_t day = 86400;
    // b's uploads are split between days 10 and 12, and "only the rest" gets just the day-12 ones.
    // a's were stored at time 0, on day 0.
    upload("b", uploads, {0, 2, 4}, 10 * day);
    upload("b", uploads, {1, 3, 5, 6}, 12 * day);
    upload("only the rest", uploads, {1, 3, 5, 6}, 12 * day);
    ReceiverStore::PruneStats pruned;
    ASSERT_TRUE(store_->prune(12 * day, pruned, error)) << error;
    // Prune before day 12 takes all seven of a's uploads and b's three of day 10.
    EXPECT_EQ(pruned.uploads, 7 + 3);
    EXPECT_EQ(rollups("a"), Sums());
    // b's rollups then match those of a broadcaster that never received the pruned uploads, and
    // they are not empty.
    EXPECT_EQ(rollups("b"), rollups("only the rest"));
    EXPECT_NE(rollups("b"), Sums());
    EXPECT_EQ(rollupProblems(), std::vector<std::string>());
}

// Format 5 had no rollups; format 6 found a piece's neighbours through
// indexes over every piece (PostgreSQL: a table of them), not the rows' marks.
TEST_P(AudienceStoreTest, AnOlderStoreGetsItsRollupsFromItsPieces) {
    // Two older formats: 5, with no rollups, and 6, whose rollups lack marks and which finds
    // neighbours through extra indexes (on PostgreSQL, a table). Each case starts from the store
    // as the previous case left it.
    const struct {
        const char* name;
        Sql before;
    } cases[] = {
        {"format 5",
         Sql{std::string(kBeforeFormat6) +
                 "ALTER TABLE auditors DROP COLUMN utc_offset; ALTER TABLE auditors DROP COLUMN offset_at;"
                 "DROP TABLE auditor_offsets; PRAGMA user_version=5;",
             "DROP TABLE audience_sketches; DROP TABLE audience; DROP TABLE audience_feeds;"
             "DROP INDEX sessions_long; ALTER TABLE sessions DROP COLUMN visit;"
             "UPDATE qvreceiver_schema SET format = 5;"}},
        {"format 6",
         Sql{"ALTER TABLE audience DROP COLUMN marks;"
             "CREATE INDEX sessions_visit_start ON sessions(start_at, visit, end_at) WHERE visit IS NOT NULL;"
             "CREATE INDEX sessions_visit_end ON sessions(end_at, visit, start_at) WHERE visit IS NOT NULL;"
             "PRAGMA user_version=6;",
             "ALTER TABLE audience DROP COLUMN marks; CREATE TABLE visit_pieces(visit bigint NOT NULL,"
             " start_at bigint NOT NULL, end_at bigint NOT NULL, upload_id bigint NOT NULL);"
             "UPDATE qvreceiver_schema SET format = 6;"}},
    };
    // Stored out of order, once, before the cases.
    upload("a", audienceUploads(), {3, 1, 4, 0, 5, 2, 6});
    // later is where c1's last piece ends. Each case adds a 100-second piece starting there, which
    // continues that visit, and then moves later past it, so the next case continues the piece
    // just added.
    int64_t later = kJuly2021 + 3000;  // where a stored piece ends
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read again in each case, because the case before added a piece.
        const Sums expected = rollups("a");
        ASSERT_NE(expected, Sums());
        store_.reset();
        tamper(c.before);
        store_ = reopen();
        ASSERT_TRUE(store_);
        EXPECT_EQ(tamper(Sql{"SELECT CAST(user_version AS TEXT) FROM pragma_user_version",
                             "SELECT format::text FROM qvreceiver_schema"}),
                  "7");
        EXPECT_EQ(rollups("a"), expected);
        EXPECT_EQ(rollupProblems(), std::vector<std::string>());
        // Its visits are known again: a later piece continues a stored one.
        upload("a", {{timed("c1", "/live/a", later, later + 100)}}, {0}, 0, "later" + std::to_string(later));
        // The continuation joins a known visit, so it adds no start, only its 100 seconds.
        EXPECT_EQ(total(rollups("a"), AudienceKind::Start), total(expected, AudienceKind::Start));
        EXPECT_EQ(total(rollups("a"), AudienceKind::Seconds), total(expected, AudienceKind::Seconds) + 100);
        later += 100;
    }
}

// Before each case the rollups are rebuilt clean; then one row gets an entry appended, and check
// must report the problem the case names.
TEST_P(AudienceStoreTest, CheckFindsRollupsThatAreNotTheirPieces) {
    upload("a", audienceUploads(), {0, 1, 2, 3, 4, 5, 6});
    EXPECT_EQ(rollupProblems(), std::vector<std::string>());
    // The listener key of client c1 at the address the fixture's entries carry, as the rollups'
    // listener column holds it.
    const std::string listener = std::to_string(storedKey(listenerKey("c1", "10.2.2.2")));
    const struct {
        const char* entry;
        const char* problem;
    } cases[] = {
        // 100 s more in June 30th's quarter from 23:00 (slot 29 * 96 + 92).
        {"3c0b1900", "the audience rollups of a / /live/a on host for 2021-06-30 are not what its pieces give"},
        // A slot of a 31st day in June, and an entry of kind 3.
        {"5c0b1900", "the audience rollups of a / /live/a on host for 2021-06 hold a malformed entry"},
        {"00300000", "the audience rollups of a / /live/a on host for 2021-06 hold a malformed entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        rebuildAll();
        // The entry is appended to c1's row of the month named; the SQLite and PostgreSQL forms
        // differ only in how the bytes are written.
        tamper(Sql{"UPDATE audience SET entries = CAST(entries || x'" + std::string(c.entry) +
                       "' AS BLOB) WHERE month = 617 AND listener = " + listener,
                   "UPDATE audience SET entries = entries || '\\x" + std::string(c.entry) +
                       "'::bytea WHERE month = 617 AND listener = " + listener});
        std::vector<std::string> problems = rollupProblems();
        EXPECT_NE(std::find(problems.begin(), problems.end(), c.problem), problems.end())
            << ::testing::PrintToString(problems);
    }
    // A last rebuild clears the final case's damage, and check finds nothing.
    rebuildAll();
    EXPECT_EQ(rollupProblems(), std::vector<std::string>());
}

}  // namespace

namespace {

// The same as timed, with its arguments in another order.
fx::Entry piece(const std::string& presentation, const std::string& client, int64_t start, int64_t end) {
    fx::Entry entry;
    entry.presentation = presentation;
    entry.clientId = client;
    entry.start = auditorText(start);
    entry.end = auditorText(end);
    return entry;
}

// A fleet's pieces across a month's end: visits cut every hour as the
// auditor cuts them, short ones, visits that follow each other at the same
// second, clocks set back, some pieces sent twice in two files. Each piece
// goes to one of files files.
std::vector<std::vector<fx::Entry>> fleetFiles(unsigned seed, int visits, int files) {
    std::mt19937 random(seed);
    // below(n) is a value in [0, n) drawn from the seeded generator, so a seed gives the same
    // files on every run.
    auto below = [&random](int64_t n) { return static_cast<int64_t>(random() % static_cast<uint64_t>(n)); };
    const int64_t july = 1625097600;  // 2021-07-01 00:00 on the auditors' clocks
    std::vector<std::vector<fx::Entry>> out(static_cast<std::size_t>(files));
    // put sends a piece to a file chosen at random.
    auto put = [&](const fx::Entry& entry) { out[static_cast<std::size_t>(below(files))].push_back(entry); };
    for (int v = 0; v < visits; ++v) {
        std::string presentation = "/live/" + std::to_string(below(3));
        // One visit in five has no client id. The others draw from about a third as many ids as
        // there are visits, so the same id recurs across visits.
        std::string client = below(5) == 0 ? "" : "wmt-" + std::to_string(below(visits / 3 + 1));
        // Starts fall in the two days around the month's end, one before it and one after.
        int64_t start = july - 86400 + below(2 * 86400);
        // A quarter of the visits last under 120 s, the rest under four hours.
        int64_t length = below(4) == 0 ? below(120) : below(4 * 3600);
        if (below(20) == 0) {
            // One visit in twenty is a single piece whose end lies 1 to 3600 s before its start.
            put(piece(presentation, client, start, start - 1 - below(3600)));  // a clock set back
            continue;
        }
        // The visit is cut every 3600 s. The at == start clause still makes one piece of a
        // zero-length visit, and the break ends the loop there, since at would not move.
        for (int64_t at = start; at < start + length || at == start;) {
            int64_t end = std::min(start + length, at + 3600);
            fx::Entry entry = piece(presentation, client, at, end);
            put(entry);
            // One piece in fifteen is put twice, in the same file or in two.
            if (below(15) == 0) put(entry);
            if (end == at) break;
            at = end;
        }
    }
    return out;
}

// The rollups as sums per feed (named), month, listener, slot and kind,
// those that add up to nothing left out.
using Rollups = std::map<std::tuple<std::string, int64_t, uint64_t, int, int>, int64_t>;

// Reads every row over a wide range of months, names each feed by broadcaster, presentation and
// server, and sums the entries per key.
Rollups rollups(ReceiverStore& store) {
    std::vector<ReceiverStore::AudienceFeed> feeds;
    std::string error;
    EXPECT_TRUE(store.listAudienceFeeds(feeds, error)) << error;
    std::map<int64_t, std::string> names;
    for (const auto& feed : feeds) names[feed.id] = feed.broadcaster + "|" + feed.presentation + "|" + feed.server;
    Rollups sums;
    std::set<std::tuple<int64_t, int64_t, uint64_t>> read;
    EXPECT_TRUE(store.readAudience(
        -100000, 100000,
        [&](const ReceiverStore::AudienceRow& row) {
            // A reader qualifies a listener on one row's entries.
            EXPECT_TRUE(read.emplace(row.feed, row.month, row.listener).second) << "a row read twice";
            std::vector<AudienceEntry> entries;
            EXPECT_TRUE(decodeAudienceEntries(row.entries, row.size, entries));
            EXPECT_EQ(names.count(row.feed), 1u);
            for (const AudienceEntry& entry : entries) {
                sums[std::make_tuple(names[row.feed], row.month, row.listener, entry.slot,
                                     static_cast<int>(entry.kind))] += entry.value;
            }
        },
        error))
        << error;
    // Sums that come to zero are erased, as in AudienceStoreTest.
    for (auto it = sums.begin(); it != sums.end();) it = it->second == 0 ? sums.erase(it) : std::next(it);
    return sums;
}

// Every kind of entry is there, so a comparison of two means something.
void expectEveryKind(const Rollups& sums) {
    // The kinds numbered 0 to 2 must all occur among the sums.
    std::set<int> kinds;
    for (const auto& sum : sums) kinds.insert(std::get<4>(sum.first));
    EXPECT_EQ(kinds, (std::set<int>{0, 1, 2}));
}

// The rollups a rebuild of every day makes from the pieces, and what check says.
Rollups rebuilt(ReceiverStore& store, std::vector<std::string>& problems) {
    // checkRollups runs before rebuildRollups, so problems tell whether the kept rollups matched
    // the pieces. The rollups returned are the rebuilt ones, and the store is left rebuilt.
    std::string error;
    int64_t first = 0, last = 0;
    bool found = false;
    EXPECT_TRUE(store.pieceDays(first, last, found, error)) << error;
    EXPECT_TRUE(found);
    EXPECT_TRUE(store.checkRollups(first, last, problems, error)) << error;
    EXPECT_TRUE(store.rebuildRollups(first, last, error)) << error;
    return rollups(store);
}

// The problems one per line, for a failure's message.
std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& text : texts) out += text + "\n";
    return out;
}

// For each of two seeds, 150 visits over 12 files are stored in a shuffled order, all under
// broadcaster a, so the second seed's files add to the first's. Each time the kept rollups must
// equal a rebuild, and check must report nothing.
TEST_P(ReceiverStoreTest, UploadsInAnyOrderKeepTheRollupsARebuildMakes) {
    for (unsigned seed : {1u, 2u}) {
        std::vector<std::vector<fx::Entry>> files = fleetFiles(seed, 150, 12);
        std::vector<std::size_t> order(files.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(seed + 100));
        for (std::size_t i : order) {
            std::string name = "s" + std::to_string(seed) + "-" + std::to_string(i);
            ASSERT_EQ(store("a", fx::uploadBody("a", "pw", fx::logFile(name, files[i]))),
                      ReceiverStore::StoreResult::Stored);
        }
        Rollups kept = rollups(*store_);
        expectEveryKind(kept);
        std::vector<std::string> problems;
        EXPECT_EQ(rebuilt(*store_, problems), kept) << "seed " << seed;
        EXPECT_EQ(problems, std::vector<std::string>()) << "seed " << seed;
    }
}

// A presentation as long as an auditor may send is a feed like any other
// (more than an index entry of names can hold), and the same long name
// again is the same feed.
TEST_P(ReceiverStoreTest, ALongPresentationIsAFeedLikeAnyOther) {
    // A presentation name of 70000 characters.
    std::vector<fx::Entry> entries = fx::entries(3, "long");
    const std::string name(70000, 'p');
    for (fx::Entry& entry : entries) entry.presentation = name;
    entries[2].presentation = name + "2";
    ASSERT_EQ(store("a", fx::uploadBody("a", "pw", fx::logFile("long1", entries))), ReceiverStore::StoreResult::Stored);
    ASSERT_EQ(store("a", fx::uploadBody("a", "pw", fx::logFile("long2", entries))), ReceiverStore::StoreResult::Stored);
    std::vector<ReceiverStore::AudienceFeed> feeds;
    std::string error;
    ASSERT_TRUE(store_->listAudienceFeeds(feeds, error)) << error;
    ASSERT_EQ(feeds.size(), 2u);
    // Two feeds, the long name and the same name with "2"; the second upload's entries find them
    // again. Their sizes add to 140001.
    EXPECT_EQ(feeds[0].presentation.size() + feeds[1].presentation.size(), 2 * name.size() + 1);
    std::vector<std::string> problems;
    EXPECT_EQ(rebuilt(*store_, problems), rollups(*store_));
    EXPECT_EQ(problems, std::vector<std::string>());
}

// Six files, arriving on days 10 to 15.
TEST_P(ReceiverStoreTest, ReparseAndPruneKeepTheRollupsARebuildMakes) {
    const int64_t day = 86400;
    std::vector<std::vector<fx::Entry>> files = fleetFiles(7, 120, 6);
    for (std::size_t i = 0; i < files.size(); ++i) {
        ASSERT_EQ(store("a", fx::uploadBody("a", "pw", fx::logFile("f" + std::to_string(i), files[i])),
                        static_cast<int64_t>(10 + i) * day),
                  ReceiverStore::StoreResult::Stored);
    }
    Rollups whole = rollups(*store_);
    // Pieces lost behind the store's back: the rollups still count them,
    // and check says so; rebuilt, they count without them; reparse brings
    // them back and the rollups with them.
    tamper("DELETE FROM sessions WHERE upload_id = 3 AND position < 5");
    std::vector<std::string> problems;
    // After five pieces of upload 3 are deleted, the kept rollups still count them. So check
    // complains, and the rebuild, counting without them, differs from whole. reparse rebuilds that
    // one upload and brings both back.
    EXPECT_NE(rebuilt(*store_, problems), whole);
    EXPECT_FALSE(problems.empty());
    std::string error;
    ReceiverStore::ReparseStats stats;
    ASSERT_TRUE(store_->reparse(markup_, stats, error)) << error;
    EXPECT_EQ(stats.rebuilt, 1);
    EXPECT_EQ(rollups(*store_), whole);
    problems.clear();
    EXPECT_EQ(rebuilt(*store_, problems), whole);
    EXPECT_EQ(problems, std::vector<std::string>());

    // The first three uploads' pieces go; what stays counts as if they
    // had never come.
    ReceiverStore::PruneStats pruned;
    // The cutoff is day 13's start, so the files of days 10, 11 and 12 go.
    ASSERT_TRUE(store_->prune(13 * day, pruned, error)) << error;
    EXPECT_EQ(pruned.uploads, 3);
    Rollups left = rollups(*store_);
    EXPECT_NE(left, whole);
    problems.clear();
    // What remains is what a rebuild gives.
    EXPECT_EQ(rebuilt(*store_, problems), left);
    EXPECT_EQ(problems, std::vector<std::string>());
}

// The first three files are stored, then the store is taken back to format 5 by dropping the
// rollup tables and the visit column. Reopening must make exactly the rollups that were kept.
TEST_P(PostgresqlStoreTest, AFormat5StoreGetsTheRollupsItsPiecesGive) {
    std::vector<std::vector<fx::Entry>> files = fleetFiles(11, 120, 4);
    for (std::size_t i = 0; i + 1 < files.size(); ++i) {
        ASSERT_EQ(store("a", fx::uploadBody("a", "pw", fx::logFile("f" + std::to_string(i), files[i]))),
                  ReceiverStore::StoreResult::Stored);
    }
    Rollups kept = rollups(*store_);
    expectEveryKind(kept);
    store_.reset();
    tamper("DROP TABLE audience_sketches; DROP TABLE audience; DROP TABLE audience_feeds;"
           " ALTER TABLE sessions DROP COLUMN visit; UPDATE qvreceiver_schema SET format = 5;");
    store_ = reopen();
    ASSERT_TRUE(store_);
    EXPECT_EQ(tamper("SELECT format::text FROM qvreceiver_schema"), "7");
    EXPECT_EQ(rollups(*store_), kept);
    // The visits of the pieces from before are known: the last file's
    // pieces continue them.
    ASSERT_EQ(store("a", fx::uploadBody("a", "pw", fx::logFile("f3", files[3]))), ReceiverStore::StoreResult::Stored);
    // The last file's pieces continue visits stored before the downgrade, and the kept rollups
    // must still equal a rebuild.
    Rollups all = rollups(*store_);
    std::vector<std::string> problems;
    EXPECT_EQ(rebuilt(*store_, problems), all);
    EXPECT_EQ(problems, std::vector<std::string>()) << joined(problems);
}

// Two receivers each given one of a visit's two pieces at the same moment:
// each piece alone would be a short session, together they are one counted
// visit, and the rollups must say so whichever commits first.
TEST_P(ReceiverStoreTest, TwoReceiversGivenOneVisitsPiecesAtOnceCountItOnce) {
    std::unique_ptr<ReceiverStore> other = reopen();
    ASSERT_TRUE(other);
    const int64_t ten = 1623751200;
    for (int round = 0; round < 16; ++round) {
        std::string client = "wmt-" + std::to_string(round);
        // Rounds are an hour apart, each with its own client, so the visits of two rounds never
        // touch.
        int64_t start = ten + round * 3600;
        PreparedUpload first = prepare(
            "a", fx::uploadBody("a", "pw", fx::logFile("p" + std::to_string(round), {piece("/live/x", client, start, start + 40)})));
        PreparedUpload second = prepare(
            "a", fx::uploadBody("a", "pw", fx::logFile("q" + std::to_string(round), {piece("/live/x", client, start + 40, start + 80)})));
        ReceiverStore::StoreResult results[2];
        std::string errors[2];
        // The two halves go through two stores at once; they are two files, so both are Stored.
        std::thread racing([&] { results[1] = other->storeUpload(second, nullptr, errors[1]); });
        results[0] = store_->storeUpload(first, nullptr, errors[0]);
        racing.join();
        ASSERT_EQ(results[0], ReceiverStore::StoreResult::Stored) << errors[0];
        ASSERT_EQ(results[1], ReceiverStore::StoreResult::Stored) << errors[1];
    }
    Rollups kept = rollups(*store_);
    int64_t shorts = 0, starts = 0;
    for (const auto& sum : kept) {
        if (std::get<4>(sum.first) == static_cast<int>(AudienceKind::Short)) shorts += sum.second;
        if (std::get<4>(sum.first) == static_cast<int>(AudienceKind::Start)) starts += sum.second;
    }
    // No short session and 16 starts: each round counted as one visit, whichever store committed
    // first.
    EXPECT_EQ(shorts, 0);
    EXPECT_EQ(starts, 16);
    std::vector<std::string> problems;
    EXPECT_EQ(rebuilt(*store_, problems), kept);
    EXPECT_EQ(problems, std::vector<std::string>()) << joined(problems);
}

// A piece that goes takes with it the standing of its neighbours, on the
// day before its own too: a short piece that ended where it started is a
// short session again.
TEST_P(ReceiverStoreTest, PruneRebuildsTheDaysOfTheNeighboursOfWhatGoes) {
    const int64_t day = 86400;
    const int64_t midnight = 1625097600;
    // The 30-second piece ending at midnight arrives on day 20, and the 600-second piece that
    // continues it from midnight on day 10.
    ASSERT_EQ(store("a", fx::uploadBody("a", "pw", fx::logFile("before", {piece("/live/x", "c", midnight - 30, midnight)})),
                    20 * day),
              ReceiverStore::StoreResult::Stored);
    ASSERT_EQ(store("a", fx::uploadBody("a", "pw", fx::logFile("after", {piece("/live/x", "c", midnight, midnight + 600)})),
                    10 * day),
              ReceiverStore::StoreResult::Stored);
    std::string error;
    ReceiverStore::PruneStats pruned;
    // A cutoff at day 15 takes only the day-10 upload. The remaining piece stands alone again, and
    // its day, before midnight, is rebuilt too.
    ASSERT_TRUE(store_->prune(15 * day, pruned, error)) << error;
    ASSERT_EQ(pruned.uploads, 1);
    Rollups left = rollups(*store_);
    ASSERT_EQ(left.size(), 1u);
    // One sum is left, of kind Short.
    EXPECT_EQ(std::get<4>(left.begin()->first), static_cast<int>(AudienceKind::Short));
    std::vector<std::string> problems;
    EXPECT_EQ(rebuilt(*store_, problems), left);
    EXPECT_EQ(problems, std::vector<std::string>()) << joined(problems);
}

// A feed made by an upload that failed is made again by the next one.
TEST_P(PostgresqlStoreTest, AFailedUploadsFeedsAreNotTakenForMade) {
    // One piece on a presentation not seen before, so storing it makes a feed.
    const std::string file = fx::uploadBody("a", "pw", fx::logFile("f", {piece("/live/new", "c", 1625097600, 1625098600)}));
    // NOT VALID adds the constraint without checking the rows already there but refuses every new
    // audience row, so the upload fails after its feed was made inside the transaction.
    tamper("ALTER TABLE audience ADD CONSTRAINT refused CHECK (false) NOT VALID");
    EXPECT_EQ(store("a", file), ReceiverStore::StoreResult::Failed);
    // With the constraint gone, the same file must store and build its rollups on a feed that the
    // rolled-back attempt did not leave behind.
    tamper("ALTER TABLE audience DROP CONSTRAINT refused");
    std::string error;
    ASSERT_EQ(store_->storeUpload(prepare("a", file), nullptr, error), ReceiverStore::StoreResult::Stored) << error;
    std::vector<std::string> problems;
    EXPECT_FALSE(rebuilt(*store_, problems).empty());
    EXPECT_EQ(problems, std::vector<std::string>()) << joined(problems);
}

// Listeners with 300 s or more in a quarter-hour of the hour of 10:00 on
// 2021-06-15 (a Tuesday), and as many that listened less.
std::string cumeBody(const std::string& file, int listeners, int offset,
                     const std::string& presentation = "/live/cume") {
    const int64_t ten = 1623751200;
    std::vector<fx::Entry> entries;
    // Per listener, one piece of 300 to 899 s from 10:15 on the auditor's clock, so it holds at
    // least 300 s in that quarter-hour, and a "-brief" client of 299 s from the same moment, which
    // never qualifies.
    for (int i = 0; i < listeners; ++i) {
        std::string client = "wmt-" + std::to_string(offset + i);
        entries.push_back(piece(presentation, client, ten + 900, ten + 900 + 300 + i % 600));
        entries.push_back(piece(presentation, client + "-brief", ten + 900, ten + 900 + 299));
    }
    return fx::uploadBody("a", "pw", fx::logFile(file, entries));
}

TEST_P(PostgresqlStoreTest, CumeEstimatesAreExactForFewListenersAndWithinTheirBoundForMany) {
    ASSERT_TRUE(store_->estimatesCume());
    ASSERT_EQ(store("a", cumeBody("few", 100, 0)), ReceiverStore::StoreResult::Stored);
    std::vector<ReceiverStore::AudienceFeed> feeds;
    std::string error;
    ASSERT_TRUE(store_->listAudienceFeeds(feeds, error)) << error;
    ASSERT_EQ(feeds.size(), 1u);
    // The day number of 10:00 on the test's day.
    const int64_t day = 1623751200 / 86400;
    // ask builds a one-feed ask over the days [from, to) with an hour mask for one weekday.
    auto ask = [&](int weekday, uint32_t hours, int64_t from, int64_t to) {
        ReceiverStore::CumeAsk one;
        one.feeds = {feeds[0].id};
        one.fromDay = from;
        one.toDay = to;
        one.hours[weekday] = hours;
        return one;
    };
    std::vector<ReceiverStore::CumeAsk> asks = {
        ask(1, 1u << 10, day, day + 1),  // Tuesday 10:00-11:00: all of them
        ask(1, ~(1u << 10), day, day + 1),  // Tuesday, every other hour
        ask(2, 1u << 10, day, day + 1),  // Wednesday
        ask(1, 1u << 10, day + 1, day + 8),  // the days after
    };
    // With 100 listeners the estimate is exact: all 100 in Tuesday's hour from 10:00, and none in
    // that day's other hours, on the Wednesday or on the days after.
    std::vector<double> estimates;
    ASSERT_TRUE(store_->estimateCume(asks, estimates, error)) << error;
    EXPECT_EQ(estimates, (std::vector<double>{100, 0, 0, 0}));

    // Many more, in two uploads and two feeds, part of them on both: the
    // union counts each once, within three standard errors.
    ASSERT_EQ(store("a", cumeBody("many", 3000, 50)), ReceiverStore::StoreResult::Stored);
    // The union: "few" holds wmt-0 to wmt-99, "many" wmt-50 to wmt-3049, "more" wmt-2500 to
    // wmt-3499 on another feed. Together that is wmt-0 to wmt-3499, 3500 listeners.
    ASSERT_EQ(store("a", cumeBody("more", 1000, 2500, "/live/other")), ReceiverStore::StoreResult::Stored);
    feeds.clear();
    ASSERT_TRUE(store_->listAudienceFeeds(feeds, error)) << error;
    ASSERT_EQ(feeds.size(), 2u);
    // The first ask now covers both feeds.
    asks[0].feeds = {feeds[0].id, feeds[1].id};
    const double exact = 3500;
    ASSERT_TRUE(store_->estimateCume({asks[0]}, estimates, error)) << error;
    ASSERT_EQ(estimates.size(), 1u);
    // Within three relative standard errors of 3500, and no longer exactly 3500.
    EXPECT_NEAR(estimates[0], exact, 3 * ReceiverStore::kCumeRelativeError * exact);
    EXPECT_NE(estimates[0], exact);  // an estimate now, not a count
    std::vector<std::string> problems;
    // checkRollups of that day finds the sketches in line with the pieces.
    ASSERT_TRUE(store_->checkRollups(day, day, problems, error)) << error;
    EXPECT_EQ(problems, std::vector<std::string>()) << joined(problems);
    // A sketch that lost listeners is found.
    tamper("UPDATE audience_sketches SET sketch = hll_empty(11, 5, -1, 1)");
    // After every sketch was replaced by an empty one, check must report problems.
    ASSERT_TRUE(store_->checkRollups(day, day, problems, error)) << error;
    EXPECT_FALSE(problems.empty());
}

}  // namespace
