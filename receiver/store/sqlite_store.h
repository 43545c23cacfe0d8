#ifndef QV_RECEIVER_STORE_SQLITE_STORE_H
#define QV_RECEIVER_STORE_SQLITE_STORE_H

#include "receiver/store/audience_rollup.h"
#include "receiver/store/receiver_store.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

struct sqlite3;
struct sqlite3_stmt;

// The embedded store: one SQLite file in the receiver's data directory.
//
// Durability: WAL journal. An upload or heartbeat returns only once its
// commit, and every commit before it, is on stable storage, so the answer
// that lets an auditor delete its file survives a power cut. Commits
// themselves do not sync (synchronous=NORMAL); the callers that finished a
// commit then share one fdatasync of the WAL (group commit): whoever finds
// no sync running starts one for everything committed so far, and the others
// wait for it, while new transactions go on committing meanwhile.
//
// Every call takes the store's lock, so keep the slow work (parsing,
// compressing, password checks) out of it; accountHash alone reads through
// a second connection under a lock of its own, so it does not wait for a
// commit.
class SqliteStore : public ReceiverStore {
public:
    SqliteStore();
    ~SqliteStore() override;

    // Opens (creating when missing) the database file, bringing a store of
    // an older format up to this one. False with a message, also for a
    // file this receiver cannot read.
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
    bool prepareForServing(std::string& error) override { return checkpointInBackground(error); }

    // How many syncs of the WAL ran: fewer than the uploads answered when
    // they commit together.
    uint64_t walSyncs() const { return syncs_.load(); }

    StoreResult storeUpload(const PreparedUpload& upload, const std::string* accountHash,
                            std::string& error) override;
    StoreResult storeHeartbeat(const HeartbeatDocument& document, const std::string& peer, int64_t receivedAt,
                               bool requireAccount, std::string& error) override;
    AccountResult addAccount(const std::string& broadcaster, const std::string& passwordHash, bool replace,
                             int64_t now, std::string& error) override;
    AccountResult removeAccount(const std::string& broadcaster, std::string& error) override;
    AccountResult accountHash(const std::string& broadcaster, std::string& passwordHash,
                              std::string& error) override;
    bool list(Listing listing, Rows& rows, std::string& error) override;
    int64_t countUploads() override;
    bool prune(int64_t cutoff, PruneStats& stats, std::string& error) override;
    AccountResult setAdminPasswordHash(const std::string& passwordHash, int64_t now, std::string& error) override;
    AccountResult adminPasswordHash(std::string& passwordHash, std::string& error) override;
    bool readReportPieces(int64_t from, int64_t to, const PieceSink& each, std::string& error) override;
    bool latestPieceStart(int64_t& start, bool& found, std::string& error) override;
    bool listAuditors(std::vector<AuditorRow>& auditors, std::string& error) override;
    bool listUnverifiedHeartbeats(int limit, std::vector<UnverifiedHeartbeat>& beats, std::string& error) override;
    bool deliveryByHour(int64_t from, int64_t to, std::vector<DeliveryHour>& hours, std::string& error) override;
    bool countConflicts(int64_t from, int64_t to, int64_t& count, std::string& error) override;
    bool listAudienceFeeds(std::vector<AudienceFeed>& feeds, std::string& error) override;
    bool readAudience(int64_t fromMonth, int64_t toMonth, const AudienceSink& each, std::string& error) override;
    bool checkRollups(int64_t fromDay, int64_t toDay, std::vector<std::string>& problems,
                      std::string& error) override;
    bool rebuildRollups(int64_t fromDay, int64_t toDay, std::string& error) override;
    bool pieceDays(int64_t& firstDay, int64_t& lastDay, bool& found, std::string& error) override;

protected:
    bool listIds(Table table, std::vector<int64_t>& ids, std::string& error) override;
    bool readDocument(Table table, int64_t id, StoredDocument& stored, std::string& error) override;
    bool readSessions(int64_t uploadId, std::vector<UploadEntry>& entries, std::string& error) override;
    bool replaceSessions(const StoredDocument& stored, const UploadDocument& parsed, std::string& error) override;
    bool checkDatabase(std::vector<std::string>& problems) override;

private:
    bool ready(std::string& error);
    bool migrate(int64_t from, std::string& error);
    // The connection's prepared statement for sql, prepared on first use and
    // kept until the connection closes (null when it cannot be prepared).
    // Caller holds mutex_ and resets the statement after use.
    sqlite3_stmt* cached(const char* sql);
    bool execCached(const char* sql);
    // The rows of sql, each column as text (queryRows).
    bool listRows(const char* sql, int columns, Rows& rows, std::string& error);
    // Runs sql on a read-only connection of its own, its parameters bound to
    // numbers in order, and hands each row to row; false with its message
    // when row throws.
    bool queryRows(const char* sql, const std::vector<int64_t>& numbers,
                   const std::function<void(sqlite3_stmt*)>& row, std::string& error);
    void close();
    StoreResult writeUpload(const PreparedUpload& upload, const std::string* accountHash, std::string& error);
    StoreResult writeHeartbeat(const HeartbeatDocument& document, const std::string& peer, int64_t receivedAt,
                               bool requireAccount, std::string& error);
    // result, once everything committed before the call is on stable storage
    // (syncCommitted); Failed with a message when that cannot be made so.
    StoreResult durable(StoreResult result, std::string& error);
    // Returns once every commit made on db_ before the call is synced: one
    // fdatasync of the WAL serves every caller waiting when it starts. Safe
    // from any thread; takes syncMutex_ (never mutex_). False with a message
    // when the sync fails; a later call tries again.
    bool syncCommitted(std::string& error);
    bool syncLog(std::string& error);
    static int walCommitted(void* store, sqlite3* db, const char* name, int pages);
    void checkpointLoop();

