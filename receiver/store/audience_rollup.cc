/*
 * Turns listening pieces into per-month audience rows keyed by feed, month and listener, and
 * checks and rebuilds such rows. Each row holds packed audience entries (a slot, a kind and a
 * signed value) and piece marks (a second where a piece starts or ends, plus a visit tag).
 * rollupAppends finds each new piece's neighbours among the new pieces (PieceIndex) and in stored
 * marks (StoredMarks). It re-rates stored neighbours whose standing changes. rollupDays recomputes
 * whole days, and rebuiltRow splices that result into a stored row. RowSums collects every
 * contribution, then sorts and merges them into one append per row; addRollupSums and
 * differingDays compare rows as sums.
 */
#include "receiver/store/audience_rollup.h"

#include "receiver/store/receiver_store.h"

#include <algorithm>
#include <climits>
#include <map>
#include <tuple>
#include <utility>

namespace {

// Largest magnitude one entry holds: the value field is 18 bits of two's complement
// (-131072..131071), and -131072 is left out so the range is symmetric; decodeEntry rejects it.
const int32_t kEntryValueBound = (1 << 17) - 1;

// Entries and marks are made of little-endian 32-bit words.
uint32_t readWord(const unsigned char* bytes) {
    // Low byte first: bytes 01 02 00 00 read as 0x0201 = 513.
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// Writes the four bytes low first, the inverse of readWord.
void appendWord(std::string& out, uint32_t word) {
    char bytes[4] = {static_cast<char>(word & 0xff), static_cast<char>((word >> 8) & 0xff),
                     static_cast<char>((word >> 16) & 0xff), static_cast<char>(word >> 24)};
    out.append(bytes, 4);
}

// FNV-1a over every field's bytes, each followed by a 0x1f separator, so field boundaries count:
// ("ab","c") and ("a","bc") feed different byte streams.
uint64_t fnv1a(std::initializer_list<const std::string*> fields) {
    uint64_t hash = 14695981039346656037ull;
    auto add = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 1099511628211ull;
    };
    for (const std::string* field : fields) {
        for (char c : *field) add(static_cast<unsigned char>(c));
        add(0x1f);
    }
    return hash;
}

// Rounds toward negative infinity, unlike '/': floorDiv(-7, 4) has q = -1 and remainder -3 with
// differing signs, so it returns -2. Seconds and months before 1970 depend on this.
int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    // Counts years from March so the leap day falls last; an era is 400 years of 146097 days.
    // Trace for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and
    // 4*146097+135080-719468 = 0.
    y -= m <= 2;
    const int64_t era = floorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Inverse of daysFromCivil, giving only year and month; mp is the month counted from March
// (0..11), and a January or February result moves the year up by one.
void civilFromDays(int64_t z, int64_t& y, int64_t& m) {
    z += 719468;
    const int64_t era = floorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = yoe + era * 400 + (m <= 2);
}

// Index of the kQuarterSeconds-long slot holding a second, counted from the epoch; floor division
// keeps negative seconds in the slot below.
int64_t quarterOf(int64_t seconds) { return floorDiv(seconds, kQuarterSeconds); }

int64_t dayOfQuarter(int64_t quarter) { return floorDiv(quarter, kQuartersPerDay); }

// Whether a piece's listening is known and shorter than a session must be.
bool isShortLength(const RollupPiece& piece) {
    // A piece whose listening is not known is never short-length.
    return listeningKnown(piece.start, piece.end) && piece.end - piece.start < kRollupMinSession;
}

// A mark's 8 bytes as one little-endian number (see PieceMark).
uint64_t packMark(int64_t month, const PieceMark& mark) {
    // Low word: bits 0-21 the offset from the month's start, bit 22 the end flag, bit 23 set for
    // short-length, bits 24-29 the length. The high word is the tag. Twenty-two bits hold 4194303
    // seconds, more than a 31-day month.
    uint32_t word = static_cast<uint32_t>(mark.at - monthStart(month)) | (mark.end ? 1u << 22 : 0u);
    if (mark.length >= 0) word |= (1u << 23) | (static_cast<uint32_t>(mark.length) << 24);
    return word | (static_cast<uint64_t>(mark.tag) << 32);
}

void appendPackedMark(std::string& marks, uint64_t packed) {
    // Low word first, so the 8 bytes read as the little-endian number packed.
    appendWord(marks, static_cast<uint32_t>(packed & 0xffffffffu));
    appendWord(marks, static_cast<uint32_t>(packed >> 32));
}

// Entries gathered, then sorted once: summed per row, slot and kind.
class RowSums {
public:
    // Zero values are dropped. The month's first and end quarter are cached; the initial empty
    // range [0, 0) forces a lookup on the first call. The slot is the quarter's offset from the
    // month's first quarter.
    void add(int64_t feed, uint64_t listener, int64_t quarter, AudienceKind kind, int64_t value) {
        if (value == 0) return;
        if (quarter < monthFirst_ || quarter >= monthEnd_) {
            month_ = auditorMonth(quarter * kQuarterSeconds);
            monthFirst_ = monthStart(month_) / kQuarterSeconds;
            monthEnd_ = monthStart(month_ + 1) / kQuarterSeconds;
        }
        items_.push_back(Item{feed, month_, listener, static_cast<int>(quarter - monthFirst_), kind, value});
    }

