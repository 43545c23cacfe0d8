/*
 * Keeps the receiver's data in PostgreSQL through a pool of libpq connections, each with the
 * statements of kStatements prepared. open first creates or migrates the tables on a connection of
 * its own, in one transaction under an advisory lock. Every store call borrows a connection
 * through Lease and gets its results in binary form, which Result decodes. An upload is one
 * transaction: its row, its sessions by binary COPY, its appended audience rollups and its auditor
 * row. Rollup rebuilds hold kRollupLock alone while uploads hold it shared, and the cume sketches
 * exist only with the hll extension, made again from days uploads mark stale.
 */
#include "receiver/store/postgresql_store.h"

#include "receiver/store/audience_rollup.h"
#include "receiver/store/copy_rows.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <set>
#include <tuple>
#include <sys/socket.h>

namespace {

// Format 3 is the first on PostgreSQL: a later format brings older stores
// forward in open, beside the newer-store check.

// Advisory lock keys: making or migrating the tables, and creating or
// dropping day partitions, each by one session at a time.
const long long kSchemaLock = 0x71766175646974;       // "qvaudit"
// ensurePartition takes this around its CREATE TABLE, and prune takes it before dropping day
// tables, each in its own transaction. A day's table is therefore never being made while prune
// drops tables; prune takes kRollupLock before this one.
const long long kPartitionLock = 0x7176706172746e;    // "qvpartn"

// open sends this whole text in one PQexec, in its transaction, for a database without the store's
// tables, and treats the result as format kOldestMigrated so every migration runs over it.
// sessions gets no partitions here; ensurePartition adds one per received day. The UNIQUE
// constraints on uploads and conflicts are what insert_upload and insert_conflict rely on in ON
// CONFLICT, so a repeated upload finds its earlier row instead of failing.
const char kSchema[] =
    "CREATE TABLE qvreceiver_schema(format integer NOT NULL);"
    "CREATE TABLE accounts("
    "  broadcaster bytea PRIMARY KEY,"
    "  password_hash text NOT NULL,"
    "  created_at bigint NOT NULL);"
    "CREATE TABLE uploads("
    "  id bigserial PRIMARY KEY,"
    "  broadcaster bytea NOT NULL,"
    "  file_key bytea NOT NULL,"
    "  content_digest text NOT NULL,"
    "  received_at bigint NOT NULL,"
    "  peer text,"
    "  original_filename bytea,"
    "  auditor_version bytea,"
    "  headers bytea,"
    "  upload_time bytea,"
    "  address bytea,"
    "  host bytea,"
    "  version bytea,"
    "  entry_count bigint NOT NULL,"
    "  damaged_entries bigint NOT NULL,"
    "  document bytea NOT NULL,"
    "  document_size bigint NOT NULL,"
    "  document_digest text NOT NULL,"
    "  UNIQUE(broadcaster, file_key));"
    "CREATE INDEX uploads_received ON uploads(received_at);"
    // received_day: the UTC day (days since 1970) the session's upload was
    // received; every session of an upload lives in that day's partition.
    "CREATE TABLE sessions("
    "  received_day integer NOT NULL,"
    "  upload_id bigint NOT NULL REFERENCES uploads(id),"
    "  position integer NOT NULL,"
    "  broadcaster bytea,"
    "  presentation bytea,"
    "  start_time bytea,"
    "  end_time bytea,"
    "  client_id bytea,"
    "  address bytea,"
    "  extra bytea,"
    "  damaged boolean NOT NULL DEFAULT false,"
    "  raw bytea,"
    "  PRIMARY KEY(upload_id, position, received_day)) PARTITION BY RANGE (received_day);"
    "CREATE TABLE conflicts("
    "  id bigserial PRIMARY KEY,"
    "  upload_id bigint NOT NULL REFERENCES uploads(id),"
    "  content_digest text NOT NULL,"
    "  received_at bigint NOT NULL,"
    "  peer text,"
    "  original_filename bytea,"
    "  headers bytea,"
    "  upload_time bytea,"
    "  entry_count bigint NOT NULL,"
    "  document bytea NOT NULL,"
    "  document_size bigint NOT NULL,"
    "  document_digest text NOT NULL,"
    "  UNIQUE(upload_id, content_digest));"
    "CREATE TABLE heartbeats("
    "  id bigserial PRIMARY KEY,"
    "  received_at bigint NOT NULL,"
    "  peer text,"
    "  broadcaster bytea,"
    "  address bytea,"
    "  host bytea,"
    "  kind bytea,"
    "  version bytea,"
    "  os bytea);"
    "CREATE INDEX heartbeats_received ON heartbeats(received_at);";

// Format 3 is what kSchema makes; kMigrations[N - 3] brings format N to N + 1,
// for a new store as for an old one.
const char* const kMigrations[] = {
    // 4: the sessions' times as numbers for reports (the auditor's wall
    // clock counted as UTC, null for a damaged entry or a text that is no
    // time: the same rule as auditorTime), the auditors seen, the admin
    // password.
    "CREATE FUNCTION pg_temp.qv_auditor_time(t bytea) RETURNS bigint LANGUAGE plpgsql IMMUTABLE AS $$"
    " DECLARE s text; y int; m int; d int; hh int; mi int; ss int;"
    " BEGIN"
    "  IF t IS NULL THEN RETURN NULL; END IF;"
    "  s := encode(t, 'escape');"
    "  IF s !~ '^[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}$' THEN RETURN NULL; END IF;"
    "  m := substr(s, 1, 2)::int; d := substr(s, 4, 2)::int; y := substr(s, 7, 4)::int;"
    "  hh := substr(s, 12, 2)::int; mi := substr(s, 15, 2)::int; ss := substr(s, 18, 2)::int;"
    "  IF y < 1 OR m < 1 OR m > 12 OR d < 1 OR hh > 23 OR mi > 59 OR ss > 59 THEN RETURN NULL; END IF;"
    "  IF d > extract(day FROM make_date(y, m, 1) + interval '1 month' - interval '1 day') THEN RETURN NULL; END IF;"
    "  RETURN (make_date(y, m, d) - date '1970-01-01')::bigint * 86400 + hh * 3600 + mi * 60 + ss;"
    " END $$;"
    "ALTER TABLE sessions ADD COLUMN start_at bigint, ADD COLUMN end_at bigint;"
    "UPDATE sessions SET start_at = pg_temp.qv_auditor_time(start_time), end_at = pg_temp.qv_auditor_time(end_time)"
    " WHERE NOT damaged;"
    "DROP FUNCTION pg_temp.qv_auditor_time(bytea);"
    "CREATE INDEX sessions_start ON sessions USING brin (start_at);"
    "CREATE TABLE auditors("
    "  broadcaster bytea NOT NULL,"
    "  host bytea NOT NULL,"
    "  address bytea,"
    "  version bytea,"
    "  os bytea,"
    "  last_heartbeat bigint NOT NULL DEFAULT 0,"
    "  last_upload bigint NOT NULL DEFAULT 0,"
    "  latest_start bigint,"
    "  PRIMARY KEY(broadcaster, host));"
    "INSERT INTO auditors(broadcaster, host, address, version, os, last_heartbeat)"
    " SELECT DISTINCT ON (1, 2) coalesce(broadcaster, ''::bytea), coalesce(host, ''::bytea), address, version, os,"
    " received_at FROM heartbeats ORDER BY 1, 2, received_at DESC, id DESC;"
    "INSERT INTO auditors(broadcaster, host, address, version, last_upload)"
    " SELECT DISTINCT ON (1, 2) broadcaster, coalesce(host, ''::bytea), address, version, received_at FROM uploads"
    " ORDER BY 1, 2, received_at DESC, id DESC"
    " ON CONFLICT (broadcaster, host) DO UPDATE SET last_upload = excluded.last_upload;"
    "UPDATE auditors a SET latest_start = (SELECT max(s.start_at) FROM sessions s JOIN uploads u ON u.id = s.upload_id"
    " WHERE u.broadcaster = a.broadcaster AND coalesce(u.host, ''::bytea) = a.host AND s.end_at IS NOT NULL);"
    "CREATE TABLE admin("
    "  id integer PRIMARY KEY CHECK (id = 1),"
    "  password_hash text NOT NULL,"
    "  changed_at bigint NOT NULL);",
    // 5: the fleet made by uploads alone (auditors.peer: where the latest
    // came from), heartbeats verified against them or kept apart.
    "ALTER TABLE auditors ADD COLUMN peer text;"
    "ALTER TABLE heartbeats ADD COLUMN verified boolean NOT NULL DEFAULT false;"
    "CREATE TABLE unverified_heartbeats("
    "  broadcaster bytea NOT NULL,"
    "  host bytea NOT NULL,"
    "  peer text,"
    "  address bytea,"
    "  version bytea,"
    "  os bytea,"
    "  last_seen bigint NOT NULL,"
    "  beats bigint NOT NULL,"
    "  PRIMARY KEY(broadcaster, host));"
    "CREATE INDEX unverified_heartbeats_seen ON unverified_heartbeats(last_seen);"
    "CREATE TABLE heartbeats_not_kept("
    "  id integer PRIMARY KEY CHECK (id = 1),"
    "  count bigint NOT NULL,"
    "  last_at bigint NOT NULL);"
    // What the latest upload said, where heartbeats had written over it.
    "UPDATE auditors a SET address = u.address, version = u.version, peer = u.peer FROM"
    " (SELECT DISTINCT ON (broadcaster, coalesce(host, ''::bytea)) broadcaster, coalesce(host, ''::bytea) AS host,"
    " address, version, peer FROM uploads ORDER BY broadcaster, coalesce(host, ''::bytea), received_at DESC, id DESC) u"
    " WHERE u.broadcaster = a.broadcaster AND u.host = a.host;"
    // Heartbeats from where that auditor uploaded, with its address, count.
    "UPDATE heartbeats h SET verified = true WHERE EXISTS(SELECT 1 FROM uploads u WHERE u.broadcaster = h.broadcaster"
    " AND coalesce(u.host, ''::bytea) = coalesce(h.host, ''::bytea) AND u.peer = h.peer"
    " AND coalesce(u.address, ''::bytea) = coalesce(h.address, ''::bytea));"
    "UPDATE auditors SET last_heartbeat = 0, os = NULL;"
    "UPDATE auditors a SET last_heartbeat = h.received_at, os = h.os FROM"
    " (SELECT DISTINCT ON (broadcaster, coalesce(host, ''::bytea)) broadcaster, coalesce(host, ''::bytea) AS host,"
    " received_at, os FROM heartbeats WHERE verified"
    " ORDER BY broadcaster, coalesce(host, ''::bytea), received_at DESC, id DESC) h"
    " WHERE h.broadcaster = a.broadcaster AND h.host = a.host;"
    "INSERT INTO unverified_heartbeats(broadcaster, host, peer, address, version, os, last_seen, beats)"
    " SELECT DISTINCT ON (1, 2) coalesce(broadcaster, ''::bytea), coalesce(host, ''::bytea), peer, address, version,"
    " os, received_at, count(*) OVER (PARTITION BY coalesce(broadcaster, ''::bytea), coalesce(host, ''::bytea))"
    " FROM heartbeats WHERE NOT verified ORDER BY 1, 2, received_at DESC, id DESC;"
    "DELETE FROM auditors WHERE last_upload = 0;",
    // 6: the audience rollups. sessions.visit is filled by the store (its
    // key is computed in the receiver), and the rollups rebuilt, once these
    // statements ran; all of it may run again over its own work.
    "CREATE TABLE IF NOT EXISTS audience_feeds("
    "  id bigserial PRIMARY KEY,"
    "  broadcaster bytea NOT NULL,"
    "  presentation bytea NOT NULL,"
    "  server bytea NOT NULL);"
    // A name may be as long as an auditor's line, more than a btree entry
    // holds: the index keeps their digests.
    "CREATE UNIQUE INDEX IF NOT EXISTS audience_feeds_names"
    "  ON audience_feeds(sha256(broadcaster), sha256(server), sha256(presentation));"
    "CREATE TABLE IF NOT EXISTS audience("
    "  feed bigint NOT NULL REFERENCES audience_feeds(id),"
    "  month integer NOT NULL,"
    "  listener bigint NOT NULL,"
    "  entries bytea NOT NULL,"
    // Month first: a report reads months, and finds them without reading
    // the others.
    "  PRIMARY KEY(month, feed, listener));"
    "ALTER TABLE sessions ADD COLUMN IF NOT EXISTS visit bigint;"
    // The times of every readable piece by its visit, in one table: the
    // sessions' day partitions would each be searched for every question.
    "CREATE TABLE IF NOT EXISTS visit_pieces("
    "  visit bigint NOT NULL,"
    "  start_at bigint NOT NULL,"
    "  end_at bigint NOT NULL,"
    "  upload_id bigint NOT NULL);"
    "TRUNCATE visit_pieces;"
    // Each auditor's offset from UTC (auditorUtcOffset), the current one
    // with the receiver's time of the upload that gave it, and its changes.
    "ALTER TABLE auditors ADD COLUMN IF NOT EXISTS utc_offset bigint, ADD COLUMN IF NOT EXISTS offset_at bigint;"
    "CREATE TABLE IF NOT EXISTS auditor_offsets("
    "  broadcaster bytea NOT NULL,"
    "  host bytea NOT NULL,"
    "  since bigint NOT NULL,"
    "  utc_offset bigint NOT NULL,"
    "  PRIMARY KEY(broadcaster, host, since));",
    // 7: an upload finds its pieces' neighbours in the marks of the rows it
    // writes anyway (audience_rollup.h), not in a table that every piece had
    // to enter; the rollups are rebuilt, marks and all, once this ran.
    "DROP TABLE IF EXISTS visit_pieces;"
    "ALTER TABLE audience ADD COLUMN IF NOT EXISTS marks bytea NOT NULL DEFAULT ''::bytea;"
    // The store makes a feed before its rows; checking each row appended
    // cost about as much as appending it.
    "ALTER TABLE audience DROP CONSTRAINT IF EXISTS audience_feed_fkey;",
};
// Made once the visits are filled: faster than keeping them while every
// row is written. The partial index finds the pieces longer than
// kLongestPiece (and those whose end reads before their start), which the
// search on starts leaves out.
const char kRollupIndexes[] =
    "CREATE INDEX IF NOT EXISTS sessions_long ON sessions(greatest(start_at, end_at))"
    " WHERE end_at - start_at > 604800 OR end_at < start_at;";
// When a migration step ends on this format, open fills every session's visit with fillVisits and
// then creates kRollupIndexes, in the same transaction and before the next step.
const int kVisitsFormat = 6;  // the format that gave the sessions their visits
// open rebuilds every day's rollups when the store's format was below this, as it also does when
// it has just made audience_sketches.
const int kRollupFormat = 7;  // the rollups' current form: a store before it rebuilds them
// A freshly made kSchema also counts as this format, so kMigrations[step - kOldestMigrated] is the
// step from format step to step + 1.
const int kOldestMigrated = 3;

// Every statement a connection prepares when it opens.
struct NamedStatement {
    const char* name;
    const char* sql;
};
// connect prepares each statement under its name when asked, and run executes them by name.
// Several statements name tables and columns that only migrations add. That is why open works on a
// connection that prepares nothing, and why the pool's connections are made only after the
// migrations.
const NamedStatement kStatements[] = {
    {"account", "SELECT password_hash FROM accounts WHERE broadcaster = $1"},
    {"account_held", "SELECT password_hash FROM accounts WHERE broadcaster = $1 FOR SHARE"},
    {"insert_upload",
     "INSERT INTO uploads(broadcaster, file_key, content_digest, received_at, peer, original_filename,"
     " auditor_version, headers, upload_time, address, host, version, entry_count, damaged_entries, document,"
     " document_size, document_digest) VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17)"
     " ON CONFLICT (broadcaster, file_key) DO NOTHING RETURNING id"},
    {"existing_upload", "SELECT id, content_digest FROM uploads WHERE broadcaster = $1 AND file_key = $2"},
    {"insert_conflict",
     "INSERT INTO conflicts(upload_id, content_digest, received_at, peer, original_filename, headers,"
     " upload_time, entry_count, document, document_size, document_digest)"
     " VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11) ON CONFLICT (upload_id, content_digest) DO NOTHING"},
    // A heartbeat's auditor, when it came from where that auditor's uploads
    // came from and with their address; locked until the commit.
    {"heartbeat_auditor",
     "SELECT last_heartbeat FROM auditors WHERE broadcaster = $1 AND host = $2 AND peer = $3"
     " AND coalesce(address, ''::bytea) = $4 AND last_upload >= $5 FOR UPDATE"},
    {"heartbeat_seen", "UPDATE auditors SET last_heartbeat = $3, os = $4 WHERE broadcaster = $1 AND host = $2"},
    // A new host only while the broadcaster has room; a known one at most
    // once per spacing ($8: the latest time that is far enough back).
    {"heartbeat_apart",
     "INSERT INTO unverified_heartbeats(broadcaster, host, peer, address, version, os, last_seen, beats)"
     " SELECT $1, $2, $3, $4, $5, $6, $7, 1"
     " WHERE (SELECT count(*) FROM unverified_heartbeats WHERE broadcaster = $1) < $9"
     " OR EXISTS(SELECT 1 FROM unverified_heartbeats WHERE broadcaster = $1 AND host = $2)"
     " ON CONFLICT (broadcaster, host) DO UPDATE SET peer = excluded.peer, address = excluded.address,"
     " version = excluded.version, os = excluded.os, last_seen = excluded.last_seen,"
     " beats = unverified_heartbeats.beats + 1 WHERE unverified_heartbeats.last_seen <= $8"},
    {"heartbeat_not_kept",
     "INSERT INTO heartbeats_not_kept(id, count, last_at) VALUES(1, 1, $1)"
     " ON CONFLICT (id) DO UPDATE SET count = heartbeats_not_kept.count + 1, last_at = excluded.last_at"},
    {"insert_heartbeat",
     "INSERT INTO heartbeats(received_at, peer, broadcaster, address, host, kind, version, os, verified)"
     " VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9)"},
    {"upsert_auditor_upload",
     "INSERT INTO auditors(broadcaster, host, address, version, last_upload, latest_start, peer)"
     " VALUES($1,$2,$3,$4,$5,$6,$7)"
     " ON CONFLICT (broadcaster, host) DO UPDATE SET address = excluded.address, version = excluded.version,"
     " peer = excluded.peer,"
     " last_upload = greatest(auditors.last_upload, excluded.last_upload),"
     " latest_start = greatest(auditors.latest_start, excluded.latest_start)"},
    // Only the latest upload sets the current offset: several receivers may
    // commit an auditor's uploads out of order. The upload's auditor row is
    // locked by the upsert before.
    {"auditor_offset_change",
     "INSERT INTO auditor_offsets(broadcaster, host, since, utc_offset)"
     " SELECT broadcaster, host, $3::bigint, $4::bigint FROM auditors WHERE broadcaster = $1 AND host = $2"
     " AND coalesce(offset_at, $3::bigint) <= $3 AND utc_offset IS DISTINCT FROM $4::bigint"
     " ON CONFLICT (broadcaster, host, since) DO UPDATE SET utc_offset = excluded.utc_offset"},
    {"auditor_offset",
     "UPDATE auditors SET utc_offset = $4, offset_at = $3"
     " WHERE broadcaster = $1 AND host = $2 AND coalesce(offset_at, $3) <= $3"},
    {"list_accounts",
     "SELECT a.broadcaster, a.created_at,"
     " (SELECT count(*) FROM uploads u WHERE u.broadcaster = a.broadcaster),"
     " (SELECT max(u.received_at) FROM uploads u WHERE u.broadcaster = a.broadcaster)"
     " FROM accounts a ORDER BY a.broadcaster"},
    {"list_sessions",
     "SELECT broadcaster, presentation, start_time, end_time, client_id, address, extra"
     " FROM sessions WHERE NOT damaged ORDER BY upload_id, position"},
    {"list_heartbeats",
     "SELECT received_at, broadcaster, address, host, kind, version, os,"
     " CASE WHEN verified THEN 'verified' ELSE 'unverified' END FROM heartbeats ORDER BY id"},
    {"list_damaged",
     "SELECT s.broadcaster, u.original_filename, s.position, s.raw FROM sessions s"
     " JOIN uploads u ON u.id = s.upload_id WHERE s.damaged ORDER BY s.upload_id, s.position"},
    {"list_conflicts",
     "SELECT c.received_at, u.broadcaster, u.file_key, u.original_filename, c.original_filename,"
     " u.entry_count, c.entry_count FROM conflicts c JOIN uploads u ON u.id = c.upload_id ORDER BY c.id"},
    {"read_sessions",
     "SELECT presentation, start_time, end_time, client_id, address, extra, damaged, raw"
     " FROM sessions WHERE upload_id = $1 ORDER BY position"},
};


// Type oids of the columns the store reads.
const Oid kBoolOid = 16;
// Result::cell turns columns of these types, and of kBoolOid, into decimal text through
// Result::integer. Every other type is returned as its raw bytes.
const Oid kInt8Oid = 20;
const Oid kInt2Oid = 21;
const Oid kInt4Oid = 23;

// A null message gives an empty text. libpq's messages end in a newline, which this strips along
// with any trailing spaces.
std::string trimmed(const char* message) {
    std::string text = message == nullptr ? "" : message;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Frees the result on every path.
class Result {
public:
    // Owns one PGresult. PQclear accepts a null result, so an empty Result and a failed call are
    // freed the same way.
    explicit Result(PGresult* result = nullptr) : result_(result) {}
    ~Result() { PQclear(result_); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    PGresult* get() const { return result_; }
    ExecStatusType status() const { return PQresultStatus(result_); }
    // Counts both kinds of success: a command without rows, and a query with rows, even zero of
    // them.
    bool ok() const { return status() == PGRES_COMMAND_OK || status() == PGRES_TUPLES_OK; }
    int rows() const { return PQntuples(result_); }
    std::string error() const { return trimmed(PQresultErrorMessage(result_)); }
    // Rows a command inserted, updated or deleted.
    int64_t changes() const { return std::atoll(PQcmdTuples(result_)); }
    // The state code, e.g. "23505"; empty without one.
    std::string state() const {
        const char* code = PQresultErrorField(result_, PG_DIAG_SQLSTATE);
        return code == nullptr ? "" : code;
    }

    // A column as bytes: text and bytea as they are, numbers and booleans as
    // decimal text. Results are asked for in binary form.
    std::string cell(int row, int column) const {
        // A null reads as an empty text, the same as an empty bytea. Callers that must tell them
        // apart ask PQgetisnull first, as listRows and storedPieceDays do.
        if (PQgetisnull(result_, row, column)) return "";
        const char* value = PQgetvalue(result_, row, column);
        int size = PQgetlength(result_, row, column);
        Oid type = PQftype(result_, column);
        if (type == kInt8Oid || type == kInt4Oid || type == kInt2Oid || type == kBoolOid) {
            // A binary bool is one byte, so it reads as "0" or "1".
            return std::to_string(integer(row, column));
        }
        return std::string(value, static_cast<size_t>(size));
    }
    int64_t integer(int row, int column) const {
        // A null reads as 0.
        if (PQgetisnull(result_, row, column)) return 0;
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(PQgetvalue(result_, row, column));
        int size = PQgetlength(result_, row, column);
        uint64_t value = 0;
        // The bytes are in network order, so they are accumulated most significant first.
        for (int i = 0; i < size; ++i) value = (value << 8) | bytes[i];
        // Sign-extends the shorter integers. An int4 sent as ff ff ff fe accumulates to
        // 0xfffffffe; its top bit is set, so the upper 32 bits are filled with ones and the result
        // is -2. An int8 needs no extension, and a one-byte bool never has its top bit set.
        if (size > 0 && size < 8 && (bytes[0] & 0x80) != 0) value |= ~uint64_t(0) << (8 * size);
        return static_cast<int64_t>(value);
    }

private:
    PGresult* result_;
};

// Parameters of one statement. Byte values (bytea and text) go in binary
// form, numbers as decimal text; each byte value must outlive the call.
class Params {
public:
    // Only the pointer is kept, with an explicit length, so bytes such as a zero byte pass
    // unchanged. The string must stay alive and unmoved until the statement has run.
    Params& bytes(const std::string& value) {
        values_.push_back(value.data());
        lengths_.push_back(static_cast<int>(value.size()));
        formats_.push_back(1);
        return *this;
    }
    // A number, or NULL when not given.
    Params& maybeNumber(bool given, int64_t value) {
        if (given) return number(value);
        // libpq reads a null value pointer as SQL NULL and ignores its length and format.
        values_.push_back(nullptr);
        lengths_.push_back(0);
        formats_.push_back(0);
        return *this;
    }
    Params& number(int64_t value) {
        numbers_.push_back(std::to_string(value));  // a deque: earlier texts stay where they are
        values_.push_back(numbers_.back().c_str());
        // A value in text format ends at its zero byte, so libpq ignores the length 0.
        lengths_.push_back(0);
        formats_.push_back(0);
        return *this;
    }
    // A value in binary form, kept by the parameters (an array's, say).
    Params& binary(std::string value) {
        // The value is moved into numbers_, so a temporary such as the result of
        // ArrayBinary::binary() may be passed and still outlives the call.
        numbers_.push_back(std::move(value));
        values_.push_back(numbers_.back().data());
        lengths_.push_back(static_cast<int>(numbers_.back().size()));
        formats_.push_back(1);
        return *this;
    }
    // A value in text form (an array's, say).
    Params& text(const std::string& value) {
        // The value is copied into numbers_ as well, so callers can pass the temporary texts that
        // ArrayText::text() returns.
        numbers_.push_back(value);
        values_.push_back(numbers_.back().c_str());
        lengths_.push_back(0);
        formats_.push_back(0);
        return *this;
    }
    // The three arrays stay parallel, one element per parameter. Their data pointers hold only
    // until the next parameter is added, so a Params must be complete before run or runSql reads
    // it.
    int count() const { return static_cast<int>(values_.size()); }
    const char* const* values() const { return values_.data(); }
    const int* lengths() const { return lengths_.data(); }
    const int* formats() const { return formats_.data(); }

private:
    std::vector<const char*> values_;
    std::vector<int> lengths_;
    std::vector<int> formats_;
    std::deque<std::string> numbers_;
};

PGresult* run(PGconn* connection, const char* statement, const Params& params = Params()) {
    // Executes a statement that connect prepared. The final 1 asks for every result column in
    // binary form, which Result::cell and Result::integer decode.
    return PQexecPrepared(connection, statement, params.count(), params.values(), params.lengths(),
                          params.formats(), 1);
}

PGresult* runSql(PGconn* connection, const char* sql, const Params& params = Params()) {
    // Runs unprepared SQL, leaving the parameter types for the server to infer from the SQL's
    // casts. Results come in binary form, as with run.
    return PQexecParams(connection, sql, params.count(), nullptr, params.values(), params.lengths(),
                        params.formats(), 1);
}

// Runs sql, its parameters the numbers in order, and hands each result row to row.
bool queryRows(PGconn* connection, const char* sql, const std::vector<int64_t>& numbers,
               const std::function<void(const Result&, int)>& row, std::string& error) {
    // Every parameter is sent as decimal text. The callback gets each row of one result, so the
    // whole answer is held in memory at once.
    Params params;
    for (int64_t number : numbers) params.number(number);
    Result result(runSql(connection, sql, params));
    if (!result.ok()) {
        error = result.error();
        return false;
    }
    for (int i = 0; i < result.rows(); ++i) row(result, i);
    return true;
}

bool command(PGconn* connection, const char* sql, std::string& error) {
    // PQexec takes no parameters but may run several statements in one text, as kSchema and each
    // migration need. Its result is that of the last statement, and an error stops the rest.
    Result result(PQexec(connection, sql));
    if (result.ok()) return true;
    error = result.error();
    return false;
}

// Takes the advisory lock key until the transaction ends.
bool lockUntilCommit(PGconn* connection, long long key, std::string& error) {
    // pg_advisory_xact_lock waits until the key is free and keeps it until the transaction ends,
    // so every caller has issued BEGIN first.
    Result locked(runSql(connection, "SELECT pg_advisory_xact_lock($1)", Params().number(key)));
    if (locked.ok()) return true;
    error = locked.error();
    return false;
}

void rollback(PGconn* connection) {
    // Does nothing on an idle connection, so failure paths may call it whether or not a
    // transaction is open. The ROLLBACK's result is freed unread.
    if (PQtransactionStatus(connection) != PQTRANS_IDLE) PQclear(PQexec(connection, "ROLLBACK"));
}



// Inserts one upload's sessions, as entries gives them, into its day's
// partition; inside the caller's transaction. The rows go in pieces of about
// a megabyte, so a large upload is never held as rows.
bool copySessions(PGconn* connection, int64_t day, int64_t uploadId, const std::string& broadcaster,
                  const std::string& server, std::size_t count, const EntrySource& entries, std::string& error) {
    // An upload without entries runs no COPY at all.
    if (count == 0) return true;
    Result started(PQexec(connection, PostgresqlStore::kCopySessions));
    // The server answers COPY FROM STDIN with PGRES_COPY_IN. Anything else, such as a missing
    // partition for the day, stops here with its error.
    if (started.status() != PGRES_COPY_IN) {
        error = started.error();
        return false;
    }
    const std::size_t kPiece = 1u << 20;
    CopyRows rows;
    // Positions count from 0 in the order the source gives the entries. Together with upload_id
    // and received_day they make each row's primary key.
    int32_t position = 0;
    bool sent = true;
    std::string unread;
    bool read = entries(
        [&](const UploadEntry& entry) {
            PostgresqlStore::addSessionRow(rows, day, uploadId, position++, broadcaster, server, entry);
            // The buffer is sent once it reaches kPiece bytes, so memory holds about one piece
            // however many entries the upload has. A failed send makes the visitor return false,
            // which stops the source.
            if (rows.data().size() >= kPiece) {
                sent = PQputCopyData(connection, rows.data().data(), static_cast<int>(rows.data().size())) == 1;
                rows.clear();
            }
            return sent;
        },
        unread);
    if (read && sent) {
        // This is what is still buffered, in the form finish() gives it to end the stream.
        const std::string& last = rows.finish();
        sent = PQputCopyData(connection, last.data(), static_cast<int>(last.size())) == 1;
    }
    bool whole = read && sent;
    // Passing an error text makes the server abort the COPY, so none of the rows already sent are
    // kept. The caller then rolls the transaction back.
    if (PQputCopyEnd(connection, whole ? nullptr : "not sent") != 1) whole = false;
    Result done(PQgetResult(connection));
    bool ok = whole && done.status() == PGRES_COMMAND_OK;
    if (!ok) {
        // Reports the source's own reason when it stopped reading while the sends went through.
        // Otherwise it reports the server's error for the COPY, or failing that, the connection's
        // error.
        error = !read && sent ? unread : done.get() != nullptr ? done.error() : trimmed(PQerrorMessage(connection));
    }
    // Drain the rest, so the connection is ready for the next statement.
    while (PGresult* more = PQgetResult(connection)) PQclear(more);
    return ok;
}

EntrySource entriesOf(const std::vector<UploadEntry>& entries) {
    // Holds the vector by reference, so the source is usable only while entries lives. It never
    // sets the error text.
    return [&entries](const EntryVisitor& visit, std::string&) {
        for (const UploadEntry& entry : entries) {
            if (!visit(entry)) return false;
        }
        return true;
    };
}

// Every connection gets this notice processor, which drops notices such as those from IF NOT
// EXISTS.
void quiet(void*, const char*) {}

// A connection the server closed while it sat idle (a restart, a
// terminated backend, an idle time-out) has said so on its socket by now.
bool stillOpen(PGconn* connection) {
    // libpq's sockets never block: this only takes what has arrived (a
    // closing server's last message, say).
    if (PQconsumeInput(connection) != 1 || PQstatus(connection) != CONNECTION_OK) return false;
    // Then nothing may be left: the end of the stream, or bytes an idle
    // connection should never get, both mean a connection not to use.
    char byte;
    // Peeks at one byte without taking it or waiting. A byte or the end of the stream (got >= 0)
    // means the connection is not to be used, and only "nothing to read yet" keeps it.
    ssize_t got = recv(PQsocket(connection), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Uploads hold it shared, rebuilds alone: a rebuild rewrites rows that
// uploads append to.
const long long kRollupLock = 0x7176726f6c6c75;  // "qvrollu"

// The sketches' parameters, spelled out so that no session default
// (hll_set_defaults) changes what is kept: 2^11 registers of 5 bits, exact
// (explicit) while small.
const char kSketchType[] = "hll(11, 5, -1, 1)";

// An array parameter in PostgreSQL's text form.
class ArrayText {
public:
    ArrayText& number(int64_t value) {
        // Separates elements with commas; text() adds the braces.
        separate();
        text_ += std::to_string(value);
        return *this;
    }
    ArrayText& bytes(const std::string& value) {
        static const char kHex[] = "0123456789abcdef";
        separate();
        // Each element is a quoted bytea hex literal. The C++ literal emits a quote, two
        // backslashes and an x, and the array parser turns the pair into one backslash. The server
        // then reads \x4142 as the bytes of "AB".
        text_ += "\"\\\\x";
        for (unsigned char c : value) {
            text_ += kHex[c >> 4];
            text_ += kHex[c & 15];
        }
        text_ += '"';
        return *this;
    }
    // Without elements the text is {}, an empty array, which the unnest queries read as no rows.
    std::string text() const { return "{" + text_ + "}"; }

private:
    void separate() {
        if (!text_.empty()) text_ += ',';
    }
    std::string text_;
};

// Writes four bytes, most significant first: 258 becomes 00 00 01 02.
void appendBigEndian(std::string& out, uint32_t value) {
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>((value >> 16) & 0xff),
                           static_cast<char>((value >> 8) & 0xff), static_cast<char>(value & 0xff)};
    out.append(bytes, 4);
}

// A one-dimensional array without nulls in PostgreSQL's binary form: what
// a large array costs the server least to read (no text to parse, bytea
// without hex). Element types: bigint, integer or bytea.
class ArrayBinary {
public:
    // The element types' oids, which binary() writes into the array header.
    enum Type : uint32_t { Bigint = 20, Integer = 23, Bytea = 17 };
    explicit ArrayBinary(Type type) : type_(type) {}
    ArrayBinary& number(int64_t value) {
        // Each element is its length, 4 or 8, followed by its value. An Integer array keeps only
        // the low 32 bits, and a bigint is written as its high word, then its low word.
        if (type_ == Integer) {
            word(4);
            word(static_cast<uint32_t>(static_cast<int32_t>(value)));
        } else {
            word(8);
            word(static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32));
            word(static_cast<uint32_t>(value & 0xffffffff));
        }
        ++count_;
        return *this;
    }
    ArrayBinary& bytes(const std::string& value) {
        // A bytea element is its length, then its bytes as they are.
        word(static_cast<uint32_t>(value.size()));
        elements_ += value;
        ++count_;
        return *this;
    }
    std::string binary() const {
        std::string out;
        // The header holds the dimension count, then a has-nulls flag of 0, then the element oid.
        // The count is 0 for an empty array, which then has no dimension fields. A non-empty array
        // adds its length and a lower bound of 1.
        appendBigEndian(out, count_ == 0 ? 0 : 1);  // dimensions
        appendBigEndian(out, 0);                    // no nulls
        appendBigEndian(out, type_);
        if (count_ != 0) {
            appendBigEndian(out, count_);
            appendBigEndian(out, 1);  // lower bound
        }
        return out + elements_;
    }

private:
    void word(uint32_t value) { appendBigEndian(elements_, value); }
    Type type_;
    uint32_t count_ = 0;
    std::string elements_;
};

// The lock of one auditor's visits (see PostgresqlStore).
long long auditorLock(const std::string& broadcaster, const std::string& server) {
    // Builds the advisory key of one auditor, a broadcaster and server pair. It is visitKey of
    // those two with the other parts empty, reinterpreted as a signed key. storeUpload takes it
    // alone, so one auditor's uploads write their rollups one after another while other auditors'
    // uploads go on.
    return static_cast<long long>(visitKey(broadcaster, server, std::string(), std::string(), std::string()));
}

// The readable pieces of an upload, as its entries are written.
struct UploadPieces {
    std::string broadcaster;
    std::string server;
    // Maps each distinct presentation to its place in names; its first sighting appends it there.
    std::map<std::string, int64_t> presentations;  // to an index, then to the feed
    std::vector<std::string> names;
    // Only readable entries give pieces, kept in entry order.
    std::vector<RollupPiece> pieces;                // feed: the presentation's index until resolved

    void add(const UploadEntry& entry) {
        int64_t start = 0, end = 0;
        // Damaged entries, and those whose start or end auditorTime cannot read, give no piece.
        // This is the same rule that leaves start_at and end_at null.
        if (entry.damaged || !auditorTime(entry.start, start) || !auditorTime(entry.end, end)) return;
        auto known = presentations.emplace(entry.presentation, static_cast<int64_t>(names.size()));
        if (known.second) names.push_back(entry.presentation);
        RollupPiece piece;
        // feed holds the index into names until keepUploadRollups swaps in the feed's id. An
        // upload of presentations X, Y, X gives pieces with feeds 0, 1, 0 and names [X, Y].
        piece.feed = known.first->second;
        piece.listener = listenerKey(entry.clientId, entry.address);
        piece.visit = visitKey(broadcaster, server, entry.presentation, entry.clientId, entry.address);
        piece.start = start;
        piece.end = end;
        pieces.push_back(piece);
    }
};

// The feeds of one auditor's presentations, made when missing; ids in the
// order of names.
bool feedIds(PGconn* connection, const std::string& broadcaster, const std::string& server,
             const std::vector<std::string>& names, std::vector<int64_t>& ids, std::string& error) {
    // The presentations are sent as one bytea array in text form.
    ArrayText wanted;
    for (const std::string& name : names) wanted.bytes(name);
    std::string array = wanted.text();
    std::map<std::string, int64_t> found;
    // A feed another receiver made after this statement's snapshot is not
    // among its rows: the next round sees it.
    for (int round = 0; round < 3 && found.size() < names.size(); ++round) {
        Params params;
        params.bytes(broadcaster).bytes(server).text(array);
        // Inserts the names not made yet and returns their ids, then adds the rows already there.
        // The sha256 comparisons let the unique index on digests find those rows, and the plain
        // comparisons make the match exact. A name that another transaction inserted after the
        // snapshot is returned by neither part.
        Result result(runSql(connection,
                             "WITH wanted AS (SELECT DISTINCT p FROM unnest($3::bytea[]) AS p),"
                             " made AS (INSERT INTO audience_feeds(broadcaster, presentation, server)"
                             " SELECT $1, p, $2 FROM wanted ON CONFLICT DO NOTHING RETURNING id, presentation)"
                             " SELECT id, presentation FROM made UNION ALL SELECT f.id, f.presentation"
                             " FROM audience_feeds f JOIN wanted w ON sha256(f.presentation) = sha256(w.p)"
                             " AND f.presentation = w.p WHERE sha256(f.broadcaster) = sha256($1::bytea)"
                             " AND sha256(f.server) = sha256($2::bytea) AND f.broadcaster = $1 AND f.server = $2",
                             params));
        if (!result.ok()) {
            error = result.error();
            return false;
        }
        // found is keyed by the presentation's bytes, so a name returned twice keeps one id.
        for (int row = 0; row < result.rows(); ++row) found[result.cell(row, 1)] = result.integer(row, 0);
    }
    ids.clear();
    for (const std::string& name : names) {
        auto it = found.find(name);
        // A name still missing after three rounds fails the whole upload rather than append rows
        // without a feed.
        if (it == found.end()) {
            error = "cannot make the audience feeds";
            return false;
        }
        ids.push_back(it->second);
    }
    return true;
}

// The stored rows' marks the rollups ask for: those of the rows an upload's
// pieces name are read in one statement first, any other when asked.
class StoredRows {
public:
    explicit StoredRows(PGconn* connection) : connection_(connection) {}

    // Only keys not asked for before are read. Each is entered as empty first, so a row that does
    // not exist later reads as empty marks without another query.
    bool prefetch(const std::set<RollupRowKey>& rows, std::string& error) {
        ArrayBinary feeds(ArrayBinary::Bigint), months(ArrayBinary::Integer), listeners(ArrayBinary::Bigint);
        bool any = false;
        for (const RollupRowKey& row : rows) {
            if (!known_.emplace(row, std::string()).second) continue;
            feeds.number(std::get<0>(row));
            months.number(std::get<1>(row));
            listeners.number(storedKey(std::get<2>(row)));
            any = true;
        }
        if (!any) return true;
        Params params;
        // Three binary arrays, one element per key, which unnest zips into rows.
        params.binary(feeds.binary()).binary(months.binary()).binary(listeners.binary());
        // One look-up of the key per row asked (LIMIT keeps the planner from
        // a join that reads the whole table).
        Result found(runSql(connection_,
                            "SELECT k.feed, k.month, k.listener, a.marks"
                            " FROM unnest($1::bigint[], $2::int[], $3::bigint[]) AS k(feed, month, listener),"
                            " LATERAL (SELECT marks FROM audience WHERE month = k.month AND feed = k.feed"
                            " AND listener = k.listener LIMIT 1) a",
                            params));
        if (!found.ok()) {
            error = found.error();
            return false;
        }
        for (int row = 0; row < found.rows(); ++row) {
            // Overwrites the empty entries of the rows that were found.
            known_[RollupRowKey(found.integer(row, 0), found.integer(row, 1),
                                static_cast<uint64_t>(found.integer(row, 2)))] = found.cell(row, 3);
        }
        return true;
    }

    RollupNeighbours neighbours() {
        RollupNeighbours stored;
        // Serves any key: prefetched marks when known, otherwise one query for that row. The
        // answer, empty when there is no row, is kept for the next ask. The marks are appended to
        // the caller's text, not put in its place.
        stored.marksOf = [this](int64_t feed, int64_t month, uint64_t listener, std::string& marks,
                                std::string& error) {
            const RollupRowKey key(feed, month, listener);
            auto known = known_.find(key);
            if (known == known_.end()) {
                Result found(runSql(connection_,
                                    "SELECT marks FROM audience WHERE month = $1 AND feed = $2 AND listener = $3",
                                    Params().number(month).number(feed).number(storedKey(listener))));
                if (!found.ok()) {
                    error = found.error();
                    return false;
                }
                known = known_.emplace(key, found.rows() == 1 ? found.cell(0, 0) : std::string()).first;
            }
            marks += known->second;
            return true;
        };
        // The callback captures this, so the StoredRows must outlive every use of what it returns.
        // keepUploadRollups and rollupsOfDays use it only within their own scope.
        return stored;
    }

private:
    PGconn* connection_;
    std::map<RollupRowKey, std::string> known_;
};

// One listener that counts in an hour of a feed's day: the sketches' rows.
struct Qualified {
    int64_t feed;
    int64_t day;
    int hour;
    int64_t listener;
    // Orders by every field, so a set keeps each listener once per feed, day and hour.
    bool operator<(const Qualified& other) const {
        return std::tie(feed, day, hour, listener) < std::tie(other.feed, other.day, other.hour, other.listener);
    }
};

// The hours in which a row's listener has kRollupMinQuarter seconds in one
// quarter-hour, on the days of days only when it is given.
void qualify(int64_t feed, int64_t month, uint64_t listener, const char* data, std::size_t size,
             const std::set<int64_t>* days, std::set<Qualified>& out) {
    std::vector<AudienceEntry> entries;
    // Entries that cannot be decoded qualify nothing, and no error is raised.
    if (!decodeAudienceEntries(data, size, entries)) return;
    std::map<int, int64_t> seconds;
    for (const AudienceEntry& entry : entries) {
        // Seconds are summed per quarter-hour slot, where a slot counts quarters from the month's
        // first day.
        if (entry.kind == AudienceKind::Seconds) seconds[entry.slot] += entry.value;
    }
    const int64_t firstDay = utcDay(monthStart(month));
    for (const auto& slot : seconds) {
        // For example, slot kQuartersPerDay + 5 falls on the month's second day, in hour 5 / 4 =
        // 1.
        const int64_t day = firstDay + slot.first / kQuartersPerDay;
        // A quarter below kRollupMinQuarter seconds does not qualify. When days is given, only
        // quarters on those days count.
        if (slot.second < kRollupMinQuarter || (days != nullptr && days->count(day) == 0)) continue;
        out.insert(Qualified{feed, day, (slot.first % kQuartersPerDay) / 4, storedKey(listener)});
    }
}

// Adds the qualified listeners to their hours' sketches.
bool addToSketches(PGconn* connection, const std::set<Qualified>& qualified, std::string& error) {
    if (qualified.empty()) return true;
    ArrayText feeds, days, hours, listeners;
    for (const Qualified& one : qualified) {
        feeds.number(one.feed);
        days.number(one.day);
        hours.number(one.hour);
        listeners.number(one.listener);
    }
    Params params;
    params.text(feeds.text()).text(days.text()).text(hours.text()).text(listeners.text());
    // One statement serves every qualified listener. Listeners are grouped by feed, day and hour
    // and hashed into a sketch with the parameters of kSketchType. hll_union merges the result
    // into the sketch already kept, if there is one.
    Result added(runSql(connection,
                        "INSERT INTO audience_sketches(feed, day, hour, sketch)"
                        " SELECT feed, day, hour, hll_add_agg(hll_hash_bigint(listener), 11, 5, -1, 1)"
                        " FROM unnest($1::bigint[], $2::int[], $3::int[], $4::bigint[]) AS q(feed, day, hour, listener)"
                        " GROUP BY feed, day, hour ON CONFLICT (feed, day, hour)"
                        " DO UPDATE SET sketch = hll_union(audience_sketches.sketch, excluded.sketch)",
                        params));
    if (!added.ok()) {
        error = added.error();
        return false;
    }
    return true;
}

// Keeps the rollups of an upload's new pieces, in its transaction: the
// marks of the rows they name read in one statement, every row's entries and
// marks appended in another, which also notes the feeds' days whose cume
// sketches are no longer what the rows give (refreshSketches makes them
// again when they are asked for: adding to them here cost more than the rest
// of the rollups together).
bool keepUploadRollups(PGconn* connection, UploadPieces& upload,
                       const std::vector<int64_t>& ids, bool sketches, std::string& error) {
    if (upload.pieces.empty()) return true;
    // Replaces each index into upload.names with the feed id that the caller's ids hold in the
    // same order.
    for (RollupPiece& piece : upload.pieces) piece.feed = ids[static_cast<std::size_t>(piece.feed)];
    StoredRows stored(connection);
    // Reads the marks of every row the pieces name, in one statement, before rollupAppends asks
    // for them.
    if (!stored.prefetch(rollupRowsAsked(upload.pieces), error)) return false;
    std::vector<RollupAppend> appends;
    if (!rollupAppends(upload.pieces, stored.neighbours(), appends, error)) return false;
    if (appends.empty()) return true;
    ArrayBinary feeds(ArrayBinary::Bigint), months(ArrayBinary::Integer), listeners(ArrayBinary::Bigint),
        entries(ArrayBinary::Bytea), marks(ArrayBinary::Bytea);
    std::set<std::pair<int64_t, int64_t>> staleDays;  // feed, day
    std::vector<AudienceEntry> decoded;
    for (const RollupAppend& append : appends) {
        feeds.number(append.feed);
        months.number(append.month);
        listeners.number(storedKey(append.listener));
        entries.bytes(append.entries);
        marks.bytes(append.marks);
        // Without sketches, no day is marked stale.
        if (!sketches) continue;
        const int64_t firstDay = utcDay(monthStart(append.month));
        decoded.clear();
        decodeAudienceEntries(append.entries.data(), append.entries.size(), decoded);
        for (const AudienceEntry& entry : decoded) {
            // Marks each feed and day that gets seconds appended, since its sketches no longer
            // match the rows.
            if (entry.kind == AudienceKind::Seconds) staleDays.emplace(append.feed, firstDay + entry.slot / kQuartersPerDay);
        }
    }
    Params params;
    params.binary(feeds.binary())
        .binary(months.binary())
        .binary(listeners.binary())
        .binary(entries.binary())
        .binary(marks.binary());
    std::string append;
    // $6 and $7 exist only when there are stale days. The CTE that uses them is added only then,
    // so the parameter count matches the statement.
    if (!staleDays.empty()) {
        ArrayBinary staleFeeds(ArrayBinary::Bigint), days(ArrayBinary::Integer);
        for (const auto& one : staleDays) {
            staleFeeds.number(one.first);
            days.number(one.second);
        }
        params.binary(staleFeeds.binary()).binary(days.binary());
        append = "WITH stale AS (INSERT INTO audience_sketch_stale(feed, day)"
                 " SELECT * FROM unnest($6::bigint[], $7::int[]) ON CONFLICT DO NOTHING) ";
    }
    // An existing row gets the new entries and marks concatenated to its own. Uploads only ever
    // append; rebuildDays is what rewrites a row whole.
    append += "INSERT INTO audience(feed, month, listener, entries, marks)"
              " SELECT * FROM unnest($1::bigint[], $2::int[], $3::bigint[], $4::bytea[], $5::bytea[])"
              " ON CONFLICT (feed, month, listener) DO UPDATE SET"
              " entries = audience.entries || excluded.entries, marks = audience.marks || excluded.marks";
    Result appended(runSql(connection, append.c_str(), params));
    if (!appended.ok()) {
        error = appended.error();
        return false;
    }
    return true;
}

// Streams the rows of a query, one at a time; false with the first error.
bool streamRows(PGconn* connection, const std::string& sql, const Params& params,
                const std::function<void(const Result&)>& row, std::string& error) {
    // Single-row mode hands over each row as its own result, so a long answer is never held whole.
    if (PQsendQueryParams(connection, sql.c_str(), params.count(), nullptr, params.values(), params.lengths(),
                          params.formats(), 1) != 1 ||
        PQsetSingleRowMode(connection) != 1) {
        // Drains whatever results a half-sent query left, so the connection can be used again.
        error = trimmed(PQerrorMessage(connection));
        while (PGresult* rest = PQgetResult(connection)) PQclear(rest);
        return false;
    }
    bool ok = true;
    while (PGresult* next = PQgetResult(connection)) {
        Result one(next);
        // Each row arrives as PGRES_SINGLE_TUPLE and the end as PGRES_TUPLES_OK with no rows. Any
        // other status is an error, and only the first error is kept.
        if (one.status() == PGRES_SINGLE_TUPLE) {
            // Read to the end whatever happens, so the connection is ready again.
            if (!ok) continue;
            // An exception from the callback becomes the error text, and the remaining rows are
            // read and dropped.
            try {
                row(one);
            } catch (const std::exception& failure) {
                ok = false;
                error = failure.what();
            }
        } else if (one.status() != PGRES_TUPLES_OK && ok) {
            ok = false;
            error = one.error();
        }
    }
    return ok;
}

// Every readable piece the days [fromDay, toDay] need (see rollupDays):
// those with a second in the window [$1, $2] (one whose end reads before its
// start spans from its end to its start). The search on starts finds the
// usual ones, the partial index the rest.
const char kWindowFrom[] = " FROM sessions s JOIN uploads u ON u.id = s.upload_id";
// The first branch finds ordinary pieces. They start at most 604800 seconds (seven days) before
// the window, and either end at or after its start or start within it. The second branch finds
// long and reversed pieces by the same predicate as sessions_long, so that index serves it.
const char kWindowWhere[] =
    " WHERE s.start_at IS NOT NULL AND s.end_at IS NOT NULL AND ("
    "(s.start_at BETWEEN $1::bigint - 604800 AND $2 AND (s.end_at >= $1 OR s.start_at >= $1))"
    " OR ((s.end_at - s.start_at > 604800 OR s.end_at < s.start_at) AND greatest(s.start_at, s.end_at) >= $1"
    " AND least(s.start_at, s.end_at) <= $2))";

// The rows of the days [fromDay, toDay] rebuilt from the pieces (each with
// the entries of those days only); the feeds of those pieces are made when
// missing.
bool rollupsOfDays(PGconn* connection, int64_t fromDay, int64_t toDay, std::vector<RollupAppend>& rows,
                   std::string& error) {
    // The start of fromDay in seconds, and the start of the day after toDay. Days 10 to 12 give
    // 864000 and 1123200.
    const int64_t windowFrom = fromDay * 86400, windowTo = (toDay + 1) * 86400;
    Params window;
    window.number(windowFrom).number(windowTo);
    // First makes every feed that a piece in the window names, with null names taken as empty
    // bytes the way the join below matches them. The join then finds a feed for every piece.
    Result made(runSql(connection,
                       (std::string("INSERT INTO audience_feeds(broadcaster, presentation, server)"
                                    " SELECT DISTINCT coalesce(s.broadcaster, ''::bytea),"
                                    " coalesce(s.presentation, ''::bytea), coalesce(u.host, ''::bytea)") +
                        kWindowFrom + kWindowWhere + " ON CONFLICT DO NOTHING")
                           .c_str(),
                       window));
    if (!made.ok()) {
        error = made.error();
        return false;
    }
    std::vector<RollupPiece> pieces;
    // Streams the pieces row by row. Each becomes a piece with its feed id, its listener key, and
    // the visit stored with it.
    bool read = streamRows(connection,
                           std::string("SELECT f.id, s.client_id, s.address, s.visit, s.start_at, s.end_at") +
                               kWindowFrom +
                               " JOIN audience_feeds f ON f.broadcaster = coalesce(s.broadcaster, ''::bytea)"
                               " AND f.presentation = coalesce(s.presentation, ''::bytea)"
                               " AND f.server = coalesce(u.host, ''::bytea)" +
                               kWindowWhere,
                           window,
                           [&](const Result& row) {
                               RollupPiece piece;
                               piece.feed = row.integer(0, 0);
                               piece.listener = listenerKey(row.cell(0, 1), row.cell(0, 2));
                               // The visit as addSessionRow or fillVisits stored it, read back as
                               // unsigned.
                               piece.visit = static_cast<uint64_t>(row.integer(0, 3));
                               piece.start = row.integer(0, 4);
                               piece.end = row.integer(0, 5);
                               pieces.push_back(piece);
                           },
                           error);
    if (!read) return false;
    // No prefetch here: rollupDays asks for marks row by row, and each row is read once and kept.
    StoredRows stored(connection);
    return rollupDays(pieces, windowFrom, windowTo, stored.neighbours(), fromDay, toDay, rows, error);
}

using RowKey = std::tuple<int64_t, int64_t, int64_t>;  // feed, month, stored listener

// Writes rows as they are to be (an empty one is deleted).
bool putRows(PGconn* connection, const std::vector<std::pair<RowKey, RollupRowBytes>>& rows, std::string& error) {
    // Each row is given whole. A row with neither entries nor marks is deleted, and any other row
    // is inserted or replaced.
    if (rows.empty()) return true;
    ArrayText feeds, months, listeners, entries, marks;
    for (const auto& row : rows) {
        feeds.number(std::get<0>(row.first));
        months.number(std::get<1>(row.first));
        listeners.number(std::get<2>(row.first));
        entries.bytes(row.second.entries);
        marks.bytes(row.second.marks);
    }
    Params params;
    params.text(feeds.text()).text(months.text()).text(listeners.text()).text(entries.text()).text(marks.text());
    Result put(runSql(connection,
                      "WITH v AS (SELECT * FROM unnest($1::bigint[], $2::int[], $3::bigint[], $4::bytea[], $5::bytea[])"
                      " AS v(feed, month, listener, entries, marks)),"
                      " gone AS (DELETE FROM audience a USING v WHERE a.feed = v.feed AND a.month = v.month"
                      " AND a.listener = v.listener AND length(v.entries) = 0 AND length(v.marks) = 0)"
                      " INSERT INTO audience(feed, month, listener, entries, marks) SELECT * FROM v"
                      " WHERE length(v.entries) > 0 OR length(v.marks) > 0"
                      " ON CONFLICT (feed, month, listener) DO UPDATE SET entries = excluded.entries,"
                      " marks = excluded.marks",
                      params));
    if (!put.ok()) {
        error = put.error();
        return false;
    }
    return true;
}

// Reads the rollup rows of the months [fromMonth, toMonth] through a cursor
// (a month of a fleet is not held whole), in the caller's transaction.
bool eachStoredRow(PGconn* connection, int64_t fromMonth, int64_t toMonth,
                   const std::function<bool(const RowKey&, const RollupRowBytes&)>& row, std::string& error) {
    // A cursor without HOLD lives only inside a transaction, which every caller has open. The
    // month bounds are numbers written into the text.
    std::string declare = "DECLARE audience_rows NO SCROLL CURSOR FOR SELECT feed, month, listener, entries, marks"
                          " FROM audience WHERE month BETWEEN " +
                          std::to_string(fromMonth) + " AND " + std::to_string(toMonth);
    if (!command(connection, declare.c_str(), error)) return false;
    for (;;) {
        // Fetches 2000 rows at a time until a fetch returns none.
        Result batch(runSql(connection, "FETCH 2000 FROM audience_rows"));
        if (!batch.ok()) {
            error = batch.error();
            return false;
        }
        if (batch.rows() == 0) break;
        for (int i = 0; i < batch.rows(); ++i) {
            if (!row(RowKey(batch.integer(i, 0), batch.integer(i, 1), batch.integer(i, 2)),
                     RollupRowBytes{batch.cell(i, 3), batch.cell(i, 4)})) {
                // The callback can stop the reading early; the cursor is then left to end with the
                // transaction.
                return false;
            }
        }
    }
    return command(connection, "CLOSE audience_rows", error);
}

// Rebuilds the rollups (and sketches) of the days [fromDay, toDay] from the
// pieces, in the caller's transaction, which holds the rollups' lock alone.
bool rebuildDays(PGconn* connection, int64_t fromDay, int64_t toDay, bool sketches, std::string& error) {
    std::vector<RollupAppend> rebuilt;
    // Gets the rows that these days' pieces give, each holding only these days' entries.
    if (!rollupsOfDays(connection, fromDay, toDay, rebuilt, error)) return false;
    std::map<RowKey, RollupRowBytes> fresh;
    std::set<Qualified> qualified;
    for (RollupAppend& row : rebuilt) {
        if (sketches) {
            qualify(row.feed, row.month, row.listener, row.entries.data(), row.entries.size(), nullptr, qualified);
        }
        // Several appends to one row are joined into one, with entries and marks each concatenated
        // in order.
        RollupRowBytes& bytes = fresh[RowKey(row.feed, row.month, storedKey(row.listener))];
        bytes.entries += row.entries;
        bytes.marks += row.marks;
    }
    // Frees the appends before the stored rows are read.
    std::vector<RollupAppend>().swap(rebuilt);
    std::vector<std::pair<RowKey, RollupRowBytes>> changed;
    bool flushed = true;
    bool read = eachStoredRow(
        connection, auditorMonth(fromDay * 86400), auditorMonth(toDay * 86400),
        [&](const RowKey& key, const RollupRowBytes& stored) {
            auto it = fresh.find(key);
            // rebuiltRow combines a stored row with what these days now give, keeping what the row
            // holds of other days. Only rows that come out different are written back.
            RollupRowBytes kept =
                rebuiltRow(stored, std::get<1>(key), fromDay, toDay, it == fresh.end() ? RollupRowBytes() : it->second);
            // Removes a row from fresh once it is seen, so what is left afterwards is rows the
            // store does not have yet.
            if (it != fresh.end()) fresh.erase(it);
            if (kept != stored) changed.emplace_back(key, std::move(kept));
            // Changes are written every 2000 rows. A failed write stops the cursor through the
            // callback returning false.
            if (changed.size() >= 2000) {
                flushed = putRows(connection, changed, error);
                changed.clear();
            }
            return flushed;
        },
        error);
    if (!read) return false;
    for (auto& row : fresh) changed.emplace_back(row.first, std::move(row.second));
    if (!putRows(connection, changed, error)) return false;
    if (!sketches) return true;
    // Every feed's sketches of these days are deleted and made again from the rebuilt rows alone.
    Result gone(runSql(connection, "DELETE FROM audience_sketches WHERE day BETWEEN $1::bigint AND $2::bigint",
                       Params().number(fromDay).number(toDay)));
    if (!gone.ok()) {
        error = gone.error();
        return false;
    }
    return addToSketches(connection, qualified, error);
}

// Rebuilds a stretch of days at most a week at a time, within one month:
// the pieces of a week are held, the month's rows are read once a week.
bool rebuildStretch(PGconn* connection, int64_t fromDay, int64_t toDay, bool sketches, std::string& error) {
    for (int64_t day = fromDay; day <= toDay;) {
        // The last day of the current day's month, which is the day before the next month's first
        // day.
        int64_t monthEnd = utcDay(monthStart(auditorMonth(day * 86400) + 1)) - 1;
        // Takes at most seven days, never past the month's end or toDay. Starting on the 28th of a
        // 30-day month, the first round covers the 28th to the 30th and the next starts on the
        // 1st.
        int64_t last = std::min({toDay, monthEnd, day + 6});
        if (!rebuildDays(connection, day, last, sketches, error)) return false;
        day = last + 1;
    }
    return true;
}

// The days whose rollups the pieces a query selects (from sessions s, after
// WHERE) take part in: their own, and those of the neighbours whose
// standing they decide (a short one lies within kRollupMinSession of them).
bool touchedDays(PGconn* connection, const std::string& where, const Params& params, std::set<int64_t>& days,
                 std::string& error) {
    // Each matching piece gives every day from its earlier end minus kRollupMinSession to its
    // later end plus kRollupMinSession. Dividing by 86400.0 before floor keeps days before 1970
    // right. where is SQL text over sessions s and may use params as $1 onwards.
    std::string sql =
        "SELECT DISTINCT d FROM sessions s, generate_series("
        "floor((least(s.start_at, s.end_at) - " + std::to_string(kRollupMinSession) + ") / 86400.0)::bigint,"
        " floor((greatest(s.start_at, s.end_at) + " + std::to_string(kRollupMinSession) + ") / 86400.0)::bigint)"
        " AS d WHERE s.start_at IS NOT NULL AND s.end_at IS NOT NULL AND " + where;
    Result result(runSql(connection, sql.c_str(), params));
    if (!result.ok()) {
        error = result.error();
        return false;
    }
    for (int row = 0; row < result.rows(); ++row) days.insert(result.integer(row, 0));
    return true;
}

void addTouchedDays(const std::vector<UploadEntry>& entries, std::set<int64_t>& days) {
    for (const UploadEntry& entry : entries) {
        int64_t start = 0, end = 0;
        // Applies the same rule as touchedDays to entries not stored yet; damaged and unreadable
        // entries touch no day.
        if (entry.damaged || !auditorTime(entry.start, start) || !auditorTime(entry.end, end)) continue;
        for (int64_t day = utcDay(std::min(start, end) - kRollupMinSession);
             day <= utcDay(std::max(start, end) + kRollupMinSession); ++day) {
            days.insert(day);
        }
    }
}

// Rebuilds every stretch of consecutive days in days.
bool rebuildDaySet(PGconn* connection, const std::set<int64_t>& days, bool sketches, std::string& error) {
    for (auto it = days.begin(); it != days.end();) {
        int64_t first = *it, last = *it;
        // Extends last while the next day follows it, so {3, 4, 5, 9} gives the stretches 3 to 5
        // and 9 to 9.
        for (++it; it != days.end() && *it == last + 1; ++it) last = *it;
        if (!rebuildStretch(connection, first, last, sketches, error)) return false;
    }
    return true;
}

// Makes the cume sketches of the days that uploads noted stale again from
// the rows, a feed's month at a time, each in a transaction of its own that
// holds the rollups' lock alone: no upload adds to the rows meanwhile, and
// none waits longer than one feed's month takes.
bool refreshSketches(PGconn* connection, std::string& error) {
    // Reads the stale days outside a transaction; each group is claimed again under the lock
    // below.
    Result listed(runSql(connection, "SELECT feed, day FROM audience_sketch_stale"));
    if (!listed.ok()) {
        error = listed.error();
        return false;
    }
    std::set<std::pair<int64_t, int64_t>> groups;  // feed, month
    for (int row = 0; row < listed.rows(); ++row) {
        // Groups the days by feed and month, so each group's rows are read in one pass.
        groups.emplace(listed.integer(row, 0), auditorMonth(listed.integer(row, 1) * 86400));
    }
    for (const auto& group : groups) {
        const int64_t feed = group.first, month = group.second;
        const int64_t firstDay = utcDay(monthStart(month)), lastDay = utcDay(monthStart(month + 1)) - 1;
        if (!command(connection, "BEGIN", error)) return false;
        bool done = lockUntilCommit(connection, kRollupLock, error);
        std::set<int64_t> days;
        if (done) {
            // The days are taken under the lock. If another refresh took them first, this one gets
            // none and commits nothing.
            Result taken(runSql(connection,
                                "DELETE FROM audience_sketch_stale WHERE feed = $1::bigint"
                                " AND day BETWEEN $2::bigint AND $3::bigint RETURNING day",
                                Params().number(feed).number(firstDay).number(lastDay)));
            done = taken.ok();
            if (!done) error = taken.error();
            for (int row = 0; done && row < taken.rows(); ++row) days.insert(taken.integer(row, 0));
        }
        std::set<Qualified> qualified;
        if (done && !days.empty()) {
            // Streams every listener row of the feed's month, qualifying listeners only on the
            // taken days.
            done = streamRows(connection, "SELECT listener, entries FROM audience WHERE feed = $1::bigint"
                                          " AND month = $2::bigint",
                              Params().number(feed).number(month),
                              [&](const Result& row) {
                                  const std::string entries = row.cell(0, 1);
                                  qualify(feed, month, static_cast<uint64_t>(row.integer(0, 0)), entries.data(),
                                          entries.size(), &days, qualified);
                              },
                              error);
            ArrayText dayList;
            for (int64_t day : days) dayList.number(day);
            if (done) {
                // Deletes this feed's old sketches of the taken days before the new ones are
                // added.
                Result gone(runSql(connection, "DELETE FROM audience_sketches WHERE feed = $1::bigint AND day = ANY($2::int[])",
                                   Params().number(feed).text(dayList.text())));
                done = gone.ok();
                if (!done) error = gone.error();
            }
            done = done && addToSketches(connection, qualified, error);
        }
        done = done && command(connection, "COMMIT", error);
        // Any failure rolls back, so the days taken stay marked stale for the next refresh.
        if (!done) {
            rollback(connection);
            return false;
        }
    }
    return true;
}

// Fills sessions.visit of a store brought to the rollups' format, a batch of
// rows at a time.
bool fillVisits(PGconn* connection, std::string& error) {
    // Walks every readable session in batches of 5000. Each visit key is computed in the receiver,
    // the same way addSessionRow computes it for new rows.
    if (!command(connection,
                 "DECLARE unvisited NO SCROLL CURSOR FOR SELECT s.received_day, s.upload_id, s.position,"
                 " s.broadcaster, u.host, s.presentation, s.client_id, s.address FROM sessions s"
                 " JOIN uploads u ON u.id = s.upload_id WHERE NOT s.damaged",
                 error)) {
        return false;
    }
    for (;;) {
        Result batch(runSql(connection, "FETCH 5000 FROM unvisited"));
        if (!batch.ok()) {
            error = batch.error();
            return false;
        }
        if (batch.rows() == 0) break;
        ArrayText days, uploads, positions, visits;
        for (int i = 0; i < batch.rows(); ++i) {
            days.number(batch.integer(i, 0));
            uploads.number(batch.integer(i, 1));
            positions.number(batch.integer(i, 2));
            visits.number(storedKey(visitKey(batch.cell(i, 3), batch.cell(i, 4), batch.cell(i, 5), batch.cell(i, 6),
                                             batch.cell(i, 7))));
        }
        Params params;
        params.text(days.text()).text(uploads.text()).text(positions.text()).text(visits.text());
        // Each row is found by its whole primary key, received_day included, so the update reaches
        // the right day's partition.
        Result filled(runSql(connection,
                             "UPDATE sessions s SET visit = v.visit FROM unnest($1::int[], $2::bigint[], $3::int[],"
                             " $4::bigint[]) AS v(day, upload, position, visit) WHERE s.received_day = v.day"
                             " AND s.upload_id = v.upload AND s.position = v.position",
                             params));
        if (!filled.ok()) {
            error = filled.error();
            return false;
        }
    }
    return command(connection, "CLOSE unvisited", error);
}

// The first and last day of a readable piece.
bool storedPieceDays(PGconn* connection, int64_t& firstDay, int64_t& lastDay, bool& found, std::string& error) {
    // Over every readable piece, takes the earliest of either end and the latest of either end.
    Result result(runSql(connection,
                         "SELECT min(least(start_at, end_at)), max(greatest(start_at, end_at)) FROM sessions"
                         " WHERE start_at IS NOT NULL AND end_at IS NOT NULL"));
    if (!result.ok()) {
        error = result.error();
        return false;
    }
    // Without pieces both aggregates are null, which integer would read as 0, so found tells the
    // caller instead.
    found = !PQgetisnull(result.get(), 0, 0);
    if (found) {
        firstDay = utcDay(result.integer(0, 0));
        lastDay = utcDay(result.integer(0, 1));
    }
    return true;
}


}  // namespace

// A borrowed connection, given back (or dropped, when broken) on every path.
class PostgresqlStore::Lease {
public:
    // borrow may wait for a free connection. If it fails, the Lease is empty and error says why.
    Lease(PostgresqlStore& store, std::string& error) : store_(store), connection_(store.borrow(error)) {}
    ~Lease() {
        // giveBack rolls back any transaction left open and keeps the connection only if it is
        // still usable.
        if (connection_ != nullptr) store_.giveBack(connection_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PGconn* get() const { return connection_; }
    explicit operator bool() const { return connection_ != nullptr; }

private:
    PostgresqlStore& store_;
    PGconn* connection_;
};

PostgresqlStore::PostgresqlStore() = default;

PostgresqlStore::~PostgresqlStore() {
    // Only idle connections are closed here.
    for (PGconn* connection : idle_) PQfinish(connection);
}

// The column order in which addSessionRow writes its 15 fields.
const char PostgresqlStore::kCopySessions[] =
    "COPY sessions(received_day, upload_id, position, broadcaster, presentation, start_time, end_time,"
    " client_id, address, extra, damaged, raw, start_at, end_at, visit) FROM STDIN (FORMAT binary)";

void PostgresqlStore::addSessionRows(CopyRows& rows, int64_t day, int64_t uploadId, const std::string& broadcaster,
                                     const std::string& server, const std::vector<UploadEntry>& entries) {
    int32_t position = 0;
    // Numbers positions from 0 in vector order, as copySessions does.
    for (const UploadEntry& entry : entries) addSessionRow(rows, day, uploadId, position++, broadcaster, server, entry);
}

void PostgresqlStore::addSessionRow(CopyRows& rows, int64_t day, int64_t uploadId, int32_t position,
                                    const std::string& broadcaster, const std::string& server,
                                    const UploadEntry& entry) {
    // The field count must match kCopySessions' column list.
    rows.row(15);
    rows.int4(static_cast<int32_t>(day));
    rows.int8(uploadId);
    rows.int4(position);
    rows.bytes(broadcaster);
    rows.bytes(entry.presentation);
    rows.bytes(entry.start);
    rows.bytes(entry.end);
    rows.bytes(entry.clientId);
    rows.bytes(entry.address);
    rows.bytes(entry.extra);
    rows.boolean(entry.damaged);
    // The raw text is kept for a damaged entry only.
    if (entry.damaged) {
        rows.bytes(entry.raw);
    } else {
        rows.null();
    }
    // The times as numbers, for reports: null for a damaged entry or a
    // text that is no time.
    for (const std::string* text : {&entry.start, &entry.end}) {
        int64_t seconds = 0;
        if (!entry.damaged && auditorTime(*text, seconds)) {
            rows.int8(seconds);
        } else {
            rows.null();
        }
    }
    if (entry.damaged) {
        // A damaged entry gets no visit. A readable one gets the same key that UploadPieces::add
        // and fillVisits give.
        rows.null();
    } else {
        rows.int8(storedKey(visitKey(broadcaster, server, entry.presentation, entry.clientId, entry.address)));
    }
}

bool PostgresqlStore::sessionSetting(const std::string& name, std::string& value, std::string& error) {
    Lease lease(*this, error);
    if (!lease) return false;
    // current_setting raises an error for an unknown name, and that comes back as the result's
    // error.
    Result result(runSql(lease.get(), "SELECT current_setting(CAST($1 AS text))", Params().bytes(name)));
    if (!result.ok() || result.rows() != 1) {
        error = result.ok() ? "no such setting" : result.error();
        return false;
    }
    value = result.cell(0, 0);
    return true;
}

std::string PostgresqlStore::partitionName(int64_t day) {
    // Names the table after the day's UTC date, so day 0 gives sessions_19700101. The name holds
    // only letters, digits and an underscore, which is why ensurePartition writes it into SQL
    // unquoted.
    time_t t = static_cast<time_t>(day * 86400);
    tm parts{};
    char name[40];
    gmtime_r(&t, &parts);
    strftime(name, sizeof name, "sessions_%Y%m%d", &parts);
    return name;
}

PGconn* PostgresqlStore::connect(bool prepare, std::string& error) {
    // Defaults first: what the address itself says overrides them.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"10", "qvreceiver", address_.c_str(), nullptr};
    // The final argument lets the address be a connection string or URI. PQconnectdbParams returns
    // null only when memory runs out.
    PGconn* connection = PQconnectdbParams(keys, values, 1);
    if (connection == nullptr || PQstatus(connection) != CONNECTION_OK) {
        error = "cannot connect to the PostgreSQL store: " +
                (connection == nullptr ? std::string("out of memory") : trimmed(PQerrorMessage(connection)));
        PQfinish(connection);
        return nullptr;
    }
    // Notices are dropped for every connection.
    PQsetNoticeProcessor(connection, quiet, nullptr);
    // A commit returns only once it is flushed, whatever the server, the
    // database or the role set as the default: an upload is answered after
    // its commit, and the answer lets the auditor delete its file.
    {
        Result durable(PQexec(connection, "SET synchronous_commit TO on"));
        if (!durable.ok()) {
            error = std::string("cannot make the store's commits durable: ") + durable.error();
            PQfinish(connection);
            return nullptr;
        }
    }
    for (const NamedStatement& statement : kStatements) {
        // open's connection stops before preparing, because the tables the statements name may not
        // exist yet.
        if (!prepare) break;
        Result prepared(PQprepare(connection, statement.name, statement.sql, 0, nullptr));
        if (!prepared.ok()) {
            error = std::string("cannot prepare the store's statements: ") + prepared.error();
            PQfinish(connection);
            return nullptr;
        }
    }
    return connection;
}

PGconn* PostgresqlStore::borrow(std::string& error) {
    {
        std::unique_lock<std::mutex> guard(mutex_);
        for (;;) {
            // Waits until a connection is idle or fewer than kPoolSize are open.
            returned_.wait(guard, [this] { return !idle_.empty() || open_ < kPoolSize; });
            if (idle_.empty()) break;
            // Tries the most recently returned connection first. One the server has closed is
            // freed, its slot given up, and the wait begins again.
            PGconn* connection = idle_.back();
            idle_.pop_back();
            if (stillOpen(connection)) return connection;
            PQfinish(connection);
            --open_;
        }
        // Reserves the slot under the lock and makes the connection outside it, so a slow connect
        // holds up no other borrower.
        ++open_;
    }
    PGconn* connection = connect(true, error);
    if (connection == nullptr) {
        std::lock_guard<std::mutex> guard(mutex_);
        // A failed connect frees its slot and wakes one waiter, which may try again.
        --open_;
        returned_.notify_one();
    }
    return connection;
}

void PostgresqlStore::giveBack(PGconn* connection) {
    // A connection goes back without an open transaction, so the next borrower starts outside any
    // transaction.
    rollback(connection);
    // A connection still in a transaction after the rollback, or no longer connected, is closed
    // and its slot given up.
    bool broken = PQstatus(connection) != CONNECTION_OK || PQtransactionStatus(connection) != PQTRANS_IDLE;
    if (broken) PQfinish(connection);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (broken) {
            --open_;
        } else {
            idle_.push_back(connection);
        }
    }
    // Wakes one borrower either way, since an idle connection or a free slot is now available.
    returned_.notify_one();
}

bool PostgresqlStore::open(const std::string& address, std::string& error) {
    address_ = address;
    // Its own connection: the pool's prepare statements on tables this one
    // may have to make first.
    std::unique_ptr<PGconn, void (*)(PGconn*)> owned(connect(false, error), PQfinish);
    if (!owned) return false;
    PGconn* connection = owned.get();
    auto fail = [&](const std::string& why) {
        error = "the PostgreSQL store " + why;
        rollback(connection);
        return false;
    };
    std::string message;
    // The schema lock keeps receivers that open at once from making or migrating the same tables.
    // Every step up to COMMIT is in this one transaction, so a failure leaves the store as it was.
    if (!command(connection, "BEGIN", message) || !lockUntilCommit(connection, kSchemaLock, message)) {
        return fail("cannot be opened: " + message);
    }
    // to_regclass gives null for a table that does not exist, so both columns come back as
    // booleans.
    Result tables(runSql(connection,
                         "SELECT to_regclass('qvreceiver_schema') IS NOT NULL, to_regclass('uploads') IS NOT NULL"));
    if (!tables.ok() || tables.rows() != 1) return fail("cannot be read: " + tables.error());
    bool versioned = tables.integer(0, 0) != 0;
    bool uploads = tables.integer(0, 1) != 0;
    // An uploads table without the format table belongs to something else, so nothing is made over
    // it.
    if (!versioned && uploads) return fail("database has an uploads table that is not a qvreceiver store's");
    int64_t version = kOldestMigrated;
    if (!versioned) {
        if (!command(connection, kSchema, message)) return fail("cannot be created: " + message);
    } else {
        Result format(runSql(connection, "SELECT max(format) FROM qvreceiver_schema"));
        if (!format.ok() || format.rows() != 1) return fail("cannot be read: " + format.error());
        // The highest format recorded in the table.
        version = format.integer(0, 0);
        if (version > kSchemaVersion) {
            return fail("was made by a newer qvreceiver (store format " + std::to_string(version) +
                        ", this one reads up to " + std::to_string(kSchemaVersion) + "): run that version");
        }
        if (version < kOldestMigrated) return fail("holds an unknown store format " + std::to_string(version));
    }
    if (!versioned || version < kSchemaVersion) {
        // Runs every step from the store's format up to kSchemaVersion. A store at format 5 first
        // runs kMigrations[2] and reaches 6, which is kVisitsFormat, so fillVisits and
        // kRollupIndexes follow before the next step.
        for (int64_t step = version; step < kSchemaVersion; ++step) {
            if (!command(connection, kMigrations[step - kOldestMigrated], message)) {
                return fail("cannot be brought to format " + std::to_string(step + 1) + ": " + message);
            }
            if (step + 1 == kVisitsFormat &&
                (!fillVisits(connection, message) || !command(connection, kRollupIndexes, message))) {
                return fail("cannot be brought to format " + std::to_string(step + 1) + ": " + message);
            }
        }
        // The format table keeps a single row, the current format.
        std::string stamp = "DELETE FROM qvreceiver_schema; INSERT INTO qvreceiver_schema(format) VALUES(" +
                            std::to_string(kSchemaVersion) + ")";
        if (!command(connection, stamp.c_str(), message)) return fail("cannot be stamped: " + message);
    }
    // The cume sketches need the hll extension; without it the store keeps
    // everything else.
    bool rebuild = version < kRollupFormat;
    // A failing CREATE EXTENSION would abort the whole transaction. The savepoint lets only that
    // statement be undone, so open can go on without sketches.
    if (!command(connection, "SAVEPOINT hll", message)) return fail("cannot be opened: " + message);
    // open fails here only when both the extension and the return to the savepoint fail.
    if (!command(connection, "CREATE EXTENSION IF NOT EXISTS hll", message) &&
        !command(connection, "ROLLBACK TO SAVEPOINT hll", message)) {
        return fail("cannot be opened: " + message);
    }
    // to_regtype gives null when no hll type exists, whether the extension was just made, was
    // already there, or is missing.
    Result sketches(runSql(connection, "SELECT to_regtype('hll') IS NOT NULL, to_regclass('audience_sketches') IS NOT NULL"));
    if (!sketches.ok() || sketches.rows() != 1) return fail("cannot be read: " + sketches.error());
    sketches_ = sketches.integer(0, 0) != 0;
    // A sketch table made only now is empty, so every day is rebuilt to fill it.
    if (sketches_ && sketches.integer(0, 1) == 0) {
        std::string create = std::string("CREATE TABLE audience_sketches(feed bigint NOT NULL, day integer NOT NULL,"
                                         " hour smallint NOT NULL, sketch ") +
                             kSketchType + " NOT NULL, PRIMARY KEY(feed, day, hour))";
        if (!command(connection, create.c_str(), message)) return fail("cannot be opened: " + message);
        rebuild = true;
    }
    if (sketches_ && !command(connection, "CREATE TABLE IF NOT EXISTS audience_sketch_stale(feed bigint NOT NULL,"
                                          " day integer NOT NULL, PRIMARY KEY(feed, day))",
                              message)) {
        return fail("cannot be opened: " + message);
    }
    if (rebuild) {
        int64_t firstDay = 0, lastDay = 0;
        bool found = false;
        // Rebuilds every day from the earliest piece to the latest, under the rollups' lock. A
        // store without pieces rebuilds nothing.
        if (!lockUntilCommit(connection, kRollupLock, message) ||
            !storedPieceDays(connection, firstDay, lastDay, found, message) ||
            (found && !rebuildStretch(connection, firstDay, lastDay, sketches_, message))) {
            return fail("cannot rebuild its audience rollups: " + message);
        }
    }
    if (!command(connection, "COMMIT", message)) return fail("cannot be opened: " + message);
    // A first pooled connection, so a store that opens can prepare its statements.
    Lease first(*this, error);
    return static_cast<bool>(first);
}

bool PostgresqlStore::ensurePartition(PGconn* connection, int64_t day, std::string& error) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Days this process has already made are not asked for again.
        if (partitions_.count(day) != 0) return true;
    }
    // Under the lock, "IF NOT EXISTS" cannot race another receiver making
    // the same day's table.
    std::string name = partitionName(day);
    // Day d's table takes received_day from d up to d + 1, so day 19000 gives FROM (19000) TO
    // (19001).
    std::string create = "CREATE TABLE IF NOT EXISTS " + name + " PARTITION OF sessions FOR VALUES FROM (" +
                         std::to_string(day) + ") TO (" + std::to_string(day + 1) + ")";
    // Runs in its own transaction on the caller's connection and commits before storeUpload
    // begins, so the day's table stays even if the upload then fails.
    bool done = command(connection, "BEGIN", error) && lockUntilCommit(connection, kPartitionLock, error) &&
                command(connection, create.c_str(), error) && command(connection, "COMMIT", error);
    if (!done) {
        rollback(connection);
        error = "cannot make the partition " + name + ": " + error;
        return false;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // The day is remembered only after the commit.
    partitions_.insert(day);
    return true;
}

bool PostgresqlStore::feedsOf(PGconn* connection, const std::string& broadcaster, const std::string& server,
                              const std::vector<std::string>& presentations, std::vector<int64_t>& ids,
                              std::vector<std::pair<std::string, int64_t>>& learned, std::string& error) {
    // Sizes first: no two feeds share a key.
    auto key = [&](const std::string& presentation) {
        // Broadcaster "ab", server "s" and presentation "x" give "2:1:absx", while broadcaster "a"
        // and server "bs" give "1:2:absx".
        return std::to_string(broadcaster.size()) + ':' + std::to_string(server.size()) + ':' + broadcaster + server +
               presentation;
    };
    ids.clear();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const std::string& presentation : presentations) {
            auto known = feeds_.find(key(presentation));
            // The cache is used only when it knows every name; one miss sends all the names to
            // feedIds.
            if (known == feeds_.end()) break;
            ids.push_back(known->second);
        }
    }
    if (ids.size() == presentations.size()) return true;
    if (!feedIds(connection, broadcaster, server, presentations, ids, error)) return false;
    // The new ids are handed back to be remembered after the commit, since a feed made in a
    // transaction that rolls back never exists.
    for (std::size_t i = 0; i < presentations.size(); ++i) learned.emplace_back(key(presentations[i]), ids[i]);
    return true;
}

