/*
 * Keeps a receiver's uploads, their sessions, conflicting re-uploads, heartbeats, accounts, the
 * admin password, the auditor fleet and the audience rollups in one SQLite database in WAL mode.
 * Writes go through the connection db_ while mutex_ is held. storeUpload and storeHeartbeat then
 * wait in syncCommitted until the WAL is fdatasynced, so commits from several threads can share
 * one sync. A WAL hook counts commits and starts checkpoints, either inline or on a background
 * thread with a connection of its own. Reports and listings open a fresh read-only connection for
 * each query, and account look-ups use readDb_ when it could be opened. Rollup rows are appended
 * for each upload from its readable pieces, or rebuilt from the sessions a stretch of days at a
 * time when pieces are replaced, pruned or migrated.
 */
#include "receiver/store/sqlite_store.h"

#include "receiver/store/password_hash.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <set>
#include <tuple>
#include <unordered_map>

namespace {

// Store formats (PRAGMA user_version): 1 kept no documents and cannot be
// brought forward; 2 added accounts, documents, damaged entries and
// conflicts; 3 the indexes that let prune find old rows without a scan; 4
// the sessions' times as numbers (the auditor's wall clock counted as UTC,
// null for a damaged entry or an unreadable text) for reports, the
// auditors seen, and the admin password; 5 the fleet made by uploads
// alone, with heartbeats verified against them or kept apart; 6 the
// audience rollups (audience_rollup.h), with each readable piece's visit key,
// and each auditor's offset from UTC; 7 the marks of the pieces' ends in the
// rollup rows, in place of two indexes over every piece.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS accounts("
    "  broadcaster TEXT PRIMARY KEY,"
    "  password_hash TEXT NOT NULL,"
    "  created_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS uploads("
    "  id INTEGER PRIMARY KEY,"
    "  broadcaster TEXT NOT NULL,"
    "  file_key TEXT NOT NULL,"
    "  content_digest TEXT NOT NULL,"
    "  received_at INTEGER NOT NULL,"
    "  peer TEXT,"
    "  original_filename TEXT,"
    "  auditor_version TEXT,"
    "  headers TEXT,"
    "  upload_time TEXT,"
    "  address TEXT,"
    "  host TEXT,"
    "  version TEXT,"
    "  entry_count INTEGER NOT NULL,"
    "  damaged_entries INTEGER NOT NULL,"
    "  document BLOB NOT NULL,"
    "  document_size INTEGER NOT NULL,"
    "  document_digest TEXT NOT NULL,"
    "  UNIQUE(broadcaster, file_key));"
    "CREATE TABLE IF NOT EXISTS sessions("
    "  id INTEGER PRIMARY KEY,"
    "  upload_id INTEGER NOT NULL REFERENCES uploads(id),"
    "  position INTEGER NOT NULL,"
    "  broadcaster TEXT,"
    "  presentation TEXT,"
    "  start_time TEXT,"
    "  end_time TEXT,"
    "  client_id TEXT,"
    "  address TEXT,"
    "  extra TEXT,"
    "  damaged INTEGER NOT NULL DEFAULT 0,"
    "  raw BLOB,"
    "  UNIQUE(upload_id, position));"
    "CREATE TABLE IF NOT EXISTS conflicts("
    "  id INTEGER PRIMARY KEY,"
    "  upload_id INTEGER NOT NULL REFERENCES uploads(id),"
    "  content_digest TEXT NOT NULL,"
    "  received_at INTEGER NOT NULL,"
    "  peer TEXT,"
    "  original_filename TEXT,"
    "  headers TEXT,"
    "  upload_time TEXT,"
    "  entry_count INTEGER NOT NULL,"
    "  document BLOB NOT NULL,"
    "  document_size INTEGER NOT NULL,"
    "  document_digest TEXT NOT NULL,"
    "  UNIQUE(upload_id, content_digest));"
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

// The tables of format 2; a new store is made with them and then brought
// forward like an old one. kMigrations[N - 2] brings format N to N + 1.
const char* const kMigrations[] = {
    "CREATE INDEX IF NOT EXISTS uploads_received ON uploads(received_at);"
    "CREATE INDEX IF NOT EXISTS heartbeats_received ON heartbeats(received_at);"
    "CREATE INDEX IF NOT EXISTS conflicts_upload ON conflicts(upload_id);",
    // qv_auditor_time is the connection's own function (auditorTime).
    "ALTER TABLE sessions ADD COLUMN start_at INTEGER;"
    "ALTER TABLE sessions ADD COLUMN end_at INTEGER;"
    "UPDATE sessions SET start_at = qv_auditor_time(start_time), end_at = qv_auditor_time(end_time)"
    " WHERE damaged = 0;"
    "CREATE INDEX sessions_start ON sessions(start_at);"
    "CREATE TABLE auditors("
    "  broadcaster TEXT NOT NULL,"
    "  host TEXT NOT NULL,"
    "  address TEXT,"
    "  version TEXT,"
    "  os TEXT,"
    "  last_heartbeat INTEGER NOT NULL DEFAULT 0,"
    "  last_upload INTEGER NOT NULL DEFAULT 0,"
    "  latest_start INTEGER,"
    "  PRIMARY KEY(broadcaster, host));"
    // The latest heartbeat of each, then the latest upload (SQLite takes a
    // bare column from the row that gave max()).
    "INSERT INTO auditors(broadcaster, host, address, version, os, last_heartbeat)"
    " SELECT ifnull(broadcaster, ''), ifnull(host, ''), address, version, os, max(received_at)"
    " FROM heartbeats GROUP BY 1, 2;"
    "INSERT INTO auditors(broadcaster, host, address, version, last_upload)"
    " SELECT broadcaster, ifnull(host, ''), address, version, max(received_at) FROM uploads WHERE true GROUP BY 1, 2"
    " ON CONFLICT(broadcaster, host) DO UPDATE SET last_upload = excluded.last_upload;"
    "UPDATE auditors SET latest_start = (SELECT max(s.start_at) FROM sessions s JOIN uploads u ON u.id = s.upload_id"
    " WHERE u.broadcaster = auditors.broadcaster AND ifnull(u.host, '') = auditors.host AND s.end_at IS NOT NULL);"
    "CREATE TABLE admin("
    "  id INTEGER PRIMARY KEY CHECK (id = 1),"
    "  password_hash TEXT NOT NULL,"
    "  changed_at INTEGER NOT NULL);",
    // 5: auditors.peer is where the latest upload came from.
    "ALTER TABLE auditors ADD COLUMN peer TEXT;"
    "ALTER TABLE heartbeats ADD COLUMN verified INTEGER NOT NULL DEFAULT 0;"
    "CREATE TABLE unverified_heartbeats("
    "  broadcaster TEXT NOT NULL,"
    "  host TEXT NOT NULL,"
    "  peer TEXT,"
    "  address TEXT,"
    "  version TEXT,"
    "  os TEXT,"
    "  last_seen INTEGER NOT NULL,"
    "  beats INTEGER NOT NULL,"
    "  PRIMARY KEY(broadcaster, host));"
    "CREATE INDEX unverified_heartbeats_seen ON unverified_heartbeats(last_seen);"
    "CREATE TABLE heartbeats_not_kept("
    "  id INTEGER PRIMARY KEY CHECK (id = 1),"
    "  count INTEGER NOT NULL,"
    "  last_at INTEGER NOT NULL);"
    // What the latest upload said, where heartbeats had written over it.
    "UPDATE auditors SET (address, version, peer) = (SELECT u.address, u.version, u.peer FROM uploads u"
    " WHERE u.broadcaster = auditors.broadcaster AND ifnull(u.host, '') = auditors.host"
    " ORDER BY u.received_at DESC, u.id DESC LIMIT 1) WHERE last_upload > 0;"
    // Heartbeats from where that auditor uploaded, with its address, count.
    "UPDATE heartbeats SET verified = 1 WHERE EXISTS(SELECT 1 FROM uploads u WHERE u.broadcaster = heartbeats.broadcaster"
    " AND ifnull(u.host, '') = ifnull(heartbeats.host, '') AND u.peer = heartbeats.peer"
    " AND ifnull(u.address, '') = ifnull(heartbeats.address, ''));"
    "UPDATE auditors SET last_heartbeat = 0, os = NULL;"
    "UPDATE auditors SET (last_heartbeat, os) = (SELECT h.received_at, h.os FROM heartbeats h WHERE h.verified = 1"
    " AND h.broadcaster = auditors.broadcaster AND ifnull(h.host, '') = auditors.host"
    " ORDER BY h.received_at DESC, h.id DESC LIMIT 1)"
    " WHERE EXISTS(SELECT 1 FROM heartbeats h WHERE h.verified = 1 AND h.broadcaster = auditors.broadcaster"
    " AND ifnull(h.host, '') = auditors.host);"
    // The rest is kept apart, the latest of each (bare columns come from the max() row).
    "INSERT INTO unverified_heartbeats(broadcaster, host, peer, address, version, os, last_seen, beats)"
    " SELECT ifnull(broadcaster, ''), ifnull(host, ''), peer, address, version, os, max(received_at), count(*)"
    " FROM heartbeats WHERE verified = 0 GROUP BY 1, 2;"
    "DELETE FROM auditors WHERE last_upload = 0;",
    // 6: sessions.visit is set for a readable piece (both times known) and
    // keys the look-ups of its neighbours. The rollups are rebuilt from the
    // pieces after this script (SqliteStore::open).
    "ALTER TABLE sessions ADD COLUMN visit INTEGER;"
    "UPDATE sessions SET visit = qv_visit_key(ifnull(broadcaster, ''),"
    " ifnull((SELECT u.host FROM uploads u WHERE u.id = upload_id), ''), ifnull(presentation, ''),"
    " ifnull(client_id, ''), ifnull(address, '')) WHERE start_at IS NOT NULL AND end_at IS NOT NULL;"
    // Time first, so that an upload's rows go to a few neighbouring pages
    // (the visit keys are scattered); both times in each, so that the
    // look-ups read no table row.
    "CREATE INDEX sessions_visit_start ON sessions(start_at, visit, end_at) WHERE visit IS NOT NULL;"
    "CREATE INDEX sessions_visit_end ON sessions(end_at, visit, start_at) WHERE visit IS NOT NULL;"
    // The pieces a search on starts within kLongestPiece would miss.
    "CREATE INDEX sessions_long ON sessions(start_at) WHERE abs(end_at - start_at) > 604800;"
    "CREATE TABLE audience_feeds("
    "  id INTEGER PRIMARY KEY,"
    "  broadcaster TEXT NOT NULL,"
    "  presentation TEXT NOT NULL,"
    "  server TEXT NOT NULL,"
    "  UNIQUE(broadcaster, presentation, server));"
    // Month first: an upload's rows are mostly of one month, and a report
    // reads months.
    "CREATE TABLE audience("
    "  month INTEGER NOT NULL,"
    "  feed INTEGER NOT NULL REFERENCES audience_feeds(id),"
    "  listener INTEGER NOT NULL,"
    "  entries BLOB NOT NULL,"
    "  PRIMARY KEY(month, feed, listener)) WITHOUT ROWID;"
    // Each auditor's offset from UTC (auditorUtcOffset), the current one
    // with the receiver's time of the upload that gave it, and its changes.
    "ALTER TABLE auditors ADD COLUMN utc_offset INTEGER;"
    "ALTER TABLE auditors ADD COLUMN offset_at INTEGER;"
    "CREATE TABLE auditor_offsets("
    "  broadcaster TEXT NOT NULL,"
    "  host TEXT NOT NULL,"
    "  since INTEGER NOT NULL,"
    "  utc_offset INTEGER NOT NULL,"
    "  PRIMARY KEY(broadcaster, host, since));",
    // 7: an upload finds its pieces' neighbours in the marks of the rows it
    // writes anyway (audience_rollup.h), not in two indexes that every
    // piece had to enter at a scattered place. The rows lose the check of
    // their feed, which cost about as much as appending to them: the store
    // makes a feed before its rows. They are rebuilt, marks and all, after
    // this script.
    "DROP INDEX sessions_visit_start;"
    "DROP INDEX sessions_visit_end;"
    "DROP TABLE audience;"
    "CREATE TABLE audience("
    "  month INTEGER NOT NULL,"
    "  feed INTEGER NOT NULL,"
    "  listener INTEGER NOT NULL,"
    "  entries BLOB NOT NULL,"
    "  marks BLOB NOT NULL,"
    "  PRIMARY KEY(month, feed, listener)) WITHOUT ROWID;",
};
static_assert(ReceiverStore::kLongestPiece == 604800, "sessions_long and the rollups' queries name it");
// A store opened at a format below this one had no rollup rows with marks, so open rebuilds every
// day that has pieces after running the migration script, inside the same transaction.
const int kRollupsFormat = 7;
// The lowest format open can bring forward; it is also the offset into kMigrations, so format N
// runs kMigrations[N - 2].
const int kOldestMigrated = 2;

// Finalises the statement on every path; a borrowed (cached) one is reset
// and its bindings cleared instead, so no bound pointer outlives the call.
class Statement {
public:
    // When prepare fails, statement_ stays null, ok() turns false and the destructor's
    // sqlite3_finalize(nullptr) does nothing, so every caller checks ok() before binding.
    Statement(sqlite3* db, const char* sql) : statement_(nullptr), owned_(true) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) {
            statement_ = nullptr;
        }
    }
    // Takes a statement from SqliteStore::cached, which may be null after a failed prepare; the
    // destructor then skips both reset and clear.
    explicit Statement(sqlite3_stmt* borrowed) : statement_(borrowed), owned_(false) {}
    ~Statement() {
        if (owned_) {
            sqlite3_finalize(statement_);
        } else if (statement_ != nullptr) {
            sqlite3_reset(statement_);
            sqlite3_clear_bindings(statement_);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return statement_; }
    bool ok() const { return statement_ != nullptr; }
    // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary string may be passed here,
    // unlike bindStatic.
    void bind(int index, const std::string& text) {
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    // Bound without a copy: value must outlive the step.
    void bindStatic(int index, const std::string& text) {
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    }
    // Bound without a copy, like bindStatic: the bytes must stay alive until the step and the
    // reset that follows it.
    void bindBlob(int index, const std::string& bytes) {
        sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), SQLITE_STATIC);
    }
    void bind(int index, int64_t value) { sqlite3_bind_int64(statement_, index, value); }
    // Returns SQLITE_ROW while rows remain, SQLITE_DONE at the end, or an error code; callers
    // compare against these values and read sqlite3_errmsg on anything else.
    int step() { return sqlite3_step(statement_); }
    // Keeps the bindings, so a statement stepped in a loop only needs the parameters that change
    // to be bound again.
    void reset() { sqlite3_reset(statement_); }