    // The marks of a piece's ends that fall in the days [fromDay, toDay].
    void mark(const RollupPiece& piece, int64_t fromDay, int64_t toDay) {
        // Each end is marked on its own and goes to the row of its own month. A short piece's
        // marks both carry its length, so a lookup by either end recovers the whole piece.
        for (bool end : {false, true}) {
            PieceMark mark;
            mark.at = end ? piece.end : piece.start;
            mark.tag = visitTag(piece.visit);
            mark.end = end;
            if (isShortLength(piece)) mark.length = piece.end - piece.start;
            const int64_t day = utcDay(mark.at);
            if (day < fromDay || day > toDay) continue;
            const int64_t month = auditorMonth(mark.at);
            marks_.push_back(Marked{piece.feed, month, piece.listener, packMark(month, mark)});
        }
    }

    // Merges two lists sorted by the same (month, feed, listener) prefix. Each row takes its marks
    // and the sums of its runs of equal slot and kind. Mark-only keys that sort before a row, or
    // after the last row, become rows of their own. Both lists are cleared afterwards, so the
    // object can be reused.
    void finish(std::vector<RollupAppend>& rows) {
        // By month, then feed and listener: writes in the order of such a
        // key touch neighbouring pages.
        std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
            return std::tie(a.month, a.feed, a.listener, a.slot, a.kind) <
                   std::tie(b.month, b.feed, b.listener, b.slot, b.kind);
        });
        std::sort(marks_.begin(), marks_.end(), [](const Marked& a, const Marked& b) {
            return std::tie(a.month, a.feed, a.listener, a.packed) < std::tie(b.month, b.feed, b.listener, b.packed);
        });
        std::size_t m = 0;
        // Whether a mark's row key sorts before row's, for emitting mark-only rows in order.
        auto before = [](const Marked& mark, const RollupAppend& row) {
            return std::tie(mark.month, mark.feed, mark.listener) < std::tie(row.month, row.feed, row.listener);
        };
        // A row of marks only, before row (or at the end: row null).
        auto marksOnly = [&](const RollupAppend* row) {
            while (m < marks_.size() && (row == nullptr || before(marks_[m], *row))) {
                RollupAppend only;
                only.feed = marks_[m].feed;
                only.month = marks_[m].month;
                only.listener = marks_[m].listener;
                for (; m < marks_.size() && marks_[m].feed == only.feed && marks_[m].month == only.month &&
                       marks_[m].listener == only.listener;
                     ++m) {
                    appendPackedMark(only.marks, marks_[m].packed);
                }
                rows.push_back(std::move(only));
            }
        };
        for (std::size_t i = 0; i < items_.size();) {
            RollupAppend append;
            append.feed = items_[i].feed;
            append.month = items_[i].month;
            append.listener = items_[i].listener;
            // Flushes every mark-only row whose key sorts before this one, keeping the output in
            // key order.
            marksOnly(&append);
            for (; m < marks_.size() && marks_[m].feed == append.feed && marks_[m].month == append.month &&
                   marks_[m].listener == append.listener;
                 ++m) {
                appendPackedMark(append.marks, marks_[m].packed);
            }
            for (; i < items_.size() && items_[i].feed == append.feed && items_[i].month == append.month &&
                   items_[i].listener == append.listener;) {
                const Item& first = items_[i];
                int64_t sum = 0;
                for (; i < items_.size() && items_[i].feed == first.feed && items_[i].month == first.month &&
                       items_[i].listener == first.listener && items_[i].slot == first.slot &&
                       items_[i].kind == first.kind;
                     ++i) {
                    sum += items_[i].value;
                }
                appendSum(append.entries, first.slot, first.kind, sum);
            }
            // Entries can cancel, as when rollupAppends retracts a piece with -1 and adds it back
            // with +1. A row left with no entries and no marks is not written.
            if (!append.entries.empty() || !append.marks.empty()) rows.push_back(std::move(append));
        }
        marksOnly(nullptr);
        items_.clear();
        marks_.clear();
    }

