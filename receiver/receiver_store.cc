/*
 * Keeps uploads, their parsed sessions and heartbeats in one SQLite file, reached through a single
 * full-mutex connection. open creates the three tables when they are missing. storeUpload derives
 * a file key from the document's file ids, or from a SHA-256 digest when there are none. In one
 * immediate transaction it then either finds that key already present (Duplicate) or inserts the
 * upload row plus one session row per entry, rolling back on any failure. Every public method
 * takes mutex_ first and reports "database not open" (or a count of 0) until open has succeeded.
 */
#include "receiver/receiver_store.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <cstdio>

namespace {

const char kSchema[] =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS uploads("
    "  id INTEGER PRIMARY KEY,"
    "  file_key TEXT NOT NULL UNIQUE,"
    "  received_at INTEGER NOT NULL,"
    "  peer TEXT,"
    "  broadcaster TEXT,"
    "  original_filename TEXT,"
    "  auditor_version TEXT,"
    "  headers TEXT,"
    "  upload_time TEXT,"
    "  address TEXT,"
    "  host TEXT,"
    "  version TEXT,"
    "  entry_count INTEGER,"
    "  damaged_entries INTEGER);"
    "CREATE TABLE IF NOT EXISTS sessions("
    "  id INTEGER PRIMARY KEY,"
    "  upload_id INTEGER NOT NULL REFERENCES uploads(id),"
    "  broadcaster TEXT,"
    "  presentation TEXT,"
    "  start_time TEXT,"
    "  end_time TEXT,"
    "  client_id TEXT,"
    "  address TEXT,"
    "  extra TEXT);"
    "CREATE TABLE IF NOT EXISTS heartbeats("
    "  id INTEGER PRIMARY KEY,"
    "  received_at INTEGER NOT NULL,"
    "  peer TEXT,"
    "  broadcaster TEXT,"
    "  address TEXT,"
    "  host TEXT,"
    "  kind TEXT,"
    "  version TEXT,"
    "  os TEXT);";

// Finalises the statement on every path.
class Statement {
public:
    // A failed prepare leaves statement_ null, so ok() is false; callers then read the reason from
    // sqlite3_errmsg on the same connection.
    Statement(sqlite3* db, const char* sql) : statement_(nullptr) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) {
            statement_ = nullptr;
        }
    }
    // sqlite3_finalize does nothing for a null statement, so a failed prepare needs no separate
    // path here.
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return statement_; }
    bool ok() const { return statement_ != nullptr; }
    void bind(int index, const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may go away before the step;
        // passing the size keeps any embedded zero bytes.
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bind(int index, int64_t value) { sqlite3_bind_int64(statement_, index, value); }

private:
    sqlite3_stmt* statement_;
};

// Builds the string from the byte count rather than stopping at the first zero. A NULL column
// gives an empty string. The text is fetched before the byte count, so the size is that of the
// text form.
std::string columnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    int size = sqlite3_column_bytes(statement, column);
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), size);
}

// Returns the lowercase hex of the SHA-256 digest: 32 bytes become 64 characters, each byte as two
// digits (0x0a gives "0a"). pair has room for the two digits plus the terminating zero.
std::string sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < size; ++i) {
        snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// Appends one vector of columns strings per result row and leaves rows already in the vector
// alone. A step result other than ROW or DONE returns false with the connection's message, keeping
// the rows read so far.
bool listRows(sqlite3* db, const char* sql, int columns,
              std::vector<std::vector<std::string>>& rows, std::string& error) {
    Statement query(db, sql);
    if (!query.ok()) {
        error = sqlite3_errmsg(db);
        return false;
    }
    int step;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < columns; ++i) {
            row.push_back(columnText(query.get(), i));
        }
        rows.push_back(std::move(row));
    }
    if (step != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

}  // namespace

ReceiverStore::ReceiverStore() : db_(nullptr) {}

