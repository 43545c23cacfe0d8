/*
 * Tests the upload store against a fresh database file in its own temporary directory per test.
 * The fixture builds uploads the way the server does, with parseUpload followed by prepareUpload,
 * then stores them. Results are read back through the store's listing calls or through a separate
 * SQLite connection. tamper edits the file behind the store's back so the tests can see that check
 * reports the damage and reparse repairs it. The cases cover what counts as new, duplicate or
 * conflicting, removing the password from the kept document, damaged entries, accounts, reopening,
 * and the size bound on the WAL file when checkpoints run in the background.
 */
#include "receiver/sqlite_store.h"

#include "receiver/password_hash.h"
#include "receiver/upload_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fx = upload_fixture;

namespace {

class ReceiverStoreTest : public ::testing::Test {
protected:
    // mkdtemp fills in the X's in place, so pattern then names the directory it created. A failed
    // open stops the test before any case runs.
    void SetUp() override {
        char pattern[] = "/tmp/qvstore.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/receiver.db";
        std::string error;
        ASSERT_TRUE(store_.open(path_, error)) << error;
    }
    // Removes the whole directory, including the database and any journal files beside it; the
    // command's result is ignored.
    void TearDown() override { (void)system(("rm -rf '" + dir_ + "'").c_str()); }

    // Follows the server's path. The body is parsed with the fixture's markup, and the document
    // and password field go to prepareUpload. meta sets only the broadcaster header and file name,
    // so peer and time keep their defaults.
    PreparedUpload prepare(const std::string& broadcaster, const std::string& body,
                           const std::string& name = "Quorvel20210615102030.log") {
        UploadMeta meta;
        meta.broadcasterHeader = broadcaster;
        meta.originalFilename = name;
        UploadDocument document;
        PasswordField password;
        parseUpload(body, markup_, document, &password);
        PreparedUpload upload;
        std::string error;
        EXPECT_TRUE(ReceiverStore::prepareUpload(meta, body, password, document, upload, error)) << error;
        return upload;
    }

    // Passes no account hash, so the upload is stored without an account check.
    ReceiverStore::StoreResult store(const std::string& broadcaster, const std::string& body) {
        std::string error;
        return store_.storeUpload(prepare(broadcaster, body), nullptr, error);
    }

    // Runs SQL on the database from another connection, as an outside hand would.
    void tamper(const std::string& sql) {
        // Uses a fresh connection each time and closes it at once, so the change is committed
        // before the store reads again.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }

    // Fails the expectation, but not the test, when listing fails, and then returns whatever rows
    // were read.
    std::vector<std::vector<std::string>> sessions() {
        std::vector<std::vector<std::string>> rows;
        std::string error;
        EXPECT_TRUE(store_.listSessions(rows, error)) << error;
        return rows;
    }

    bool check(std::vector<std::string>& problems) {
        std::string summary;
        return store_.check(markup_, problems, summary);
    }

    std::string dir_;
    std::string path_;
    // Every parse in the fixture uses this same markup, so prepare and check read documents the
    // same way.
    Markup markup_ = Markup::fromScrambledTable();
    SqliteStore store_;
};

// One upload from broadcaster, with password "pw", whose log file has file id fileId and the given
// number of entries tagged with tag. The same arguments give the same bytes, which is why a resend
// counts as a duplicate.
std::string body(const std::string& broadcaster, const std::string& fileId, int entries, const std::string& tag) {
    return fx::uploadBody(broadcaster, "pw", fx::logFile(fileId, fx::entries(entries, tag)));
}

// The cases run in order against one database, so each expectation rests on the ones before it.
// For example, "that conflict again" is Duplicate only because the case before it kept that
// content as a conflict.
TEST_F(ReceiverStoreTest, TheBroadcasterAndTheFileIdDecideWhatIsNew) {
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
    // Five uploads: the three Stored cases with file ids and the two Stored cases without.
    // Duplicates and conflicts add none.
    EXPECT_EQ(store_.countUploads(), 5);
    // Conflicts keep their document but add no sessions.
    std::vector<std::vector<std::string>> rows = sessions();
    // Six sessions, 2 each for a/f1, b/f1 and a/f2. The two stored files without a file id
    // contribute none.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"a", "/live/one/clip0", "06/15/2021 10:00:00",
                                                 "06/15/2021 10:10:00", "wmt-one-0", "10.2.2.2", ""}));
    // With rows in insertion order, index 2 is the first session of b's upload, which was stored
    // second.
    EXPECT_EQ(rows[2][0], "b");
    std::vector<std::vector<std::string>> conflicts;
    std::string error;
    ASSERT_TRUE(store_.listConflicts(conflicts, error)) << error;
    // Two conflicts were kept, and the repeated conflict added none. Columns 5 and 6 are the entry
    // counts of the stored upload (2) and of the conflicting one (3).
    ASSERT_EQ(conflicts.size(), 2u);
    EXPECT_EQ(conflicts[0][1], "a");
    EXPECT_EQ(conflicts[0][2], "id:f1");
    EXPECT_EQ(conflicts[0][5], "2");
    EXPECT_EQ(conflicts[0][6], "3");
    std::vector<std::string> problems;
    EXPECT_TRUE(check(problems));
    EXPECT_EQ(problems, std::vector<std::string>());
}

