/*
 * Runs UploadIntake against a real SqliteStore in a temporary directory that holds one account,
 * "a", whose password is kPassword. Each test builds an intake, sends it parsed requests, checks
 * status, outcome and reason, and then checks what the store kept. Some tests also search the raw
 * database and WAL bytes to confirm no password was written. Tests run in the order of their case
 * tables, so a later case can depend on an earlier one being stored; the last two tests check the
 * password hashes on their own.
 */
#include "receiver/intake/upload_intake.h"

#include "receiver/store/password_hash.h"
#include "receiver/store/sqlite_store.h"
#include "receiver/testing/upload_fixture.h"
#include "receiver/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace fx = upload_fixture;

namespace {

// Its bytes are searched for in answers and in the database files, so it must not also occur in
// anything the fixture writes.
const char kPassword[] = "pw&<secret>";  // the auditor sends it unescaped

// A request that does not parse completely fails the test but still returns, so the loop goes on
// to report the case by its name.
HttpRequest request(const std::string& raw) {
    HttpRequest parsed;
    RequestLimits limits;
    EXPECT_EQ(parseRequest(raw, limits, parsed), ParseStatus::Complete) << raw.substr(0, 80);
    return parsed;
}

// header goes into the BroadcasterId header and broadcaster into the document, so the two can
// differ; the file name is the same for every upload.
std::string upload(const std::string& header, const std::string& broadcaster, const std::string& password,
                   const std::string& fileId, int entries = 2) {
    return fx::uploadRequest(header, "Quorvel20210615102030.log",
                             fx::uploadBody(broadcaster, password, fx::logFile(fileId, fx::entries(entries, fileId))));
}

class UploadIntakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // Each test gets a new database in its own temporary directory, so uploads and accounts
        // from one test never reach another.
        ASSERT_TRUE(store_.open(dir_ + "/receiver.db", error)) << error;
        ASSERT_EQ(store_.addAccount("a", hashPassword(kPassword, 1000), false, 0, error),
                  ReceiverStore::AccountResult::Done);
    }

    // Reads the database and its write-ahead log, so text not yet written back into the main file
    // is searched too; a file that does not exist adds nothing.
    std::string databaseBytes() {
        std::string all;
        for (const char* name : {"/receiver.db", "/receiver.db-wal"}) {
            std::ifstream file(dir_ + name, std::ios::binary);
            std::stringstream bytes;
            bytes << file.rdbuf();
            all += bytes.str();
        }
        return all;
    }

    // Declared before dir_, since members are initialised in order and dir_ is taken from temp_.
    TempDir temp_{"qvintake"};
    const std::string dir_ = temp_.path();
    SqliteStore store_;
    Markup markup_ = Markup::fromScrambledTable();
};

using O = IntakeAnswer::Outcome;

struct Case {
    const char* what;
    std::string raw;
    int status;
    O outcome;
    const char* reason;
};