ReceiverStore::~ReceiverStore() {
    if (db_ != nullptr) {
        sqlite3_close(db_);
    }
}

// An already open connection is closed first, so open may be called again on the same store.
// FULLMUTEX also serialises use of the connection inside SQLite.
bool ReceiverStore::open(const std::string& path, std::string& error) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (db_ != nullptr) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can hand back a handle even when it fails; that handle carries the
        // message and must still be closed. A null handle means allocation failed.
        error = "cannot open database " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    // Listing commands may read while a server writes.
    sqlite3_busy_timeout(db_, 5000);
    // SQLite allocates message on failure, and it is freed here. The half-opened connection is
    // closed and db_ reset, so later calls report the database not open instead of using a
    // database with no tables.
    char* message = nullptr;
    if (sqlite3_exec(db_, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
        error = "cannot prepare database " + path + ": " + (message ? message : "unknown error");
        sqlite3_free(message);
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    return true;
}

// With file ids the key lists them in document order: ids f1 and f2 give "id:f1:f2". The
// broadcaster is not part of this key. Without ids the digest input joins broadcaster id, header,
// file name and file text with newlines, so moving characters between neighbouring fields changes
// the input unless a field itself holds a newline.
std::string ReceiverStore::uploadKey(const UploadMeta& meta, const UploadDocument& document) {
    if (!document.fileIds.empty()) {
        std::string key = "id";
        for (const std::string& id : document.fileIds) {
            key += ':';
            key += id;
        }
        return key;
    }
    // A file without a readable header: the same bytes from the same sender
    // under the same name are the same file.
    return "digest:" + sha256Hex(document.broadcasterId + '\n' + meta.broadcasterHeader + '\n' +
                                 meta.originalFilename + '\n' + document.fileText);
}

// BEGIN IMMEDIATE takes the write lock before the look-up, so no other connection can insert the
// same key between the SELECT and the INSERT. Nothing is written unless every step succeeds.
ReceiverStore::StoreResult ReceiverStore::storeUpload(const UploadMeta& meta,
                                                      const UploadDocument& document,
                                                      std::string& error) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (db_ == nullptr) {
        error = "database not open";
        return StoreResult::Failed;
    }
    std::string key = uploadKey(meta, document);
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db_);
        return StoreResult::Failed;
    }
    // The message is read before ROLLBACK, so error describes the call that failed rather than the
    // rollback.
    auto rollback = [this, &error]() {
        error = sqlite3_errmsg(db_);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return StoreResult::Failed;
    };
    {
        Statement existing(db_, "SELECT 1 FROM uploads WHERE file_key = ?");
        if (!existing.ok()) return rollback();
        existing.bind(1, key);
        int step = sqlite3_step(existing.get());
        // The key is already stored: the empty transaction is ended and nothing is written, so a
        // resent upload changes nothing.
        if (step == SQLITE_ROW) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            return StoreResult::Duplicate;
        }
        if (step != SQLITE_DONE) return rollback();
    }
    int64_t uploadId;
    {
        Statement insert(db_,
                         "INSERT INTO uploads(file_key, received_at, peer, broadcaster, original_filename,"
                         " auditor_version, headers, upload_time, address, host, version, entry_count,"
                         " damaged_entries) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)");
        if (!insert.ok()) return rollback();
        // The stored broadcaster is the document's own id, falling back to the request header when
        // the document carries none.
        std::string broadcaster =
            document.broadcasterId.empty() ? meta.broadcasterHeader : document.broadcasterId;
        insert.bind(1, key);
        insert.bind(2, meta.receivedAt);
        insert.bind(3, meta.peer);
        insert.bind(4, broadcaster);
        insert.bind(5, meta.originalFilename);
        insert.bind(6, meta.auditorVersion);
        insert.bind(7, meta.headerBlock);
        insert.bind(8, document.uploadTime);
        insert.bind(9, document.address);
        insert.bind(10, document.host);
        insert.bind(11, document.version);
        // entry_count is the number of parsed entries, which is also the number of session rows
        // inserted below.
        insert.bind(12, static_cast<int64_t>(document.entries.size()));
        insert.bind(13, static_cast<int64_t>(document.damagedEntries));
        if (sqlite3_step(insert.get()) != SQLITE_DONE) return rollback();
        // last_insert_rowid is per connection; holding the store lock keeps other threads' inserts
        // from coming in between.
        uploadId = sqlite3_last_insert_rowid(db_);
    }
    {
        Statement insert(db_,
                         "INSERT INTO sessions(upload_id, broadcaster, presentation, start_time, end_time, client_id,"
                         " address, extra) VALUES(?,?,?,?,?,?,?,?)");
        if (!insert.ok()) return rollback();
        std::string broadcaster =
            document.broadcasterId.empty() ? meta.broadcasterHeader : document.broadcasterId;
        for (const UploadEntry& entry : document.entries) {
            // One prepared statement serves every entry. Reset clears the previous step, and all
            // eight parameters are bound again, so no value carries over. A document without
            // entries inserts no sessions.
            sqlite3_reset(insert.get());
            insert.bind(1, uploadId);
            insert.bind(2, broadcaster);
            insert.bind(3, entry.presentation);
            insert.bind(4, entry.start);
            insert.bind(5, entry.end);
            insert.bind(6, entry.clientId);
            insert.bind(7, entry.address);
            insert.bind(8, entry.extra);
            if (sqlite3_step(insert.get()) != SQLITE_DONE) return rollback();
        }
    }
    // A failing COMMIT also goes through rollback. Stored is returned only after COMMIT has
    // returned OK.
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return rollback();
    return StoreResult::Stored;
}