    // The rollups' work on db_; callers hold mutex_ and, except for
    // pieceDaysOn, are inside a transaction.
    // The store's id of a feed; 0 when create is false and it has none.
    bool feedId(const std::string& broadcaster, const std::string& presentation, const std::string& server,
                bool create, int64_t& id);
    // The stored rows' marks, as the rollups ask for them; asked, when
    // given, holds the rows that will be asked for (read a few at once).
    RollupNeighbours neighbours(const std::set<RollupRowKey>* asked = nullptr);
    // Adds the rollups of one upload's readable pieces.
    bool rollupUpload(const std::vector<RollupPiece>& pieces, std::string& error);
    // The rows of the days [fromDay, toDay] (within one month) as the pieces
    // give them. Feeds the store has no id for get negative ids, their
    // names in unknownFeeds, unless create.
    bool rollupsFromPieces(int64_t fromDay, int64_t toDay, bool create, std::vector<RollupAppend>& rows,
                           std::map<int64_t, AudienceFeed>* unknownFeeds, std::string& error);
    // Rebuilds the rows of the days [fromDay, toDay], a month at a time.
    bool rebuildDays(int64_t fromDay, int64_t toDay, std::string& error);
    // The same two without the guard against exceptions.
    bool appendRollups(const std::vector<RollupPiece>& pieces, std::string& error);
    bool rebuildStretch(int64_t fromDay, int64_t toDay, std::string& error);
    // The days [first, last] whose rollups the readable pieces of the
    // sessions rows that where selects (SQL on sessions s) may change.
    bool touchedDays(const char* where, int64_t number, std::vector<std::pair<int64_t, int64_t>>& days);
    // Rebuilds the days of every stretch of days (rebuildDays), overlapping ones once.
    bool rebuildTouched(std::vector<std::pair<int64_t, int64_t>>& days, std::string& error);
    bool pieceDaysOn(int64_t& firstDay, int64_t& lastDay, bool& found, std::string& error);

    std::mutex mutex_;
    std::string path_;
    sqlite3* db_;
    std::map<std::string, sqlite3_stmt*> statements_;

    // Account look-ups read through a connection of their own, so an upload
    // being checked does not wait for the one being committed.
    std::mutex readMutex_;
    sqlite3* readDb_ = nullptr;

    // Group commit: commits_ counts the commits written into the WAL (by
    // walCommitted, after each); synced_ is the count known to be on stable
    // storage. syncMutex_ guards synced_, syncing_ and directorySynced_.
    std::atomic<uint64_t> commits_{0};
    std::mutex syncMutex_;
    std::condition_variable syncDone_;
    uint64_t synced_ = 0;
    bool syncing_ = false;
    bool directorySynced_ = false;
    std::atomic<uint64_t> syncs_{0};

    // The background checkpoint: checkpointDb_ is used by checkpointer_ only.
    sqlite3* checkpointDb_ = nullptr;
    std::thread checkpointer_;
    std::mutex checkpointMutex_;
    std::condition_variable checkpointWake_;
    bool checkpointDue_ = false;
    bool checkpointStop_ = false;
};

#endif