void PostgresqlStore::rememberFeeds(const std::vector<std::pair<std::string, int64_t>>& learned) {
    // A feed's id never changes once committed, but the map is not to
    // grow without bound.
    std::lock_guard<std::mutex> guard(mutex_);
    // When the cache would grow past kKnownFeeds, it is emptied whole before the new ids go in.
    if (feeds_.size() + learned.size() > kKnownFeeds) feeds_.clear();
    for (const auto& feed : learned) feeds_[feed.first] = feed.second;
}

void PostgresqlStore::forgetPartitions() {
    std::lock_guard<std::mutex> guard(mutex_);
    // After this, ensurePartition asks the database again for each day.
    partitions_.clear();
}

ReceiverStore::StoreResult PostgresqlStore::storeUpload(const PreparedUpload& upload, const std::string* accountHash,
                                                        std::string& error) {
    Lease lease(*this, error);
    if (!lease) return StoreResult::Failed;
    PGconn* connection = lease.get();
    // The upload and its sessions belong to the UTC day it was received, which is also the
    // partition they are written to.
    int64_t day = utcDay(upload.meta.receivedAt);
    if (!ensurePartition(connection, day, error)) return StoreResult::Failed;
    auto failed = [&](const std::string& why) {
        error = why;
        rollback(connection);
        return StoreResult::Failed;
    };
    // Everything from here to COMMIT is one transaction, so a failure keeps nothing of the upload.
    if (!command(connection, "BEGIN", error)) return failed(error);
    const bool rollups = keepingRollups();
    if (rollups) {
        // Before the upload's row: a receiver storing the same file waits
        // here, not on that row while holding this lock.
        Result locked(runSql(connection, "SELECT pg_advisory_xact_lock_shared($1), pg_advisory_xact_lock($2)",
                             Params().number(kRollupLock).number(auditorLock(upload.broadcaster, upload.document.host))));
        if (!locked.ok()) return failed(locked.error());
    }
    if (accountHash != nullptr) {
        // Held until the commit: a password changed meanwhile waits for it.
        Result account(run(connection, "account_held", Params().bytes(upload.broadcaster)));
        if (!account.ok()) return failed(account.error());
        // The account must still hold the very hash the caller checked the password against.
        // Otherwise nothing is stored and NoAccount is returned.
        if (account.rows() == 0 || account.cell(0, 0) != *accountHash) {
            rollback(connection);
            return StoreResult::NoAccount;
        }
    }
    const UploadMeta& meta = upload.meta;
    const UploadDocument& document = upload.document;
    Params row;
    row.bytes(upload.broadcaster)
        .bytes(upload.fileKey)
        .bytes(upload.contentDigest)
        .number(meta.receivedAt)
        .bytes(meta.peer)
        .bytes(meta.originalFilename)
        .bytes(meta.auditorVersion)
        .bytes(meta.headerBlock)
        .bytes(document.uploadTime)
        .bytes(document.address)
        .bytes(document.host)
        .bytes(document.version)
        .number(static_cast<int64_t>(upload.entryCount))
        .number(document.damagedEntries)
        .bytes(upload.archived.compressed)
        .number(upload.archived.size)
        .bytes(upload.archived.digest);
    Result inserted(run(connection, "insert_upload", row));
    if (!inserted.ok()) return failed(inserted.error());
    // A returned row means the file is new. No row means the (broadcaster, file_key) pair is
    // already stored, and the conflict path below takes over.
    if (inserted.rows() == 1) {
        int64_t uploadId = inserted.integer(0, 0);
        UploadPieces pieces;
        pieces.broadcaster = upload.broadcaster;
        pieces.server = document.host;
        // Wraps the upload's entries so the same pass that streams them to COPY also collects the
        // rollup pieces, and the entries are read only once.
        EntrySource entries = [&upload, &pieces, rollups](const EntryVisitor& visit, std::string& why) {
            return upload.forEachEntry(
                [&](const UploadEntry& entry) {
                    if (rollups) pieces.add(entry);
                    return visit(entry);
                },
                why);
        };
        if (!copySessions(connection, day, uploadId, upload.broadcaster, document.host, upload.entryCount, entries,
                          error)) {
            // The day's table may have been pruned meanwhile.
            forgetPartitions();
            return failed(error);
        }
        std::vector<std::pair<std::string, int64_t>> learned;
        // Makes feeds and appends rollups only when rollups are kept and the upload had a readable
        // piece.
        if (rollups && !pieces.pieces.empty()) {
            std::vector<int64_t> feeds;
            if (!feedsOf(connection, pieces.broadcaster, pieces.server, pieces.names, feeds, learned, error) ||
                !keepUploadRollups(connection, pieces, feeds, sketches_, error)) {
                return failed(error);
            }
        }
        // greatest keeps last_upload and latest_start from going back when receivers commit out of
        // order, and it passes over a NULL latest start. Address, version and peer take the values
        // of the latest commit.
        Result auditor(run(connection, "upsert_auditor_upload",
                           Params()
                               .bytes(upload.broadcaster)
                               .bytes(document.host)
                               .bytes(document.address)
                               .bytes(document.version)
                               .number(meta.receivedAt)
                               .maybeNumber(upload.hasLatestStart, upload.latestStart)
                               .bytes(meta.peer)));
        if (!auditor.ok()) return failed(auditor.error());
        int64_t offset = 0;
        if (auditorUtcOffset(document.uploadTime, meta.receivedAt, offset)) {
            // auditor_offset_change runs first because it compares against the current utc_offset,
            // which auditor_offset then overwrites. Both apply only when this upload is not older
            // than the one that set the current offset.
            for (const char* statement : {"auditor_offset_change", "auditor_offset"}) {
                Result learnt(run(connection, statement,
                                  Params()
                                      .bytes(upload.broadcaster)
                                      .bytes(document.host)
                                      .number(meta.receivedAt)
                                      .number(offset)));
                if (!learnt.ok()) return failed(learnt.error());
            }
        }
        if (!command(connection, "COMMIT", error)) return failed(error);
        // The feeds made in this transaction are known to be committed only now.
        rememberFeeds(learned);
        return StoreResult::Stored;
    }
    // Stored before, by this receiver or another (whose commit the insert waited for).
    Result existing(run(connection, "existing_upload", Params().bytes(upload.broadcaster).bytes(upload.fileKey)));
    if (!existing.ok() || existing.rows() != 1) {
        return failed(existing.ok() ? "the stored upload vanished" : existing.error());
    }
    int64_t uploadId = existing.integer(0, 0);
    // Same file key and same content, so nothing is stored.
    if (existing.cell(0, 1) == upload.contentDigest) {
        rollback(connection);
        return StoreResult::Duplicate;
    }
    Params conflict;
    conflict.number(uploadId)
        .bytes(upload.contentDigest)
        .number(meta.receivedAt)
        .bytes(meta.peer)
        .bytes(meta.originalFilename)
        .bytes(meta.headerBlock)
        .bytes(document.uploadTime)
        .number(static_cast<int64_t>(upload.entryCount))
        .bytes(upload.archived.compressed)
        .number(upload.archived.size)
        .bytes(upload.archived.digest);
    Result kept(run(connection, "insert_conflict", conflict));
    if (!kept.ok()) return failed(kept.error());
    // The same conflicting content again is a duplicate of the conflict.
    if (kept.changes() == 0) {
        rollback(connection);
        return StoreResult::Duplicate;
    }
    if (!command(connection, "COMMIT", error)) return failed(error);
    return StoreResult::Conflict;
}

