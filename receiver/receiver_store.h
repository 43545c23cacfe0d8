#ifndef QV_RECEIVER_RECEIVER_STORE_H
#define QV_RECEIVER_RECEIVER_STORE_H

#include "receiver/document_archive.h"
#include "receiver/upload_document.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <map>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

struct UploadMeta {
    std::string broadcasterHeader;
    std::string originalFilename;
    std::string auditorVersion;
    std::string headerBlock;
    std::string peer;
    int64_t receivedAt = 0;
};

// One upload made ready for the store outside its lock: the parsed document
// (its fileText dropped once digested), its keys and the archived form of
// the whole body (password cut out).
struct PreparedUpload {
    UploadMeta meta;
    UploadDocument document;
    std::string broadcaster;    // the document's BroadcasterId, else the header's
    std::string fileKey;        // the file ids, or a digest when the file has none
    std::string contentDigest;  // of the log file's text: tells a conflict from a duplicate
    ArchivedDocument archived;
};

// The receiver's SQLite database: accounts, uploads with their whole
// document and parsed sessions, conflicting uploads, and heartbeats.
//
// Durability: WAL journal with synchronous=NORMAL. A commit is complete in
// the WAL file once COMMIT returns, so it survives a crash or SIGKILL of the
// receiver process (the operating system still holds the written pages);
// only a crash of the whole machine or a power loss can take back the last
// commits, which FULL would prevent at the price of one fsync per upload.
// The answer to an upload goes out only after COMMIT returned.
//
// Safe to use from several threads at once: every call takes the store's
// lock, so keep the slow work (parsing, compressing, password checks) out of
// it; accountHash alone reads through a second connection under a lock of
// its own, so it does not wait for a commit. Other processes (the listing
// commands, reparse, check, the account commands) may use the same file at
// the same time.
class ReceiverStore {
public:
    ReceiverStore();
    ~ReceiverStore();
    ReceiverStore(const ReceiverStore&) = delete;
    ReceiverStore& operator=(const ReceiverStore&) = delete;

    // Opens (creating when missing) the database file. False with a message,
    // also for a file made by an older receiver without the current tables.
    bool open(const std::string& path, std::string& error);

    // For a server: WAL checkpoints (copying committed pages into the
    // database file, with its syncs) move from the committing upload, which
    // holds the store's lock, to a thread of their own with a second
    // connection, started once the log holds kCheckpointPages. Should that
    // thread fall behind until the log holds kInlineCheckpointPages, the
    // committing call checkpoints itself, so the log stays bounded. Call
    // after open; the thread ends when the store closes. False with a
    // message when the second connection cannot be opened.
    static const int kCheckpointPages = 1000;
    static const int kInlineCheckpointPages = 4000;
    bool checkpointInBackground(std::string& error);

    // Fills upload from a body and what parseUpload made of it (no lock, no
    // database): keys, and the archived body with the password's value cut
    // out. False only when compressing fails.
    static bool prepareUpload(const UploadMeta& meta, const std::string& body, const PasswordField& password,
                              UploadDocument document, PreparedUpload& upload, std::string& error);

    enum class StoreResult {
        Stored,     // a new upload, committed with its sessions
        Duplicate,  // the same broadcaster, file key and content: nothing new
        Conflict,   // the same broadcaster and file key with other content: kept in conflicts
        NoAccount,  // the account was required and is not (or no longer) the given one
        Failed,     // nothing committed; error says why
    };

    // Stores an upload, its document and its sessions in one transaction.
    // accountHash, when not null, is the stored password hash the upload's
    // password was checked against: the upload is stored only if the
    // broadcaster's account still holds it.
    StoreResult storeUpload(const PreparedUpload& upload, const std::string* accountHash, std::string& error);

    // Stores a heartbeat; with requireAccount only one from a broadcaster
    // that has an account (NoAccount otherwise).
    StoreResult storeHeartbeat(const HeartbeatDocument& document, const std::string& peer, int64_t receivedAt,
                               bool requireAccount, std::string& error);

    // Accounts. The password hash is the text of hashPassword.
    enum class AccountResult { Done, Exists, Missing, Failed };
    AccountResult addAccount(const std::string& broadcaster, const std::string& passwordHash, bool replace,
                             int64_t now, std::string& error);
    AccountResult removeAccount(const std::string& broadcaster, std::string& error);
    AccountResult accountHash(const std::string& broadcaster, std::string& passwordHash, std::string& error);
    // broadcaster, creation time (UTC text), uploads stored, last upload (UTC text or empty).
    bool listAccounts(std::vector<std::vector<std::string>>& rows, std::string& error);

    // One row per readable stored entry / heartbeat, oldest first, fields in
    // the order of the listing commands.
    bool listSessions(std::vector<std::vector<std::string>>& rows, std::string& error);
    bool listHeartbeats(std::vector<std::vector<std::string>>& rows, std::string& error);
    // Damaged entries: broadcaster, original file name, position, raw text.
    bool listDamaged(std::vector<std::vector<std::string>>& rows, std::string& error);
    // Conflicts: time received (UTC text), broadcaster, file key, original
    // file name of the stored upload, of the conflicting one, their entry counts.
    bool listConflicts(std::vector<std::vector<std::string>>& rows, std::string& error);
    int64_t countUploads();

    // Rebuilds every upload's sessions from its stored document, one
    // transaction per upload; an upload whose sessions already are what its
    // document gives is left untouched, so a second run changes nothing.
    struct ReparseStats {
        int64_t uploads = 0;
        int64_t rebuilt = 0;
        int64_t sessions = 0;
        int64_t damaged = 0;
    };
    bool reparse(const Markup& markup, ReparseStats& stats, std::string& error);

    // Verifies the database file and every stored document (present,
    // expands to its size and digest, parses to its upload's broadcaster,
    // file key and sessions). problems lists what is wrong; true when sound.
    bool check(const Markup& markup, std::vector<std::string>& problems, std::string& summary);

    // The idempotency key of an upload's file (the broadcaster is the other half).
    static std::string uploadKey(const UploadMeta& meta, const UploadDocument& document);

private:
    bool ready(std::string& error);
    // The connection's prepared statement for sql, prepared on first use and
    // kept until the connection closes (null when it cannot be prepared).
    // Caller holds mutex_ and resets the statement after use.
    sqlite3_stmt* cached(const char* sql);
    bool execCached(const char* sql);
    void close();
    static int walCommitted(void* store, sqlite3* db, const char* name, int pages);
    void checkpointLoop();

    std::mutex mutex_;
    sqlite3* db_;
    std::map<std::string, sqlite3_stmt*> statements_;

    // Account look-ups read through a connection of their own, so an upload
    // being checked does not wait for the one being committed.
    std::mutex readMutex_;
    sqlite3* readDb_ = nullptr;

    // The background checkpoint: checkpointDb_ is used by checkpointer_ only.
    sqlite3* checkpointDb_ = nullptr;
    std::thread checkpointer_;
    std::mutex checkpointMutex_;
    std::condition_variable checkpointWake_;
    bool checkpointDue_ = false;
    bool checkpointStop_ = false;
};

#endif