// Reads the stored document columns over a separate connection and expands them. It expects the
// body exactly, minus the nine characters of the password, and requires the compressed form to be
// smaller than the body.
TEST_F(ReceiverStoreTest, TheWholeDocumentIsKeptWithoutItsPassword) {
    std::string text = fx::uploadBody("a", "s3cret-pw", fx::logFile("f", fx::entries(3, "x")));
    ASSERT_EQ(store("a", text), ReceiverStore::StoreResult::Stored);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* query = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT document, document_size, document_digest FROM uploads", -1, &query,
                                 nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    std::string compressed(static_cast<const char*>(sqlite3_column_blob(query, 0)), sqlite3_column_bytes(query, 0));
    int64_t size = sqlite3_column_int64(query, 1);
    std::string digest = reinterpret_cast<const char*>(sqlite3_column_text(query, 2));
    sqlite3_finalize(query);
    sqlite3_close(db);
    EXPECT_LT(compressed.size(), text.size());
    std::string document, error;
    ASSERT_TRUE(expandDocument(compressed, size, digest, document, error)) << error;
    std::string expected = text;
    expected.erase(expected.find("s3cret-pw"), 9);
    EXPECT_EQ(document, expected);
}

TEST_F(ReceiverStoreTest, ReparseRebuildsSessionsFromDocumentsAndASecondRunChangesNothing) {
    ASSERT_EQ(store("a", body("a", "f1", 4, "one")), ReceiverStore::StoreResult::Stored);
    ASSERT_EQ(store("b", body("b", "f2", 3, "two")), ReceiverStore::StoreResult::Stored);
    std::vector<std::vector<std::string>> before = sessions();
    // 7 sessions: 4 from a's upload and 3 from b's.
    ASSERT_EQ(before.size(), 7u);

    // Sessions lost, altered and invented behind the store's back.
    tamper("DELETE FROM sessions WHERE position = 1 AND broadcaster = 'a';"
           "UPDATE sessions SET presentation = 'wrong' WHERE broadcaster = 'b' AND position = 0;"
           "INSERT INTO sessions(upload_id, position, broadcaster) VALUES(1, 99, 'a');");
    std::vector<std::string> problems;
    // The tampering deletes, alters and invents session rows across both uploads; check must
    // report it as two problems.
    EXPECT_FALSE(check(problems));
    EXPECT_EQ(problems.size(), 2u);

    std::string error;
    ReceiverStore::ReparseStats first;
    // Both uploads differ from what their documents give, so both are rebuilt, and the 7 original
    // sessions come back exactly.
    ASSERT_TRUE(store_.reparse(markup_, first, error)) << error;
    EXPECT_EQ(first.uploads, 2);
    EXPECT_EQ(first.rebuilt, 2);
    EXPECT_EQ(first.sessions, 7);
    EXPECT_EQ(sessions(), before);

    // A copy of the sessions taken before the second run lets the comparison below detect rows
    // that were deleted and inserted again with the same values, because their ids would differ.
    tamper("CREATE TABLE snapshot AS SELECT * FROM sessions;");
    ReceiverStore::ReparseStats second;
    ASSERT_TRUE(store_.reparse(markup_, second, error)) << error;
    // Nothing differs from the documents any more, so the second run rebuilds no upload.
    EXPECT_EQ(second.rebuilt, 0);
    EXPECT_EQ(sessions(), before);
    // Not one row moved: same ids, same values.
    tamper("CREATE TABLE difference AS SELECT * FROM (SELECT * FROM sessions EXCEPT SELECT * FROM snapshot"
           " UNION ALL SELECT * FROM snapshot EXCEPT SELECT * FROM sessions);");
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* query = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM difference", -1, &query, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(query, 0), 0);
    sqlite3_finalize(query);
    sqlite3_close(db);
    problems.clear();
    EXPECT_TRUE(check(problems)) << problems.front();
}