ReceiverStore::StoreResult PostgresqlStore::storeHeartbeat(const HeartbeatDocument& document,
                                                           const std::string& peer, int64_t receivedAt,
                                                           bool requireAccount, std::string& error) {
    Lease lease(*this, error);
    if (!lease) return StoreResult::Failed;
    PGconn* connection = lease.get();
    auto failed = [&](const std::string& why) {
        error = why;
        rollback(connection);
        return StoreResult::Failed;
    };
    // One not kept is counted all the same, in a commit of its own: every
    // heartbeat costs one commit, whoever sent it, so its time does not
    // tell whether the broadcaster has an account.
    auto notKept = [&](StoreResult result) {
        // Rolls back first, so the count is a statement of its own that commits by itself.
        rollback(connection);
        Result counted(run(connection, "heartbeat_not_kept", Params().number(receivedAt)));
        if (!counted.ok()) return failed(counted.error());
        return result;
    };
    if (!command(connection, "BEGIN", error)) return failed(error);
    if (requireAccount) {
        Result account(run(connection, "account", Params().bytes(document.broadcasterId)));
        if (!account.ok()) return failed(account.error());
        // An unknown broadcaster's heartbeat is not kept, but it still costs the counted commit.
        if (account.rows() == 0) return notKept(StoreResult::NoAccount);
    }
    // $5 is the oldest upload time that still verifies. FOR UPDATE holds the auditor row until the
    // commit, so a second heartbeat from the same auditor waits and then reads the first one's
    // time.
    Result auditor(run(connection, "heartbeat_auditor",
                       Params()
                           .bytes(document.broadcasterId)
                           .bytes(document.host)
                           .bytes(peer)
                           .bytes(document.address)
                           .number(receivedAt - kVerifyingUploadAge)));
    if (!auditor.ok()) return failed(auditor.error());
    bool verified = auditor.rows() > 0;
    if (verified) {
        // A verified heartbeat closer than kHeartbeatSpacing to the previous one is dropped as a
        // duplicate.
        if (auditor.integer(0, 0) > receivedAt - kHeartbeatSpacing) return notKept(StoreResult::Duplicate);
        Result seen(run(connection, "heartbeat_seen",
                        Params().bytes(document.broadcasterId).bytes(document.host).number(receivedAt).bytes(document.os)));
        if (!seen.ok()) return failed(seen.error());
    } else {
        Result apart(run(connection, "heartbeat_apart",
                         Params()
                             .bytes(document.broadcasterId)
                             .bytes(document.host)
                             .bytes(peer)
                             .bytes(document.address)
                             .bytes(document.version)
                             .bytes(document.os)
                             .number(receivedAt)
                             .number(receivedAt - kHeartbeatSpacing)
                             .number(kUnverifiedHosts)));
        if (!apart.ok()) return failed(apart.error());
        // No row changed in one of two cases. Either the broadcaster already has kUnverifiedHosts
        // hosts kept apart and this host is new, or this host was seen within the spacing.
        if (apart.changes() == 0) return notKept(StoreResult::Duplicate);
    }
    Params row;
    row.number(receivedAt)
        .bytes(peer)
        .bytes(document.broadcasterId)
        .bytes(document.address)
        .bytes(document.host)
        .bytes(document.kind)
        .bytes(document.version)
        .bytes(document.os)
        .number(verified ? 1 : 0);
    // verified is sent as the text 1 or 0, which the boolean column accepts.
    Result inserted(run(connection, "insert_heartbeat", row));
    if (!inserted.ok()) return failed(inserted.error());
    if (!command(connection, "COMMIT", error)) return failed(error);
    return StoreResult::Stored;
}