private:
    sqlite3_stmt* statement_;
    // True when this object prepared the statement and must finalise it; false for one borrowed
    // from the store's cache, which outlives this object.
    bool owned_;
};

// The text is fetched before its size, which is the order SQLite needs for the byte count to match
// the converted text. A NULL column comes back as an empty string, so callers cannot tell NULL
// from ''.
std::string columnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    int size = sqlite3_column_bytes(statement, column);
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), size);
}

// A zero-length blob also yields a null pointer in SQLite, so it and NULL both come back as an
// empty string.
std::string columnBlob(sqlite3_stmt* statement, int column) {
    const void* bytes = sqlite3_column_blob(statement, column);
    int size = sqlite3_column_bytes(statement, column);
    return bytes == nullptr ? std::string() : std::string(static_cast<const char*>(bytes), size);
}

// qv_auditor_time(text): auditorTime as SQL, null for a text that is none.
void auditorTimeFunction(sqlite3_context* context, int, sqlite3_value** values) {
    // sqlite3_value_text turns a number into its text and gives null only for SQL NULL; either a
    // NULL or a text that auditorTime rejects makes the result NULL, which leaves start_at or
    // end_at empty.
    const unsigned char* text = sqlite3_value_text(values[0]);
    int64_t seconds = 0;
    if (text != nullptr &&
        auditorTime(std::string(reinterpret_cast<const char*>(text), sqlite3_value_bytes(values[0])), seconds)) {
        sqlite3_result_int64(context, seconds);
    } else {
        sqlite3_result_null(context);
    }
}

// qv_visit_key(broadcaster, server, presentation, client id, address): storedKey(visitKey(...)).
void visitKeyFunction(sqlite3_context* context, int, sqlite3_value** values) {
    // NULL arguments become empty strings, the same values the migration's ifnull gives and
    // insertSessions binds from UploadEntry, so a migrated row and a freshly inserted row with the
    // same texts get the same visit key.
    std::string fields[5];
    for (int i = 0; i < 5; ++i) {
        const unsigned char* text = sqlite3_value_text(values[i]);
        if (text != nullptr) fields[i].assign(reinterpret_cast<const char*>(text), sqlite3_value_bytes(values[i]));
    }
    sqlite3_result_int64(context, storedKey(visitKey(fields[0], fields[1], fields[2], fields[3], fields[4])));
}

// sqlite3_exec runs every statement in a script of several; on failure the reason is left for
// sqlite3_errmsg, which callers read before anything else touches the connection.
bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Appends each row as `columns` texts to rows without clearing it first; on a failure the rows
// read so far stay in it and error holds SQLite's message.
bool listRowsOn(sqlite3* db, const char* sql, int columns, ReceiverStore::Rows& rows, std::string& error) {
    Statement query(db, sql);
    if (!query.ok()) {
        error = sqlite3_errmsg(db);
        return false;
    }
    int step;
    while ((step = query.step()) == SQLITE_ROW) {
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

// Used both by writeHeartbeat's account check and by accountHash, on db_ or on readDb_.
const char kAccountHash[] = "SELECT password_hash FROM accounts WHERE broadcaster = ?";

// The fourteen parameters in order: 1 and 3 stay bound for a whole upload; 12 and 13 hold the
// numeric times and 14 the visit key, each NULL unless both times parse.
const char kInsertSession[] =
    "INSERT INTO sessions(upload_id, position, broadcaster, presentation, start_time, end_time,"
    " client_id, address, extra, damaged, raw, start_at, end_at, visit) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// A time column's value: the auditor's time text as a number, or null for
// a damaged entry or a text that is no time. True when it is a number.
bool bindTime(Statement& statement, int index, const UploadEntry& entry, const std::string& text,
              int64_t& seconds) {
    // A damaged entry never gets a number, even if its time text would parse, so its pieces stay
    // out of start_at, end_at, the visit key and the rollups.
    if (!entry.damaged && auditorTime(text, seconds)) {
        statement.bind(index, seconds);
        return true;
    }
    sqlite3_bind_null(statement.get(), index);
    return false;
}

// The readable pieces of an upload as insertSessions met them, with their
// feeds found (or made) as they come. Only short names are remembered: an
// auditor may send a thousand presentations of 64 KiB each, and holding
// them all would cost the receiver as much again as the body.
struct ReadablePieces {
    // One RollupPiece per readable entry, in the order the entries came; appendRollups later turns
    // them into audience rows.
    std::vector<RollupPiece> pieces;
    // Finds or creates the feed of a presentation for this upload's broadcaster and server;
    // returns false when the statement fails.
    std::function<bool(const std::string& presentation, int64_t& feed)> feedOf;
    // Presentation text to feed id, only for presentations short enough to keep.
    std::unordered_map<std::string, int64_t> known;
    // A presentation longer than this many bytes is passed to feedOf on every entry that names it,
    // so its cost grows with the entries rather than with the memory held.
    static const std::size_t kRemembered = 256;

    // For example, three entries of one short presentation call feedOf once and look up the id
    // twice. The listener key comes from the client id and the address; a false return means
    // feedOf failed, and insertSessions then stops the upload.
    bool add(const UploadEntry& entry, uint64_t visit, int64_t start, int64_t end) {
        RollupPiece piece;
        auto found = known.find(entry.presentation);
        if (found != known.end()) {
            piece.feed = found->second;
        } else {
            if (!feedOf(entry.presentation, piece.feed)) return false;
            if (entry.presentation.size() <= kRemembered) known.emplace(entry.presentation, piece.feed);
        }
        piece.listener = listenerKey(entry.clientId, entry.address);
        piece.visit = visit;
        piece.start = start;
        piece.end = end;
        pieces.push_back(piece);
        return true;
    }
};

// The returned source keeps a reference to entries, so the vector must outlive every call of it;
// it stops at the first entry the visitor refuses.
EntrySource entriesOf(const std::vector<UploadEntry>& entries) {
    return [&entries](const EntryVisitor& visit, std::string&) {
        for (const UploadEntry& entry : entries) {
            if (!visit(entry)) return false;
        }
        return true;
    };
}

// Inserts the sessions of one upload with kInsertSession, as entries gives
// them; inside the caller's transaction. False when a row could not be
// inserted (sqlite3_errmsg says why) or, with a message in error, when the
// entries could not be read.
bool insertSessions(Statement& insert, int64_t uploadId, const std::string& broadcaster, const std::string& server,
                    const EntrySource& entries, ReadablePieces* readable, std::string& error) {
    // A cached statement that failed to prepare leaves nothing bound; the caller reads the reason
    // from sqlite3_errmsg.
    if (!insert.ok()) return false;
    insert.bind(1, uploadId);
    insert.bindStatic(3, broadcaster);
    // Positions count from 0 in the order the source gives the entries, and UNIQUE(upload_id,
    // position) holds because each upload gets a fresh id or has its old rows deleted first.
    int64_t position = 0;
    // Records whether the last row went in, so the end of the function can tell a failing insert
    // apart from entries that could not be read.
    bool stepped = true;
    bool read = entries(
        [&](const UploadEntry& entry) {
            // A no-op after the reset at the end of the previous entry, but it makes sure the
            // statement is not left mid-step before new values are bound.
            insert.reset();
            insert.bind(2, position++);
            insert.bindStatic(4, entry.presentation);
            insert.bindStatic(5, entry.start);
            insert.bindStatic(6, entry.end);
            insert.bindStatic(7, entry.clientId);
            insert.bindStatic(8, entry.address);
            insert.bindStatic(9, entry.extra);
            insert.bind(10, static_cast<int64_t>(entry.damaged ? 1 : 0));
            // Only a damaged entry keeps its raw bytes; a readable entry's parsed fields are
            // enough to rebuild it, and readSessions returns its raw as empty.
            if (entry.damaged) {
                insert.bindBlob(11, entry.raw);
            } else {
                sqlite3_bind_null(insert.get(), 11);
            }
            int64_t start = 0;
            int64_t end = 0;
            // Both bindTime calls must run so that columns 12 and 13 are both bound; calling
            // bindTime before `&& timed` keeps the second one from being skipped when the first
            // fails.
            bool timed = bindTime(insert, 12, entry, entry.start, start);
            timed = bindTime(insert, 13, entry, entry.end, end) && timed;
            // Only a piece with both times known gets a visit key and joins the rollups; with
            // either time NULL, column 14 is NULL and the partial indexes and rollup queries leave
            // the row out.
            if (timed) {
                uint64_t visit = visitKey(broadcaster, server, entry.presentation, entry.clientId, entry.address);
                insert.bind(14, storedKey(visit));
                // readable is null when rollups are not kept, and in replaceSessions, which
                // rebuilds the touched days from the stored pieces instead of appending.
                if (readable != nullptr && !readable->add(entry, visit, start, end)) {
                    stepped = false;
                    return false;
                }
            } else {
                sqlite3_bind_null(insert.get(), 14);
            }
            // A failed step makes the visitor return false, which ends the source early with the
            // error still on the connection.
            stepped = insert.step() == SQLITE_DONE;
            // The entry's texts are bound, not copied: let go of them before it goes.
            insert.reset();
            sqlite3_clear_bindings(insert.get());
            // sqlite3_clear_bindings set every parameter to NULL, including the two that stay
            // fixed for the upload, so those are bound again for the next entry.
            insert.bind(1, uploadId);
            insert.bindStatic(3, broadcaster);
            return stepped;
        },
        error);
    // Entries that stopped without any refusal from the visitor means the source itself failed,
    // and its message in error is kept. Otherwise error is cleared, so a caller seeing false and
    // an empty error reads sqlite3_errmsg for the failed insert or feed.
    if (!read && stepped) return false;
    error.clear();
    return read && stepped;
}

}  // namespace

// The rest of the state (mutexes, counters, the other connections) is set up in the class's
// declaration; nothing is opened until open.
SqliteStore::SqliteStore() : db_(nullptr) {}

// Closing syncs what this connection committed before the connection goes away.
SqliteStore::~SqliteStore() { close(); }

// The order matters: the sync needs db_, the checkpoint thread must be stopped before its
// connection closes, and the cached statements are finalised before db_, because sqlite3_close
// returns SQLITE_BUSY while statements remain. open calls this while holding mutex_; the
// destructor calls it without.
void SqliteStore::close() {
    if (db_ != nullptr) {
        // What this connection committed is synced before it goes, also
        // when another process keeps the log open.
        std::string ignored;
        // A failed sync here cannot be reported; a later open of the store finds every commit in
        // the WAL or the database file.
        syncCommitted(ignored);
    }
    if (checkpointer_.joinable()) {
        {
            std::lock_guard<std::mutex> guard(checkpointMutex_);
            checkpointStop_ = true;
        }
        checkpointWake_.notify_all();
        checkpointer_.join();
    }
    // sqlite3_close on a null handle does nothing, so this holds whether or not a background
    // checkpoint was ever started.
    sqlite3_close(checkpointDb_);
    checkpointDb_ = nullptr;
    {
        std::lock_guard<std::mutex> guard(readMutex_);
        sqlite3_close(readDb_);
        readDb_ = nullptr;
    }
    // Cleared so that after a later open, checkpointInBackground can start a new thread whose
    // first wait does not see a stale stop or due flag.
    checkpointStop_ = false;
    checkpointDue_ = false;
    for (auto& statement : statements_) sqlite3_finalize(statement.second);
    statements_.clear();
    sqlite3_close(db_);
    db_ = nullptr;
}

// Calling it again while the thread runs is a no-op that succeeds. The second connection opens the
// file db_ has open, so it works on the same WAL; NOMUTEX is enough because only checkpointLoop
// uses it, and close joins that thread before closing it.
bool SqliteStore::checkpointInBackground(std::string& error) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!ready(error)) return false;
    if (checkpointer_.joinable()) return true;
    const char* path = sqlite3_db_filename(db_, "main");
    if (sqlite3_open_v2(path, &checkpointDb_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can hand back a handle even when it fails; its message is read before
        // the handle is closed, and a null handle means SQLite could not allocate one.
        error = std::string("cannot open the checkpoint connection to ") + path + ": " +
                (checkpointDb_ ? sqlite3_errmsg(checkpointDb_) : "out of memory");
        sqlite3_close(checkpointDb_);
        checkpointDb_ = nullptr;
        return false;
    }
    checkpointer_ = std::thread(&SqliteStore::checkpointLoop, this);
    return true;
}

