#ifndef QV_RECEIVER_STORE_RECEIVER_STORE_H
#define QV_RECEIVER_STORE_RECEIVER_STORE_H

#include "receiver/document/body_bytes.h"
#include "receiver/document/document_archive.h"
#include "receiver/document/upload_document.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct UploadMeta {
    std::string broadcasterHeader;
    std::string originalFilename;
    std::string auditorVersion;
    std::string headerBlock;
    std::string peer;
    int64_t receivedAt = 0;
};

// An upload's entries, one at a time: each calls visit with every entry in
// document order, and stops with false (and a message) when visit returned
// false or the entries could not be read.
using EntryVisitor = std::function<bool(const UploadEntry& entry)>;
using EntrySource = std::function<bool(const EntryVisitor& visit, std::string& error)>;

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
    bool hasLatestStart = false;  // a readable entry's start, the latest of them
    int64_t latestStart = 0;
    std::size_t entryCount = 0;   // damaged ones included
    // Where the store reads the entries from: document.entries, unless this
    // is set (a large body's entries are read again from it while they are
    // written, rather than held). entryCount and document.damagedEntries
    // count them either way.
    EntrySource entrySource;

    // The entries, from whichever holds them.
    bool forEachEntry(const EntryVisitor& visit, std::string& error) const;
};

// One readable stored entry, as reports need it: the upload's broadcaster
// and host, the entry's values and its times on the auditor's wall clock.
struct ReportPiece {
    std::string broadcaster;
    std::string server;       // the host name the auditor gave in its upload
    std::string presentation;
    std::string clientId;
    std::string address;
    int64_t start = 0;
    int64_t end = 0;
};

// One auditor of the fleet (a broadcaster and host name), as its
// authenticated uploads established it; heartbeats only add when it was last
// heard from, and only those that came from the address and with the host
// and address of its uploads.
struct AuditorRow {
    std::string broadcaster;
    std::string host;
    std::string address;      // what its latest upload gave
    std::string version;      // what its latest upload gave
    std::string os;           // from its verified heartbeats only
    int64_t lastHeartbeat = 0;  // receiver's clock, a verified heartbeat; 0: never
    int64_t lastUpload = 0;     // receiver's clock; 0: never
    // Its clock: the auditor's wall clock minus UTC, learnt at every stored
    // upload from the upload's time against the receiver's clock
    // (auditorUtcOffset). Unknown until an upload gave a readable time; an
    // unreadable one leaves it as it was.
    bool offsetKnown = false;
    int64_t utcOffset = 0;
    // Each change of it, oldest first: (since, receiver's clock; offset), so
    // a figure of the past puts the auditor's clock on UTC with the offset
    // of then (daylight-saving changes).
    std::vector<std::pair<int64_t, int64_t>> offsetChanges;
    // The offset in effect when the auditor's clock read auditorSeconds
    // (the earliest known before the first change); false while none is known.
    bool offsetAt(int64_t auditorSeconds, int64_t& offset) const;
};

// Heartbeats that named a broadcaster and host without matching that
// auditor's uploads: kept apart, for people, and never taken for the fleet's.
struct UnverifiedHeartbeat {
    std::string broadcaster;
    std::string host;
    std::string peer;         // where the latest came from
    std::string address;      // what the latest said
    std::string version;
    std::string os;
    int64_t lastSeen = 0;     // receiver's clock
    int64_t beats = 0;        // how many were kept
};

struct DeliveryHour {
    int64_t hour = 0;          // start of the hour, seconds since 1970
    int64_t uploads = 0;
    int64_t sessions = 0;      // entries stored, damaged ones included
    int64_t damaged = 0;
};

// Where a store lives: the SQLite file of a data directory, or a PostgreSQL
// database shared by several receivers.
struct StoreLocation {
    enum class Kind { Sqlite, Postgresql };
    Kind kind = Kind::Sqlite;
    std::string target;  // the database file, or the libpq connection address

    static StoreLocation dataDirectory(const std::string& dir);
    // A "postgresql://" or "postgres://" address; false with a message otherwise.
    static bool parse(const std::string& text, StoreLocation& location, std::string& error);
    // For people: the file, or the address without its password.
    std::string describe() const;
};

// The receiver's store: accounts, uploads with their whole document and
// parsed sessions, conflicting uploads, and heartbeats. SqliteStore and
// PostgresqlStore are the two kinds; openReceiverStore picks one.
//
// Every call is safe from several threads at once and from several
// processes on the same store (the listing commands, reparse, check and the
// account commands beside a serving receiver; on PostgreSQL, several
// receivers). An upload's answer goes out only after storeUpload returned
// Stored, Duplicate or Conflict, and each of those means committed.
class ReceiverStore {
public:
    virtual ~ReceiverStore() = default;
    ReceiverStore(const ReceiverStore&) = delete;
    ReceiverStore& operator=(const ReceiverStore&) = delete;