private:
    struct Item {
        int64_t feed;
        int64_t month;
        uint64_t listener;
        int slot;
        AudienceKind kind;
        int64_t value;
    };

    // A sum is split into int32 chunks, and appendAudienceEntry splits each chunk further. For
    // example, 300000 becomes entries of 131071, 131071 and 37858. A zero sum writes nothing.
    static void appendSum(std::string& entries, int slot, AudienceKind kind, int64_t sum) {
        while (sum != 0) {
            int64_t part = std::max<int64_t>(INT32_MIN + 1, std::min<int64_t>(INT32_MAX, sum));
            appendAudienceEntry(entries, AudienceEntry{slot, kind, static_cast<int32_t>(part)});
            sum -= part;
        }
    }

    struct Marked {
        int64_t feed;
        int64_t month;
        uint64_t listener;
        uint64_t packed;  // the mark's bytes, little-endian
    };

    std::vector<Item> items_;
    std::vector<Marked> marks_;
    // Cache of the month last seen by add and its quarter bounds [monthFirst_, monthEnd_).
    int64_t month_ = 0;
    int64_t monthFirst_ = 0;
    int64_t monthEnd_ = 0;
};

// What a piece adds, given its standing, times copies (negative to take it
// back), restricted to the quarters of the days [fromDay, toDay].
void addPiece(RowSums& sums, const RollupPiece& piece, int64_t feed, uint64_t listener, bool pred, bool succ,
              int64_t copies, int64_t fromDay, int64_t toDay) {
    const bool unknown = !listeningKnown(piece.start, piece.end);
    const int64_t length = listeningLength(piece.start, piece.end);
    const int64_t startQuarter = quarterOf(piece.start);
    const int64_t startDay = dayOfQuarter(startQuarter);
    const bool startInDays = startDay >= fromDay && startDay <= toDay;
    // An isolated piece of known listening shorter than a session counts only as Short in its
    // start quarter. A short piece with a neighbour on either side falls through and counts as
    // Start and seconds.
    if (!pred && !succ && !unknown && length < kRollupMinSession) {
        if (startInDays) sums.add(feed, listener, startQuarter, AudienceKind::Short, copies);
        return;
    }
    // Only a piece with no predecessor starts a session.
    if (!pred && startInDays) sums.add(feed, listener, startQuarter, AudienceKind::Start, copies);
    if (length == 0) return;
    int64_t first = std::max(startQuarter, fromDay * kQuartersPerDay);
    // quarterOf(end - 1) keeps a piece ending exactly on a quarter boundary out of the next
    // quarter. With quarters of Q seconds, a piece from 10 to 2Q+5 adds Q-10, Q and 5 to quarters
    // 0, 1 and 2.
    int64_t last = std::min(quarterOf(piece.end - 1), (toDay + 1) * kQuartersPerDay - 1);
    for (int64_t quarter = first; quarter <= last; ++quarter) {
        int64_t from = std::max(piece.start, quarter * kQuarterSeconds);
        int64_t to = std::min(piece.end, (quarter + 1) * kQuarterSeconds);
        sums.add(feed, listener, quarter, AudienceKind::Seconds, (to - from) * copies);
    }
}

// Day bounds that cover every piece while day * kQuartersPerDay, and a quarter times
// kQuarterSeconds, stay within int64.
const int64_t kAllDaysFrom = INT64_MIN / (2 * kQuarterSeconds * kQuartersPerDay);
const int64_t kAllDaysTo = INT64_MAX / (2 * kQuarterSeconds * kQuartersPerDay);