// After each commit on db_, under mutex_: the commit is in the WAL now.
// Without the background thread, checkpoints as SQLite's own hook would.
int SqliteStore::walCommitted(void* store, sqlite3* db, const char* name, int pages) {
    // Runs on the committing thread, inside the commit that called it. commits_ is raised before
    // any thread can ask for a sync, so syncCommitted's snapshot of the count includes this
    // commit. pages is the number of frames now in the WAL.
    SqliteStore& self = *static_cast<SqliteStore*>(store);
    self.commits_.fetch_add(1);
    // Without the thread, a WAL of kCheckpointPages frames is checkpointed here. With the thread,
    // a WAL at kInlineCheckpointPages or more is checkpointed here, while one between
    // kCheckpointPages and that size only wakes the thread.
    const bool background = self.checkpointer_.joinable();
    if (pages >= (background ? kInlineCheckpointPages : kCheckpointPages)) {
        // A checkpoint already running on the other connection makes this
        // one return SQLITE_BUSY at once: nothing is lost either way.
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (background && pages >= kCheckpointPages) {
        {
            std::lock_guard<std::mutex> guard(self.checkpointMutex_);
            self.checkpointDue_ = true;
        }
        self.checkpointWake_.notify_one();
    }
    return SQLITE_OK;
}

void SqliteStore::checkpointLoop() {
    std::unique_lock<std::mutex> guard(checkpointMutex_);
    for (;;) {
        // The predicate covers a wake-up that arrived before the wait began and any spurious
        // wake-up; stop wins over a pending checkpoint.
        checkpointWake_.wait(guard, [this] { return checkpointDue_ || checkpointStop_; });
        if (checkpointStop_) return;
        // Cleared before unlocking, so a commit that asks again during the checkpoint sets the
        // flag once more and causes another round.
        checkpointDue_ = false;
        // Unlocked while checkpointing, so walCommitted on the writer's thread never waits for a
        // checkpoint to finish in order to set the flag.
        guard.unlock();
        // PASSIVE: copies what no reader still needs, never waits for the
        // writer; what it leaves is taken by the next round.
        sqlite3_wal_checkpoint_v2(checkpointDb_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        guard.lock();
    }
}

// Prepared once with SQLITE_PREPARE_PERSISTENT, a hint that the statement will be reused, and kept
// until close finalises it. Used while mutex_ is held, because statements_ and db_ are shared. A
// failed prepare is not remembered, so the next call tries again; null is returned and
// Statement::ok reports it.
sqlite3_stmt* SqliteStore::cached(const char* sql) {
    auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    statements_.emplace(sql, statement);
    return statement;
}

// For single-step statements such as BEGIN IMMEDIATE, COMMIT and ROLLBACK; true only when the step
// ends with SQLITE_DONE.
bool SqliteStore::execCached(const char* sql) {
    Statement statement(cached(sql));
    return statement.ok() && statement.step() == SQLITE_DONE;
}

// The guard at the top of most methods: before a successful open, and after close or a failed
// open, they fail with this message.
bool SqliteStore::ready(std::string& error) {
    if (db_ == nullptr) {
        error = "database not open";
        return false;
    }
    return true;
}

// Holds mutex_ for the whole open, so no write can run on a half-prepared connection. Any earlier
// connection is closed first, and path_ is kept for the sync, the checkpoint connection and the
// read-only queries.
bool SqliteStore::open(const std::string& path, std::string& error) {
    std::lock_guard<std::mutex> guard(mutex_);
    close();
    path_ = path;
    // For failures before the transaction begins; it closes db_ so that ready() turns the store's
    // methods away.
    auto fail = [&](const std::string& what) {
        error = what + " " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    };
    // The store is its owner's alone: a database made here starts as 0600,
    // and SQLite gives its WAL and shared-memory files the database's mode.
    int made = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // O_EXCL succeeds only when the file does not exist yet; an existing store keeps its mode, and
    // the empty new file is one SQLite accepts as a fresh database.
    if (made >= 0) ::close(made);
    // Every use of the connection holds mutex_, so SQLite's own per-call
    // locking would only add cost.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        return fail("cannot open database");
    }
    // Listing commands and account changes may run while a server writes.
    sqlite3_busy_timeout(db_, 5000);
    // Commits do not sync; the group commit does (see the class comment).
    if (!exec(db_, "PRAGMA journal_mode=WAL") || !exec(db_, "PRAGMA synchronous=NORMAL") ||
        !exec(db_, "PRAGMA foreign_keys=ON")) {
        return fail("cannot prepare database");
    }
    // Counts the commits for the group commit's syncs; replaces SQLite's
    // automatic checkpoint on this connection (see walCommitted).
    sqlite3_wal_hook(db_, &SqliteStore::walCommitted, this);
    // The functions are registered on db_ alone, where the migration script calls them;
    // SQLITE_DETERMINISTIC tells SQLite the same arguments always give the same result.
    if (sqlite3_create_function(db_, "qv_auditor_time", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                auditorTimeFunction, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_create_function(db_, "qv_visit_key", 5, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                visitKeyFunction, nullptr, nullptr) != SQLITE_OK) {
        return fail("cannot prepare database");
    }
    // One transaction, so two processes opening a new or older store at
    // once make or migrate it once.
    if (!exec(db_, "BEGIN IMMEDIATE")) return fail("cannot prepare database");
    int64_t version = 0;
    bool existing = false;
    {
        // A new file reads format 0 and has no uploads table. The table, not the format, decides
        // whether the store exists, so a new file gets kSchema rather than a refusal for being
        // older than kOldestMigrated.
        Statement query(db_, "PRAGMA user_version");
        if (query.ok() && query.step() == SQLITE_ROW) version = sqlite3_column_int64(query.get(), 0);
        Statement tables(db_, "SELECT 1 FROM sqlite_master WHERE name = 'uploads'");
        existing = tables.ok() && tables.step() == SQLITE_ROW;
    }
    // For failures inside the transaction: the rollback leaves an older store as it was.
    auto refuse = [&](const std::string& why) {
        exec(db_, "ROLLBACK");
        error = "database " + path + " " + why;
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    };
    if (existing && version > kSchemaVersion) {
        return refuse("was made by a newer qvreceiver (store format " + std::to_string(version) +
                      ", this one reads up to " + std::to_string(kSchemaVersion) + "): run that version");
    }
    if (existing && version < kOldestMigrated) {
        return refuse("was made by another version of qvreceiver (store format " + std::to_string(version) +
                      ", which kept no documents and cannot be brought to format " +
                      std::to_string(kSchemaVersion) + ")");
    }
    if (!existing || version < kSchemaVersion) {
        std::string script = existing ? std::string() : std::string(kSchema);
        for (int64_t step = existing ? version : kOldestMigrated; step < kSchemaVersion; ++step) {
            script += kMigrations[step - kOldestMigrated];
        }
        script += "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
        // On failure the refusal rolls back the whole script, including any ALTERs it had already
        // run, because they belong to the open transaction.
        if (!exec(db_, script.c_str())) {
            return refuse(std::string(existing ? "cannot be brought to the current format: "
                                               : "cannot be prepared: ") + sqlite3_errmsg(db_));
        }
        // A new store has no pieces and one already at kRollupsFormat has its rows. For older
        // ones, the days from the first to the last readable piece are rebuilt in this
        // transaction, and a store with no readable piece needs nothing.
        if (existing && version < kRollupsFormat) {
            int64_t firstDay = 0, lastDay = 0;
            bool found = false;
            std::string failure;
            if (!pieceDaysOn(firstDay, lastDay, found, failure) ||
                (found && !rebuildDays(firstDay, lastDay, failure))) {
                return refuse("cannot be brought to the current format: its audience rollups: " + failure);
            }
        }
    }
    if (!exec(db_, "COMMIT")) return refuse(std::string("cannot be prepared: ") + sqlite3_errmsg(db_));
    {
        // Without it, look-ups go through db_ under mutex_.
        std::lock_guard<std::mutex> guard(readMutex_);
        // Opened only after the commit, so it sees the current format. When it cannot be opened,
        // accountHash falls back to db_, so the failure is not an error of open.
        if (sqlite3_open_v2(path.c_str(), &readDb_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(readDb_, 5000);
        } else {
            sqlite3_close(readDb_);
            readDb_ = nullptr;
        }
    }
    return true;
}

// The write holds mutex_; the sync in durable runs after the lock is released, so other writers
// commit while this one waits for fdatasync.
ReceiverStore::StoreResult SqliteStore::storeUpload(const PreparedUpload& upload, const std::string* accountHash,
                                                      std::string& error) {
    return durable(writeUpload(upload, accountHash, error), error);
}

ReceiverStore::StoreResult SqliteStore::storeHeartbeat(const HeartbeatDocument& document, const std::string& peer,
                                                         int64_t receivedAt, bool requireAccount,
                                                         std::string& error) {
    return durable(writeHeartbeat(document, peer, receivedAt, requireAccount, error), error);
}

// A NoAccount, Conflict, Duplicate or Stored result becomes Failed when the sync fails; a Failed
// result is returned without syncing.
ReceiverStore::StoreResult SqliteStore::durable(StoreResult result, std::string& error) {
    // Even a duplicate is answered only once the row it found is synced: a
    // commit whose sync failed is answered 500 and may be found again.
    if (result == StoreResult::Failed || syncCommitted(error)) return result;
    return StoreResult::Failed;
}

bool SqliteStore::syncCommitted(std::string& error) {
    // Read before waiting: only commits made up to this point must be synced for this caller, and
    // a later sync started by any thread covers them.
    const uint64_t mine = commits_.load();
    std::unique_lock<std::mutex> guard(syncMutex_);
    while (synced_ < mine) {
        // Another thread's sync may cover this caller's commits; after it finishes, the loop
        // checks synced_ again and starts a sync of its own only if its commits are still not
        // covered.
        if (syncing_) {
            syncDone_.wait(guard);
            continue;
        }
        // This thread becomes the only syncer until it clears the flag. For example, with synced_
        // at 3, this caller at 5 and commits_ at 7 once unlocked, one fdatasync covers up to 7,
        // and a waiter that needed 6 then returns without syncing.
        syncing_ = true;
        bool directory = !directorySynced_;
        guard.unlock();
        // Every commit counted here is already written into the WAL.
        const uint64_t target = commits_.load();
        std::string failure;
        bool ok = syncLog(failure);
        if (ok && directory) {
            // Once: the entries of the database and its WAL in their folder.
            std::string folder = path_.substr(0, path_.find_last_of('/') + 1);
            int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ok = fd >= 0 && fsync(fd) == 0;
            if (!ok) failure = std::string("cannot sync the store's folder: ") + strerror(errno);
            if (fd >= 0) ::close(fd);
        }
        guard.lock();
        syncing_ = false;
        if (ok) {
            // synced_ only grows, so an older target finishing late cannot lower it.
            if (target > synced_) synced_ = target;
            if (directory) directorySynced_ = true;
        }
        syncDone_.notify_all();
        // On failure, synced_ is left as it was; each waiter is woken, finds its commits still
        // unsynced, and tries a sync of its own.
        if (!ok) {
            error = failure;
            return false;
        }
    }
    return true;
}

bool SqliteStore::syncLog(std::string& error) {
    // A descriptor of our own: fdatasync writes out the file's pages whoever
    // wrote them. Opened afresh each time, so a log that was made anew is
    // the one synced; without a log, every commit is in the database file,
    // which the checkpoint that emptied the log synced.
    std::string log = path_ + "-wal";
    // For a store at "data/store.db" this is "data/store.db-wal", the name SQLite gives the WAL
    // file.
    int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        error = "cannot open " + log + " to sync it: " + strerror(errno);
        return false;
    }
    bool ok = fdatasync(fd) == 0;
    if (!ok) error = "cannot sync " + log + ": " + strerror(errno);
    ::close(fd);
    // Counts fdatasync attempts, the failed ones too, but not the calls that found no WAL.
    syncs_.fetch_add(1);
    return ok;
}

ReceiverStore::StoreResult SqliteStore::writeUpload(const PreparedUpload& upload, const std::string* accountHash,
                                                      std::string& error) {
    // The whole upload is one transaction: its row, its sessions, its rollups, its auditor row and
    // its offsets commit together or not at all.
    std::lock_guard<std::mutex> guard(mutex_);
    if (!ready(error)) return StoreResult::Failed;
    if (!execCached("BEGIN IMMEDIATE")) {
        error = sqlite3_errmsg(db_);
        return StoreResult::Failed;
    }
    // Only a Failed result copies sqlite3_errmsg, and it does so before the ROLLBACK replaces the
    // connection's message; other results leave error as it was.
    auto rollback = [this, &error](StoreResult result) {
        if (result == StoreResult::Failed) error = sqlite3_errmsg(db_);
        execCached("ROLLBACK");
        return result;
    };
    // A null accountHash skips the check. Otherwise the stored hash must equal *accountHash byte
    // for byte: a missing account or a different hash gives NoAccount, and only a failing step
    // gives Failed.
    if (accountHash != nullptr) {
        Statement account(cached("SELECT password_hash FROM accounts WHERE broadcaster = ?"));
        if (!account.ok()) return rollback(StoreResult::Failed);
        account.bindStatic(1, upload.broadcaster);
        int step = account.step();
        if (step == SQLITE_DONE || (step == SQLITE_ROW && columnText(account.get(), 0) != *accountHash)) {
            return rollback(StoreResult::NoAccount);
        }
        if (step != SQLITE_ROW) return rollback(StoreResult::Failed);
    }
    const UploadMeta& meta = upload.meta;
    const UploadDocument& document = upload.document;
    {
        // The pair (broadcaster, file_key) is unique, so at most one row is found, and it decides
        // whether the upload is a duplicate, a conflict or new.
        Statement existing(cached("SELECT id, content_digest FROM uploads WHERE broadcaster = ? AND file_key = ?"));
        if (!existing.ok()) return rollback(StoreResult::Failed);
        existing.bindStatic(1, upload.broadcaster);
        existing.bindStatic(2, upload.fileKey);
        int step = existing.step();
        if (step == SQLITE_ROW) {
            int64_t uploadId = sqlite3_column_int64(existing.get(), 0);
            if (columnText(existing.get(), 1) == upload.contentDigest) return rollback(StoreResult::Duplicate);
            // Prepared each time rather than cached. Its result commits on its own, without
            // sessions, rollups or auditor changes; readDocument and list show it next to the
            // upload it conflicts with.
            Statement conflict(db_,
                               "INSERT OR IGNORE INTO conflicts(upload_id, content_digest, received_at, peer,"
                               " original_filename, headers, upload_time, entry_count, document, document_size,"
                               " document_digest) VALUES(?,?,?,?,?,?,?,?,?,?,?)");
            if (!conflict.ok()) return rollback(StoreResult::Failed);
            conflict.bind(1, uploadId);
            conflict.bindStatic(2, upload.contentDigest);
            conflict.bind(3, meta.receivedAt);
            conflict.bindStatic(4, meta.peer);
            conflict.bindStatic(5, meta.originalFilename);
            conflict.bindStatic(6, meta.headerBlock);
            conflict.bindStatic(7, document.uploadTime);
            conflict.bind(8, static_cast<int64_t>(upload.entryCount));
            conflict.bindBlob(9, upload.archived.compressed);
            conflict.bind(10, upload.archived.size);
            conflict.bindStatic(11, upload.archived.digest);
            if (conflict.step() != SQLITE_DONE) return rollback(StoreResult::Failed);
            // The same conflicting content again is a duplicate of the conflict.
            if (sqlite3_changes(db_) == 0) return rollback(StoreResult::Duplicate);
            if (!execCached("COMMIT")) return rollback(StoreResult::Failed);
            return StoreResult::Conflict;
        }
        if (step != SQLITE_DONE) return rollback(StoreResult::Failed);
    }
    int64_t uploadId;
    {
        Statement insert(cached(
                         "INSERT INTO uploads(broadcaster, file_key, content_digest, received_at, peer,"
                         " original_filename, auditor_version, headers, upload_time, address, host, version,"
                         " entry_count, damaged_entries, document, document_size, document_digest)"
                         " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
        if (!insert.ok()) return rollback(StoreResult::Failed);
        insert.bindStatic(1, upload.broadcaster);
        insert.bindStatic(2, upload.fileKey);
        insert.bindStatic(3, upload.contentDigest);
        insert.bind(4, meta.receivedAt);
        insert.bindStatic(5, meta.peer);
        insert.bindStatic(6, meta.originalFilename);
        insert.bindStatic(7, meta.auditorVersion);
        insert.bindStatic(8, meta.headerBlock);
        insert.bindStatic(9, document.uploadTime);
        insert.bindStatic(10, document.address);
        insert.bindStatic(11, document.host);
        insert.bindStatic(12, document.version);
        insert.bind(13, static_cast<int64_t>(upload.entryCount));
        insert.bind(14, static_cast<int64_t>(document.damagedEntries));
        insert.bindBlob(15, upload.archived.compressed);
        insert.bind(16, upload.archived.size);
        insert.bindStatic(17, upload.archived.digest);
        if (insert.step() != SQLITE_DONE) return rollback(StoreResult::Failed);
        // The new row's id, which every session row and piece below refers to.
        uploadId = sqlite3_last_insert_rowid(db_);
    }
    ReadablePieces readable;
    // Feeds are made on demand during the session inserts, so every feed exists before
    // appendRollups writes rows that name it.
    readable.feedOf = [this, &upload, &document](const std::string& presentation, int64_t& feed) {
        return feedId(upload.broadcaster, presentation, document.host, true, feed);
    };
    {
        Statement sessions(cached(kInsertSession));
        std::string unread;
        EntrySource entries = [&upload](const EntryVisitor& visit, std::string& why) {
            return upload.forEachEntry(visit, why);
        };
        // keepingRollups decides whether the pieces are collected at all; without rollups the
        // readable sessions are still inserted with their visit keys.
        if (!insertSessions(sessions, uploadId, upload.broadcaster, document.host, entries,
                            keepingRollups() ? &readable : nullptr, unread)) {
            StoreResult failed = rollback(StoreResult::Failed);
            // A message from reading the entries replaces SQLite's, which may describe nothing
            // that failed.
            if (!unread.empty()) error = unread;
            return failed;
        }
    }
    if (!readable.pieces.empty()) {
        std::string failure;
        // rollupUpload catches exceptions, so a failure here always comes back as false, and the
        // transaction is rolled back rather than left open.
        if (!rollupUpload(readable.pieces, failure)) {
            rollback(StoreResult::Failed);
            error = failure;
            return StoreResult::Failed;
        }
    }
    {
        // Fields from the newest upload overwrite address, version and peer. last_upload keeps the
        // larger time, and latest_start keeps the larger known start: a stored NULL and a new 100
        // give 100, a stored 200 and a new NULL give 200, a stored 200 and a new 150 give 200.
        Statement auditor(cached(
            "INSERT INTO auditors(broadcaster, host, address, version, last_upload, latest_start, peer)"
            " VALUES(?,?,?,?,?,?,?)"
            " ON CONFLICT(broadcaster, host) DO UPDATE SET address = excluded.address, version = excluded.version,"
            " peer = excluded.peer,"
            " last_upload = max(last_upload, excluded.last_upload),"
            " latest_start = CASE WHEN latest_start IS NULL THEN excluded.latest_start"
            " WHEN excluded.latest_start IS NULL THEN latest_start"
            " ELSE max(latest_start, excluded.latest_start) END"));
        if (!auditor.ok()) return rollback(StoreResult::Failed);
        auditor.bindStatic(1, upload.broadcaster);
        auditor.bindStatic(2, document.host);
        auditor.bindStatic(3, document.address);
        auditor.bindStatic(4, document.version);
        auditor.bind(5, meta.receivedAt);
        if (upload.hasLatestStart) {
            auditor.bind(6, upload.latestStart);
        } else {
            sqlite3_bind_null(auditor.get(), 6);
        }
        auditor.bindStatic(7, meta.peer);
        if (auditor.step() != SQLITE_DONE) return rollback(StoreResult::Failed);
    }
    int64_t offset = 0;
    // The first statement records a change only when this upload is not older than offset_at and
    // its offset differs; IS NOT also treats a first offset, against NULL, as a change. It has to
    // run before the UPDATE, which overwrites utc_offset. For example, with offset_at 1000: an
    // upload received at 900 changes nothing, while one at 2000 with a new offset adds (2000,
    // offset) and becomes current.
    if (auditorUtcOffset(document.uploadTime, meta.receivedAt, offset)) {
        // Only the latest upload sets the current offset: several receivers
        // on one store may commit an auditor's uploads out of order.
        for (const char* sql : {"INSERT INTO auditor_offsets(broadcaster, host, since, utc_offset)"
                                " SELECT broadcaster, host, ?3, ?4 FROM auditors WHERE broadcaster = ?1 AND host = ?2"
                                " AND ifnull(offset_at, ?3) <= ?3 AND utc_offset IS NOT ?4"
                                " ON CONFLICT(broadcaster, host, since) DO UPDATE SET utc_offset = excluded.utc_offset",
                                "UPDATE auditors SET utc_offset = ?4, offset_at = ?3"
                                " WHERE broadcaster = ?1 AND host = ?2 AND ifnull(offset_at, ?3) <= ?3"}) {
            Statement learn(cached(sql));
            if (!learn.ok()) return rollback(StoreResult::Failed);
            learn.bindStatic(1, upload.broadcaster);
            learn.bindStatic(2, document.host);
            learn.bind(3, meta.receivedAt);
            learn.bind(4, offset);
            if (learn.step() != SQLITE_DONE) return rollback(StoreResult::Failed);
        }
    }
    // Reaching here means Stored; durable still has to sync the WAL before the caller answers.
    if (!execCached("COMMIT")) return rollback(StoreResult::Failed);
    return StoreResult::Stored;
}

ReceiverStore::StoreResult SqliteStore::writeHeartbeat(const HeartbeatDocument& document, const std::string& peer,
                                                         int64_t receivedAt, bool requireAccount,
                                                         std::string& error) {
    // Each heartbeat that is kept or counted makes exactly one commit: either its rows or, through
    // notKept, the count.
    std::lock_guard<std::mutex> guard(mutex_);
    if (!ready(error)) return StoreResult::Failed;
    if (!execCached("BEGIN IMMEDIATE")) {
        error = sqlite3_errmsg(db_);
        return StoreResult::Failed;
    }
    // Copies the message before ROLLBACK replaces it, like the rollback lambda in writeUpload.
    auto fail = [this, &error]() {
        error = sqlite3_errmsg(db_);
        execCached("ROLLBACK");
        return StoreResult::Failed;
    };
    // One not kept is counted all the same, in a commit of its own: every
    // heartbeat costs one commit and its sync, whoever sent it, so its time
    // does not tell whether the broadcaster has an account.
    auto notKept = [&](StoreResult result) {
        // The ROLLBACK drops anything this transaction had started; the count then gets a
        // transaction of its own, and its time goes into last_at.
        execCached("ROLLBACK");
        if (!execCached("BEGIN IMMEDIATE")) return fail();
        Statement count(cached("INSERT INTO heartbeats_not_kept(id, count, last_at) VALUES(1, 1, ?)"
                               " ON CONFLICT(id) DO UPDATE SET count = count + 1, last_at = excluded.last_at"));
        if (!count.ok()) return fail();
        count.bind(1, receivedAt);
        if (count.step() != SQLITE_DONE || !execCached("COMMIT")) return fail();
        return result;
    };
    // Only the account's existence is checked here; no hash is compared.
    if (requireAccount) {
        Statement account(cached(kAccountHash));
        if (!account.ok()) return fail();
        account.bindStatic(1, document.broadcasterId);
        int step = account.step();
        if (step == SQLITE_DONE) return notKept(StoreResult::NoAccount);
        if (step != SQLITE_ROW) return fail();
    }
    bool verified = false;
    {
        // Verified means an upload came from the same broadcaster, host, peer and address no more
        // than kVerifyingUploadAge before this heartbeat. An auditor without an address matches an
        // empty address text, because the stored NULL becomes ''.
        Statement auditor(cached("SELECT last_heartbeat FROM auditors WHERE broadcaster = ? AND host = ? AND peer = ?"
                                 " AND ifnull(address, '') = ? AND last_upload >= ?"));
        if (!auditor.ok()) return fail();
        auditor.bindStatic(1, document.broadcasterId);
        auditor.bindStatic(2, document.host);
        auditor.bindStatic(3, peer);
        auditor.bindStatic(4, document.address);
        auditor.bind(5, receivedAt - kVerifyingUploadAge);
        int step = auditor.step();
        if (step == SQLITE_ROW) {
            // For example, a last heartbeat one second later than receivedAt - kHeartbeatSpacing
            // makes this one a duplicate, while one exactly kHeartbeatSpacing earlier lets it
            // through.
            if (sqlite3_column_int64(auditor.get(), 0) > receivedAt - kHeartbeatSpacing) {
                return notKept(StoreResult::Duplicate);
            }
            verified = true;
        } else if (step != SQLITE_DONE) {
            return fail();
        }
    }
    if (verified) {
        // Only verified heartbeats move last_heartbeat and os in the fleet; address and version
        // stay as the latest upload gave them.
        Statement seen(cached("UPDATE auditors SET last_heartbeat = ?, os = ? WHERE broadcaster = ? AND host = ?"));
        if (!seen.ok()) return fail();
        seen.bind(1, receivedAt);
        seen.bindStatic(2, document.os);
        seen.bindStatic(3, document.broadcasterId);
        seen.bindStatic(4, document.host);
        if (seen.step() != SQLITE_DONE) return fail();
    } else {
        // A new host only while the broadcaster has room; a known one at
        // most once per spacing.
        Statement apart(cached(
            "INSERT INTO unverified_heartbeats(broadcaster, host, peer, address, version, os, last_seen, beats)"
            " SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, 1"
            " WHERE (SELECT count(*) FROM unverified_heartbeats WHERE broadcaster = ?1) < ?9"
            " OR EXISTS(SELECT 1 FROM unverified_heartbeats WHERE broadcaster = ?1 AND host = ?2)"
            " ON CONFLICT(broadcaster, host) DO UPDATE SET peer = excluded.peer, address = excluded.address,"
            " version = excluded.version, os = excluded.os, last_seen = excluded.last_seen, beats = beats + 1"
            " WHERE last_seen <= ?8"));
        if (!apart.ok()) return fail();
        apart.bindStatic(1, document.broadcasterId);
        apart.bindStatic(2, document.host);
        apart.bindStatic(3, peer);
        apart.bindStatic(4, document.address);
        apart.bindStatic(5, document.version);
        apart.bindStatic(6, document.os);
        apart.bind(7, receivedAt);
        // ?8 lets a known host through at most once per kHeartbeatSpacing, the same spacing a
        // verified heartbeat gets.
        apart.bind(8, receivedAt - kHeartbeatSpacing);
        apart.bind(9, static_cast<int64_t>(kUnverifiedHosts));
        if (apart.step() != SQLITE_DONE) return fail();
        // No change means the broadcaster already had kUnverifiedHosts hosts apart and this host
        // is new, or this host was seen within the spacing; both are counted as not kept.
        if (sqlite3_changes(db_) == 0) return notKept(StoreResult::Duplicate);
    }
    // Kept heartbeats, verified or not, go into the log with their flag, and prune removes them by
    // received_at.
    Statement insert(cached("INSERT INTO heartbeats(received_at, peer, broadcaster, address, host, kind, version, os,"
                            " verified) VALUES(?,?,?,?,?,?,?,?,?)"));
    if (!insert.ok()) return fail();
    insert.bind(1, receivedAt);
    insert.bindStatic(2, peer);
    insert.bindStatic(3, document.broadcasterId);
    insert.bindStatic(4, document.address);
    insert.bindStatic(5, document.host);
    insert.bindStatic(6, document.kind);
    insert.bindStatic(7, document.version);
    insert.bindStatic(8, document.os);
    insert.bind(9, static_cast<int64_t>(verified ? 1 : 0));
    if (insert.step() != SQLITE_DONE || !execCached("COMMIT")) return fail();
    return StoreResult::Stored;
}

// Runs in autocommit. With replace, INSERT OR REPLACE always changes a row, so Done is returned
// even for an existing account, whose created_at becomes now. Without replace, an existing
// broadcaster changes nothing and gives Exists.
ReceiverStore::AccountResult SqliteStore::addAccount(const std::string& broadcaster,
                                                       const std::string& passwordHash, bool replace, int64_t now,
                                                       std::string& error) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!ready(error)) return AccountResult::Failed;
    Statement insert(db_, replace ? "INSERT OR REPLACE INTO accounts(broadcaster, password_hash, created_at)"
                                    " VALUES(?,?,?)"
                                  : "INSERT OR IGNORE INTO accounts(broadcaster, password_hash, created_at)"
                                    " VALUES(?,?,?)");
    if (!insert.ok()) {
        error = sqlite3_errmsg(db_);
        return AccountResult::Failed;
    }
    insert.bindStatic(1, broadcaster);
    insert.bindStatic(2, passwordHash);
    insert.bind(3, now);
    if (insert.step() != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return AccountResult::Failed;
    }
    return sqlite3_changes(db_) == 0 ? AccountResult::Exists : AccountResult::Done;
}

// Only the account row goes; the broadcaster's uploads, sessions and fleet rows stay.
ReceiverStore::AccountResult SqliteStore::removeAccount(const std::string& broadcaster, std::string& error) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!ready(error)) return AccountResult::Failed;
    Statement remove(db_, "DELETE FROM accounts WHERE broadcaster = ?");
    if (!remove.ok()) {
        error = sqlite3_errmsg(db_);
        return AccountResult::Failed;
    }
    remove.bindStatic(1, broadcaster);
    if (remove.step() != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return AccountResult::Failed;
    }
    return sqlite3_changes(db_) == 0 ? AccountResult::Missing : AccountResult::Done;
}