ReceiverStore::AccountResult PostgresqlStore::addAccount(const std::string& broadcaster,
                                                         const std::string& passwordHash, bool replace, int64_t now,
                                                         std::string& error) {
    Lease lease(*this, error);
    if (!lease) return AccountResult::Failed;
    // With replace, an existing account's hash and creation time are overwritten, so the upsert
    // always changes a row and never reports Exists. Without replace, an existing account is left
    // as it is and reported as Exists.
    Result inserted(runSql(lease.get(),
                           replace ? "INSERT INTO accounts(broadcaster, password_hash, created_at) VALUES($1,$2,$3)"
                                     " ON CONFLICT (broadcaster) DO UPDATE SET password_hash = excluded.password_hash,"
                                     " created_at = excluded.created_at"
                                   : "INSERT INTO accounts(broadcaster, password_hash, created_at) VALUES($1,$2,$3)"
                                     " ON CONFLICT (broadcaster) DO NOTHING",
                           Params().bytes(broadcaster).bytes(passwordHash).number(now)));
    if (!inserted.ok()) {
        error = inserted.error();
        return AccountResult::Failed;
    }
    return inserted.changes() == 0 ? AccountResult::Exists : AccountResult::Done;
}

ReceiverStore::AccountResult PostgresqlStore::removeAccount(const std::string& broadcaster, std::string& error) {
    Lease lease(*this, error);
    if (!lease) return AccountResult::Failed;
    // Deletes only the account row; its uploads and sessions stay.
    Result removed(runSql(lease.get(), "DELETE FROM accounts WHERE broadcaster = $1", Params().bytes(broadcaster)));
    if (!removed.ok()) {
        error = removed.error();
        return AccountResult::Failed;
    }
    return removed.changes() == 0 ? AccountResult::Missing : AccountResult::Done;
}