TEST_F(UploadIntakeTest, OnlyKnownBroadcastersWithTheirPasswordAreStored) {
    UploadIntake intake(store_, markup_, false);
    // Order matters: the duplicate and the conflict need the first upload stored, and the three
    // failures share one peer address.
    const Case cases[] = {
        {"the account's upload", upload("a", "a", kPassword, "f1"), 200, O::Stored, ""},
        {"the same file again", upload("a", "a", kPassword, "f1"), 200, O::Duplicate, "duplicate"},
        {"the same file with other content", upload("a", "a", kPassword, "f1", 3), 200, O::Conflict, "conflict"},
        {"wrong password", upload("a", "a", "pw", "f2"), 403, O::Refused, "password"},
        {"empty password", upload("a", "a", "", "f2"), 403, O::Refused, "password"},
        {"unknown broadcaster", upload("b", "b", kPassword, "f2"), 403, O::Refused, "unknown-broadcaster"},
        {"header names another broadcaster", upload("b", "a", kPassword, "f2"), 403, O::Refused, "broadcaster"},
        {"no BroadcasterId header",
         "POST /log/receiver.html HTTP/1.0\nAuthorization: Basic Tm9QbGFjZTpxdmF1\nContent-Length: 2\n\nab", 403,
         O::Refused, "broadcaster"},
        {"a known broadcaster's heartbeat", fx::heartbeatRequest(fx::heartbeatBody("a")), 200, O::Stored, ""},
        // Answered like any other: the answer does not tell who has an account.
        {"an unknown broadcaster's heartbeat", fx::heartbeatRequest(fx::heartbeatBody("b")), 200, O::Refused,
         "not-kept"},
        {"wrong Basic credential",
         "POST /auditor/ping.html HTTP/1.0\nAuthorization: Basic Tm9QbGFjZTpxdmF2\nContent-Length: 1\n\nx", 401,
         O::Refused, "credential"},
    };
    for (const Case& c : cases) {
        IntakeAnswer answer = intake.handle(request(c.raw), "127.0.0.1", 1000);
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(answer.outcome, c.outcome) << c.what;
        EXPECT_EQ(answer.reason, c.reason) << c.what;
        // The broadcaster field goes to the log, so it must never carry the password.
        EXPECT_EQ(answer.broadcaster.find(kPassword), std::string::npos) << c.what;
        // Only an upload whose password checked out names its broadcaster in the log.
        EXPECT_EQ(answer.authenticated, answer.kind == IntakeAnswer::Kind::Upload && c.status == 200) << c.what;
    }
    // Only the first upload is counted; the duplicate adds nothing, and the conflict is listed
    // apart (one row below).
    EXPECT_EQ(store_.countUploads(), 1);
    std::vector<std::vector<std::string>> rows;
    std::string error;
    ASSERT_TRUE(store_.listHeartbeats(rows, error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    // Only the heartbeat of "a", the account, was kept; the unknown broadcaster's was answered 200
    // and dropped.
    EXPECT_EQ(rows[0][1], "a");
    rows.clear();
    ASSERT_TRUE(store_.listConflicts(rows, error)) << error;
    EXPECT_EQ(rows.size(), 1u);
    // The password was checked but never written.
    EXPECT_EQ(databaseBytes().find(kPassword), std::string::npos);
}

TEST_F(UploadIntakeTest, OpenAccessLetsAnyBroadcasterInButStillMatchesTheHeader) {
    // openAccess is true: no account, no password check, but a BroadcasterId header that is
    // present must still match.
    UploadIntake intake(store_, markup_, true);
    const Case cases[] = {
        {"unknown broadcaster", upload("b", "b", "anything", "f1"), 200, O::Stored, ""},
        {"no password", upload("c", "c", "", "f1"), 200, O::Stored, ""},
        {"header names another broadcaster", upload("x", "b", "anything", "f2"), 403, O::Refused, "broadcaster"},
        {"no BroadcasterId header",
         "POST /log/receiver.html HTTP/1.0\nAuthorization: Basic Tm9QbGFjZTpxdmF1\nContent-Length: 2\n\nab", 200,
         O::Stored, ""},
        {"an unknown broadcaster's heartbeat", fx::heartbeatRequest(fx::heartbeatBody("z")), 200, O::Stored, ""},
    };
    for (const Case& c : cases) {
        IntakeAnswer answer = intake.handle(request(c.raw), "127.0.0.1", 1000);
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(answer.outcome, c.outcome) << c.what;
        EXPECT_EQ(answer.reason, c.reason) << c.what;
    }
    // The three stored uploads: "b", "c", and the bodiless request without a header.
    EXPECT_EQ(store_.countUploads(), 3);
    // Open access never derives a key, not even for a password it was sent.
    EXPECT_EQ(intake.passwordDerivations(), 0u);
}

TEST_F(UploadIntakeTest, APasswordIsDerivedOncePerAccountUntilTheAccountChanges) {
    UploadIntake intake(store_, markup_, false);
    for (int i = 0; i < 4; ++i) {
        // Four uploads with the right password and different file ids, all from peer "p".
        EXPECT_EQ(intake.handle(request(upload("a", "a", kPassword, "f" + std::to_string(i))), "p", 0).status, 200);
    }
    // The first upload derived; the other three were answered from the cache.
    EXPECT_EQ(intake.passwordDerivations(), 1u);
    // A wrong password is remembered as wrong, not as right.
    EXPECT_EQ(intake.handle(request(upload("a", "a", "guess", "g")), "p", 0).status, 403);
    EXPECT_EQ(intake.handle(request(upload("a", "a", "guess", "g")), "p", 0).status, 403);
    // Two wrong guesses did not displace the right password in the cache.
    EXPECT_EQ(intake.handle(request(upload("a", "a", kPassword, "f9")), "p", 0).status, 200);

    // A new password for the account: the old one no longer passes.
    std::string error;
    // Stores a new hash for "a"; the cached result for the old password must not let it in.
    ASSERT_EQ(store_.addAccount("a", hashPassword("new", 1000), true, 0, error), ReceiverStore::AccountResult::Done);
    EXPECT_EQ(intake.handle(request(upload("a", "a", kPassword, "f10")), "p", 0).status, 403);
    EXPECT_EQ(intake.handle(request(upload("a", "a", "new", "f10")), "p", 0).status, 200);
    ASSERT_EQ(store_.removeAccount("a", error), ReceiverStore::AccountResult::Done);
    // Once the account is removed, its password no longer opens anything.
    EXPECT_EQ(intake.handle(request(upload("a", "a", "new", "f11")), "p", 0).status, 403);
    // Stored: f0 to f3, f9 and f10 with the new password, six in all.
    EXPECT_EQ(store_.countUploads(), 6);
}

// A body with its auditor block and then text: the fixture's block, and
// after it whatever a test puts there.
std::string bodyAfterBlock(const std::string& broadcaster, const std::string& password, const std::string& rest) {
    // An upload body with an empty log file, cut at the block's closing line so that rest follows
    // the block directly.
    std::string body = fx::uploadBody(broadcaster, password, "");
    const ScrambledTextTable& t = ScrambledTextTable::instance();
    // The closing line must be in the fixture's body; the code does not handle it missing.
    std::size_t blockEnd = body.find(std::string(t[ScrambledTextTable::kAuditorClose]) + "\n");
    return body.substr(0, blockEnd) + t[ScrambledTextTable::kAuditorClose] + "\n" + rest;
}

// Bare entry lines, as many as fit in size bytes.
std::string bareEntries(std::size_t size) {
    // One entry opening line with nothing after it, repeated; text never exceeds size.
    std::string line = std::string(ScrambledTextTable::instance()[ScrambledTextTable::kEntryOpen]) + "\n";
    std::string text;
    text.reserve(size);
    while (text.size() + line.size() <= size) text += line;
    return text;
}

// Documents no auditor writes are refused with nothing stored: too many
// entries, an auditor block that does not end, and a password anywhere but
// once in the block, which the stored document would keep in clear.
TEST_F(UploadIntakeTest, DocumentsNoAuditorWritesAreRefusedAndNothingIsStored) {
    UploadIntake intake(store_, markup_, false);
    const std::string file = fx::logFile("f1", fx::entries(2, "f1"));
    const std::string passwordLine = fx::valueLine(ScrambledTextTable::kPasswordOpen, "first-secret");
    // A second password line before the block's own, so the block has two password fields.
    std::string twoPasswords = fx::uploadBody("a", kPassword, file);
    twoPasswords.insert(twoPasswords.find(fx::valueLine(ScrambledTextTable::kPasswordOpen, kPassword)), passwordLine);
    // A 70 KiB host name inside the block pushes its end past kSenderBytes (64 KiB), so the block
    // is still open when sender stops reading.
    std::string blockWithoutEnd = fx::uploadBody("a", kPassword, file);
    blockWithoutEnd.insert(blockWithoutEnd.find(fx::valueLine(ScrambledTextTable::kHostNameOpen, "host")),
                           fx::valueLine(ScrambledTextTable::kHostNameOpen, std::string(70 * 1024, 'h')));
    const Case cases[] = {
        {"the most entries an auditor writes", upload("a", "a", kPassword, "f0", 1000), 200, O::Stored, ""},
        {"more entries than an auditor writes",
         fx::uploadRequest("a", "many.log", fx::uploadBody("a", kPassword, fx::logFile("f1", fx::entries(
                                                                    static_cast<int>(kMaxUploadEntries) + 1, "f1")))),
         413, O::Refused, "entries"},
        {"bare entry lines", fx::uploadRequest("a", "bare.log", bodyAfterBlock("a", kPassword, bareEntries(1 << 20))),
         413, O::Refused, "entries"},
        {"a second password in the block", fx::uploadRequest("a", "two.log", twoPasswords), 400, O::Refused,
         "password-fields"},
        {"a password in the log file",
         fx::uploadRequest("a", "in-file.log", fx::uploadBody("a", kPassword, file + passwordLine)), 400, O::Refused,
         "password-fields"},
        {"an auditor block longer than an auditor writes", fx::uploadRequest("a", "long.log", blockWithoutEnd), 413,
         O::Refused, "auditor-block"},
    };
    for (const Case& c : cases) {
        IntakeAnswer answer = intake.handle(request(c.raw), "127.0.0.1", 1000);
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(answer.outcome, c.outcome) << c.what;
        EXPECT_EQ(answer.reason, c.reason) << c.what;
    }
    // Only the first case, the 1000-entry upload, is stored.
    EXPECT_EQ(store_.countUploads(), 1);
    // The extra password from the refused uploads is not in the database or its log.
    EXPECT_EQ(databaseBytes().find("first-secret"), std::string::npos);
}

// A body that counts what is read of it.
class CountedBytes : public BodyBytes {
public:
    explicit CountedBytes(const std::string& body) : body_(body) {}
    std::size_t size() const override { return body_.size(); }
    bool read(std::size_t offset, char* out, std::size_t size, std::string& error) const override {
        // Counts the bytes asked for, whether or not the read succeeds; read_ is mutable because
        // read is const.
        read_ += size;
        return body_.read(offset, out, size, error);
    }
    std::size_t bytesRead() const { return read_; }

private:
    StringBytes body_;
    mutable std::size_t read_ = 0;
};

// A stranger's body is not read past its auditor block, and a body with
// too many entries not past the entry that is one too many.
TEST_F(UploadIntakeTest, TheSenderIsCheckedBeforeAnyEntryIsRead) {
    UploadIntake intake(store_, markup_, false);
    // 8 MiB of bare entries after the block: far more than any bound checked below.
    const std::size_t size = 8u << 20;
    const struct {
        const char* what;
        std::string broadcaster;
        std::string password;
        int status;
        std::size_t mostRead;
    } cases[] = {
        {"an unknown broadcaster", "b", kPassword, 403, UploadIntake::kSenderBytes},
        {"a wrong password", "a", "guess", 403, UploadIntake::kSenderBytes},
        {"the account, with too many entries", "a", kPassword, 413, 1u << 20},
    };
    for (const auto& c : cases) {
        std::string body = bodyAfterBlock(c.broadcaster, c.password, bareEntries(size));
        std::string head = fx::uploadRequest(c.broadcaster, "bare.log", "");
        // The head is cut before its Content-Length line and given the real body's length, since
        // the fixture built it for an empty body.
        head = head.substr(0, head.find("Content-Length:")) + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n";
        HttpRequest parsed;
        std::size_t bodyStart = 0, bodyLength = 0;
        ASSERT_EQ(parseHead(head, RequestLimits(), parsed, bodyStart, bodyLength), ParseStatus::Complete);
        CountedBytes counted(body);
        // The body is given as a spool, so the intake reads it only through CountedBytes.
        IntakeAnswer answer = intake.handle(parsed, "127.0.0.1", 1000, &counted);
        EXPECT_EQ(answer.status, c.status) << c.what;
        // For a refused sender, one read of at most kSenderBytes; for the account, reads in 256
        // KiB pieces until the entry limit, at most 1 MiB.
        EXPECT_LE(counted.bytesRead(), c.mostRead) << c.what;
        // The same check, as the I/O loop asks it before it spools a body.
        IntakeAnswer refusal;
        // Only the first kSenderBytes, and whole is false. The entry limit is not checked here, so
        // the account's case passes; the peer differs, so these checks count against another
        // address.
        bool passes = intake.checkSender(parsed, body.substr(0, UploadIntake::kSenderBytes), false, "10.0.0.9", refusal);
        EXPECT_EQ(passes, c.status != 403) << c.what;
        if (!passes) {
            EXPECT_EQ(refusal.status, 403) << c.what;
        }
    }
    EXPECT_EQ(store_.countUploads(), 0);
    IntakeAnswer refusal;
    HttpRequest genuine = request(upload("a", "a", kPassword, "g1"));
    // A real upload whose whole body is given, with whole set, passes.
    EXPECT_TRUE(intake.checkSender(genuine, genuine.body, true, "10.0.0.9", refusal));
}

TEST_F(UploadIntakeTest, AnUnknownBroadcasterCostsTheKeyDerivationOfAWrongPassword) {
    UploadIntake intake(store_, markup_, false);
    struct Attempt {
        const char* what;
        std::string raw;
        const char* reason;
    } attempts[] = {
        {"wrong password", upload("a", "a", "guess", "f1"), "password"},
        {"unknown broadcaster", upload("nobody", "nobody", "guess", "f1"), "unknown-broadcaster"},
        {"unknown broadcaster, no password", upload("nobody", "nobody", "", "f1"), "unknown-broadcaster"},
    };
    for (const Attempt& attempt : attempts) {
        unsigned long before = intake.passwordDerivations();
        IntakeAnswer answer = intake.handle(request(attempt.raw), "10.0.0.1", 1000);
        EXPECT_EQ(answer.status, 403) << attempt.what;
        EXPECT_EQ(answer.reason, attempt.reason) << attempt.what;
        EXPECT_EQ(intake.passwordDerivations(), before + 1) << attempt.what;
    }
}

TEST_F(UploadIntakeTest, WrongGuessesNeitherEvictTheGoodCheckNorGoOnForever) {
    // The intake's clock returns now, so time moves only when the test moves it.
    int64_t now = 0;
    LoginBackoff::Options rations;
    rations.perAddress = {3, 5000};
    rations.perAccount = {6, 10000};
    UploadIntake intake(store_, markup_, false, rations, [&now] { return now; });
    const std::string auditor = "192.0.2.10";
    // The auditor's password is derived once here and cached for the rest of the test.
    ASSERT_EQ(intake.handle(request(upload("a", "a", kPassword, "f0")), auditor, 0).status, 200);
    ASSERT_EQ(intake.passwordDerivations(), 1u);

    // A guesser at one address: three wrong guesses are checked, the next
    // ones wait without a check, the right password too.
    const std::string guesser = "198.51.100.7";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(intake.handle(request(upload("a", "a", "guess" + std::to_string(i), "g")), guesser, 0).reason,
                  "password");
    }
    for (const char* password : {"guess", kPassword}) {
        IntakeAnswer answer = intake.handle(request(upload("a", "a", password, "g")), guesser, 0);
        EXPECT_EQ(answer.status, 503) << password;
        EXPECT_EQ(answer.reason, "backoff") << password;
    }
    // One derivation for the auditor and one for each of the three checked guesses; the two
    // refusals that waited cost none.
    EXPECT_EQ(intake.passwordDerivations(), 4u);
    // The real auditor's password is still known: no derivation.
    EXPECT_EQ(intake.handle(request(upload("a", "a", kPassword, "f1")), auditor, 0).status, 200);
    EXPECT_EQ(intake.passwordDerivations(), 4u);

    // Guessing the account from many addresses: each new address is checked
    // once, then keeps the account's pace; the auditor's address, which
    // does not fail, is not held back.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(intake.handle(request(upload("a", "a", "guess", "g")), "203.0.113." + std::to_string(i), 0).reason,
                  "password");
    }
    // Six wrong guesses for "a" have now been checked, three from the guesser and three here (the
    // perAccount count), so another try from an address that failed only once must wait.
    EXPECT_EQ(intake.handle(request(upload("a", "a", "guess", "g")), "203.0.113.0", 0).reason, "backoff");
    EXPECT_EQ(intake.handle(request(upload("a", "a", kPassword, "f2")), auditor, 0).status, 200);
    // The right password from an address with no failures passes while the account is held back
    // for guessers.
    EXPECT_EQ(intake.handle(request(upload("a", "a", kPassword, "f3")), "192.0.2.11", 0).status, 200)
        << "another host of the broadcaster, or the auditor come back from elsewhere";

    // Seconds later the guesser may try again, once.
    now += 10000;
    EXPECT_EQ(intake.handle(request(upload("a", "a", "guess", "g")), guesser, 0).reason, "password");
    EXPECT_EQ(intake.handle(request(upload("a", "a", "guess", "g")), guesser, 0).reason, "backoff");
    // Stored: f0 to f3; every guess was refused.
    EXPECT_EQ(store_.countUploads(), 4);
}