// A single insert with no transaction and no duplicate check, so every heartbeat received adds a
// row.
bool ReceiverStore::storeHeartbeat(const HeartbeatDocument& document, const std::string& peer,
                                   int64_t receivedAt, std::string& error) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (db_ == nullptr) {
        error = "database not open";
        return false;
    }
    Statement insert(db_,
                     "INSERT INTO heartbeats(received_at, peer, broadcaster, address, host, kind, version, os)"
                     " VALUES(?,?,?,?,?,?,?,?)");
    if (!insert.ok()) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    insert.bind(1, receivedAt);
    insert.bind(2, peer);
    insert.bind(3, document.broadcasterId);
    insert.bind(4, document.address);
    insert.bind(5, document.host);
    insert.bind(6, document.kind);
    insert.bind(7, document.version);
    insert.bind(8, document.os);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// Ordering by id returns sessions in insertion order: uploads in the order stored, entries in
// document order.
bool ReceiverStore::listSessions(std::vector<std::vector<std::string>>& rows, std::string& error) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (db_ == nullptr) {
        error = "database not open";
        return false;
    }
    return listRows(db_,
                    "SELECT broadcaster, presentation, start_time, end_time, client_id, address, extra"
                    " FROM sessions ORDER BY id",
                    7, rows, error);
}

// received_at is in seconds since the epoch and SQLite's datetime turns it into UTC text: 0
// becomes "1970-01-01 00:00:00".
bool ReceiverStore::listHeartbeats(std::vector<std::vector<std::string>>& rows, std::string& error) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (db_ == nullptr) {
        error = "database not open";
        return false;
    }
    return listRows(db_,
                    "SELECT datetime(received_at, 'unixepoch'), broadcaster, address, host, kind, version, os"
                    " FROM heartbeats ORDER BY id",
                    7, rows, error);
}

// Returns 0 both for an empty table and on any failure, so the count alone cannot tell them apart.
int64_t ReceiverStore::countUploads() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (db_ == nullptr) {
        return 0;
    }
    Statement query(db_, "SELECT count(*) FROM uploads");
    if (!query.ok() || sqlite3_step(query.get()) != SQLITE_ROW) {
        return 0;
    }
    return sqlite3_column_int64(query.get(), 0);
}