ReceiverStore::AccountResult PostgresqlStore::accountHash(const std::string& broadcaster, std::string& passwordHash,
                                                          std::string& error) {
    Lease lease(*this, error);
    if (!lease) return AccountResult::Failed;
    Result found(run(lease.get(), "account", Params().bytes(broadcaster)));
    if (!found.ok()) {
        error = found.error();
        return AccountResult::Failed;
    }
    if (found.rows() == 0) return AccountResult::Missing;
    passwordHash = found.cell(0, 0);
    return AccountResult::Done;
}

bool PostgresqlStore::listRows(const char* statement, const std::vector<int>& timeColumns, Rows& rows,
                               std::string& error) {
    Lease lease(*this, error);
    if (!lease) return false;
    Result result(run(lease.get(), statement));
    if (!result.ok()) {
        error = result.error();
        return false;
    }
    int columns = PQnfields(result.get());
    for (int row = 0; row < result.rows(); ++row) {
        std::vector<std::string> cells;
        for (int column = 0; column < columns; ++column) {
            bool isTime = false;
            // timeColumns lists the columns, counted from 0, that hold seconds. Those are written
            // with utcText, and a null as an empty text.
            for (int time : timeColumns) isTime = isTime || time == column;
            if (isTime) {
                cells.push_back(PQgetisnull(result.get(), row, column) ? std::string()
                                                                       : utcText(result.integer(row, column)));
            } else {
                cells.push_back(result.cell(row, column));
            }
        }
        rows.push_back(std::move(cells));
    }
    return true;
}