namespace {

// Done with the hash, Missing when the broadcaster has no account, Failed with SQLite's message
// otherwise.
ReceiverStore::AccountResult readAccountHash(sqlite3* db, Statement& query, const std::string& broadcaster,
                                             std::string& passwordHash, std::string& error) {
    if (!query.ok()) {
        error = sqlite3_errmsg(db);
        return ReceiverStore::AccountResult::Failed;
    }
    query.bindStatic(1, broadcaster);
    int step = query.step();
    if (step == SQLITE_ROW) {
        passwordHash = columnText(query.get(), 0);
        return ReceiverStore::AccountResult::Done;
    }
    if (step == SQLITE_DONE) return ReceiverStore::AccountResult::Missing;
    error = sqlite3_errmsg(db);
    return ReceiverStore::AccountResult::Failed;
}

}  // namespace

// readMutex_ is held through the whole query on readDb_, so account look-ups wait for each other
// but not for an upload holding mutex_; the busy timeout covers the writer's lock. Without
// readDb_, the look-up uses db_'s cached statement under mutex_.
ReceiverStore::AccountResult SqliteStore::accountHash(const std::string& broadcaster, std::string& passwordHash,
                                                        std::string& error) {
    {
        std::lock_guard<std::mutex> guard(readMutex_);
        if (readDb_ != nullptr) {
            Statement query(readDb_, kAccountHash);
            return readAccountHash(readDb_, query, broadcaster, passwordHash, error);
        }
    }
    std::lock_guard<std::mutex> guard(mutex_);
    if (!ready(error)) return AccountResult::Failed;
    Statement query(cached(kAccountHash));
    return readAccountHash(db_, query, broadcaster, passwordHash, error);
}

