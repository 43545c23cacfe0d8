#ifndef QV_RECEIVER_STORE_POSTGRESQL_STORE_H
#define QV_RECEIVER_STORE_POSTGRESQL_STORE_H

#include "receiver/store/receiver_store.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

class CopyRows;
struct pg_conn;

// The shared store: one PostgreSQL database that several receivers write at
// once. Each call borrows a connection from a small pool (connections are
// opened on demand, up to kPoolSize, each with the store's statements
// prepared once); a connection that broke is dropped and replaced by the
// next borrower.
//
// Two receivers that take the same broadcaster's file at the same moment
// store it once: the second insert waits on the unique key of (broadcaster,
// file key) until the first commits, then finds it stored. A commit returns
// only once the server has made it durable (synchronous_commit as the
// server is set; on by default).
//
// Sessions are partitioned by the UTC day their upload was received, one
// table per day created on first use, so prune drops whole days. Text that
// came from a document is kept as bytes (bytea), exactly as it arrived,
// whatever the database's encoding.
//
// The audience rollups live in audience (one row per feed, month and
// listener) and, where the hll extension is installed, the cume sketches in
// audience_sketches (one per feed, day and hour). All of a visit's pieces
// come from one auditor (its broadcaster and host), so an upload holds that
// auditor's lock while it looks up the pieces beside its own and appends:
// two receivers storing the same visit's pieces at once see each other's.
// Uploads share the rollups' lock, rebuilds (reparse, prune) take it alone.
class PostgresqlStore : public ReceiverStore {
public:
    static const int kPoolSize = 8;

    PostgresqlStore();
    ~PostgresqlStore() override;

    // Connects to address (a libpq address) and creates the store's tables
    // when the database has none, or brings an older store up to this
    // format. False with a message (never holding the address's password).
    bool open(const std::string& address, std::string& error);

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
    bool estimatesCume() const override { return sketches_; }
    bool estimateCume(const std::vector<CumeAsk>& asks, std::vector<double>& estimates, std::string& error) override;
    bool checkRollups(int64_t fromDay, int64_t toDay, std::vector<std::string>& problems,
                      std::string& error) override;
    bool rebuildRollups(int64_t fromDay, int64_t toDay, std::string& error) override;
    bool pieceDays(int64_t& firstDay, int64_t& lastDay, bool& found, std::string& error) override;

    // The value of a server setting as the store's own connections have it
    // (for checks and tests).
    bool sessionSetting(const std::string& name, std::string& value, std::string& error);

    // The name of the day's session partition, e.g. sessions_20261213.
    static std::string partitionName(int64_t day);

    // How an upload's sessions are loaded: kCopySessions, fed the rows that
    // addSessionRows adds (day: the UTC day the upload was received; server:
    // the host name the upload gave).
    static const char kCopySessions[];
    static void addSessionRows(CopyRows& rows, int64_t day, int64_t uploadId, const std::string& broadcaster,
                               const std::string& server, const std::vector<UploadEntry>& entries);
    static void addSessionRow(CopyRows& rows, int64_t day, int64_t uploadId, int32_t position,
                              const std::string& broadcaster, const std::string& server, const UploadEntry& entry);

protected:
    bool listIds(Table table, std::vector<int64_t>& ids, std::string& error) override;
    bool readDocument(Table table, int64_t id, StoredDocument& stored, std::string& error) override;
    bool readSessions(int64_t uploadId, std::vector<UploadEntry>& entries, std::string& error) override;
    bool replaceSessions(const StoredDocument& stored, const UploadDocument& parsed, std::string& error) override;
    bool checkDatabase(std::vector<std::string>& problems) override;

private:
    class Lease;
    friend class Lease;

    // prepare: the store's statements too (its tables must exist).
    pg_conn* connect(bool prepare, std::string& error);
    pg_conn* borrow(std::string& error);
    void giveBack(pg_conn* connection);
    // Makes sure day's partition exists (its own short transaction).
    bool ensurePartition(pg_conn* connection, int64_t day, std::string& error);
    void forgetPartitions();
    bool listRows(const char* statement, const std::vector<int>& timeColumns, Rows& rows, std::string& error);

    std::string address_;
    std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<pg_conn*> idle_;
    int open_ = 0;
    std::set<int64_t> partitions_;  // days whose partition is known to exist
    bool sketches_ = false;         // the hll extension is there, and audience_sketches
};

#endif