// The pieces of a set by (visit, second): who ends, or starts, when.
class PieceIndex {
public:
    // Sorted by (visit, second) for binary search. index keeps the piece's position, so a lookup
    // can skip the piece itself.
    PieceIndex(const std::vector<RollupPiece>& pieces, bool byEnd) {
        at_.reserve(pieces.size());
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            at_.push_back(Place{pieces[i].visit, byEnd ? pieces[i].end : pieces[i].start, i});
        }
        std::sort(at_.begin(), at_.end(), [](const Place& a, const Place& b) {
            return std::tie(a.visit, a.second) < std::tie(b.visit, b.second);
        });
    }
    // Whether one other than self is there.
    bool other(uint64_t visit, int64_t second, std::size_t self) const {
        // Excluding self matters for a zero-length piece, whose end is also its start.
        auto found = find(visit, second);
        for (; found != at_.end() && found->visit == visit && found->second == second; ++found) {
            if (found->index != self) return true;
        }
        return false;
    }
    bool any(uint64_t visit, int64_t second) const {
        auto found = find(visit, second);
        return found != at_.end() && found->visit == visit && found->second == second;
    }

private:
    struct Place {
        uint64_t visit;
        int64_t second;
        std::size_t index;
    };
    std::vector<Place>::const_iterator find(uint64_t visit, int64_t second) const {
        // First place not less than (visit, second); the callers check that it matches exactly.
        return std::lower_bound(at_.begin(), at_.end(), std::make_pair(visit, second),
                                [](const Place& place, const std::pair<uint64_t, int64_t>& key) {
                                    return std::tie(place.visit, place.second) < std::tie(key.first, key.second);
                                });
    }
    std::vector<Place> at_;
};

// The stored pieces as the marks of their rows tell them, each row read
// once.
class StoredMarks {
public:
    // Holds a reference, so stored must outlive this object. Each row is fetched and decoded at
    // most once, then served from rows_.
    explicit StoredMarks(const RollupNeighbours& stored) : stored_(stored) {}

    // The stored pieces of by's visit that end (or start) at second. A
    // piece that is not short-length has its other end unknown here: it
    // comes as one whose end reads a second before its start (so its
    // listening is not known), which stands as it does in all that its
    // neighbours can change: the session it starts.
    bool find(const RollupPiece& by, int64_t second, bool end, std::vector<RollupPiece>& found, std::string& error) {
        const std::vector<PieceMark>* marks = nullptr;
        // The row is the one of second's month, the same one RowSums::mark puts a mark at that
        // second into.
        if (!row(RollupRowKey(by.feed, auditorMonth(second), by.listener), marks, error)) return false;
        const uint32_t tag = visitTag(by.visit);
        for (const PieceMark& mark : *marks) {
            if (mark.at != second || mark.end != end || mark.tag != tag) continue;
            RollupPiece piece = by;
            if (mark.length >= 0) {
                // A short mark gives the whole piece: an end mark at 1000 with length 20 gives the
                // piece [980, 1000].
                piece.start = end ? mark.at - mark.length : mark.at;
                piece.end = end ? mark.at : mark.at + mark.length;
            } else {
                // Otherwise an end mark at 1000 gives start 1001 and end 1000.
                piece.start = end ? mark.at + 1 : mark.at;
                piece.end = piece.start - 1;
            }
            found.push_back(piece);
        }
        return true;
    }

    // Whether a stored piece other than piece itself ends (or starts) at
    // second: a piece that starts and ends at the same second finds itself.
    bool other(const RollupPiece& piece, int64_t second, bool end, bool& found, std::string& error) {
        std::vector<RollupPiece> pieces;
        if (!find(piece, second, end, pieces, error)) return false;
        // Only that one self-match is discounted; further identical zero-length pieces still count
        // as others.
        std::size_t self = piece.start == piece.end ? 1 : 0;
        found = pieces.size() > self;
        return true;
    }

private:
    bool row(const RollupRowKey& key, const std::vector<PieceMark>*& marks, std::string& error) {
        auto known = rows_.find(key);
        if (known == rows_.end()) {
            std::string bytes;
            // A failed read fails the lookup, with error set by marksOf.
            if (!stored_.marksOf(std::get<0>(key), std::get<1>(key), std::get<2>(key), bytes, error)) return false;
            std::vector<PieceMark> decoded;
            // A malformed tail tells of no piece; check reports the row.
            decodePieceMarks(bytes.data(), bytes.size(), std::get<1>(key), decoded);
            known = rows_.emplace(key, std::move(decoded)).first;
        }
        marks = &known->second;
        return true;
    }