// Every listing is read through queryRows on a read-only connection of its own. Damaged rows
// return their raw blob as text, and heartbeats show their flag as 'verified' or 'unverified'.
bool SqliteStore::list(Listing listing, Rows& rows, std::string& error) {
    switch (listing) {
    case Listing::Accounts:
        return listRows("SELECT a.broadcaster, datetime(a.created_at, 'unixepoch'),"
                        " (SELECT count(*) FROM uploads u WHERE u.broadcaster = a.broadcaster),"
                        " ifnull((SELECT datetime(max(u.received_at), 'unixepoch') FROM uploads u"
                        "  WHERE u.broadcaster = a.broadcaster), '')"
                        " FROM accounts a ORDER BY a.broadcaster",
                        4, rows, error);
    case Listing::Sessions:
        return listRows("SELECT broadcaster, presentation, start_time, end_time, client_id, address, extra"
                        " FROM sessions WHERE damaged = 0 ORDER BY upload_id, position",
                        7, rows, error);
    case Listing::Heartbeats:
        return listRows("SELECT datetime(received_at, 'unixepoch'), broadcaster, address, host, kind, version, os,"
                        " CASE verified WHEN 0 THEN 'unverified' ELSE 'verified' END FROM heartbeats ORDER BY id",
                        8, rows, error);
    case Listing::Damaged:
        return listRows("SELECT s.broadcaster, u.original_filename, s.position, s.raw FROM sessions s"
                        " JOIN uploads u ON u.id = s.upload_id WHERE s.damaged != 0 ORDER BY s.upload_id, s.position",
                        4, rows, error);
    case Listing::Conflicts:
        return listRows("SELECT datetime(c.received_at, 'unixepoch'), u.broadcaster, u.file_key, u.original_filename,"
                        " c.original_filename, u.entry_count, c.entry_count FROM conflicts c"
                        " JOIN uploads u ON u.id = c.upload_id ORDER BY c.id",
                        7, rows, error);
    }
    error = "no such listing";
    return false;
}

// Returns 0 when the store is not open or the query fails, so a caller cannot tell a failure from
// an empty store.
int64_t SqliteStore::countUploads() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (db_ == nullptr) {
        return 0;
    }
    Statement query(db_, "SELECT count(*) FROM uploads");
    if (!query.ok() || query.step() != SQLITE_ROW) {
        return 0;
    }
    return sqlite3_column_int64(query.get(), 0);
}


// step starts as SQLITE_ERROR, so a failed prepare is reported too. The ids are appended to what
// the vector already holds.
bool SqliteStore::listIds(Table table, std::vector<int64_t>& ids, std::string& error) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!ready(error)) return false;
    Statement query(db_, table == Table::Uploads ? "SELECT id FROM uploads ORDER BY id"
                                                 : "SELECT id FROM conflicts ORDER BY id");
    int step = SQLITE_ERROR;
    if (query.ok()) {
        while ((step = query.step()) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(query.get(), 0));
    }
    if (step != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// For a conflict, the id, digest, name, count and document are the conflict's own, while
// broadcaster and file key come from the upload it conflicts with.
bool SqliteStore::readDocument(Table table, int64_t id, StoredDocument& stored, std::string& error) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!ready(error)) return false;
    Statement query(db_, table == Table::Uploads
                             ? "SELECT id, broadcaster, file_key, content_digest, original_filename, entry_count,"
                               " document, document_size, document_digest FROM uploads WHERE id = ?"
                             : "SELECT c.id, u.broadcaster, u.file_key, c.content_digest, c.original_filename,"
                               " c.entry_count, c.document, c.document_size, c.document_digest FROM conflicts c"
                               " JOIN uploads u ON u.id = c.upload_id WHERE c.id = ?");
    if (!query.ok()) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    query.bind(1, id);
    int step = query.step();
    if (step != SQLITE_ROW) {
        error = step == SQLITE_DONE
                    ? std::string("no such row of ") + (table == Table::Uploads ? "uploads" : "conflicts")
                    : sqlite3_errmsg(db_);
        return false;
    }
    stored.id = sqlite3_column_int64(query.get(), 0);
    stored.broadcaster = columnText(query.get(), 1);
    stored.fileKey = columnText(query.get(), 2);
    stored.contentDigest = columnText(query.get(), 3);
    stored.originalFilename = columnText(query.get(), 4);
    stored.entryCount = sqlite3_column_int64(query.get(), 5);
    stored.compressed = columnBlob(query.get(), 6);
    stored.size = sqlite3_column_int64(query.get(), 7);
    stored.digest = columnText(query.get(), 8);
    return true;
}

// Entries come back in their original order. A readable entry's raw is NULL in the table and
// becomes an empty string here.
bool SqliteStore::readSessions(int64_t uploadId, std::vector<UploadEntry>& entries, std::string& error) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!ready(error)) return false;
    Statement query(db_,
                    "SELECT presentation, start_time, end_time, client_id, address, extra, damaged, raw"
                    " FROM sessions WHERE upload_id = ? ORDER BY position");
    int step = SQLITE_ERROR;
    if (query.ok()) {
        query.bind(1, uploadId);
        while ((step = query.step()) == SQLITE_ROW) {
            UploadEntry entry;
            entry.presentation = columnText(query.get(), 0);
            entry.start = columnText(query.get(), 1);
            entry.end = columnText(query.get(), 2);
            entry.clientId = columnText(query.get(), 3);
            entry.address = columnText(query.get(), 4);
            entry.extra = columnText(query.get(), 5);
            entry.damaged = sqlite3_column_int(query.get(), 6) != 0;
            entry.raw = columnBlob(query.get(), 7);
            entries.push_back(std::move(entry));
        }
    }
    if (step != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// The order matters: the days of the old pieces are collected before the delete and those of the
// new pieces after the insert, so the rebuild both drops the old pieces and adds the new ones.
// Everything commits together, and on failure it is all rolled back.
bool SqliteStore::replaceSessions(const StoredDocument& stored, const UploadDocument& parsed, std::string& error) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!ready(error)) return false;
    if (!exec(db_, "BEGIN IMMEDIATE")) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    // The server in the visit keys is the upload's host with NULL as '', as in the format-6
    // migration, so replaced rows get the same keys as migrated ones.
    Statement host(db_, "SELECT ifnull(host, '') FROM uploads WHERE id = ?");
    Statement remove(db_, "DELETE FROM sessions WHERE upload_id = ?");
    Statement counts(db_, "UPDATE uploads SET entry_count = ?, damaged_entries = ? WHERE id = ?");
    bool done = host.ok() && remove.ok() && counts.ok();
    std::string failure;
    if (done) {
        host.bind(1, stored.id);
        remove.bind(1, stored.id);
        counts.bind(1, static_cast<int64_t>(parsed.entries.size()));
        counts.bind(2, static_cast<int64_t>(parsed.damagedEntries));
        counts.bind(3, stored.id);
        // The days whose rollups the old pieces and the new ones touch.
        std::vector<std::pair<int64_t, int64_t>> days;
        // touchedDays binds the upload id to this placeholder on both of its calls.
        const char* ofUpload = "s.upload_id = ?";
        done = host.step() == SQLITE_ROW;
        std::string server = done ? columnText(host.get(), 0) : std::string();
        Statement sessions(cached(kInsertSession));
        done = done && (!keepingRollups() || touchedDays(ofUpload, stored.id, days)) &&
               remove.step() == SQLITE_DONE &&
               insertSessions(sessions, stored.id, stored.broadcaster, server, entriesOf(parsed.entries), nullptr,
                              error) &&
               (!keepingRollups() || touchedDays(ofUpload, stored.id, days)) && counts.step() == SQLITE_DONE;
        // An empty days list (no readable pieces before or after, or no rollups kept) rebuilds
        // nothing.
        done = done && rebuildTouched(days, failure);
        done = done && exec(db_, "COMMIT");
    }
    if (!done) {
        error = failure.empty() ? sqlite3_errmsg(db_) : failure;
        exec(db_, "ROLLBACK");
    }
    return done;
}

