/*
 * Tests of runStoreCommand, each run twice: once against a SQLite store in a data directory and
 * once against a fresh database on the test PostgreSQL server. A test first fills its store
 * through openReceiverStore, prepareUpload and storeUpload. It then drives commands through run(),
 * which puts the program name in front, builds an argv and captures stdout, stderr and the exit
 * code. The checks cover usage and refusals (exit 2), failures (exit 1) and account handling that
 * never echoes a password. They also cover listings and their escaping, reparse, check with its
 * rollup comparison and sampling, prune, CSV reports, and the admin password.
 */
#include "receiver/commands/store_commands.h"

#include "receiver/store/password_hash.h"
#include "receiver/store/receiver_store.h"
#include "receiver/testing/store_test_kinds.h"
#include "receiver/testing/temp_dir.h"
#include "receiver/testing/upload_fixture.h"
#include "tests/common/postgresql_test_database.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fx = upload_fixture;

namespace {

// What one command run gave: its exit code and everything it wrote to stdout and to stderr, each
// kept separately.
struct Outcome {
    int code;
    std::string out;
    std::string err;
};

// words is taken by value because argv points into its strings, which must stay unchanged until
// runStoreCommand returns; argc counts the words including the "qvreceiver" put in front, and argv
// ends with a null pointer as a real one does.
Outcome run(std::vector<std::string> words, const DaypartLines& readDayparts = DaypartLines()) {
    words.insert(words.begin(), "qvreceiver");
    std::vector<char*> argv;
    // &word[0] gives a writable char* into each string, which is the type argv needs; inserting
    // into words after this point would leave these pointers dangling.
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    // Both streams are captured before the call and read back right after it, so the Outcome holds
    // exactly what this one command printed.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int code = runStoreCommand(static_cast<int>(words.size()), argv.data(), readDayparts);
    Outcome result{code, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    return result;
}

using Kind = StoreLocation::Kind;

// Each command on both stores: --data DIR, or --store with a fresh
// database on the test PostgreSQL server.
class StoreCommandsTest : public ::testing::TestWithParam<Kind> {
protected:
    // data_ is only a path under the temporary directory and is not created here; tests that need
    // the directory call mkdir or fill(). For PostgreSQL, flag_ and where_ point the commands at
    // the test database's URL and location_ points the test's own openReceiverStore calls at the
    // same database; for SQLite both use the data directory.
    void SetUp() override {
        data_ = dir_ + "/data";
        if (GetParam() == Kind::Postgresql) {
            QV_REQUIRE_POSTGRESQL();
            database_.reset(new PostgresqlTestDatabase());
            flag_ = "--store";
            where_ = database_->url();
            location_.kind = Kind::Postgresql;
            location_.target = where_;
        } else {
            flag_ = "--data";
            where_ = data_;
            location_ = StoreLocation::dataDirectory(data_);
        }
    }
    // Releases the PostgreSQL test database after each test; for SQLite the pointer is empty and
    // reset does nothing.
    void TearDown() override {
        database_.reset();
    }

    // Writes text as it is (binary, so no newline translation) into the temporary directory; the
    // unnamed ofstream is closed at the end of the statement, so the file is complete when its
    // path is returned.
    std::string file(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Two uploads, one of them with an unreadable entry.
    void fill() {
        // mkdir must succeed, so fill() works only when the data directory does not exist yet, and
        // it must come before any command that needs a store.
        ASSERT_EQ(mkdir(data_.c_str(), 0700), 0);
        std::string error;
        std::unique_ptr<ReceiverStore> store = openReceiverStore(location_, error);
        ASSERT_TRUE(store) << error;
        Markup markup = Markup::fromScrambledTable();
        for (int i = 0; i < 2; ++i) {
            // Each upload gets its own tag, t0 or t1, so their three sessions differ; the second
            // one also gets an entry block whose line is not an entry, which the listings later
            // report as damaged.
            std::string text = fx::logFile("f" + std::to_string(i), fx::entries(3, "t" + std::to_string(i)));
            if (i == 1) text += "<entry>\nnot an entry line\n</entry>\n";
            std::string body = fx::uploadBody("a", "pw", text);
            UploadMeta meta;
            // This filename is what sessions --damaged prints for the damaged upload,
            // "Quorvel1.log".
            meta.originalFilename = "Quorvel" + std::to_string(i) + ".log";
            UploadDocument document;
            PasswordField password;
            parseUpload(body, markup, document, &password);
            PreparedUpload upload;
            // Both steps must succeed, and storeUpload must report Stored, or the test stops here
            // with the store's message.
            ASSERT_TRUE(ReceiverStore::prepareUpload(meta, body, password, document, upload, error));
            ASSERT_EQ(store->storeUpload(upload, nullptr, error), ReceiverStore::StoreResult::Stored);
        }
    }

    // temp_ is declared before dir_, so by the rules of member initialisation the directory exists
    // and its path is known when dir_ is set.
    TempDir temp_{"qvcommands"};
    const std::string dir_ = temp_.path();
    std::string data_;
    std::unique_ptr<PostgresqlTestDatabase> database_;
    StoreLocation location_;
    std::string flag_;   // --data or --store
    std::string where_;  // its value
};

// Every TEST_P runs once for each store kind, named by storeKindName.
INSTANTIATE_TEST_SUITE_P(BothStores, StoreCommandsTest, ::testing::Values(Kind::Sqlite, Kind::Postgresql),
                         storeKindName);

// Every command must answer --help on stdout with exit 0, and a bare command without arguments
// must exit 2 with its usage on stderr.
TEST_P(StoreCommandsTest, EveryCommandSaysWhatItDoes) {
    for (const char* command :
         {"sessions", "heartbeats", "reparse", "conflicts", "check", "broadcasters", "prune", "report"}) {
        Outcome help = run({command, "--help"});
        EXPECT_EQ(help.code, 0) << command;
        // 18 is the length of "usage: qvreceiver ", so the comparison covers that prefix followed
        // by the command's own name; help of more than 150 bytes is expected, so a one-line usage
        // would fail.
        EXPECT_EQ(help.out.compare(0, 18 + strlen(command), std::string("usage: qvreceiver ") + command), 0)
            << help.out;
        EXPECT_GT(help.out.size(), 150u) << command;
        Outcome bare = run({command});
        EXPECT_EQ(bare.code, 2) << command;
        EXPECT_NE(bare.err.find("usage:"), std::string::npos) << command;
    }
    // A command that is not a store command yields -1 so the caller can try its own, even with
    // flags that look valid.
    EXPECT_EQ(run({"serve", "--data", data_}).code, -1);
    EXPECT_EQ(run({"nonsense"}).code, -1);
    const struct {
        std::vector<std::string> words;
        const char* says;
    } misused[] = {
        {{"sessions", "--data", data_, "--store", "postgresql://x/y"}, "give one store"},
        {{"sessions", "--store", data_}, "--store takes a postgresql:// address"},
        {{"prune", flag_, where_}, "usage: qvreceiver prune"},
        {{"prune", "--older-than", "soon", flag_, where_}, "whole number of days"},
        {{"prune", "--older-than", "-1", flag_, where_}, "whole number of days"},
        {{"sessions", "--older-than", "3", flag_, where_}, "usage: qvreceiver sessions"},
    };
    for (const auto& c : misused) {
        Outcome refused = run(c.words);
        EXPECT_EQ(refused.code, 2) << c.says;
        EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
    }
    // data_ was never made in this test, so for SQLite sessions fails with exit 1 and "no
    // database", and access proves the directory still does not exist afterwards.
    if (GetParam() == Kind::Sqlite) {
        // Nothing is created for a directory that holds no store.
        Outcome missing = run({"sessions", "--data", data_});
        EXPECT_EQ(missing.code, 1);
        EXPECT_NE(missing.err.find("no database"), std::string::npos);
        EXPECT_NE(access(data_.c_str(), F_OK), 0);
    }
}

TEST_P(StoreCommandsTest, AccountsAreManagedAndTheirPasswordsNeverShown) {
    const std::string password = "Zq9-only-here";
    // The second line of the file is there to be ignored; the password itself is later searched
    // for in every output kept below.
    std::string passwordFile = file("password", password + "\nsecond line ignored\n");
    Outcome added = run({"broadcasters", "add", "station-1", flag_, where_, "--password-file", passwordFile});
    EXPECT_EQ(added.code, 0) << added.err;
    EXPECT_EQ(run({"broadcasters", "add", "station-2", flag_, where_, "--password-file", passwordFile}).code, 0);
    // Adding an id that already exists fails with exit 1 and names --replace; with --replace the
    // same add succeeds.
    Outcome again = run({"broadcasters", "add", "station-1", flag_, where_, "--password-file", passwordFile});
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("--replace"), std::string::npos);
    EXPECT_EQ(run({"broadcasters", "add", "station-1", "--replace", flag_, where_, "--password-file",
                   passwordFile}).code,
              0);
    // Misused commands (a tab in the id, the unknown subcommand rename) exit 2; an empty password
    // file, a missing one and removing an unknown id exit 1.
    const struct {
        std::vector<std::string> words;
        int code;
    } refused[] = {
        {{"broadcasters", "add", "station-3", flag_, where_, "--password-file", file("empty", "\n")}, 1},
        {{"broadcasters", "add", "station-3", flag_, where_, "--password-file", dir_ + "/none"}, 1},
        {{"broadcasters", "add", "bad\tid", flag_, where_, "--password-file", passwordFile}, 2},
        {{"broadcasters", "remove", "station-9", flag_, where_}, 1},
        {{"broadcasters", "rename", "station-1", flag_, where_}, 2},
    };
    for (const auto& c : refused) EXPECT_EQ(run(c.words).code, c.code) << c.words[1] << " " << c.words[2];

    Outcome removed = run({"broadcasters", "remove", "station-2", flag_, where_});
    EXPECT_EQ(removed.code, 0);
    Outcome list = run({"broadcasters", "list", flag_, where_});
    EXPECT_EQ(list.code, 0);
    // After station-2 is removed, list prints one tab-separated line per account with the id
    // first, so there is exactly one newline and it belongs to station-1.
    EXPECT_EQ(list.out.substr(0, list.out.find('\t')), "station-1");
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 1);
    // None of these outputs may hold the password or the text "pbkdf2", including the failed add
    // and the listing.
    for (const Outcome& r : {added, again, removed, list}) {
        EXPECT_EQ(r.out.find(password), std::string::npos);
        EXPECT_EQ(r.err.find(password), std::string::npos);
        EXPECT_EQ(r.out.find("pbkdf2"), std::string::npos);
    }
}

TEST_P(StoreCommandsTest, ListingsReparseAndCheck) {
    ASSERT_NO_FATAL_FAILURE(fill());
    Outcome sessions = run({"sessions", flag_, where_});
    EXPECT_EQ(sessions.code, 0);
    // Six lines, three per upload; the damaged entry is not among the sessions listed here.
    EXPECT_EQ(std::count(sessions.out.begin(), sessions.out.end(), '\n'), 6);
    // Lines are tab-separated and end with a tab; the presentation is the second field and the
    // client id the fifth.
    EXPECT_EQ(sessions.out.substr(0, sessions.out.find('\n')),
              "a\t/live/t0/clip0\t06/15/2021 10:00:00\t06/15/2021 10:10:00\twmt-t0-0\t10.2.2.2\t");
    Outcome damaged = run({"sessions", "--damaged", flag_, where_});
    // The damaged text is printed with its newlines as \n, so the whole entry stays on one line of
    // the listing.
    EXPECT_EQ(damaged.out, "a\tQuorvel1.log\t3\t<entry>\\nnot an entry line\\n</entry>\\n\n");
    EXPECT_EQ(run({"conflicts", flag_, where_}).out, "");

    // reparse reads both uploads again; seven sessions counts the damaged one too, and nothing is
    // rebuilt on a store that was just filled.
    Outcome first = run({"reparse", flag_, where_});
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_NE(first.out.find("2 uploads read, 0 rebuilt; 7 sessions, 1 of them damaged"), std::string::npos)
        << first.out;
    Outcome check = run({"check", flag_, where_});
    EXPECT_EQ(check.code, 0) << check.out;
    EXPECT_NE(check.out.find("is sound: 2 uploads, 7 sessions, 0 conflicts"), std::string::npos) << check.out;

    if (GetParam() == Kind::Postgresql) {
        // A password in the address stays out of what is printed, also when the database is wrong.
        std::string withPassword = where_;
        // The password is inserted just before the '@' of the test URL, after the user name, so
        // the address reads user:password@host; the printed address must show *** in its place.
        withPassword.insert(withPassword.find('@'), ":Sekrit-77");
        Outcome checked = run({"check", "--store", withPassword});
        EXPECT_EQ(checked.code, 0) << checked.err;
        EXPECT_NE(checked.out.find("postgres:***@127.0.0.1"), std::string::npos) << checked.out;
        // Appending "_none" names a database that does not exist, so check fails with exit 1,
        // still without printing the password.
        Outcome wrong = run({"check", "--store", withPassword + "_none"});
        EXPECT_EQ(wrong.code, 1);
        EXPECT_NE(wrong.err.find("does not exist"), std::string::npos) << wrong.err;
        for (const Outcome& r : {checked, wrong}) EXPECT_EQ((r.out + r.err).find("Sekrit"), std::string::npos);
    }

    // Prune: both uploads were received in 1970.
    Outcome pruned = run({"prune", "--older-than", "0", flag_, where_});
    EXPECT_EQ(pruned.code, 0) << pruned.err;
    EXPECT_NE(pruned.out.find("2 uploads, 7 sessions, 0 conflicts, 0 heartbeats"), std::string::npos) << pruned.out;
    EXPECT_EQ(run({"sessions", flag_, where_}).out, "");
    EXPECT_EQ(run({"check", flag_, where_}).code, 0);
    if (GetParam() != Kind::Sqlite) return;

    // Damage the database file itself behind the store's back.
    {
        std::string error;
        ASSERT_TRUE(openReceiverStore(location_, error)) << error;
    }  // the last connection to close folds the WAL into the file
    // Overwrites 5 * 4096 bytes starting at offset 4096, past the file's first 4096 bytes; check
    // must then fail and must not claim the store is sound.
    std::fstream db(data_ + "/receiver.db", std::ios::in | std::ios::out | std::ios::binary);
    db.seekp(4096);
    db << std::string(5 * 4096, '\x5a');
    db.close();
    Outcome broken = run({"check", flag_, where_});
    EXPECT_NE(broken.code, 0);
    EXPECT_EQ(broken.out.find("is sound"), std::string::npos) << broken.out;
}

// check compares the audience rollups with the pieces on every day that
// holds one, or on the days of an even sample.
TEST_P(StoreCommandsTest, CheckFindsRollupsThatAreNotTheirPiecesOnEveryDayOrASample) {
    // One upload with ten entries, one per day from June 1st to 10th, gives check ten days of
    // rollups to compare.
    ASSERT_EQ(mkdir(data_.c_str(), 0700), 0);
    std::string error;
    {
        std::unique_ptr<ReceiverStore> store = openReceiverStore(location_, error);
        ASSERT_TRUE(store) << error;
        // June 1st to 10th, 2021: a session on each.
        std::vector<fx::Entry> entries = fx::entries(10, "d");
        for (int day = 1; day <= 10; ++day) {
            // Days below 10 get a leading zero: day 5 gives "06/05/2021".
            std::string date = std::string("06/") + (day < 10 ? "0" : "") + std::to_string(day) + "/2021";
            entries[day - 1].start = date + " 10:00:00";
            entries[day - 1].end = date + " 10:10:00";
        }
        std::string body = fx::uploadBody("a", "pw", fx::logFile("f", entries));
        UploadMeta meta;
        UploadDocument document;
        PasswordField password;
        parseUpload(body, Markup::fromScrambledTable(), document, &password);
        PreparedUpload upload;
        ASSERT_TRUE(ReceiverStore::prepareUpload(meta, body, password, document, upload, error));
        ASSERT_EQ(store->storeUpload(upload, nullptr, error), ReceiverStore::StoreResult::Stored);
    }
    Outcome sound = run({"check", flag_, where_});
    EXPECT_EQ(sound.code, 0) << sound.out;
    EXPECT_NE(sound.out.find("0 conflicts, audience rollups of 10 days"), std::string::npos) << sound.out;

    // 100 s more at 10:00 on June 5th, in every row of June 2021.
    auto addSeconds = [this](const char* entry) {
        if (GetParam() == Kind::Postgresql) {
            PGconn* connection = PQconnectdb(where_.c_str());
            std::string sql = std::string("UPDATE audience SET entries = entries || '\\x") + entry +
                              "'::bytea WHERE month = 617";
            PGresult* result = PQexec(connection, sql.c_str());
            EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(connection);
            PQclear(result);
            PQfinish(connection);
            return;
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((data_ + "/receiver.db").c_str(), &db), SQLITE_OK);
        // In SQLite, || turns its operands into text, so the CAST keeps the column a BLOB.
        std::string sql = std::string("UPDATE audience SET entries = CAST(entries || x'") + entry +
                          "' AS BLOB) WHERE month = 617";
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    addSeconds("a8011900");  // slot 4 * 96 + 40
    // A full check exits 1 and names the account, the stream and the day whose rollups differ from
    // their pieces.
    Outcome all = run({"check", flag_, where_});
    EXPECT_EQ(all.code, 1);
    EXPECT_NE(all.out.find("the audience rollups of a / /live/d/clip"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find(" for 2021-06-05 are not what its pieces give"), std::string::npos) << all.out;
    // Three days of ten: the 2nd, the 6th and the 9th.
    Outcome sample = run({"check", "--sample", "3", flag_, where_});
    EXPECT_EQ(sample.code, 0) << sample.out;
    EXPECT_NE(sample.out.find("audience rollups of 3 days"), std::string::npos) << sample.out;
    // A sample of 10 covers all ten days and so finds June 5th again.
    EXPECT_EQ(run({"check", "--sample", "10", flag_, where_}).code, 1);
    addSeconds("08021900");  // June 6th
    // The same three days are picked as before, so the damage on the 6th is found and the 5th,
    // outside the sample, is not reported.
    Outcome sampled = run({"check", "--sample", "3", flag_, where_});
    EXPECT_EQ(sampled.code, 1);
    EXPECT_NE(sampled.out.find(" for 2021-06-06 are not"), std::string::npos) << sampled.out;
    EXPECT_EQ(sampled.out.find(" for 2021-06-05 are not"), std::string::npos) << sampled.out;

    // --sample must be a positive whole number and only check takes it; anything else exits 2.
    for (const char* wrong : {"0", "x", "-2"}) EXPECT_EQ(run({"check", "--sample", wrong, flag_, where_}).code, 2);
    EXPECT_EQ(run({"sessions", "--sample", "3", flag_, where_}).code, 2);
}

// A listing opened in a spreadsheet runs no formula an auditor sent, and no
// control byte (C0, DEL, or C1 of its 8-bit texts) reaches the terminal as it is.
TEST_P(StoreCommandsTest, ListingsGuardFormulasAndShowControls) {
    ASSERT_EQ(mkdir(data_.c_str(), 0700), 0);
    std::string error;
    std::unique_ptr<ReceiverStore> store = openReceiverStore(location_, error);
    ASSERT_TRUE(store) << error;
    std::vector<fx::Entry> entries = fx::entries(1, "x");
    // The presentation starts with '=' and holds a C1 byte, an escape sequence and DEL; the client
    // id starts with '@'.
    entries[0].presentation = "=SUM(A1)\x85\x1b[2J\x7f";
    entries[0].clientId = "@me";
    std::string body = fx::uploadBody("a", "pw", fx::logFile("f", entries));
    UploadMeta meta;
    UploadDocument document;
    PasswordField password;
    parseUpload(body, Markup::fromScrambledTable(), document, &password);
    PreparedUpload upload;
    ASSERT_TRUE(ReceiverStore::prepareUpload(meta, body, password, document, upload, error));
    ASSERT_EQ(store->storeUpload(upload, nullptr, error), ReceiverStore::StoreResult::Stored);
    Outcome sessions = run({"sessions", flag_, where_});
    // Values starting with '=' or '@' get a leading apostrophe, and each control byte is written
    // as \x with two hex digits, so nothing in the line reaches a terminal raw.
    EXPECT_EQ(sessions.out, "a\t'=SUM(A1)\\x85\\x1b[2J\\x7f\t06/15/2021 10:00:00\t06/15/2021 10:10:00\t'@me\t"
                            "10.2.2.2\t\n");
}

}  // namespace

namespace {

// Builds one entry on January 15th 2027; start and end are appended to that date as given, so a
// time such as "99:00:00" reaches the upload unchanged.
fx::Entry timed(const char* presentation, const char* clientId, const char* address, const char* start,
                const char* end) {
    fx::Entry entry;
    entry.presentation = presentation;
    entry.clientId = clientId;
    entry.address = address;
    entry.start = std::string("01/15/2027 ") + start;
    entry.end = std::string("01/15/2027 ") + end;
    return entry;
}

}  // namespace

// The report reads what the store holds: a long visit's pieces in two
// uploads are one session, also when the range starts where they meet.
TEST_P(StoreCommandsTest, ReportsJoinPiecesAcrossUploads) {
    ASSERT_EQ(mkdir(data_.c_str(), 0700), 0);
    std::string error;
    std::unique_ptr<ReceiverStore> store = openReceiverStore(location_, error);
    ASSERT_TRUE(store) << error;
    const std::vector<std::vector<fx::Entry>> files = {
        {timed("news", "c1", "10.0.0.1", "08:10:00", "09:00:00"), timed("news", "", "10.0.0.2", "08:15:00", "08:35:00"),
         timed("music", "c2", "10.0.0.1", "08:40:00", "09:10:00")},
        {timed("news", "c1", "10.0.0.1", "09:00:00", "10:00:00"), timed("music", "", "10.0.0.2", "09:30:00", "09:40:00"),
         timed("news", "c1", "10.0.0.1", "10:00:00", "10:20:00"), timed("news", "c1", "10.0.0.9", "10:20:00", "10:25:00"),
         timed("news", "c9", "10.0.0.9", "10:20:00", "99:00:00")},  // an end that is no time: left out
    };
    Markup markup = Markup::fromScrambledTable();
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string body = fx::uploadBody("a", "pw", fx::logFile("f" + std::to_string(i), files[i]));
        UploadMeta meta;
        UploadDocument document;
        PasswordField password;
        parseUpload(body, markup, document, &password);
        PreparedUpload upload;
        ASSERT_TRUE(ReceiverStore::prepareUpload(meta, body, password, document, upload, error));
        ASSERT_EQ(store->storeUpload(upload, nullptr, error), ReceiverStore::StoreResult::Stored) << error;
    }
    // Worked out by hand: c1's visit of three pieces (08:10-10:20) and its
    // second visit from .9 on the same stream (10:20-10:25) add up to 600 s
    // in 10:15, so c1 counts there.
    const std::string head = "daypart,sessions,short_sessions,listening_hours,listening_seconds,quarter_hours,aqh,"
                             "peak,cume,cume_bound,tsl,average_active\r\n";
    // Each case runs twice, from pieces and from rollups, and both must print the same bytes; rows
    // end in CRLF. The refused cases exit 2 with nothing on stdout: an unknown --by, February
    // 30th, a range ending before it starts, an unknown format or daypart, a zero --min-quarter, a
    // --min-session or --cume that is no value, and --config with no daypart reader given.
    const struct {
        std::vector<std::string> words;
        int code;
        std::string out;
    } cases[] = {
        {{"--by", "hour", "--from", "2027-01-15T09:00", "--to", "2027-01-15T10:00", "--daypart", "Whole day",
          "--format", "csv"},
         0,
         "hour," + head + "2027-01-15T09:00,Whole day,1,0,1.33,4800,4,1.50,2,3,,0:27,1.33\r\n"
                          "total,Whole day,1,0,1.33,4800,4,1.50,2,3,,0:27,1.33\r\n"},
        {{"--by", "day", "--from", "2027-01-15", "--to", "2027-01-15", "--daypart", "Whole day", "--format", "csv"},
         0,
         "day," + head + "2027-01-15,Whole day,5,0,3.25,11700,96,0.17,3,3,,1:05,0.14\r\n"
                         "total,Whole day,5,0,3.25,11700,96,0.17,3,3,,1:05,0.14\r\n"},
        {{"--by", "server", "--from", "2027-01-16", "--to", "2027-01-16", "--daypart", "Whole day", "--format",
          "csv"},
         0, "broadcaster,server," + head + "total,,Whole day,0,0,0.00,0,96,0.00,0,0,,0:00,0.00\r\n"},
        {{"--by", "day", "--daypart", "Whole day", "--format", "csv"}, 0,  // every day that holds a piece
         "day," + head + "2027-01-15,Whole day,5,0,3.25,11700,96,0.17,3,3,,1:05,0.14\r\n"
                         "total,Whole day,5,0,3.25,11700,96,0.17,3,3,,1:05,0.14\r\n"},
        {{"--by", "week"}, 2, ""},
        {{"--by", "day", "--from", "2027-02-30"}, 2, ""},
        {{"--by", "day", "--from", "2027-01-15", "--to", "2027-01-14"}, 2, ""},
        {{"--by", "day", "--format", "xml"}, 2, ""},
        {{"--daypart", "Drive time"}, 2, ""},
        {{"--min-quarter", "0"}, 2, ""},
        {{"--min-session", "a minute"}, 2, ""},
        {{"--cume", "roughly"}, 2, ""},
        {{"--config", dir_ + "/none.conf"}, 2, ""},
    };
    for (const char* source : {"--from-pieces", "rollups"}) {
        for (const auto& c : cases) {
            std::vector<std::string> words = {"report", flag_, where_};
            if (std::string(source) == "--from-pieces") words.push_back(source);
            words.insert(words.end(), c.words.begin(), c.words.end());
            Outcome outcome = run(words);
            EXPECT_EQ(outcome.code, c.code) << source << ": " << outcome.err;
            EXPECT_EQ(outcome.out, c.out) << source;
        }
    }
    // The settings file's dayparts replace the whole table; --daypart picks among them.
    DaypartLines settings = [](const std::string& path, std::vector<std::string>& lines, std::string& error) {
        if (path != "qvreceiver.conf") {
            error = "cannot read the settings file " + path;
            return false;
        }
        lines = {"Morning Fri 08:00-09:00", "Late Mon-Sun 09:00-10:30"};
        return true;
    };
    // Morning's 5400 s is 3000 + 1200 + 1200 (c2 from 08:40 to 09:00); Late's 6300 s is 3600 + 600
    // + 600 + 1200 + 300, 1.75 hours.
    const std::string morning = "2027-01-15,Morning,3,0,1.50,5400,4,2.00,3,3,,0:30,1.50\r\n";
    const std::string late = "2027-01-15,Late,2,0,1.75,6300,6,1.33,2,3,,0:35,1.17\r\n";
    const struct {
        std::vector<std::string> words;
        int code;
        std::string out;
    } configured[] = {
        {{"--config", "qvreceiver.conf"}, 0, "day," + head + morning + late + "total" + morning.substr(10) +
                                                 "total" + late.substr(10)},
        {{"--config", "qvreceiver.conf", "--daypart", "Late"}, 0, "day," + head + late + "total" + late.substr(10)},
        {{"--config", "qvreceiver.conf", "--daypart", "Whole day"}, 2, ""},
        {{"--config", "other.conf"}, 2, ""},
    };
    for (const auto& c : configured) {
        std::vector<std::string> words = {"report", flag_, where_, "--by", "day", "--from", "2027-01-15", "--format", "csv"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        Outcome outcome = run(words, settings);
        EXPECT_EQ(outcome.code, c.code) << outcome.err;
        EXPECT_EQ(outcome.out, c.out);
    }

    // The report's help must name each default and daypart form listed here.
    Outcome help = run({"report", "--help"});
    for (const char* says : {"--min-session (default 60 s)", "--min-quarter", "(default 300 s)", "\"Mon-Fri 06-10\"",
                             "Mon-Fri 06:00-10:00", "\"Whole day\"", "7 days", "set back", "estimate", "Latin-1"}) {
        EXPECT_NE(help.out.find(says), std::string::npos) << says;
    }
}

// The hash stored for the admin must verify the full password and not the shorter "s3cret", so the
// whole first line is used; an empty line exits 1.
TEST_P(StoreCommandsTest, TheAdminPasswordIsSetAndNeverShown) {
    std::string passwordFile = file("admin.txt", "s3cret-admin\n");
    Outcome set = run({"admin-password", flag_, where_, "--password-file", passwordFile});
    ASSERT_EQ(set.code, 0) << set.err;
    EXPECT_EQ(set.out.find("s3cret"), std::string::npos);
    std::string error, hash;
    std::unique_ptr<ReceiverStore> store = openReceiverStore(location_, error);
    ASSERT_TRUE(store) << error;
    ASSERT_EQ(store->adminPasswordHash(hash, error), ReceiverStore::AccountResult::Done) << error;
    EXPECT_TRUE(verifyPassword("s3cret-admin", hash));
    EXPECT_FALSE(verifyPassword("s3cret", hash));
    EXPECT_EQ(run({"admin-password", flag_, where_, "--password-file", file("empty.txt", "\n")}).code, 1);
}