bool PostgresqlStore::list(Listing listing, Rows& rows, std::string& error) {
    // The prepared statement of each listing, and its columns that are times.
    switch (listing) {
    // The time columns are list_accounts' created_at and its latest upload time.
    case Listing::Accounts: return listRows("list_accounts", {1, 3}, rows, error);
    case Listing::Sessions: return listRows("list_sessions", {}, rows, error);
    // The time column is each heartbeat's received_at.
    case Listing::Heartbeats: return listRows("list_heartbeats", {0}, rows, error);
    case Listing::Damaged: return listRows("list_damaged", {}, rows, error);
    case Listing::Conflicts: return listRows("list_conflicts", {0}, rows, error);
    }
    error = "no such listing";
    return false;
}

int64_t PostgresqlStore::countUploads() {
    std::string error;
    Lease lease(*this, error);
    if (!lease) return 0;
    Result counted(runSql(lease.get(), "SELECT count(*) FROM uploads"));
    // A failure to lease a connection or to count reads as 0.
    return counted.ok() && counted.rows() == 1 ? counted.integer(0, 0) : 0;
}

bool PostgresqlStore::listIds(Table table, std::vector<int64_t>& ids, std::string& error) {
    Lease lease(*this, error);
    if (!lease) return false;
    Result result(runSql(lease.get(), table == Table::Uploads ? "SELECT id FROM uploads ORDER BY id"
                                                              : "SELECT id FROM conflicts ORDER BY id"));
    if (!result.ok()) {
        error = result.error();
        return false;
    }
    for (int row = 0; row < result.rows(); ++row) ids.push_back(result.integer(row, 0));
    return true;
}