// Returns false only when the database itself cannot be checked or is damaged. Missing foreign
// rows are reported in problems but still return true, as does a failure of the foreign key check.
bool SqliteStore::checkDatabase(std::vector<std::string>& problems) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::string error;
    if (!ready(error)) {
        problems.push_back(error);
        return false;
    }
    Rows rows;
    if (!listRowsOn(db_, "PRAGMA integrity_check", 1, rows, error)) {
        problems.push_back("integrity check failed: " + error);
        return false;
    }
    // A healthy database gives one row that reads "ok"; anything else lists one problem per row.
    if (!(rows.size() == 1 && rows[0][0] == "ok")) {
        for (const auto& row : rows) problems.push_back("integrity: " + row[0]);
        return false;
    }
    rows.clear();
    if (!listRowsOn(db_, "PRAGMA foreign_key_check", 4, rows, error)) {
        problems.push_back("foreign key check failed: " + error);
    }
    for (const auto& row : rows) {
        problems.push_back("row " + row[1] + " of " + row[0] + " refers to a missing row of " + row[2]);
    }
    return true;
}

bool SqliteStore::prune(int64_t cutoff, PruneStats& stats, std::string& error) {
    // The cutoff moves back to the start of its UTC day: if utcDay(cutoff) is 19000, uploads and
    // heartbeats received before 1641600000 go.
    int64_t dayStart = utcDay(cutoff) * 86400;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!ready(error)) return false;
    if (!exec(db_, "BEGIN IMMEDIATE")) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    // Sessions and conflicts refer to uploads, and foreign_keys is ON, so they are deleted before
    // their uploads; in the other order the uploads' delete would fail.
    const struct {
        const char* sql;
        int64_t PruneStats::*count;
    } steps[] = {
        {"DELETE FROM sessions WHERE upload_id IN (SELECT id FROM uploads WHERE received_at < ?1)",
         &PruneStats::sessions},
        {"DELETE FROM conflicts WHERE upload_id IN (SELECT id FROM uploads WHERE received_at < ?1)",
         &PruneStats::conflicts},
        {"DELETE FROM uploads WHERE received_at < ?1", &PruneStats::uploads},
        {"DELETE FROM heartbeats WHERE received_at < ?1", &PruneStats::heartbeats},
        {"DELETE FROM unverified_heartbeats WHERE last_seen < ?1", nullptr},
    };
    // The days whose rollups lose pieces, rebuilt once the pieces are gone.
    std::vector<std::pair<int64_t, int64_t>> days;
    // The touched days are read while the old pieces are still there; after the deletes, their
    // days could no longer be found to be rebuilt.
    bool done = !keepingRollups() ||
                touchedDays("s.upload_id IN (SELECT id FROM uploads WHERE received_at < ?)", dayStart, days);
    for (const auto& step : steps) {
        if (!done) break;
        Statement statement(db_, step.sql);
        done = statement.ok();
        if (done) {
            statement.bind(1, dayStart);
            done = statement.step() == SQLITE_DONE;
        }
        if (!done) break;
        // Statements with a null member, such as the unverified heartbeats, are deleted without
        // being counted.
        if (step.count != nullptr) stats.*step.count = sqlite3_changes64(db_);
    }
    std::string failure;
    done = done && rebuildTouched(days, failure);
    if (done && exec(db_, "COMMIT")) return true;
    error = failure.empty() ? sqlite3_errmsg(db_) : failure;
    exec(db_, "ROLLBACK");
    // On failure the rollback undoes every delete, so the counts are reset to match a store that
    // lost nothing.
    stats = PruneStats();
    return false;
}

// The CHECK (id = 1) table holds at most one row; replacing it sets a new hash and time, and the
// call never returns Exists.
ReceiverStore::AccountResult SqliteStore::setAdminPasswordHash(const std::string& passwordHash, int64_t now,
                                                                 std::string& error) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!ready(error)) return AccountResult::Failed;
    Statement insert(db_, "INSERT OR REPLACE INTO admin(id, password_hash, changed_at) VALUES(1, ?, ?)");
    if (!insert.ok()) {
        error = sqlite3_errmsg(db_);
        return AccountResult::Failed;
    }
    insert.bindStatic(1, passwordHash);
    insert.bind(2, now);
    if (insert.step() != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return AccountResult::Failed;
    }
    return AccountResult::Done;
}

// Missing when no admin password has been set; the read goes through a separate read-only
// connection, so it sees only committed changes.
ReceiverStore::AccountResult SqliteStore::adminPasswordHash(std::string& passwordHash, std::string& error) {
    bool found = false;
    bool read = queryRows("SELECT password_hash FROM admin WHERE id = 1", {},
                          [&](sqlite3_stmt* row) {
                              passwordHash = columnText(row, 0);
                              found = true;
                          },
                          error);
    return !read ? AccountResult::Failed : found ? AccountResult::Done : AccountResult::Missing;
}

bool SqliteStore::listRows(const char* sql, int columns, Rows& rows, std::string& error) {
    return queryRows(sql, {},
                     [&](sqlite3_stmt* row) {
                         std::vector<std::string> cells;
                         for (int i = 0; i < columns; ++i) cells.push_back(columnText(row, i));
                         rows.push_back(std::move(cells));
                     },
                     error);
}

// mutex_ is held only to check that the store is open and to copy its path. The unique_ptr closes
// the connection on every path, even when the open failed; query is declared after it, so it is
// finalised first. row runs once per result row, and an exception it throws ends the query with
// its message.
bool SqliteStore::queryRows(const char* sql, const std::vector<int64_t>& numbers,
                            const std::function<void(sqlite3_stmt*)>& row, std::string& error) {
    std::string path;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!ready(error)) return false;
        path = path_;
    }
    // A connection of its own: in WAL mode it reads beside the writer, so
    // a long report neither waits for uploads nor holds them up.
    sqlite3* opened = nullptr;
    int status = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(opened, sqlite3_close);
    if (status != SQLITE_OK) {
        error = std::string("cannot open ") + path + ": " + (opened ? sqlite3_errmsg(opened) : "out of memory");
        return false;
    }
    sqlite3_busy_timeout(db.get(), 5000);
    Statement query(db.get(), sql);
    if (!query.ok()) {
        error = sqlite3_errmsg(db.get());
        return false;
    }
    // numbers[0] binds to ?1, numbers[1] to ?2 and so on; a query with fewer parameters than
    // numbers gets no error from the extra binds.
    for (std::size_t i = 0; i < numbers.size(); ++i) query.bind(static_cast<int>(i + 1), numbers[i]);
    int step;
    try {
        while ((step = query.step()) == SQLITE_ROW) row(query.get());
    } catch (const std::exception& failure) {
        error = failure.what();
        return false;
    }
    if (step != SQLITE_DONE) {
        error = sqlite3_errmsg(db.get());
        return false;
    }
    return true;
}