    // The store format this receiver writes. An older store is brought up to
    // it when opened; a newer one is refused.
    static const int kSchemaVersion = 7;

    // Fills upload from a body and what the parser made of it (no lock, no
    // database): keys, and the archived body with the password's value cut
    // out. The body is read in pieces, never held whole. False when the body
    // cannot be read or compressing fails.
    static bool prepareUpload(const UploadMeta& meta, const BodyBytes& body, const PasswordField& password,
                              UploadDocument document, PreparedUpload& upload, std::string& error);
    static bool prepareUpload(const UploadMeta& meta, const std::string& body, const PasswordField& password,
                              UploadDocument document, PreparedUpload& upload, std::string& error) {
        return prepareUpload(meta, StringBytes(body), password, std::move(document), upload, error);
    }
    // The idempotency key of an upload's file (the broadcaster is the other half).
    static std::string uploadKey(const UploadMeta& meta, const UploadDocument& document);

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
    // broadcaster's account still holds it. Two receivers storing the same
    // broadcaster's file at once store it once: the other one gets Duplicate
    // (or Conflict).
    virtual StoreResult storeUpload(const PreparedUpload& upload, const std::string* accountHash,
                                    std::string& error) = 0;

    // Keeps a heartbeat as "last seen", never as what an upload establishes.
    // It is verified when it names a broadcaster and host whose uploads
    // (one within kVerifyingUploadAge) came from peer with the same
    // address: then it sets that auditor's last heartbeat and OS. Any other
    // one is kept apart as unverified (listUnverifiedHeartbeats). Each
    // broadcaster and host keeps one verified and one unverified heartbeat
    // per kHeartbeatSpacing at most (an auditor sends one every 900 s), and
    // each broadcaster unverified ones of kUnverifiedHosts hosts at most.
    // Stored: kept (and logged); Duplicate: not kept, too soon or too many;
    // NoAccount: with requireAccount, the broadcaster has no account. One
    // not kept is counted in a commit of its own, so every heartbeat costs
    // about the same whoever sent it.
    static const int64_t kHeartbeatSpacing = 600;
    static const int64_t kVerifyingUploadAge = 30 * 86400;
    static const int kUnverifiedHosts = 16;
    virtual StoreResult storeHeartbeat(const HeartbeatDocument& document, const std::string& peer,
                                       int64_t receivedAt, bool requireAccount, std::string& error) = 0;
    // The unverified heartbeats kept, the latest first, at most limit.
    virtual bool listUnverifiedHeartbeats(int limit, std::vector<UnverifiedHeartbeat>& beats,
                                          std::string& error) = 0;

    // Accounts. The password hash is the text of hashPassword.
    enum class AccountResult { Done, Exists, Missing, Failed };
    virtual AccountResult addAccount(const std::string& broadcaster, const std::string& passwordHash, bool replace,
                                     int64_t now, std::string& error) = 0;
    virtual AccountResult removeAccount(const std::string& broadcaster, std::string& error) = 0;
    virtual AccountResult accountHash(const std::string& broadcaster, std::string& passwordHash,
                                      std::string& error) = 0;

    using Rows = std::vector<std::vector<std::string>>;
    // The store's listings, one row of texts each, oldest first. Times are
    // "YYYY-MM-DD HH:MM:SS" UTC.
    enum class Listing {
        Accounts,    // broadcaster, creation time, uploads stored, last upload (or empty)
        Sessions,    // each readable stored entry, in the order of the sessions command
        Heartbeats,  // time received, broadcaster, address, host, kind, version, OS,
                     // "verified" or "unverified"
        Damaged,     // broadcaster, original file name, position, raw text
        Conflicts,   // time received, broadcaster, file key, original file name of the
                     // stored upload, of the conflicting one, their entry counts
    };
    virtual bool list(Listing listing, Rows& rows, std::string& error) = 0;
    bool listAccounts(Rows& rows, std::string& error) { return list(Listing::Accounts, rows, error); }
    bool listSessions(Rows& rows, std::string& error) { return list(Listing::Sessions, rows, error); }
    bool listHeartbeats(Rows& rows, std::string& error) { return list(Listing::Heartbeats, rows, error); }
    bool listDamaged(Rows& rows, std::string& error) { return list(Listing::Damaged, rows, error); }
    bool listConflicts(Rows& rows, std::string& error) { return list(Listing::Conflicts, rows, error); }
    virtual int64_t countUploads() = 0;