bool PostgresqlStore::readDocument(Table table, int64_t id, StoredDocument& stored, std::string& error) {
    Lease lease(*this, error);
    if (!lease) return false;
    // A conflict's row takes its broadcaster and file key from the upload it conflicts with.
    Result result(runSql(lease.get(),
                         table == Table::Uploads
                             ? "SELECT id, broadcaster, file_key, content_digest, original_filename, entry_count,"
                               " document, document_size, document_digest FROM uploads WHERE id = $1"
                             : "SELECT c.id, u.broadcaster, u.file_key, c.content_digest, c.original_filename,"
                               " c.entry_count, c.document, c.document_size, c.document_digest FROM conflicts c"
                               " JOIN uploads u ON u.id = c.upload_id WHERE c.id = $1",
                         Params().number(id)));
    if (!result.ok() || result.rows() != 1) {
        error = result.ok() ? std::string("no such row of ") + (table == Table::Uploads ? "uploads" : "conflicts")
                            : result.error();
        return false;
    }
    stored.id = result.integer(0, 0);
    stored.broadcaster = result.cell(0, 1);
    stored.fileKey = result.cell(0, 2);
    stored.contentDigest = result.cell(0, 3);
    stored.originalFilename = result.cell(0, 4);
    stored.entryCount = result.integer(0, 5);
    stored.compressed = result.cell(0, 6);
    stored.size = result.integer(0, 7);
    stored.digest = result.cell(0, 8);
    return true;
}

bool PostgresqlStore::readSessions(int64_t uploadId, std::vector<UploadEntry>& entries, std::string& error) {
    Lease lease(*this, error);
    if (!lease) return false;
    Result result(run(lease.get(), "read_sessions", Params().number(uploadId)));
    if (!result.ok()) {
        error = result.error();
        return false;
    }
    // Rows come in position order. Null columns read as empty texts, so a readable entry's raw is
    // empty.
    for (int row = 0; row < result.rows(); ++row) {
        UploadEntry entry;
        entry.presentation = result.cell(row, 0);
        entry.start = result.cell(row, 1);
        entry.end = result.cell(row, 2);
        entry.clientId = result.cell(row, 3);
        entry.address = result.cell(row, 4);
        entry.extra = result.cell(row, 5);
        entry.damaged = result.integer(row, 6) != 0;
        entry.raw = result.cell(row, 7);
        entries.push_back(std::move(entry));
    }
    return true;
}

bool PostgresqlStore::replaceSessions(const StoredDocument& stored, const UploadDocument& parsed,
                                      std::string& error) {
    Lease lease(*this, error);
    if (!lease) return false;
    PGconn* connection = lease.get();
    auto failed = [&](const std::string& why) {
        error = why;
        rollback(connection);
        return false;
    };
    // Takes the rollups' lock alone, so no upload appends to the rows while they are rebuilt.
    if (!command(connection, "BEGIN", error) || !lockUntilCommit(connection, kRollupLock, error)) {
        return failed(error);
    }
    // Holds the upload row until the commit. Its received day decides the partition the new
    // sessions go to, as it did for the old ones.
    Result upload(runSql(connection, "SELECT received_at, coalesce(host, ''::bytea) FROM uploads WHERE id = $1 FOR UPDATE",
                         Params().number(stored.id)));
    if (!upload.ok() || upload.rows() != 1) return failed(upload.ok() ? "the upload is gone" : upload.error());
    int64_t day = utcDay(upload.integer(0, 0));
    std::string server = upload.cell(0, 1);
    // The days the pieces that go and those that come take part in.
    std::set<int64_t> days;
    // Reads the old pieces' days before they are deleted, and the new pieces' days from the parsed
    // entries.
    if (!touchedDays(connection, "s.upload_id = $1", Params().number(stored.id), days, error)) return failed(error);
    addTouchedDays(parsed.entries, days);
    Result removed(runSql(connection, "DELETE FROM sessions WHERE upload_id = $1", Params().number(stored.id)));
    if (!removed.ok()) return failed(removed.error());
    Result counts(runSql(connection, "UPDATE uploads SET entry_count = $1, damaged_entries = $2 WHERE id = $3",
                         Params()
                             .number(static_cast<int64_t>(parsed.entries.size()))
                             .number(parsed.damagedEntries)
                             .number(stored.id)));
    if (!counts.ok()) return failed(counts.error());
    if (!copySessions(connection, day, stored.id, stored.broadcaster, server, parsed.entries.size(),
                      entriesOf(parsed.entries), error)) {
        return failed(error);
    }
    // Rebuilds only the days that the old or the new pieces touch.
    if (!rebuildDaySet(connection, days, sketches_, error)) return failed(error);
    if (!command(connection, "COMMIT", error)) return failed(error);
    return true;
}

bool PostgresqlStore::checkDatabase(std::vector<std::string>& problems) {
    std::string error;
    Lease lease(*this, error);
    if (!lease) {
        problems.push_back(error);
        return false;
    }
    // A session outside its upload's day would outlive (or die before) its
    // upload in a prune.
    Result misplaced(runSql(lease.get(),
                            "SELECT s.upload_id, count(*) FROM sessions s JOIN uploads u ON u.id = s.upload_id"
                            " WHERE s.received_day <> floor(u.received_at / 86400.0) GROUP BY s.upload_id"
                            " ORDER BY s.upload_id"));
    if (!misplaced.ok()) {
        problems.push_back("the sessions cannot be read: " + misplaced.error());
        return false;
    }
    for (int row = 0; row < misplaced.rows(); ++row) {
        problems.push_back("upload " + misplaced.cell(row, 0) + ": " + misplaced.cell(row, 1) +
                           " sessions are in another day's partition than the upload's");
    }
    return true;
}

bool PostgresqlStore::prune(int64_t cutoff, PruneStats& stats, std::string& error) {
    // Everything received before the start of the cutoff's UTC day goes: a cutoff of 90000 gives
    // day 1 and dayStart 86400.
    int64_t cutoffDay = utcDay(cutoff);
    int64_t dayStart = cutoffDay * 86400;
    Lease lease(*this, error);
    if (!lease) return false;
    PGconn* connection = lease.get();
    auto failed = [&](const std::string& why) {
        error = why;
        rollback(connection);
        stats = PruneStats();
        return false;
    };
    // The rollups' lock first: an upload holds it while it writes to a
    // day's table.
    if (!command(connection, "BEGIN", error) || !lockUntilCommit(connection, kRollupLock, error) ||
        !lockUntilCommit(connection, kPartitionLock, error)) {
        return failed(error);
    }
    std::set<int64_t> touched;
    // Gets the days that the pieces about to go take part in, while those pieces still exist.
    if (!touchedDays(connection, "s.received_day < $1", Params().number(cutoffDay), touched, error)) {
        return failed(error);
    }
    // The day partitions, with their lower bounds.
    Result days(runSql(connection,
                       "SELECT c.relname::text, (regexp_match(pg_get_expr(c.relpartbound, c.oid),"
                       " 'FROM \\(([-0-9]+)\\)'))[1]::bigint FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid"
                       " WHERE i.inhparent = 'sessions'::regclass"));
    if (!days.ok()) return failed(days.error());
    // Counts before the deletes, as the stats report them.
    Result counted(runSql(connection,
                          "SELECT count(*), coalesce(sum(entry_count), 0) FROM uploads WHERE received_at < $1",
                          Params().number(dayStart)));
    if (!counted.ok()) return failed(counted.error());
    stats.uploads = counted.integer(0, 0);
    stats.sessions = counted.integer(0, 1);
    // Dropping a day's table takes the sessions table's lock until the
    // commit, so the deletes below stay in the same short transaction: a
    // crash leaves either the whole day or none of it.
    for (int row = 0; row < days.rows(); ++row) {
        // Partitions from the cutoff's day onwards stay.
        if (days.integer(row, 1) >= cutoffDay) continue;
        std::string name = days.cell(row, 0);
        // The name comes from the catalogue and is quoted as an identifier before it goes into
        // DROP TABLE. PQescapeIdentifier returns null on failure.
        char* quoted = PQescapeIdentifier(connection, name.c_str(), name.size());
        if (quoted == nullptr) return failed("cannot name the partition " + name);
        std::string drop = std::string("DROP TABLE ") + quoted;
        PQfreemem(quoted);
        if (!command(connection, drop.c_str(), error)) return failed(error);
        ++stats.partitions;
    }
    // Conflicts are deleted before the uploads they reference, as the sessions were, dropped with
    // their partitions above.
    Result conflicts(runSql(connection,
                            "DELETE FROM conflicts WHERE upload_id IN (SELECT id FROM uploads WHERE received_at < $1)",
                            Params().number(dayStart)));
    if (!conflicts.ok()) return failed(conflicts.error());
    stats.conflicts = conflicts.changes();
    Result uploads(runSql(connection, "DELETE FROM uploads WHERE received_at < $1", Params().number(dayStart)));
    if (!uploads.ok()) return failed(uploads.error());
    Result heartbeats(runSql(connection, "DELETE FROM heartbeats WHERE received_at < $1", Params().number(dayStart)));
    if (!heartbeats.ok()) return failed(heartbeats.error());
    stats.heartbeats = heartbeats.changes();
    Result apart(runSql(connection, "DELETE FROM unverified_heartbeats WHERE last_seen < $1", Params().number(dayStart)));
    if (!apart.ok()) return failed(apart.error());
    // Rebuilds the touched days from the pieces that remain.
    if (!rebuildDaySet(connection, touched, sketches_, error)) return failed(error);
    if (!command(connection, "COMMIT", error)) return failed(error);
    // Runs after the commit, so the dropped days are made again if asked for.
    forgetPartitions();
    return true;
}

ReceiverStore::AccountResult PostgresqlStore::setAdminPasswordHash(const std::string& passwordHash, int64_t now,
                                                                   std::string& error) {
    Lease lease(*this, error);
    if (!lease) return AccountResult::Failed;
    // The admin table holds at most the row with id 1, which this inserts or overwrites.
    Result stored(runSql(lease.get(),
                         "INSERT INTO admin(id, password_hash, changed_at) VALUES(1, $1, $2)"
                         " ON CONFLICT (id) DO UPDATE SET password_hash = excluded.password_hash,"
                         " changed_at = excluded.changed_at",
                         Params().bytes(passwordHash).number(now)));
    if (!stored.ok()) {
        error = stored.error();
        return AccountResult::Failed;
    }
    return AccountResult::Done;
}

ReceiverStore::AccountResult PostgresqlStore::adminPasswordHash(std::string& passwordHash, std::string& error) {
    bool found = false;
    Lease lease(*this, error);
    if (!lease) return AccountResult::Failed;
    bool read = queryRows(lease.get(), "SELECT password_hash FROM admin WHERE id = 1", {},
                          [&](const Result& result, int row) {
                              passwordHash = result.cell(row, 0);
                              found = true;
                          },
                          error);
    // Returns Failed, or Done with the hash, or Missing when there is no row.
    return !read ? AccountResult::Failed : found ? AccountResult::Done : AccountResult::Missing;
}

bool PostgresqlStore::readReportPieces(int64_t from, int64_t to, const PieceSink& each, std::string& error) {
    Lease lease(*this, error);
    if (!lease) return false;
    PGconn* connection = lease.get();
    // Row by row, so a long range is never held whole in a result.
    Params params;
    // $1 is reportScanStart(from), the earliest start searched; $2 is the latest start; $3 is the
    // earliest end that still counts.
    params.number(reportScanStart(from)).number(to).number(from);
    if (PQsendQueryParams(connection,
                          "SELECT u.broadcaster, u.host, s.presentation, s.client_id, s.address, s.start_at,"
                          " s.end_at FROM sessions s JOIN uploads u ON u.id = s.upload_id"
                          " WHERE s.start_at BETWEEN $1 AND $2 AND s.end_at >= $3",
                          params.count(), nullptr, params.values(), params.lengths(), params.formats(), 1) != 1 ||
        PQsetSingleRowMode(connection) != 1) {
        error = trimmed(PQerrorMessage(connection));
        while (PGresult* rest = PQgetResult(connection)) PQclear(rest);
        return false;
    }
    ReportPiece piece;
    bool ok = true;
    while (PGresult* next = PQgetResult(connection)) {
        Result row(next);
        if (row.status() == PGRES_SINGLE_TUPLE) {
            piece.broadcaster = row.cell(0, 0);
            piece.server = row.cell(0, 1);
            piece.presentation = row.cell(0, 2);
            piece.clientId = row.cell(0, 3);
            piece.address = row.cell(0, 4);
            piece.start = row.integer(0, 5);
            piece.end = row.integer(0, 6);
            // The connection goes back to the pool only once the whole
            // answer is read, so a sink that fails stops taking rows.
            if (ok) {
                try {
                    each(piece);
                } catch (const std::exception& failure) {
                    ok = false;
                    error = failure.what();
                }
            }
        } else if (row.status() != PGRES_TUPLES_OK && ok) {
            ok = false;
            error = row.error();
        }
    }
    return ok;
}

bool PostgresqlStore::latestPieceStart(int64_t& start, bool& found, std::string& error) {
    found = false;
    Lease lease(*this, error);
    if (!lease) return false;
    // found stays false when no auditor has a latest start.
    return queryRows(lease.get(), "SELECT latest_start FROM auditors WHERE latest_start IS NOT NULL ORDER BY 1 DESC LIMIT 1", {},
                     [&](const Result& result, int row) {
                         start = result.integer(row, 0);
                         found = true;
                     },
                     error);
}