// A piece is read when its start falls between reportScanStart(from) and to and it ends at or
// after from, so pieces that began before the range but reach into it are included. One
// ReportPiece is reused, its strings assigned in place, and each sees it only during its call.
bool SqliteStore::readReportPieces(int64_t from, int64_t to, const PieceSink& each, std::string& error) {
    ReportPiece piece;
    auto assign = [](sqlite3_stmt* row, std::string& to, int column) {
        const unsigned char* text = sqlite3_column_text(row, column);
        to.assign(text == nullptr ? "" : reinterpret_cast<const char*>(text),
                  static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
    };
    return queryRows("SELECT u.broadcaster, u.host, s.presentation, s.client_id, s.address, s.start_at, s.end_at"
                     " FROM sessions s JOIN uploads u ON u.id = s.upload_id"
                     " WHERE s.start_at BETWEEN ?1 AND ?2 AND s.end_at >= ?3",
                     {reportScanStart(from), to, from},
                     [&](sqlite3_stmt* row) {
                         assign(row, piece.broadcaster, 0);
                         assign(row, piece.server, 1);
                         assign(row, piece.presentation, 2);
                         assign(row, piece.clientId, 3);
                         assign(row, piece.address, 4);
                         piece.start = sqlite3_column_int64(row, 5);
                         piece.end = sqlite3_column_int64(row, 6);
                         each(piece);
                     },
                     error);
}

// Read from the fleet's latest_start rather than from the sessions, so the answer needs one row
// per auditor; found stays false when no auditor has one.
bool SqliteStore::latestPieceStart(int64_t& start, bool& found, std::string& error) {
    found = false;
    return queryRows("SELECT latest_start FROM auditors WHERE latest_start IS NOT NULL ORDER BY 1 DESC LIMIT 1", {},
                     [&](sqlite3_stmt* row) {
                         start = sqlite3_column_int64(row, 0);
                         found = true;
                     },
                     error);
}

// The changes are read first and moved into each auditor's row, in ascending since order. The two
// reads are separate queries on separate connections. An auditor with no offset gets offsetKnown
// false and utcOffset 0.
bool SqliteStore::listAuditors(std::vector<AuditorRow>& auditors, std::string& error) {
    std::map<std::pair<std::string, std::string>, std::vector<std::pair<int64_t, int64_t>>> changes;
    bool read = queryRows("SELECT broadcaster, host, since, utc_offset FROM auditor_offsets"
                          " ORDER BY broadcaster, host, since",
                          {},
                          [&](sqlite3_stmt* row) {
                              changes[{columnText(row, 0), columnText(row, 1)}].emplace_back(
                                  sqlite3_column_int64(row, 2), sqlite3_column_int64(row, 3));
                          },
                          error);
    return read &&
           queryRows("SELECT broadcaster, host, address, version, os, last_heartbeat, last_upload,"
                     " utc_offset IS NOT NULL, ifnull(utc_offset, 0) FROM auditors ORDER BY broadcaster, host",
                     {},
                     [&](sqlite3_stmt* row) {
                         AuditorRow auditor;
                         auditor.broadcaster = columnText(row, 0);
                         auditor.host = columnText(row, 1);
                         auditor.address = columnText(row, 2);
                         auditor.version = columnText(row, 3);
                         auditor.os = columnText(row, 4);
                         auditor.lastHeartbeat = sqlite3_column_int64(row, 5);
                         auditor.lastUpload = sqlite3_column_int64(row, 6);
                         auditor.offsetKnown = sqlite3_column_int64(row, 7) != 0;
                         auditor.utcOffset = sqlite3_column_int64(row, 8);
                         auto found = changes.find({auditor.broadcaster, auditor.host});
                         if (found != changes.end()) auditor.offsetChanges = std::move(found->second);
                         auditors.push_back(std::move(auditor));
                     },
                     error);
}

// The most recently seen come first; ties are ordered by broadcaster and host so that a limit cuts
// the same way each time.
bool SqliteStore::listUnverifiedHeartbeats(int limit, std::vector<UnverifiedHeartbeat>& beats, std::string& error) {
    return queryRows("SELECT broadcaster, host, peer, address, version, os, last_seen, beats FROM unverified_heartbeats"
                     " ORDER BY last_seen DESC, broadcaster, host LIMIT ?",
                     {static_cast<int64_t>(limit)},
                     [&](sqlite3_stmt* row) {
                         UnverifiedHeartbeat beat;
                         beat.broadcaster = columnText(row, 0);
                         beat.host = columnText(row, 1);
                         beat.peer = columnText(row, 2);
                         beat.address = columnText(row, 3);
                         beat.version = columnText(row, 4);
                         beat.os = columnText(row, 5);
                         beat.lastSeen = sqlite3_column_int64(row, 6);
                         beat.beats = sqlite3_column_int64(row, 7);
                         beats.push_back(std::move(beat));
                     },
                     error);
}

// Integer division floors a non-negative time to its hour: 7205 becomes 7200. Hours without
// uploads are missing from the result rather than reported as zero.
bool SqliteStore::deliveryByHour(int64_t from, int64_t to, std::vector<DeliveryHour>& hours, std::string& error) {
    return queryRows("SELECT received_at / 3600 * 3600, count(*), sum(entry_count), sum(damaged_entries) FROM uploads"
                     " WHERE received_at >= ? AND received_at < ? GROUP BY 1 ORDER BY 1",
                     {from, to},
                     [&](sqlite3_stmt* row) {
                         DeliveryHour hour;
                         hour.hour = sqlite3_column_int64(row, 0);
                         hour.uploads = sqlite3_column_int64(row, 1);
                         hour.sessions = sqlite3_column_int64(row, 2);
                         hour.damaged = sqlite3_column_int64(row, 3);
                         hours.push_back(hour);
                     },
                     error);
}

// count(*) always gives one row, so count is set whenever the query succeeds, to 0 for no
// conflicts.
bool SqliteStore::countConflicts(int64_t from, int64_t to, int64_t& count, std::string& error) {
    return queryRows("SELECT count(*) FROM conflicts WHERE received_at >= ? AND received_at < ?", {from, to},
                     [&](sqlite3_stmt* row) { count = sqlite3_column_int64(row, 0); }, error);
}

namespace {

// a || b is text in SQLite; the bytes stay as they are.
const char kAppendAudience[] =
    "INSERT INTO audience(feed, month, listener, entries, marks) VALUES(?,?,?,?,?) ON CONFLICT(month, feed, listener)"
    " DO UPDATE SET entries = CAST(entries || excluded.entries AS BLOB), marks = CAST(marks || excluded.marks AS BLOB)";
// Thirty-two rows of five values each, that is 160 parameters in one statement.
const std::size_t kAppendRows = 32;
// kAppendAudience for kAppendRows rows at once.
const char* appendRowsSql() {
    // Built once, on first use; a function-local static is initialised thread-safely, and the
    // returned pointer stays valid for the life of the program.
    static const std::string sql = [] {
        std::string text = "INSERT INTO audience(feed, month, listener, entries, marks) VALUES(?,?,?,?,?)";
        for (std::size_t i = 1; i < kAppendRows; ++i) text += ",(?,?,?,?,?)";
        return text + " ON CONFLICT(month, feed, listener) DO UPDATE SET entries = CAST(entries || excluded.entries"
                      " AS BLOB), marks = CAST(marks || excluded.marks AS BLOB)";
    }();
    return sql.c_str();
}
// Writes a row's whole bytes, as rebuildStretch computes them, instead of appending to them.
const char kReplaceAudience[] =
    "INSERT INTO audience(feed, month, listener, entries, marks) VALUES(?,?,?,?,?) ON CONFLICT(month, feed, listener)"
    " DO UPDATE SET entries = excluded.entries, marks = excluded.marks";
// The readable pieces that overlap [?1, ?2]; a piece whose end reads
// before its start spans from its end to its start. The first finds those
// within kLongestPiece by their starts, the second the longer ones.
const char kWindowPieces[] =
    "SELECT u.broadcaster, ifnull(u.host, ''), ifnull(s.presentation, ''), ifnull(s.client_id, ''),"
    " ifnull(s.address, ''), s.visit, s.start_at, s.end_at FROM sessions s JOIN uploads u ON u.id = s.upload_id"
    " WHERE s.start_at BETWEEN ?1 - 604800 AND ?2 + 604800 AND abs(s.end_at - s.start_at) <= 604800"
    " AND max(s.start_at, s.end_at) >= ?1 AND min(s.start_at, s.end_at) <= ?2 AND s.visit IS NOT NULL";
// INDEXED BY makes SQLite use sessions_long, which it can do only because the query's WHERE
// repeats the index's condition. No piece is returned by both this and kWindowPieces, because
// their span tests exclude each other.
const char kLongWindowPieces[] =
    "SELECT u.broadcaster, ifnull(u.host, ''), ifnull(s.presentation, ''), ifnull(s.client_id, ''),"
    " ifnull(s.address, ''), s.visit, s.start_at, s.end_at FROM sessions s INDEXED BY sessions_long"
    " JOIN uploads u ON u.id = s.upload_id WHERE abs(s.end_at - s.start_at) > 604800"
    " AND max(s.start_at, s.end_at) >= ?1 AND min(s.start_at, s.end_at) <= ?2 AND s.visit IS NOT NULL";

// The UTC day of seconds in SQL (integer division truncates toward zero).
#define QV_SQL_DAY(x) "((" x ") - ((((" x ") % 86400) + 86400) % 86400)) / 86400"

// Runs work inside the caller's transaction; an exception (no memory for
// the rollups of a large upload or stretch of days) is a failure with its
// message, so that the caller rolls back rather than leave it open.
template <typename Work>
bool guarded(std::string& error, const Work& work) {
    // Only exceptions derived from std::exception are turned into an error; the work's own false
    // return passes through unchanged.
    try {
        return work();
    } catch (const std::exception& failure) {
        error = std::string("audience rollups: ") + failure.what();
        return false;
    }
}

}  // namespace

// With create false, a missing feed gives id 0 and true. Rowids assigned by SQLite start at 1, so
// 0 is never a stored feed's id, and rollupsFromPieces reads it as unknown. False means a
// statement failed, with the reason on the connection.
bool SqliteStore::feedId(const std::string& broadcaster, const std::string& presentation, const std::string& server,
                         bool create, int64_t& id) {
    {
        Statement find(cached("SELECT id FROM audience_feeds WHERE broadcaster = ? AND presentation = ? AND server = ?"));
        if (!find.ok()) return false;
        find.bindStatic(1, broadcaster);
        find.bindStatic(2, presentation);
        find.bindStatic(3, server);
        int step = find.step();
        if (step == SQLITE_ROW) {
            id = sqlite3_column_int64(find.get(), 0);
            return true;
        }
        if (step != SQLITE_DONE) return false;
    }
    id = 0;
    if (!create) return true;
    Statement insert(cached("INSERT INTO audience_feeds(broadcaster, presentation, server) VALUES(?,?,?)"));
    if (!insert.ok()) return false;
    insert.bindStatic(1, broadcaster);
    insert.bindStatic(2, presentation);
    insert.bindStatic(3, server);
    if (insert.step() != SQLITE_DONE) return false;
    id = sqlite3_last_insert_rowid(db_);
    return true;
}

namespace {

// Sixty-four listeners plus month and feed make 66 parameters in each statement.
const std::size_t kMarksAtOnce = 64;
// The marks of up to kMarksAtOnce listeners of one feed's month.
const char* marksOfListenersSql() {
    static const std::string sql = [] {
        std::string text = "SELECT listener, marks FROM audience WHERE month = ?1 AND feed = ?2 AND listener IN (?3";
        for (std::size_t i = 1; i < kMarksAtOnce; ++i) text += ",?" + std::to_string(i + 3);
        return text + ")";
    }();
    return sql.c_str();
}

}  // namespace

// The returned function keeps asked as a pointer, so the set must outlive every call. The shared
// map lets copies of the function share one cache. Found marks are appended to the caller's
// string, and a row that does not exist adds nothing and still succeeds.
RollupNeighbours SqliteStore::neighbours(const std::set<RollupRowKey>* asked) {
    // The rows the caller said it would ask for are read a feed's month at a
    // time, kMarksAtOnce listeners a statement, when it first asks for one
    // of them; any other row (a short neighbour's end in the next month) is
    // read alone.
    auto prefetched = std::make_shared<std::map<std::pair<int64_t, int64_t>, std::map<uint64_t, std::string>>>();
    RollupNeighbours stored;
    stored.marksOf = [this, asked, prefetched](int64_t feed, int64_t month, uint64_t listener, std::string& marks,
                                               std::string& error) {
        auto fail = [&] {
            error = sqlite3_errmsg(db_);
            return false;
        };
        // Without a set of asked rows, or for a row not in it, one statement reads that single
        // row.
        if (asked == nullptr || asked->count(RollupRowKey(feed, month, listener)) == 0) {
            Statement query(cached("SELECT marks FROM audience WHERE month = ? AND feed = ? AND listener = ?"));
            if (!query.ok()) return fail();
            query.bind(1, month);
            query.bind(2, feed);
            query.bind(3, storedKey(listener));
            int step = query.step();
            if (step == SQLITE_ROW) {
                marks += columnBlob(query.get(), 0);
                step = SQLITE_DONE;
            }
            return step == SQLITE_DONE || fail();
        }
        auto found = prefetched->find({month, feed});
        if (found == prefetched->end()) {
            found = prefetched->emplace(std::make_pair(month, feed), std::map<uint64_t, std::string>()).first;
            std::vector<uint64_t> listeners;
            // Listener 0 is the smallest key, so this starts at the first asked row of this feed
            // and month and stops at the first of another.
            for (auto it = asked->lower_bound(RollupRowKey(feed, month, 0));
                 it != asked->end() && std::get<0>(*it) == feed && std::get<1>(*it) == month; ++it) {
                listeners.push_back(std::get<2>(*it));
            }
            Statement query(cached(marksOfListenersSql()));
            if (!query.ok()) return fail();
            // For 70 listeners the first statement asks for 0 to 63 and the second for 64 to 69,
            // with 69 repeated in the 58 remaining slots; IN ignores the repeats.
            for (std::size_t at = 0; at < listeners.size(); at += kMarksAtOnce) {
                query.bind(1, month);
                query.bind(2, feed);
                for (std::size_t i = 0; i < kMarksAtOnce; ++i) {
                    // The last statement asks for its last listener again.
                    query.bind(static_cast<int>(i + 3), storedKey(listeners[std::min(at + i, listeners.size() - 1)]));
                }
                int step;
                while ((step = query.step()) == SQLITE_ROW) {
                    // Rows the store lacks get no entry here, so a later ask for them adds
                    // nothing, the same as a single read that finds no row.
                    found->second[static_cast<uint64_t>(sqlite3_column_int64(query.get(), 0))] =
                        columnBlob(query.get(), 1);
                }
                if (step != SQLITE_DONE) return fail();
                // Reset after each batch so the same prepared statement can run with the next 64
                // listeners.
                query.reset();
            }
        }
        auto row = found->second.find(listener);
        if (row != found->second.end()) marks += row->second;
        return true;
    };
    return stored;
}

bool SqliteStore::rollupUpload(const std::vector<RollupPiece>& pieces, std::string& error) {
    return guarded(error, [&] { return appendRollups(pieces, error); });
}

// asked lives in this frame and neighbours keeps a pointer to it, which is used only inside
// rollupAppends. The append statement concatenates the new bytes onto an existing row or inserts a
// new one.
bool SqliteStore::appendRollups(const std::vector<RollupPiece>& pieces, std::string& error) {
    const std::set<RollupRowKey> asked = rollupRowsAsked(pieces);
    std::vector<RollupAppend> appends;
    if (!rollupAppends(pieces, neighbours(&asked), appends, error)) return false;
    // kAppendRows rows a statement while there are as many.
    std::size_t at = 0;
    // For 70 rows: two statements of 32 rows cover 64, and the remaining 6 go one statement each
    // with kAppendAudience.
    for (std::size_t batch : {kAppendRows, std::size_t(1)}) {
        Statement append(cached(batch == 1 ? kAppendAudience : appendRowsSql()));
        if (!append.ok()) {
            error = sqlite3_errmsg(db_);
            return false;
        }
        for (; at + batch <= appends.size(); at += batch) {
            for (std::size_t i = 0; i < batch; ++i) {
                const RollupAppend& row = appends[at + i];
                // Row i of a batch uses parameters 5i + 1 to 5i + 5, in the order the VALUES
                // tuples name them.
                const int first = static_cast<int>(5 * i);
                append.bind(first + 1, row.feed);
                append.bind(first + 2, row.month);
                append.bind(first + 3, storedKey(row.listener));
                append.bindBlob(first + 4, row.entries);
                append.bindBlob(first + 5, row.marks);
            }
            if (append.step() != SQLITE_DONE) {
                error = sqlite3_errmsg(db_);
                return false;
            }
            append.reset();
        }
    }
    return true;
}

// The window runs from the start of fromDay to the start of the day after toDay. With create
// false, feeds missing from audience_feeds get negative ids, described in unknownFeeds when one is
// given, so checkRollups can name them without writing.
bool SqliteStore::rollupsFromPieces(int64_t fromDay, int64_t toDay, bool create, std::vector<RollupAppend>& rows,
                                    std::map<int64_t, AudienceFeed>* unknownFeeds, std::string& error) {
    const int64_t windowFrom = fromDay * 86400;
    const int64_t windowTo = (toDay + 1) * 86400;
    std::vector<RollupPiece> pieces;
    std::map<std::tuple<std::string, std::string, std::string>, int64_t> feeds;
    for (const char* sql : {kWindowPieces, kLongWindowPieces}) {
        Statement query(cached(sql));
        int step = SQLITE_ERROR;
        if (query.ok()) {
            query.bind(1, windowFrom);
            query.bind(2, windowTo);
            while ((step = query.step()) == SQLITE_ROW) {
                // The tuple is ordered (broadcaster, presentation, server), taken from columns 0,
                // 2 and 1, which is the argument order feedId takes.
                auto names = std::make_tuple(columnText(query.get(), 0), columnText(query.get(), 2),
                                             columnText(query.get(), 1));
                auto feed = feeds.find(names);
                if (feed == feeds.end()) {
                    int64_t id = 0;
                    // Leaving the loop with step still SQLITE_ROW makes the check below report the
                    // failed feed statement's message.
                    if (!feedId(std::get<0>(names), std::get<1>(names), std::get<2>(names), create, id)) break;
                    if (id == 0) {
                        // With two feeds already in the map, a third unknown one gets -3; the ids
                        // stay distinct and never collide with stored ones, which are positive.
                        id = -static_cast<int64_t>(feeds.size()) - 1;
                        if (unknownFeeds != nullptr) {
                            (*unknownFeeds)[id] = AudienceFeed{id, std::get<0>(names), std::get<1>(names),
                                                               std::get<2>(names)};
                        }
                    }
                    feed = feeds.emplace(names, id).first;
                }
                RollupPiece piece;
                piece.feed = feed->second;
                piece.listener = listenerKey(columnText(query.get(), 3), columnText(query.get(), 4));
                piece.visit = static_cast<uint64_t>(sqlite3_column_int64(query.get(), 5));
                piece.start = sqlite3_column_int64(query.get(), 6);
                piece.end = sqlite3_column_int64(query.get(), 7);
                pieces.push_back(piece);
            }
        }
        if (step != SQLITE_DONE) {
            error = sqlite3_errmsg(db_);
            return false;
        }
    }
    // Passing no set of asked rows makes every neighbour's marks a single-row read.
    return rollupDays(pieces, windowFrom, windowTo, neighbours(), fromDay, toDay, rows, error);
}

bool SqliteStore::rebuildDays(int64_t fromDay, int64_t toDay, std::string& error) {
    return guarded(error, [&] { return rebuildStretch(fromDay, toDay, error); });
}

// A rebuild covers one month at a time, at most seven days at once; each chunk is rebuilt,
// compared with the stored rows of its month, and only the rows that differ are written.
bool SqliteStore::rebuildStretch(int64_t fromDay, int64_t toDay, std::string& error) {
    // A month at a time, at most a week at once: what one rebuild holds.
    for (int64_t first = fromDay; first <= toDay;) {
        const int64_t month = auditorMonth(first * 86400);
        // With toDay 20 days ahead and the month ending 10 days ahead, the chunks are first to
        // first + 6, then first + 7 to the month's last day, then the next month.
        const int64_t last = std::min({toDay, utcDay(monthStart(month + 1)) - 1, first + 6});
        std::vector<RollupAppend> rebuilt;
        if (!rollupsFromPieces(first, last, true, rebuilt, nullptr, error)) return false;
        // Keyed by feed and listener only, because every row of this rebuild belongs to one month.
        std::map<std::pair<int64_t, uint64_t>, RollupRowBytes> rows;
        for (RollupAppend& row : rebuilt) {
            rows[{row.feed, row.listener}] = RollupRowBytes{std::move(row.entries), std::move(row.marks)};
        }
        // The month's rows as the rebuild leaves them.
        std::vector<std::tuple<int64_t, uint64_t, RollupRowBytes>> changed;
        {
            Statement query(cached("SELECT feed, listener, entries, marks FROM audience WHERE month = ?"));
            int step = SQLITE_ERROR;
            if (query.ok()) {
                query.bind(1, month);
                while ((step = query.step()) == SQLITE_ROW) {
                    const int64_t feed = sqlite3_column_int64(query.get(), 0);
                    const uint64_t listener = static_cast<uint64_t>(sqlite3_column_int64(query.get(), 1));
                    const RollupRowBytes stored{columnBlob(query.get(), 2), columnBlob(query.get(), 3)};
                    auto own = rows.find({feed, listener});
                    // rebuiltRow combines the stored row with the rebuilt bytes for days first to
                    // last; a row the rebuild did not produce is given an empty RollupRowBytes.
                    // Matched rows leave the map, so what remains are rows the month does not have
                    // yet.
                    RollupRowBytes kept =
                        rebuiltRow(stored, month, first, last, own == rows.end() ? RollupRowBytes() : own->second);
                    if (own != rows.end()) rows.erase(own);
                    if (kept != stored) changed.emplace_back(feed, listener, std::move(kept));
                }
            }
            if (step != SQLITE_DONE) {
                error = sqlite3_errmsg(db_);
                return false;
            }
        }
        // Rows the rebuild made that were not stored yet are written as new.
        for (auto& row : rows) changed.emplace_back(row.first.first, row.first.second, std::move(row.second));
        Statement replace(cached(kReplaceAudience));
        Statement remove(cached("DELETE FROM audience WHERE feed = ?1 AND month = ?2 AND listener = ?3"));
        if (!replace.ok() || !remove.ok()) {
            error = sqlite3_errmsg(db_);
            return false;
        }
        for (const auto& row : changed) {
            const RollupRowBytes& kept = std::get<2>(row);
            // An empty result means no piece remains for that row in its month, so the row is
            // deleted rather than stored empty.
            Statement& write = kept.empty() ? remove : replace;
            write.bind(1, std::get<0>(row));
            write.bind(2, month);
            write.bind(3, storedKey(std::get<1>(row)));
            if (!kept.empty()) {
                write.bindBlob(4, kept.entries);
                write.bindBlob(5, kept.marks);
            }
            if (write.step() != SQLITE_DONE) {
                error = sqlite3_errmsg(db_);
                return false;
            }
            write.reset();
        }
        first = last + 1;
    }
    return true;
}

// Each readable piece of the given rows gives a pair of UTC days, from the day of its earlier time
// minus 60 seconds to the day of its later one; DISTINCT collapses repeats. The where text must
// have exactly one parameter, which gets number.
bool SqliteStore::touchedDays(const char* where, int64_t number, std::vector<std::pair<int64_t, int64_t>>& days) {
    // A short piece's predecessor starts at most kRollupMinSession before it.
    static_assert(kRollupMinSession == 60, "the query below names it");
    // QV_SQL_DAY floors rather than truncates: for -1 it computes (-1 - 86399) / 86400 = -1, and
    // for 90000 it computes (90000 - 3600) / 86400 = 1.
    std::string sql = "SELECT DISTINCT " QV_SQL_DAY("min(s.start_at, s.end_at) - 60") ", "
                      QV_SQL_DAY("max(s.start_at, s.end_at)") " FROM sessions s WHERE s.visit IS NOT NULL AND ";
    sql += where;
    Statement query(db_, sql.c_str());
    if (!query.ok()) return false;
    query.bind(1, number);
    int step;
    while ((step = query.step()) == SQLITE_ROW) {
        days.emplace_back(sqlite3_column_int64(query.get(), 0), sqlite3_column_int64(query.get(), 1));
    }
    return step == SQLITE_DONE;
}

// Sorted ranges that overlap or touch are merged: (3,5), (6,8) and (10,10) rebuild days 3 to 8 and
// then day 10. Sorting changes the caller's vector in place.
bool SqliteStore::rebuildTouched(std::vector<std::pair<int64_t, int64_t>>& days, std::string& error) {
    std::sort(days.begin(), days.end());
    for (std::size_t i = 0; i < days.size();) {
        int64_t last = days[i].second;
        std::size_t j = i + 1;
        for (; j < days.size() && days[j].first <= last + 1; ++j) last = std::max(last, days[j].second);
        if (!rebuildDays(days[i].first, last, error)) return false;
        i = j;
    }
    return true;
}

// found stays false, with firstDay and lastDay untouched, when no readable piece exists.
bool SqliteStore::pieceDaysOn(int64_t& firstDay, int64_t& lastDay, bool& found, std::string& error) {
    found = false;
    int64_t first = INT64_MIN, latestStart = INT64_MIN, latestEnd = INT64_MIN;
    // Order matters: the third query takes the latest start found by the second through ?1. The
    // other queries have no parameter, and their bind has no effect.
    const struct {
        const char* sql;
        int64_t* into;
    } steps[] = {
        {"SELECT start_at FROM sessions INDEXED BY sessions_start WHERE start_at IS NOT NULL AND visit IS NOT NULL"
         " ORDER BY start_at LIMIT 1",
         &first},
        {"SELECT start_at FROM sessions INDEXED BY sessions_start WHERE start_at IS NOT NULL AND visit IS NOT NULL"
         " ORDER BY start_at DESC LIMIT 1",
         &latestStart},
        // A piece ends at most kLongestPiece after the latest start, unless it is a long one.
        {"SELECT max(end_at) FROM sessions WHERE start_at >= ?1 - 604800 AND visit IS NOT NULL", &latestEnd},
        {"SELECT max(end_at) FROM sessions s INDEXED BY sessions_long"
         " WHERE abs(s.end_at - s.start_at) > 604800 AND s.visit IS NOT NULL",
         &latestEnd},
    };
    for (const auto& step : steps) {
        Statement query(db_, step.sql);
        int status = SQLITE_ERROR;
        if (query.ok()) {
            query.bind(1, latestStart);
            status = query.step();
            if (status == SQLITE_ROW && sqlite3_column_type(query.get(), 0) != SQLITE_NULL) {
                *step.into = std::max<int64_t>(*step.into, sqlite3_column_int64(query.get(), 0));
                if (step.into == &first) found = true;
            }
        }
        if (status != SQLITE_ROW && status != SQLITE_DONE) {
            error = sqlite3_errmsg(db_);
            return false;
        }
        // Checked after the first query: no readable piece means nothing to rebuild, so the other
        // three queries are skipped.
        if (!found) return true;
    }
    firstDay = utcDay(first);
    // The last day is the later of the latest start and the latest end, since a piece written with
    // its end before its start still reaches its start.
    lastDay = utcDay(std::max(latestStart, latestEnd));
    return true;
}

// Takes mutex_ around pieceDaysOn, which open calls with the lock it already holds.
bool SqliteStore::pieceDays(int64_t& firstDay, int64_t& lastDay, bool& found, std::string& error) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!ready(error)) return false;
    return pieceDaysOn(firstDay, lastDay, found, error);
}