    const RollupNeighbours& stored_;
    std::map<RollupRowKey, std::vector<PieceMark>> rows_;
};

// One mark of a row of month; false when malformed.
bool decodeMark(const unsigned char* bytes, int64_t month, int64_t monthSeconds, PieceMark& mark) {
    // Rejects a word with bit 30 or 31 set, an offset past the month's end, a length of a session
    // or more, or a length on a mark not flagged short.
    const uint32_t word = readWord(bytes);
    const int64_t within = word & 0x3fffffu;
    const bool shortPiece = (word & (1u << 23)) != 0;
    const int64_t length = (word >> 24) & 0x3fu;
    if ((word >> 30) != 0 || within >= monthSeconds || length >= kRollupMinSession || (!shortPiece && length != 0)) {
        return false;
    }
    mark.at = monthStart(month) + within;
    mark.end = (word & (1u << 22)) != 0;
    mark.length = shortPiece ? length : -1;
    mark.tag = readWord(bytes + 4);
    return true;
}

}  // namespace

// Layout of the word: slot in bits 0-11, kind in bits 12-13, value in bits 14-31 as 18-bit two's
// complement. A split recurses just one level, since every part is within the bound.
void appendAudienceEntry(std::string& entries, const AudienceEntry& entry) {
    // A value beyond one entry's bound goes as several: entries of a slot
    // and kind add up.
    if (entry.value > kEntryValueBound || entry.value < -kEntryValueBound) {
        AudienceEntry part = entry;
        for (int64_t rest = entry.value; rest != 0; rest -= part.value) {
            part.value = static_cast<int32_t>(
                std::max<int64_t>(-kEntryValueBound, std::min<int64_t>(kEntryValueBound, rest)));
            appendAudienceEntry(entries, part);
        }
        return;
    }
    appendWord(entries, (static_cast<uint32_t>(entry.slot) & 0xfffu) |
                            ((static_cast<uint32_t>(entry.kind) & 0x3u) << 12) |
                            ((static_cast<uint32_t>(entry.value) & 0x3ffffu) << 14));
}

namespace {

bool decodeEntry(const unsigned char* bytes, AudienceEntry& entry) {
    const uint32_t word = readWord(bytes);
    int slot = static_cast<int>(word & 0xfffu);
    uint32_t kind = (word >> 12) & 0x3u;
    // Sign-extends the 18-bit field: 0x3ffff has bit 17 set and becomes 0x3ffff - 0x40000 = -1.
    int32_t value = static_cast<int32_t>(word >> 14);
    if (value & 0x20000) value -= 0x40000;
    // -131072 fits the field, but appendAudienceEntry never writes it, so it counts as malformed.
    if (slot >= kMonthSlots || kind > static_cast<uint32_t>(AudienceKind::Short) || value < -kEntryValueBound) {
        return false;
    }
    entry.slot = slot;
    entry.kind = static_cast<AudienceKind>(kind);
    entry.value = value;
    return true;
}

}  // namespace

void appendPieceMark(std::string& marks, int64_t month, const PieceMark& mark) {
    appendPackedMark(marks, packMark(month, mark));
}

// Appends to marks. A size that is not a whole number of marks adds none. A malformed mark stops
// the loop with false, keeping the marks decoded before it.
bool decodePieceMarks(const void* data, std::size_t size, int64_t month, std::vector<PieceMark>& marks) {
    if (size % kPieceMarkSize != 0) return false;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    const int64_t monthSeconds = monthStart(month + 1) - monthStart(month);
    marks.reserve(marks.size() + size / kPieceMarkSize);
    for (std::size_t at = 0; at < size; at += kPieceMarkSize) {
        PieceMark mark;
        if (!decodeMark(bytes + at, month, monthSeconds, mark)) return false;
        marks.push_back(mark);
    }
    return true;
}

// The rows StoredMarks reads for these pieces in rollupAppends: those of the months of each
// piece's start and end. The set removes duplicates.
std::set<RollupRowKey> rollupRowsAsked(const std::vector<RollupPiece>& added) {
    std::set<RollupRowKey> rows;
    for (const RollupPiece& piece : added) {
        rows.emplace(piece.feed, auditorMonth(piece.start), piece.listener);
        rows.emplace(piece.feed, auditorMonth(piece.end), piece.listener);
    }
    return rows;
}