bool PostgresqlStore::listAuditors(std::vector<AuditorRow>& auditors, std::string& error) {
    Lease lease(*this, error);
    if (!lease) return false;
    std::map<std::pair<std::string, std::string>, std::vector<std::pair<int64_t, int64_t>>> changes;
    // Reads the offset changes first, grouped per auditor in order of since.
    bool read = queryRows(lease.get(),
                          "SELECT broadcaster, host, since, utc_offset FROM auditor_offsets"
                          " ORDER BY broadcaster, host, since",
                          {},
                          [&](const Result& result, int row) {
                              changes[{result.cell(row, 0), result.cell(row, 1)}].emplace_back(
                                  result.integer(row, 2), result.integer(row, 3));
                          },
                          error);
    return read &&
           queryRows(lease.get(),
                     "SELECT broadcaster, host, address, version, os, last_heartbeat, last_upload,"
                     " utc_offset IS NOT NULL, coalesce(utc_offset, 0) FROM auditors ORDER BY broadcaster, host",
                     {},
                     [&](const Result& result, int row) {
                         AuditorRow auditor;
                         auditor.broadcaster = result.cell(row, 0);
                         auditor.host = result.cell(row, 1);
                         auditor.address = result.cell(row, 2);
                         auditor.version = result.cell(row, 3);
                         auditor.os = result.cell(row, 4);
                         auditor.lastHeartbeat = result.integer(row, 5);
                         auditor.lastUpload = result.integer(row, 6);
                         // utc_offset IS NOT NULL comes back as a boolean, so a null offset reads
                         // as unknown, with 0.
                         auditor.offsetKnown = result.integer(row, 7) != 0;
                         auditor.utcOffset = result.integer(row, 8);
                         auto found = changes.find({auditor.broadcaster, auditor.host});
                         if (found != changes.end()) auditor.offsetChanges = std::move(found->second);
                         auditors.push_back(std::move(auditor));
                     },
                     error);
}

bool PostgresqlStore::listUnverifiedHeartbeats(int limit, std::vector<UnverifiedHeartbeat>& beats,
                                               std::string& error) {
    Lease lease(*this, error);
    if (!lease) return false;
    // Newest first, at most limit rows.
    return queryRows(lease.get(),
                     "SELECT broadcaster, host, peer, address, version, os, last_seen, beats FROM unverified_heartbeats"
                     " ORDER BY last_seen DESC, broadcaster, host LIMIT $1",
                     {static_cast<int64_t>(limit)},
                     [&](const Result& result, int row) {
                         UnverifiedHeartbeat beat;
                         beat.broadcaster = result.cell(row, 0);
                         beat.host = result.cell(row, 1);
                         beat.peer = result.cell(row, 2);
                         beat.address = result.cell(row, 3);
                         beat.version = result.cell(row, 4);
                         beat.os = result.cell(row, 5);
                         beat.lastSeen = result.integer(row, 6);
                         beat.beats = result.integer(row, 7);
                         beats.push_back(std::move(beat));
                     },
                     error);
}

bool PostgresqlStore::deliveryByHour(int64_t from, int64_t to, std::vector<DeliveryHour>& hours,
                                     std::string& error) {
    Lease lease(*this, error);
    if (!lease) return false;
    // Integer division gives the hour's start, so 7265 gives 7200. Only uploads in [from, to)
    // count.
    return queryRows(lease.get(), "SELECT received_at / 3600 * 3600, count(*), sum(entry_count)::bigint,"
                     " sum(damaged_entries)::bigint FROM uploads WHERE received_at >= $1 AND received_at < $2"
                     " GROUP BY 1 ORDER BY 1",
                     {from, to},
                     [&](const Result& result, int row) {
                         DeliveryHour hour;
                         hour.hour = result.integer(row, 0);
                         hour.uploads = result.integer(row, 1);
                         hour.sessions = result.integer(row, 2);
                         hour.damaged = result.integer(row, 3);
                         hours.push_back(hour);
                     },
                     error);
}

bool PostgresqlStore::countConflicts(int64_t from, int64_t to, int64_t& count, std::string& error) {
    Lease lease(*this, error);
    if (!lease) return false;
    // Counts conflicts received in [from, to).
    return queryRows(lease.get(), "SELECT count(*) FROM conflicts WHERE received_at >= $1 AND received_at < $2", {from, to},
                     [&](const Result& result, int row) { count = result.integer(row, 0); }, error);
}

bool PostgresqlStore::listAudienceFeeds(std::vector<AudienceFeed>& feeds, std::string& error) {
    Lease lease(*this, error);
    if (!lease) return false;
    return queryRows(lease.get(), "SELECT id, broadcaster, presentation, server FROM audience_feeds ORDER BY id", {},
                     [&](const Result& result, int row) {
                         AudienceFeed feed;
                         feed.id = result.integer(row, 0);
                         feed.broadcaster = result.cell(row, 1);
                         feed.presentation = result.cell(row, 2);
                         feed.server = result.cell(row, 3);
                         feeds.push_back(std::move(feed));
                     },
                     error);
}

bool PostgresqlStore::readAudience(int64_t fromMonth, int64_t toMonth, const AudienceSink& each, std::string& error) {
    Lease lease(*this, error);
    if (!lease) return false;
    // Row by row: a month of a fleet is never held whole in a result.
    return streamRows(lease.get(),
                      // A feed's rows together: a report adds them up group by group.
                      "SELECT feed, month, listener, entries FROM audience WHERE month BETWEEN $1::bigint AND $2::bigint"
                      " ORDER BY month, feed",
                      Params().number(fromMonth).number(toMonth),
                      [&](const Result& result) {
                          AudienceRow row;
                          row.feed = result.integer(0, 0);
                          row.month = result.integer(0, 1);
                          row.listener = static_cast<uint64_t>(result.integer(0, 2));
                          // Points into the row's result, which is freed after each returns, so
                          // the bytes are valid only during that call.
                          row.entries = PQgetvalue(result.get(), 0, 3);
                          row.size = static_cast<std::size_t>(PQgetlength(result.get(), 0, 3));
                          each(row);
                      },
                      error);
}

bool PostgresqlStore::estimateCume(const std::vector<CumeAsk>& asks, std::vector<double>& estimates,
                                   std::string& error) {
    // Every ask starts at 0 and stays 0 when no sketch matches it.
    estimates.assign(asks.size(), 0.0);
    if (!sketches_) {
        error = "cume estimates need the hll extension in the PostgreSQL store";
        return false;
    }
    if (asks.empty()) return true;
    ArrayText askIds, fromDays, toDays, feedAsks, feeds, hourAsks, weekdays, masks;
    for (std::size_t i = 0; i < asks.size(); ++i) {
        const CumeAsk& ask = asks[i];
        askIds.number(static_cast<int64_t>(i));
        fromDays.number(ask.fromDay);
        toDays.number(ask.toDay);
        for (int64_t feed : ask.feeds) {
            feedAsks.number(static_cast<int64_t>(i));
            feeds.number(feed);
        }
        for (int weekday = 0; weekday < 7; ++weekday) {
            // Only the low 24 bits are hours, bit h for hour h. A weekday with no hours gives no
            // row.
            if ((ask.hours[weekday] & 0xffffffu) == 0) continue;
            hourAsks.number(static_cast<int64_t>(i));
            weekdays.number(weekday);
            masks.number(ask.hours[weekday] & 0xffffffu);
        }
    }
    Lease lease(*this, error);
    // Makes stale days again first, so the sketches read agree with the rows.
    if (!lease || !refreshSketches(lease.get(), error)) return false;
    // Each ask unions its feeds' sketches from from_day up to but not including to_day, on the
    // weekdays and hours it asks for. The weekday is ((day + 3) % 7 + 7) % 7: day 4 gives 0 and
    // day -1 gives 2.
    Params params;
    params.text(askIds.text())
        .text(fromDays.text())
        .text(toDays.text())
        .text(feedAsks.text())
        .text(feeds.text())
        .text(hourAsks.text())
        .text(weekdays.text())
        .text(masks.text());
    // Monday is weekday 0; day 0 (1970-01-01) was a Thursday.
    Result result(runSql(lease.get(),
                         "SELECT a.ask, hll_cardinality(hll_union_agg(s.sketch))::text"
                         " FROM unnest($1::int[], $2::bigint[], $3::bigint[]) AS a(ask, from_day, to_day)"
                         " JOIN unnest($4::int[], $5::bigint[]) AS f(ask, feed) ON f.ask = a.ask"
                         " JOIN audience_sketches s ON s.feed = f.feed AND s.day >= a.from_day AND s.day < a.to_day"
                         " JOIN unnest($6::int[], $7::int[], $8::int[]) AS h(ask, weekday, mask) ON h.ask = a.ask"
                         " AND h.weekday = ((s.day + 3) % 7 + 7) % 7 AND (h.mask >> s.hour) & 1 = 1"
                         " GROUP BY a.ask",
                         params));
    if (!result.ok()) {
        error = result.error();
        return false;
    }
    for (int row = 0; row < result.rows(); ++row) {
        std::size_t ask = static_cast<std::size_t>(result.integer(row, 0));
        // Rows for asks out of range are ignored. The cardinality comes as text and is parsed with
        // strtod.
        if (ask < estimates.size()) estimates[ask] = std::strtod(result.cell(row, 1).c_str(), nullptr);
    }
    return true;
}

bool PostgresqlStore::rebuildRollups(int64_t fromDay, int64_t toDay, std::string& error) {
    Lease lease(*this, error);
    if (!lease) return false;
    PGconn* connection = lease.get();
    // Runs in its own transaction under the rollups' lock alone, and a failure rolls all of it
    // back.
    bool done = command(connection, "BEGIN", error) && lockUntilCommit(connection, kRollupLock, error) &&
                rebuildStretch(connection, fromDay, toDay, sketches_, error) && command(connection, "COMMIT", error);
    if (!done) rollback(connection);
    return done;
}

bool PostgresqlStore::pieceDays(int64_t& firstDay, int64_t& lastDay, bool& found, std::string& error) {
    Lease lease(*this, error);
    if (!lease) return false;
    return storedPieceDays(lease.get(), firstDay, lastDay, found, error);
}

bool PostgresqlStore::checkRollups(int64_t fromDay, int64_t toDay, std::vector<std::string>& problems,
                                   std::string& error) {
    Lease lease(*this, error);
    if (!lease) return false;
    PGconn* connection = lease.get();
    // Refreshes the sketches first, in transactions of their own, so the snapshot below sees the
    // sketches made again.
    if (sketches_ && !refreshSketches(connection, error)) return false;
    // One snapshot for the pieces and the rows, so uploads go on meanwhile.
    // The feeds a rebuild would make are made and thrown away again.
    if (!command(connection, "BEGIN ISOLATION LEVEL REPEATABLE READ", error)) return false;
    auto failed = [&]() {
        rollback(connection);
        return false;
    };
    std::map<int64_t, AudienceFeed> feeds;
    auto feedText = [&feeds](int64_t feed) {
        auto found = feeds.find(feed);
        if (found == feeds.end()) return "feed " + std::to_string(feed);
        return found->second.broadcaster + " / " + found->second.presentation + " on " + found->second.server;
    };
    std::set<std::pair<int64_t, int64_t>> malformed;  // feeds and months told of
    std::set<Qualified> qualified;
    for (int64_t first = fromDay; first <= toDay;) {
        const int64_t month = auditorMonth(first * 86400);
        // Uses the same rounds as rebuildStretch: at most a week, within one month.
        const int64_t last = std::min({toDay, utcDay(monthStart(month + 1)) - 1, first + 6});
        std::vector<RollupAppend> rebuilt;
        if (!rollupsOfDays(connection, first, last, rebuilt, error)) return failed();
        RollupSums expected, stored;
        for (const RollupAppend& row : rebuilt) {
            if (sketches_) {
                qualify(row.feed, row.month, row.listener, row.entries.data(), row.entries.size(), nullptr, qualified);
            }
            addRollupSums(row.feed, row.listener, row.month, row.entries.data(), row.entries.size(), row.marks.data(),
                          row.marks.size(), first, last, expected);
        }
        bool read = eachStoredRow(
            connection, month, month,
            [&](const RowKey& key, const RollupRowBytes& bytes) {
                if (!addRollupSums(std::get<0>(key), static_cast<uint64_t>(std::get<2>(key)), month,
                                   bytes.entries.data(), bytes.entries.size(), bytes.marks.data(), bytes.marks.size(),
                                   first, last, stored)) {
                    // A stored row that cannot be read is noted once per feed and month, and not
                    // counted.
                    malformed.emplace(std::get<0>(key), month);
                }
                return true;
            },
            error);
        if (!read) return failed();
        // What differs, one problem per feed and day.
        const std::set<std::pair<int64_t, int64_t>> differing = differingDays(expected, stored, month);
        if (!differing.empty() || !malformed.empty()) {
            // Feed names are read only when there is something to report. If the query fails,
            // feedText falls back to the id.
            feeds.clear();
            std::vector<AudienceFeed> listed;
            Result all(runSql(connection, "SELECT id, broadcaster, presentation, server FROM audience_feeds"));
            for (int row = 0; all.ok() && row < all.rows(); ++row) {
                feeds[all.integer(row, 0)] = AudienceFeed{all.integer(row, 0), all.cell(row, 1), all.cell(row, 2),
                                                          all.cell(row, 3)};
            }
        }
        for (const auto& one : malformed) {
            // malformed gathers entries from every month, and each round reports only its own
            // month.
            if (one.second != month) continue;
            problems.push_back("the audience rollups of " + feedText(one.first) + " for " + monthText(month) +
                               " hold a malformed entry");
        }
        for (const auto& day : differing) {
            problems.push_back("the audience rollups of " + feedText(day.first) + " for " + dayText(day.second) +
                               " are not what its pieces give");
        }
        first = last + 1;
    }
    // The listeners that every round qualified are made into sketches and fully joined with those
    // kept in [fromDay, toDay]. A sketch found on only one side, or with a different count, is
    // reported as a problem.
    if (sketches_) {
        // The sketches the rows give against those kept, by their counts.
        ArrayText feedIds, days, hours, listeners;
        for (const Qualified& one : qualified) {
            feedIds.number(one.feed);
            days.number(one.day);
            hours.number(one.hour);
            listeners.number(one.listener);
        }
        Params params;
        params.text(feedIds.text()).text(days.text()).text(hours.text()).text(listeners.text()).number(fromDay).number(toDay);
        Result differ(runSql(connection,
                             "WITH e AS (SELECT feed, day, hour, hll_add_agg(hll_hash_bigint(listener), 11, 5, -1, 1)"
                             " AS sketch FROM unnest($1::bigint[], $2::int[], $3::int[], $4::bigint[])"
                             " AS q(feed, day, hour, listener) GROUP BY feed, day, hour),"
                             " k AS (SELECT feed, day, hour, sketch FROM audience_sketches"
                             " WHERE day BETWEEN $5::bigint AND $6::bigint)"
                             " SELECT coalesce(e.feed, k.feed), coalesce(e.day, k.day), coalesce(e.hour, k.hour),"
                             " f.broadcaster, f.presentation, f.server"
                             " FROM e FULL JOIN k ON e.feed = k.feed AND e.day = k.day AND e.hour = k.hour"
                             " LEFT JOIN audience_feeds f ON f.id = coalesce(e.feed, k.feed)"
                             " WHERE e.sketch IS NULL OR k.sketch IS NULL OR hll_cardinality(e.sketch)"
                             " <> hll_cardinality(k.sketch) ORDER BY 1, 2, 3",
                             params));
        if (!differ.ok()) {
            error = differ.error();
            return failed();
        }
        for (int row = 0; row < differ.rows(); ++row) {
            char hour[8];
            snprintf(hour, sizeof hour, "%02d:00", static_cast<int>(differ.integer(row, 2)));
            problems.push_back("the cume sketch of " + differ.cell(row, 3) + " / " + differ.cell(row, 4) + " on " +
                               differ.cell(row, 5) + " for " + dayText(differ.integer(row, 1)) + " " + hour +
                               " is not what its pieces give");
        }
    }
    // The check keeps nothing: the feeds that rollupsOfDays made are undone with the rest.
    rollback(connection);
    return true;
}