    // The admin password's hash (the text of hashPassword), for the admin
    // listener. adminPasswordHash gives Missing while none was set.
    virtual AccountResult setAdminPasswordHash(const std::string& passwordHash, int64_t now, std::string& error) = 0;
    virtual AccountResult adminPasswordHash(std::string& passwordHash, std::string& error) = 0;

    // Every readable session piece whose times overlap [from, to] (an end at
    // from counts, so a piece that starts at from finds the piece it
    // continues), in no particular order. Times are the auditor's wall clock
    // as it wrote them, counted as if it were UTC (see auditorTime). The
    // search runs on the pieces' starts, so a piece longer than
    // kLongestPiece (the auditor cuts every hour) is left out.
    // Each piece goes to each as it is read (the reference is valid during
    // the call only), so a long range is never held as rows. When each
    // throws, the read stops there and gives false with the exception's message.
    using PieceSink = std::function<void(const ReportPiece&)>;
    virtual bool readReportPieces(int64_t from, int64_t to, const PieceSink& each, std::string& error) = 0;
    // The latest start of a readable session piece any auditor uploaded
    // (kept per auditor, so it is found without a scan); false in found
    // when there is none.
    virtual bool latestPieceStart(int64_t& start, bool& found, std::string& error) = 0;

    // Every auditor (a broadcaster and host) that uploaded, with what its
    // uploads and verified heartbeats said of it last.
    virtual bool listAuditors(std::vector<AuditorRow>& auditors, std::string& error) = 0;
    // Uploads received in [from, to) (receiver's clock, seconds since 1970)
    // counted per hour, oldest first, hours without uploads left out.
    virtual bool deliveryByHour(int64_t from, int64_t to, std::vector<DeliveryHour>& hours,
                                std::string& error) = 0;
    // Conflicting uploads received in [from, to).
    virtual bool countConflicts(int64_t from, int64_t to, int64_t& count, std::string& error) = 0;

    // The audience rollups (audience_rollup.h), kept by storeUpload in the
    // upload's own transaction, and by reparse and prune.
    struct AudienceFeed {
        int64_t id = 0;
        std::string broadcaster;
        std::string presentation;
        std::string server;
    };
    virtual bool listAudienceFeeds(std::vector<AudienceFeed>& feeds, std::string& error) {
        (void)feeds;
        return notKept(error);
    }
    struct AudienceRow {
        int64_t feed = 0;
        int64_t month = 0;
        uint64_t listener = 0;
        const char* entries = nullptr;  // valid during the call only
        std::size_t size = 0;
    };
    using AudienceSink = std::function<void(const AudienceRow&)>;
    // Every rollup row of the months [fromMonth, toMonth], in no particular
    // order, each (feed, month, listener) once. Like readReportPieces, an
    // exception from each stops the read.
    virtual bool readAudience(int64_t fromMonth, int64_t toMonth, const AudienceSink& each, std::string& error) {
        (void)fromMonth;
        (void)toMonth;
        (void)each;
        return notKept(error);
    }

    // Cume estimates, where the store keeps sketches (PostgreSQL): per
    // feed, day and hour of the auditor's clock, the listeners with at least
    // kRollupMinQuarter seconds in one of its quarter-hours. Each ask is the
    // union of the sketches of its feeds over the days [fromDay, toDay) whose
    // hour is in hours[weekday] (bit h for the hour from h:00; Monday is 0).
    struct CumeAsk {
        std::vector<int64_t> feeds;
        int64_t fromDay = 0;
        int64_t toDay = 0;
        uint32_t hours[7] = {0, 0, 0, 0, 0, 0, 0};
    };
    virtual bool estimatesCume() const { return false; }
    virtual bool estimateCume(const std::vector<CumeAsk>& asks, std::vector<double>& estimates, std::string& error) {
        (void)asks;
        (void)estimates;
        error = "cume estimates need a PostgreSQL store";
        return false;
    }
    // The estimates' standard error, relative to the figure.
    static const double kCumeRelativeError;

    // Rollups are kept unless turned off; only the benchmark that measures
    // what they cost at ingest turns them off.
    void keepRollups(bool keep) { keepRollups_ = keep; }
    bool keepingRollups() const { return keepRollups_; }

    // Compares the stored rollups of the days [fromDay, toDay] (UTC day
    // numbers of the auditors' clocks) with the same rebuilt from the
    // pieces; adds what differs to problems.
    virtual bool checkRollups(int64_t fromDay, int64_t toDay, std::vector<std::string>& problems,
                              std::string& error) {
        (void)fromDay;
        (void)toDay;
        (void)problems;
        return notKept(error);
    }
    // Rebuilds the rollups of the days [fromDay, toDay] from the pieces.
    virtual bool rebuildRollups(int64_t fromDay, int64_t toDay, std::string& error) {
        (void)fromDay;
        (void)toDay;
        return notKept(error);
    }
    // The first and last day that hold a readable piece; false in found when none.
    virtual bool pieceDays(int64_t& firstDay, int64_t& lastDay, bool& found, std::string& error) {
        (void)firstDay;
        (void)lastDay;
        (void)found;
        return notKept(error);
    }