bool decodeAudienceEntries(const void* data, std::size_t size, std::vector<AudienceEntry>& entries) {
    if (size % 4 != 0) return false;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    entries.reserve(entries.size() + size / 4);
    for (std::size_t at = 0; at < size; at += 4) {
        AudienceEntry entry;
        if (!decodeEntry(bytes + at, entry)) return false;
        entries.push_back(entry);
    }
    return true;
}

uint64_t listenerKey(const std::string& clientId, const std::string& address) {
    // Tagged, so that a client id never meets an address that reads alike.
    static const std::string byId = "i";
    static const std::string byAddress = "a";
    // An empty client id falls back to the address.
    return clientId.empty() ? fnv1a({&byAddress, &address}) : fnv1a({&byId, &clientId});
}

uint64_t visitKey(const std::string& broadcaster, const std::string& server, const std::string& presentation,
                  const std::string& clientId, const std::string& address) {
    // The separator added after each field in fnv1a keeps these fields from running into one
    // another.
    return fnv1a({&broadcaster, &server, &presentation, &clientId, &address});
}

// Months since January 1970 in UTC: any second in February 1970 gives 1, and December 1969 gives
// -1.
int64_t auditorMonth(int64_t seconds) {
    int64_t year = 0;
    int64_t month = 0;
    civilFromDays(utcDay(seconds), year, month);
    return (year - 1970) * 12 + (month - 1);
}

// floorDiv keeps negative months right: month -1 gives year 1969 and month-in-year 11, so
// 1969-12-01 at -31 * 86400 seconds.
int64_t monthStart(int64_t month) {
    int64_t year = 1970 + floorDiv(month, 12);
    int64_t inYear = month - floorDiv(month, 12) * 12;
    return daysFromCivil(year, inYear + 1, 1) * 86400;
}

// Quarter index since the epoch of a month's slot; the inverse of RowSums::add's slot.
int64_t slotQuarter(int64_t month, int slot) { return monthStart(month) / kQuarterSeconds + slot; }

bool rollupAppends(const std::vector<RollupPiece>& added, const RollupNeighbours& stored,
                   std::vector<RollupAppend>& appends, std::string& error) {
    appends.clear();
    StoredMarks marks(stored);
    const PieceIndex addedByEnd(added, true);
    const PieceIndex addedByStart(added, false);
    RowSums sums;
    // Stored pieces next to a new one, whose standing may change; identical
    // ones (duplicates) stand alike and are taken together. A neighbour has
    // the visit identity of the new piece, hence its feed and listener.
    struct Neighbour {
        RollupPiece piece;
        int64_t copies = 0;
    };
    // Keyed by (visit, start, end), so each distinct stored piece is re-rated once. copies counts
    // the identical pieces found in the lookup that first met it.
    std::map<std::tuple<uint64_t, int64_t, int64_t>, Neighbour> neighbours;
    auto note = [&neighbours](const RollupPiece& by, const std::vector<RollupPiece>& found) {
        for (const RollupPiece& one : found) {
            auto key = std::make_tuple(by.visit, one.start, one.end);
            if (neighbours.count(key) != 0) continue;
            Neighbour neighbour;
            neighbour.piece = by;
            neighbour.piece.start = one.start;
            neighbour.piece.end = one.end;
            for (const RollupPiece& other : found) {
                if (other.start == one.start && other.end == one.end) ++neighbour.copies;
            }
            neighbours.emplace(key, neighbour);
        }
    };
    std::vector<RollupPiece> found;
    for (std::size_t i = 0; i < added.size(); ++i) {
        const RollupPiece& piece = added[i];
        // Neighbours among the new pieces themselves.
        bool pred = addedByEnd.other(piece.visit, piece.start, i);
        bool succ = addedByStart.other(piece.visit, piece.end, i);
        found.clear();
        // Stored pieces ending where this one starts; any of them makes this piece a continuation.
        if (!marks.find(piece, piece.start, true, found, error)) return false;
        pred = pred || !found.empty();
        // A stored piece that gains a successor changes only when it is
        // short-length (and then its mark tells all of it).
        found.erase(std::remove_if(found.begin(), found.end(),
                                   [](const RollupPiece& one) { return !isShortLength(one); }),
                    found.end());
        note(piece, found);
        found.clear();
        // Stored pieces starting where this one ends are all kept as neighbours: gaining a
        // predecessor can take away their Start count.
        if (!marks.find(piece, piece.end, false, found, error)) return false;
        succ = succ || !found.empty();
        note(piece, found);
        // A new piece adds its whole contribution once, over all days.
        addPiece(sums, piece, piece.feed, piece.listener, pred, succ, 1, kAllDaysFrom, kAllDaysTo);
        sums.mark(piece, kAllDaysFrom, kAllDaysTo);
    }
    // For each neighbour, its standing before comes from the store alone and its standing after
    // adds the new pieces. When that differs, the old contribution is taken back, times copies,
    // and the new one is added.
    for (const auto& entry : neighbours) {
        const RollupPiece& piece = entry.second.piece;
        const bool gainsPred = addedByEnd.any(piece.visit, piece.start);
        const bool gainsSucc = addedByStart.any(piece.visit, piece.end);
        const bool shortLength = isShortLength(piece);
        // A counted piece's entries depend on its predecessor alone.
        if (!shortLength && !gainsPred) continue;
        bool pred = false;
        bool succ = false;
        if (!marks.other(piece, piece.start, true, pred, error)) return false;
        // Only a short-length piece's successor matters to addPiece, so for others succ stays
        // false.
        if (shortLength && !marks.other(piece, piece.end, false, succ, error)) return false;
        const bool nowPred = pred || gainsPred;
        const bool nowSucc = succ || gainsSucc;
        if (nowPred == pred && nowSucc == succ) continue;
        addPiece(sums, piece, piece.feed, piece.listener, pred, succ, -entry.second.copies, kAllDaysFrom, kAllDaysTo);
        addPiece(sums, piece, piece.feed, piece.listener, nowPred, nowSucc, entry.second.copies, kAllDaysFrom,
                 kAllDaysTo);
    }
    sums.finish(appends);
    return true;
}

