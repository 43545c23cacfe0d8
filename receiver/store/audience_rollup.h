#ifndef QV_RECEIVER_STORE_AUDIENCE_ROLLUP_H
#define QV_RECEIVER_STORE_AUDIENCE_ROLLUP_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

// The audience rollups: what the audience measures need, kept as uploads
// arrive so that a report over any range reads them instead of every piece.
//
// Words, as the reports use them:
//  - a feed: one presentation of one broadcaster on one server (the host
//    name of the uploads); a stream is the presentation across servers, a
//    station the broadcaster.
//  - a listener: the client id, or the client address when the player gave
//    none (listenerKey).
//  - a piece's visit identity: broadcaster, server, presentation, client id
//    and address (visitKey). A piece continues a visit when a piece of the
//    same identity ends at the second it starts (its predecessor); it is
//    continued when one starts at the second it ends (its successor).
//  - a piece's length: end - start, or 0 when its end reads earlier than
//    its start (an auditor's clock set back) or when it is longer than
//    kLongestListening (a clock that jumped ahead: the auditor cuts an open
//    visit every hour). The listening of such a piece is not known.
//  - a short session: a piece with neither predecessor nor successor whose
//    listening is known and whose length is under
//    kRollupMinSession. The auditor cuts an open visit only once it is
//    nearly an hour old, so a visit of more than one piece is never short.
//    A short session is counted apart (Short) and nothing else of it counts.
//  - every other piece is counted: its seconds go to the quarter-hours they
//    fall in (Seconds), and when it has no predecessor it starts a session
//    in the quarter-hour of its start (Start).
// Every piece's standing depends only on which pieces exist, so the rollups
// are the same whatever the order the uploads arrived in.
//
// Times are the auditor's wall clock counted as if it were UTC (auditorTime);
// a quarter-hour is one of the 96 of an auditor's day.
//
// Stored form: one row per feed, month (of the auditor's calendar) and
// listener, holding packed entries appended as pieces arrive; an entry is a
// slot (the quarter-hour of the month: (day of month - 1) * 96 + quarter of
// the day), a kind and a signed value. Entries of the same slot and kind add
// up; their order means nothing.

const int64_t kQuarterSeconds = 900;
const int kQuartersPerDay = 96;
const int kMonthSlots = 31 * kQuartersPerDay;
const int64_t kRollupMinSession = 60;
const int64_t kLongestListening = 31 * 86400;

// Whether a piece's listening is known (see above), and its length.
inline bool listeningKnown(int64_t start, int64_t end) { return end >= start && end - start <= kLongestListening; }
inline int64_t listeningLength(int64_t start, int64_t end) { return listeningKnown(start, end) ? end - start : 0; }
// The listening in one quarter-hour that makes a listener count in it, as
// the cume sketches take it (reports choose their own for exact figures).
const int64_t kRollupMinQuarter = 300;

enum class AudienceKind : uint8_t { Seconds = 0, Start = 1, Short = 2 };

struct AudienceEntry {
    int slot = 0;  // 0 .. kMonthSlots - 1
    AudienceKind kind = AudienceKind::Seconds;
    int32_t value = 0;  // within +-(2^17 - 1)
};

// 4 bytes per entry, little-endian: slot (12 bits), kind (2), value (18, two's complement).
void appendAudienceEntry(std::string& entries, const AudienceEntry& entry);
// False when size is not a whole number of entries or one is malformed.
bool decodeAudienceEntries(const void* data, std::size_t size, std::vector<AudienceEntry>& entries);

// Stable 64-bit keys (FNV-1a over the fields, each followed by 0x1f).
uint64_t listenerKey(const std::string& clientId, const std::string& address);
uint64_t visitKey(const std::string& broadcaster, const std::string& server, const std::string& presentation,
                  const std::string& clientId, const std::string& address);
// A key as the stores keep it: the same 64 bits as a signed integer.
inline int64_t storedKey(uint64_t key) { return static_cast<int64_t>(key); }

// Months since January 1970 of the auditor's calendar, and back.
int64_t auditorMonth(int64_t seconds);
int64_t monthStart(int64_t month);  // seconds of its first second
// "YYYY-MM-DD" of a day number, "YYYY-MM" of a month, for people.
std::string dayText(int64_t day);
std::string monthText(int64_t month);
// The quarter (seconds / 900, floored) of a month's slot.
int64_t slotQuarter(int64_t month, int slot);

// One readable stored piece, with what the rollups key it by.
struct RollupPiece {
    int64_t feed = 0;        // the store's id of (broadcaster, presentation, server)
    uint64_t listener = 0;
    uint64_t visit = 0;
    int64_t start = 0;
    int64_t end = 0;
};