// The unreadable entry follows the two good ones, so it is listed at position 2, counting from 0,
// with its raw text unchanged.
TEST_F(ReceiverStoreTest, DamagedEntriesAreStoredMarkedWithTheirRawText) {
    std::string file = fx::logFile("f", fx::entries(2, "d"));
    std::string broken = "<entry>\n\t<undecryptable><![CDATA[\x01\xfe]]></undecryptable>\n</entry>\n";
    ASSERT_EQ(store("a", fx::uploadBody("a", "pw", file + broken)), ReceiverStore::StoreResult::Stored);
    // The session listing holds only the two readable entries; the damaged one appears only in
    // listDamaged.
    EXPECT_EQ(sessions().size(), 2u);  // the listing holds the readable ones
    std::vector<std::vector<std::string>> damaged;
    std::string error;
    ASSERT_TRUE(store_.listDamaged(damaged, error)) << error;
    ASSERT_EQ(damaged.size(), 1u);
    EXPECT_EQ(damaged[0], (std::vector<std::string>{"a", "Quorvel20210615102030.log", "2", broken}));
    std::vector<std::string> problems;
    EXPECT_TRUE(check(problems));
}

// Each case starts from two clean uploads. Because the tables are emptied after every case and
// SQLite gives the next row the largest id plus one, these uploads are again ids 1 and 2, which
// the tamper SQL names.
TEST_F(ReceiverStoreTest, CheckFindsEveryKindOfDamage) {
    const struct {
        const char* what;
        const char* sql;
        const char* problem;  // part of the one problem reported
    } cases[] = {
        {"document replaced by junk", "UPDATE uploads SET document = x'00010203' WHERE id = 1", "does not expand"},
        {"document cut short", "UPDATE uploads SET document = substr(document, 1, 20) WHERE id = 1",
         "does not expand"},
        {"document of another upload", "UPDATE uploads SET (document, document_size, document_digest) ="
                                       " (SELECT document, document_size, document_digest FROM uploads WHERE id = 2)"
                                       " WHERE id = 1",
         "file ids"},
        {"digest wrong", "UPDATE uploads SET document_digest = 'x' WHERE id = 2", "digest"},
        {"a session lost", "DELETE FROM sessions WHERE upload_id = 2 AND position = 0", "reparse"},
        {"a session without its upload", "INSERT INTO sessions(upload_id, position) VALUES(77, 0)", "missing row"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(store("a", body("a", "f1", 2, "one")), ReceiverStore::StoreResult::Stored) << c.what;
        ASSERT_EQ(store("a", body("a", "f2", 2, "two")), ReceiverStore::StoreResult::Stored) << c.what;
        std::vector<std::string> problems;
        ASSERT_TRUE(check(problems)) << c.what;
        // foreign_keys=OFF keeps the sessions reference from refusing the case that inserts a
        // session for a missing upload.
        tamper(std::string("PRAGMA foreign_keys=OFF;") + c.sql);
        EXPECT_FALSE(check(problems)) << c.what;
        ASSERT_FALSE(problems.empty()) << c.what;
        bool named = false;
        // Any listed problem may carry the expected words; the order of problems is not fixed by
        // the test.
        for (const std::string& problem : problems) named = named || problem.find(c.problem) != std::string::npos;
        EXPECT_TRUE(named) << c.what << ": " << problems[0];
        // Empties the tables so the next case's f1 and f2 are stored as new rather than as
        // duplicates.
        tamper("DELETE FROM sessions; DELETE FROM conflicts; DELETE FROM uploads;");
    }
}

TEST_F(ReceiverStoreTest, AccountsDecideWhoMayStore) {
    using A = ReceiverStore::AccountResult;
    // Two different hashes for the same broadcaster: adding without replace must report Exists and
    // keep the first one.
    std::string error, hash = hashPassword("pw", 1000), other = hashPassword("pw2", 1000);
    EXPECT_EQ(store_.addAccount("a", hash, false, 0, error), A::Done);
    EXPECT_EQ(store_.addAccount("a", other, false, 0, error), A::Exists);
    std::string found;
    ASSERT_EQ(store_.accountHash("a", found, error), A::Done);
    EXPECT_EQ(found, hash);
    EXPECT_EQ(store_.accountHash("nobody", found, error), A::Missing);

    // The upload is stored only while the account holds the hash it was checked against.
    EXPECT_EQ(store_.storeUpload(prepare("a", body("a", "f1", 1, "x")), &hash, error),
              ReceiverStore::StoreResult::Stored);
    // Replacing a's hash makes the earlier hash stale: an upload checked against it is refused,
    // and after removal even the new hash is refused. Only the first upload counts.
    EXPECT_EQ(store_.addAccount("a", other, true, 0, error), A::Done);
    EXPECT_EQ(store_.storeUpload(prepare("a", body("a", "f2", 1, "y")), &hash, error),
              ReceiverStore::StoreResult::NoAccount);
    EXPECT_EQ(store_.removeAccount("a", error), A::Done);
    EXPECT_EQ(store_.removeAccount("a", error), A::Missing);
    EXPECT_EQ(store_.storeUpload(prepare("a", body("a", "f3", 1, "z")), &other, error),
              ReceiverStore::StoreResult::NoAccount);
    EXPECT_EQ(store_.countUploads(), 1);

    HeartbeatDocument heartbeat;
    heartbeat.broadcasterId = "b";
    // With requireAccount, b's heartbeat is refused until b has an account. c's heartbeat is
    // stored without the requirement, and the refused one leaves no row, so two rows are listed.
    EXPECT_EQ(store_.storeHeartbeat(heartbeat, "p", 0, true, error), ReceiverStore::StoreResult::NoAccount);
    EXPECT_EQ(store_.addAccount("b", hash, false, 0, error), A::Done);
    EXPECT_EQ(store_.storeHeartbeat(heartbeat, "p", 0, true, error), ReceiverStore::StoreResult::Stored);
    heartbeat.broadcasterId = "c";
    EXPECT_EQ(store_.storeHeartbeat(heartbeat, "p", 0, false, error), ReceiverStore::StoreResult::Stored);
    std::vector<std::vector<std::string>> rows;
    ASSERT_TRUE(store_.listHeartbeats(rows, error)) << error;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][1], "b");
    rows.clear();
    // Only b's account is left, since a's was removed; no listed field may contain the text
    // pbkdf2.
    ASSERT_TRUE(store_.listAccounts(rows, error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "b");
    for (const std::string& field : rows[0]) EXPECT_EQ(field.find("pbkdf2"), std::string::npos);
}