// Recomputes the rows of days [fromDay, toDay] from pieces. A neighbour at a second inside
// [windowFrom, windowTo] is looked for among pieces only; one outside is asked of the store.
bool rollupDays(const std::vector<RollupPiece>& pieces, int64_t windowFrom, int64_t windowTo,
                const RollupNeighbours& stored, int64_t fromDay, int64_t toDay, std::vector<RollupAppend>& rows,
                std::string& error) {
    rows.clear();
    StoredMarks marks(stored);
    const PieceIndex byEnd(pieces, true);
    const PieceIndex byStart(pieces, false);
    const int64_t firstSecond = fromDay * 86400;
    const int64_t endSecond = (toDay + 1) * 86400;
    auto inWindow = [&](int64_t second) { return second >= windowFrom && second <= windowTo; };
    RowSums sums;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const RollupPiece& piece = pieces[i];
        // Its ends' marks of these days, whether or not it listens in them.
        sums.mark(piece, fromDay, toDay);
        const int64_t startDay = utcDay(piece.start);
        const bool startsInDays = startDay >= fromDay && startDay <= toDay;
        // Overlaps [firstSecond, endSecond) with positive length.
        const bool listensInDays = piece.start < endSecond && piece.end > firstSecond && piece.end > piece.start;
        if (!startsInDays && !listensInDays) continue;
        // A neighbour at a second of the window is among pieces; one
        // outside it is asked of the store.
        bool pred = byEnd.other(piece.visit, piece.start, i);
        if (!pred && !inWindow(piece.start) &&
            !marks.other(piece, piece.start, true, pred, error)) {
            return false;
        }
        bool succ = false;
        const bool shortLength = isShortLength(piece);
        // A successor is sought only where it can change the result: with no predecessor and a
        // short length.
        if (!pred && shortLength) {
            succ = byStart.other(piece.visit, piece.end, i);
            if (!succ && !inWindow(piece.end) &&
                !marks.other(piece, piece.end, false, succ, error)) {
                return false;
            }
        }
        addPiece(sums, piece, piece.feed, piece.listener, pred, succ, 1, fromDay, toDay);
    }
    sums.finish(rows);
    return true;
}

// Keeps the entries of days outside [fromDay, toDay] that fall within the month. A trailing piece
// shorter than 4 bytes is dropped.
std::string entriesOutside(const std::string& entries, int64_t month, int64_t fromDay, int64_t toDay) {
    std::string kept;
    const int64_t monthDay = utcDay(monthStart(month));
    const int64_t nextMonthDay = utcDay(monthStart(month + 1));
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(entries.data());
    for (std::size_t at = 0; at + 4 <= entries.size(); at += 4) {
        AudienceEntry entry;
        // A malformed entry, or one of a day the month has not, belongs to
        // no day: a rebuild drops it.
        if (!decodeEntry(bytes + at, entry)) continue;
        int64_t day = monthDay + entry.slot / kQuartersPerDay;
        if ((day < fromDay || day > toDay) && day < nextMonthDay) kept.append(entries, at, 4);
    }
    return kept;
}