// A stored piece's ends, kept in the rows beside the entries so that an
// upload finds its pieces' neighbours in the rows it writes anyway: each
// piece has a mark in the row (feed, month of the second, listener) of each
// of its two ends. A mark holds its second, a tag of the piece's visit
// identity (the visits of one listener on one feed differ by address only)
// and, for a short-length piece (listening known and under
// kRollupMinSession), its length: what a neighbour's standing needs of it.
// 8 bytes, little-endian: the second within its month (bits 0..21), set at
// an end (bit 22), short-length (bit 23), the length (bits 24..29); the tag.
struct PieceMark {
    int64_t at = 0;
    uint32_t tag = 0;
    bool end = false;
    int64_t length = -1;  // 0 .. kRollupMinSession - 1 for a short-length piece, else -1
};
const std::size_t kPieceMarkSize = 8;
inline uint32_t visitTag(uint64_t visit) { return static_cast<uint32_t>(visit ^ (visit >> 32)); }
// month is the month of mark.at (the row's).
void appendPieceMark(std::string& marks, int64_t month, const PieceMark& mark);
// False when size is not a whole number of marks or one is malformed or of
// a second its month has not.
bool decodePieceMarks(const void* data, std::size_t size, int64_t month, std::vector<PieceMark>& marks);

// One row's new entries and marks: append them to the row (feed, month,
// listener), creating it when missing.
struct RollupAppend {
    int64_t feed = 0;
    int64_t month = 0;
    uint64_t listener = 0;
    std::string entries;
    std::string marks;
};

// What the rollups need of the store while pieces are added or days
// rebuilt: a stored row's marks, appended to marks (none when the row is
// missing). An upload's own marks are not yet in the rows it asks about.
struct RollupNeighbours {
    std::function<bool(int64_t feed, int64_t month, uint64_t listener, std::string& marks, std::string& error)>
        marksOf;
};
using RollupRowKey = std::tuple<int64_t, int64_t, uint64_t>;  // feed, month, listener
// The rows whose marks rollupAppends asks for first (a store may read them
// at once): those of the months of each added piece's two ends.
std::set<RollupRowKey> rollupRowsAsked(const std::vector<RollupPiece>& added);

// The entries an upload's new pieces add, their own and those of the stored
// pieces whose standing they change (a stored piece that gains a
// predecessor no longer starts a session; a short one that gains a
// neighbour becomes counted). Rows come out merged, one append per row.
bool rollupAppends(const std::vector<RollupPiece>& added, const RollupNeighbours& stored,
                   std::vector<RollupAppend>& appends, std::string& error);

// The entries of the days [fromDay, toDay] (UTC day numbers of the auditor's
// clock) from scratch: what rebuilding a stretch of days needs (reparse,
// prune, check, a migrated store). pieces holds every stored piece that
// overlaps [windowFrom, windowTo] (an end at windowFrom or a start at
// windowTo counts; a piece whose end reads before its start spans from its
// end to its start), and the window holds the days; a neighbour beyond the
// window is looked up in stored. Each row's entries and marks are for those
// days only.
bool rollupDays(const std::vector<RollupPiece>& pieces, int64_t windowFrom, int64_t windowTo,
                const RollupNeighbours& stored, int64_t fromDay, int64_t toDay, std::vector<RollupAppend>& rows,
                std::string& error);

// A row's entries (marks) without those of the days [fromDay, toDay] (the
// row's month is month): what a rebuild keeps before it appends the new ones.
std::string entriesOutside(const std::string& entries, int64_t month, int64_t fromDay, int64_t toDay);
std::string marksOutside(const std::string& marks, int64_t month, int64_t fromDay, int64_t toDay);

// A stored row's bytes, as a rebuild reads and writes them.
struct RollupRowBytes {
    std::string entries;
    std::string marks;
    bool empty() const { return entries.empty() && marks.empty(); }
    bool operator==(const RollupRowBytes& other) const { return entries == other.entries && marks == other.marks; }
    bool operator!=(const RollupRowBytes& other) const { return !(*this == other); }
};
// What a rebuild of the days [fromDay, toDay] makes of a stored row of
// month: its entries and marks of the other days, then the rebuilt ones.
RollupRowBytes rebuiltRow(const RollupRowBytes& stored, int64_t month, int64_t fromDay, int64_t toDay,
                          const RollupRowBytes& rebuilt);

// Entries of the days [fromDay, toDay] added up per feed, listener, slot
// and kind, without those that add up to nothing, and the marks of those
// days counted: what a check compares, rows as stored against rows rebuilt
// from the pieces. Key: feed, listener, slot, kind (kMarkKind + end for a
// mark), and for a mark its second, length and tag.
using RollupSumKey = std::tuple<int64_t, uint64_t, int, int, int64_t, int64_t, uint32_t>;
using RollupSums = std::map<RollupSumKey, int64_t>;
const int kMarkKind = 8;
// False when an entry or mark is malformed or of a day its month has not
// (those of the days are added all the same).
bool addRollupSums(int64_t feed, uint64_t listener, int64_t month, const void* entries, std::size_t entriesSize,
                   const void* marks, std::size_t marksSize, int64_t fromDay, int64_t toDay, RollupSums& sums);
// The feeds and days (UTC day numbers) of one month where two sums differ.
std::set<std::pair<int64_t, int64_t>> differingDays(const RollupSums& one, const RollupSums& other, int64_t month);

#endif