TEST_F(ReceiverStoreTest, HeartbeatsAndUploadsSurviveAReopen) {
    HeartbeatDocument heartbeat;
    heartbeat.broadcasterId = "b";
    heartbeat.host = "h";
    heartbeat.kind = "wmt";
    std::string error;
    ASSERT_EQ(store_.storeHeartbeat(heartbeat, "127.0.0.1", 0, false, error), ReceiverStore::StoreResult::Stored);
    ASSERT_EQ(store("a", body("a", "x", 1, "p")), ReceiverStore::StoreResult::Stored);

    // A second store on the same file, while the first is still open, sees the heartbeat
    // (received_at 0 shown as the epoch) and treats the same upload as a duplicate.
    SqliteStore again;
    ASSERT_TRUE(again.open(path_, error)) << error;
    std::vector<std::vector<std::string>> rows;
    ASSERT_TRUE(again.listHeartbeats(rows, error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"1970-01-01 00:00:00", "b", "", "h", "wmt", "", ""}));
    EXPECT_EQ(again.storeUpload(prepare("a", body("a", "x", 1, "p")), nullptr, error),
              ReceiverStore::StoreResult::Duplicate);
}

// The committing call no longer checkpoints on its own; the log must still
// stay bounded (the background thread, or the committing call once the log
// is far past its mark) while every upload is kept.
TEST_F(ReceiverStoreTest, WithCheckpointsInBackgroundTheLogStaysBoundedAndNothingIsLost) {
    std::string error;
    // Checkpointing moves to the background before any upload, so the inline mark is reached only
    // if that thread falls behind.
    ASSERT_TRUE(store_.checkpointInBackground(error)) << error;
    // About 9,000 pages of rows in all, more than twice the inline mark.
    const int uploads = 150;
    const int entries = 400;
    std::vector<fx::Entry> rows = fx::entries(entries, "w");
    for (fx::Entry& row : rows) row.presentation += "/" + std::string(400, 'p');
    std::vector<PreparedUpload> prepared;
    for (int i = 0; i < uploads; ++i) {
        // All uploads are prepared before any is stored, so the stores follow one another without
        // pause and put the most pressure on the log.
        prepared.push_back(prepare("a", fx::uploadBody("a", "pw", fx::logFile("f" + std::to_string(i), rows))));
    }
    for (const PreparedUpload& upload : prepared) {
        ASSERT_EQ(store_.storeUpload(upload, nullptr, error), ReceiverStore::StoreResult::Stored) << error;
    }
    std::ifstream wal(path_ + "-wal", std::ios::binary | std::ios::ate);
    ASSERT_TRUE(wal.good());
    // A WAL frame is one page plus a 24-byte header, with 4096 taken as the page size. The limit
    // of 6000 frames lies above the inline mark of 4000 and well below the roughly 9000 pages
    // written in all.
    const long frame = 4096 + 24;
    EXPECT_LT(static_cast<long>(wal.tellg()), 6000 * frame);
    // No upload is lost: 150 uploads of 400 entries give 60000 sessions.
    EXPECT_EQ(sessions().size(), static_cast<size_t>(uploads * entries));
    std::vector<std::string> problems;
    EXPECT_TRUE(check(problems)) << (problems.empty() ? "" : problems[0]);
}

TEST(ReceiverStoreOpenTest, AnUnwritablePlaceOrAnOlderStoreIsAClearError) {
    SqliteStore store;
    std::string error;
    // The error must name the path, and the store stays unopened, so a later store call fails
    // rather than writing anywhere.
    EXPECT_FALSE(store.open("/nonexistent-dir/receiver.db", error));
    EXPECT_NE(error.find("/nonexistent-dir/receiver.db"), std::string::npos);
    EXPECT_EQ(store.storeUpload(PreparedUpload(), nullptr, error), ReceiverStore::StoreResult::Failed);

    char pattern[] = "/tmp/qvstore.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string path = std::string(pattern) + "/receiver.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // A database with a hand-made uploads table, lacking the current columns, must be refused with
    // a message saying it comes from another version.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE uploads(id INTEGER PRIMARY KEY, file_key TEXT UNIQUE)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    EXPECT_FALSE(store.open(path, error));
    EXPECT_NE(error.find("another version"), std::string::npos) << error;
    (void)system(("rm -rf '" + std::string(pattern) + "'").c_str());
}

}  // namespace