// Keeps the marks of days outside [fromDay, toDay]; malformed marks and any short tail are
// dropped.
std::string marksOutside(const std::string& marks, int64_t month, int64_t fromDay, int64_t toDay) {
    std::string kept;
    const int64_t monthSeconds = monthStart(month + 1) - monthStart(month);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(marks.data());
    for (std::size_t at = 0; at + kPieceMarkSize <= marks.size(); at += kPieceMarkSize) {
        PieceMark mark;
        if (!decodeMark(bytes + at, month, monthSeconds, mark)) continue;
        const int64_t day = utcDay(mark.at);
        if (day < fromDay || day > toDay) kept.append(marks, at, kPieceMarkSize);
    }
    return kept;
}

// The stored row with the rebuilt days cut out, followed by the rebuilt entries and marks.
RollupRowBytes rebuiltRow(const RollupRowBytes& stored, int64_t month, int64_t fromDay, int64_t toDay,
                          const RollupRowBytes& rebuilt) {
    RollupRowBytes row{entriesOutside(stored.entries, month, fromDay, toDay),
                       marksOutside(stored.marks, month, fromDay, toDay)};
    row.entries += rebuilt.entries;
    row.marks += rebuilt.marks;
    return row;
}

// Adds a row to sums. Entries are summed and a key is erased when its sum is zero, so rows that
// split a value differently (5 against 2 and 3) compare equal. Each mark counts under a key made
// of its slot, its end flag, second, length and tag. Returns false on malformed bytes or a slot
// past the month, though what could be read is still added.
bool addRollupSums(int64_t feed, uint64_t listener, int64_t month, const void* entriesData, std::size_t entriesSize,
                   const void* marksData, std::size_t marksSize, int64_t fromDay, int64_t toDay, RollupSums& sums) {
    std::vector<AudienceEntry> entries;
    bool sound = decodeAudienceEntries(entriesData, entriesSize, entries);
    const int64_t monthDay = utcDay(monthStart(month));
    const int64_t nextMonthDay = utcDay(monthStart(month + 1));
    for (const AudienceEntry& entry : entries) {
        int64_t day = monthDay + entry.slot / kQuartersPerDay;
        if (day >= nextMonthDay) sound = false;
        if (day < fromDay || day > toDay) continue;
        RollupSumKey key(feed, listener, entry.slot, static_cast<int>(entry.kind), 0, 0, 0);
        if ((sums[key] += entry.value) == 0) sums.erase(key);
    }
    std::vector<PieceMark> marks;
    sound = decodePieceMarks(marksData, marksSize, month, marks) && sound;
    for (const PieceMark& mark : marks) {
        const int64_t day = utcDay(mark.at);
        if (day < fromDay || day > toDay) continue;
        const int slot = static_cast<int>(quarterOf(mark.at) - monthStart(month) / kQuarterSeconds);
        ++sums[RollupSumKey(feed, listener, slot, kMarkKind + (mark.end ? 1 : 0), mark.at, mark.length, mark.tag)];
    }
    return sound;
}

std::set<std::pair<int64_t, int64_t>> differingDays(const RollupSums& one, const RollupSums& other, int64_t month) {
    std::set<std::pair<int64_t, int64_t>> differing;
    // Every key missing from b, or holding a different value there, marks its (feed, day) as
    // differing.
    auto note = [&](const RollupSums& a, const RollupSums& b) {
        for (const auto& sum : a) {
            auto found = b.find(sum.first);
            if (found == b.end() || found->second != sum.second) {
                differing.emplace(std::get<0>(sum.first),
                                  utcDay(slotQuarter(month, std::get<2>(sum.first)) * kQuarterSeconds));
            }
        }
    };
    // Both directions are needed: a key present only in other would be missed by one pass.
    note(one, other);
    note(other, one);
    return differing;
}

std::string dayText(int64_t day) { return utcText(day * 86400).substr(0, 10); }
std::string monthText(int64_t month) { return utcText(monthStart(month)).substr(0, 7); }