// The whole stretch is rebuilt in one transaction, so a failure leaves the old rows as they were.
bool SqliteStore::rebuildRollups(int64_t fromDay, int64_t toDay, std::string& error) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!ready(error)) return false;
    if (!exec(db_, "BEGIN IMMEDIATE")) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    if (rebuildDays(fromDay, toDay, error) && exec(db_, "COMMIT")) return true;
    if (error.empty()) error = sqlite3_errmsg(db_);
    exec(db_, "ROLLBACK");
    return false;
}

bool SqliteStore::checkRollups(int64_t fromDay, int64_t toDay, std::vector<std::string>& problems,
                               std::string& error) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!ready(error)) return false;
    // One snapshot for the pieces and the rows.
    if (!exec(db_, "BEGIN")) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    // Filled with the stored feeds, and then with the unknown ones rollupsFromPieces adds under
    // negative ids, so each problem can name its feed.
    std::map<int64_t, AudienceFeed> feeds;
    auto feedText = [&feeds](int64_t feed) {
        auto found = feeds.find(feed);
        if (found == feeds.end()) return "feed " + std::to_string(feed);
        return found->second.broadcaster + " / " + found->second.presentation + " on " + found->second.server;
    };
    {
        Statement query(db_, "SELECT id, broadcaster, presentation, server FROM audience_feeds");
        int step = SQLITE_ERROR;
        if (query.ok()) {
            while ((step = query.step()) == SQLITE_ROW) {
                int64_t id = sqlite3_column_int64(query.get(), 0);
                feeds[id] = AudienceFeed{id, columnText(query.get(), 1), columnText(query.get(), 2),
                                         columnText(query.get(), 3)};
            }
        }
        if (step != SQLITE_DONE) {
            error = sqlite3_errmsg(db_);
            exec(db_, "ROLLBACK");
            return false;
        }
    }
    // A feed's month with several malformed rows, or found in several chunks of the month, is
    // reported once.
    std::set<std::pair<int64_t, int64_t>> malformed;  // feeds and months told of
    bool done = true;
    auto compare = [&](int64_t first, int64_t last, int64_t month) {
        std::vector<RollupAppend> rebuilt;
        // create false: checking writes no feeds; pieces of feeds that do not exist yet are
        // compared under their negative ids.
        if (!rollupsFromPieces(first, last, false, rebuilt, &feeds, error)) return false;
        RollupSums expected, stored;
        for (const RollupAppend& row : rebuilt) {
            addRollupSums(row.feed, row.listener, row.month, row.entries.data(), row.entries.size(), row.marks.data(),
                          row.marks.size(), first, last, expected);
        }
        Statement query(cached("SELECT feed, listener, entries, marks FROM audience WHERE month = ?"));
        int step = SQLITE_ERROR;
        if (query.ok()) {
            query.bind(1, month);
            while ((step = query.step()) == SQLITE_ROW) {
                const int64_t feed = sqlite3_column_int64(query.get(), 0);
                const uint64_t listener = static_cast<uint64_t>(sqlite3_column_int64(query.get(), 1));
                // A false return means the row's bytes could not be read as entries, and it is
                // counted as malformed in place of its sums.
                if (!addRollupSums(feed, listener, month, sqlite3_column_blob(query.get(), 2),
                                   static_cast<std::size_t>(sqlite3_column_bytes(query.get(), 2)),
                                   sqlite3_column_blob(query.get(), 3),
                                   static_cast<std::size_t>(sqlite3_column_bytes(query.get(), 3)), first, last,
                                   stored) &&
                    malformed.emplace(feed, month).second) {
                    problems.push_back("the audience rollups of " + feedText(feed) + " for " + monthText(month) +
                                       " hold a malformed entry");
                }
            }
        }
        if (step != SQLITE_DONE) {
            error = sqlite3_errmsg(db_);
            return false;
        }
        // What differs, one problem per feed and day.
        const std::set<std::pair<int64_t, int64_t>> differing = differingDays(expected, stored, month);
        for (const auto& day : differing) {
            problems.push_back("the audience rollups of " + feedText(day.first) + " for " + dayText(day.second) +
                               " are not what its pieces give");
        }
        return true;
    };
    // The same chunks as rebuildStretch: one month, at most seven days at a time.
    for (int64_t first = fromDay; done && first <= toDay;) {
        const int64_t month = auditorMonth(first * 86400);
        const int64_t last = std::min({toDay, utcDay(monthStart(month + 1)) - 1, first + 6});
        done = guarded(error, [&] { return compare(first, last, month); });
        first = last + 1;
    }
    // The snapshot only read; COMMIT ends it whether or not the comparison succeeded.
    exec(db_, "COMMIT");
    return done;
}

// Ordered by id, so feeds created earlier come first.
bool SqliteStore::listAudienceFeeds(std::vector<AudienceFeed>& feeds, std::string& error) {
    return queryRows("SELECT id, broadcaster, presentation, server FROM audience_feeds ORDER BY id", {},
                     [&](sqlite3_stmt* row) {
                         feeds.push_back(AudienceFeed{sqlite3_column_int64(row, 0), columnText(row, 1),
                                                      columnText(row, 2), columnText(row, 3)});
                     },
                     error);
}

// entries points into the row SQLite returned and is valid only during each; the next step
// invalidates it. The marks are not read.
bool SqliteStore::readAudience(int64_t fromMonth, int64_t toMonth, const AudienceSink& each, std::string& error) {
    AudienceRow audience;
    return queryRows("SELECT feed, month, listener, entries FROM audience WHERE month BETWEEN ? AND ?",
                     {fromMonth, toMonth},
                     [&](sqlite3_stmt* row) {
                         audience.feed = sqlite3_column_int64(row, 0);
                         audience.month = sqlite3_column_int64(row, 1);
                         audience.listener = static_cast<uint64_t>(sqlite3_column_int64(row, 2));
                         audience.entries = static_cast<const char*>(sqlite3_column_blob(row, 3));
                         audience.size = static_cast<std::size_t>(sqlite3_column_bytes(row, 3));
                         each(audience);
                     },
                     error);
}