    // Called once by a server after open: starts what only a long-running
    // writer needs. False with a message.
    virtual bool prepareForServing(std::string& error) { (void)error; return true; }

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

    // Verifies the database and every stored document (present, expands to
    // its size and digest, parses to its upload's broadcaster, file key and
    // sessions). problems lists what is wrong; true when sound.
    bool check(const Markup& markup, std::vector<std::string>& problems, std::string& summary);

    // Removes every upload received before the start of the UTC day of
    // cutoff (seconds since 1970), with its sessions and conflicts, and the
    // heartbeats of those days. Whole days go at once: on PostgreSQL their
    // session partitions are dropped rather than emptied.
    struct PruneStats {
        int64_t uploads = 0;
        int64_t sessions = 0;
        int64_t conflicts = 0;
        int64_t heartbeats = 0;
        int64_t partitions = 0;  // PostgreSQL only
    };
    virtual bool prune(int64_t cutoff, PruneStats& stats, std::string& error) = 0;

    static const int64_t kLongestPiece = 7 * 86400;
    // Where the search on starts begins for a report from `from`.
    static int64_t reportScanStart(int64_t from);

protected:
    ReceiverStore() = default;
    bool keepRollups_ = true;
    static bool notKept(std::string& error) {
        error = "this store keeps no audience rollups";
        return false;
    }

    // What reparse and check are built from.
    enum class Table { Uploads, Conflicts };
    struct StoredDocument {
        int64_t id = 0;
        std::string broadcaster;
        std::string fileKey;
        std::string contentDigest;
        std::string originalFilename;
        int64_t entryCount = 0;
        std::string compressed;
        int64_t size = 0;
        std::string digest;
    };
    virtual bool listIds(Table table, std::vector<int64_t>& ids, std::string& error) = 0;
    // False with a message when the row is gone or cannot be read.
    virtual bool readDocument(Table table, int64_t id, StoredDocument& stored, std::string& error) = 0;
    // The stored sessions of one upload, in order.
    virtual bool readSessions(int64_t uploadId, std::vector<UploadEntry>& entries, std::string& error) = 0;
    // Replaces one upload's sessions and its counts in one transaction.
    virtual bool replaceSessions(const StoredDocument& stored, const UploadDocument& parsed, std::string& error) = 0;
    // The database's own consistency checks; adds what is wrong to problems.
    // False when the database is too damaged to read further.
    virtual bool checkDatabase(std::vector<std::string>& problems) = 0;
};

// Opens (creating it when missing) the store at location. Null with a
// message when it cannot be opened, is not a store, or was made by a newer
// receiver.
std::unique_ptr<ReceiverStore> openReceiverStore(const StoreLocation& location, std::string& error);

// Makes the receiver's data directory when missing (with parents: its
// missing parents too); one it makes is its owner's alone (0700), since it
// holds the store and the TLS key. False with a message when path is not a
// directory afterwards.
bool makeDataDirectory(const std::string& path, bool parents, std::string& error);

// Seconds since 1970 to "YYYY-MM-DD HH:MM:SS", UTC.
std::string utcText(int64_t seconds);
// An auditor's time text ("MM/DD/YYYY HH:MM:SS", its local wall clock) as
// seconds since 1970 counted as if that clock were UTC; false when text is
// not such a time.
bool auditorTime(const std::string& text, int64_t& seconds);
// The offset of an auditor's clock from UTC, from the upload time its
// document gives (uploadTime, its wall clock) and the receiver's clock when
// the upload arrived: their difference rounded to the nearest quarter-hour
// (ties away from zero), so transit and clock drift of a few minutes do not
// show. False when uploadTime is not a time, or is further than
// kLargestUtcOffset from the receiver's clock: such a clock is wrong, and
// says nothing of its zone.
const int64_t kLargestUtcOffset = 18 * 3600;
bool auditorUtcOffset(const std::string& uploadTime, int64_t receivedAt, int64_t& offset);
// The start of the unit-long stretch (an hour: 3600, a day: 86400) that
// holds seconds, also before 1970.
int64_t floorTo(int64_t seconds, int64_t unit);
// The UTC day (days since 1970) that holds seconds; its start is utcDay * 86400.
int64_t utcDay(int64_t seconds);

#endif