TEST(PasswordHashTest, HashesAreSaltedAndOnlyTheirPasswordMatches) {
    std::string one = hashPassword("secret", 1000), two = hashPassword("secret", 1000);
    ASSERT_FALSE(one.empty());
    // Two hashes of one password differ, so each carries its own salt.
    EXPECT_NE(one, two);
    EXPECT_EQ(one.find("secret"), std::string::npos);
    // The first 19 characters name the scheme and the 1000 iterations given.
    EXPECT_EQ(one.compare(0, 19, "pbkdf2-sha256$1000$"), 0) << one;
    EXPECT_TRUE(verifyPassword("secret", one));
    EXPECT_TRUE(verifyPassword("secret", two));
    const std::string wrong[] = {"", "Secret", "secret ", "secre"};
    for (const std::string& password : wrong) EXPECT_FALSE(verifyPassword(password, one)) << password;
    // Stored texts that are not hashes match nothing, not even their own text.
    const std::string broken[] = {"", "secret", "pbkdf2-sha256$1000$zz$00", "md5$1$00$00",
                                  one.substr(0, one.size() - 2), "pbkdf2-sha256$0" + one.substr(18)};
    for (const std::string& stored : broken) {
        EXPECT_FALSE(verifyPassword("secret", stored)) << stored;
        EXPECT_FALSE(verifyPassword(stored, stored)) << stored;
    }
}

TEST(PasswordHashTest, AnUnmatchableHashCostsWhatAnAccountsCosts) {
    std::string one = unmatchableHash(), two = unmatchableHash();
    // Must not be empty: standInHash builds a fixed one only when it is.
    ASSERT_FALSE(one.empty());
    EXPECT_NE(one, two);
    // The iterations of every account's hash, so a check against it derives as long.
    const std::string prefix = "pbkdf2-sha256$" + std::to_string(kPasswordIterations) + "$";
    EXPECT_EQ(one.compare(0, prefix.size(), prefix), 0) << one;
    // The same length as a real account's hash, as well as the same scheme and iterations.
    EXPECT_EQ(one.size(), hashPassword("x", kPasswordIterations).size());
    // Not even the empty password or the hash's own text matches it.
    for (const std::string& password : {std::string(), std::string("secret"), one}) {
        EXPECT_FALSE(verifyPassword(password, one)) << password;
    }
}

}  // namespace
