/*
 * Checks the audience rollups against their definitions. Fixtures of pieces go through
 * rollupAppends in every order of arrival and several groupings, and the results, as summed
 * entries and counted marks, must equal those of rollupDays rebuilding the same pieces, both whole
 * and one day at a time. PieceStore keeps only each row's marks and answers marksOf from them. It
 * adds an upload's marks only after rollupAppends returns, so each upload sees earlier uploads
 * alone. Sums and Marks ignore entry order and drop zero totals, because only per-slot totals mean
 * anything. The other tests fix the packed entry and mark layouts, the refusal of malformed bytes,
 * the calendar helpers and the key hashes.
 */
#include "receiver/store/audience_rollup.h"

#include "receiver/store/receiver_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <numeric>
#include <set>
#include <tuple>
#include <vector>

namespace {

// Sums per (feed, month, listener, slot, kind), zeros left out.
using Sums = std::map<std::tuple<int64_t, int64_t, uint64_t, int, int>, int64_t>;

// Adds every entry of the rows into sums keyed by row and slot and kind. A key whose total returns
// to zero is erased. For example, a +1 and a later -1 Start in one slot leave no key, so two sums
// compare equal however the entries were split.
void addRows(const std::vector<RollupAppend>& rows, Sums& sums) {
    for (const RollupAppend& row : rows) {
        std::vector<AudienceEntry> entries;
        // ASSERT only leaves this helper. A malformed row stops the remaining rows from being
        // added, and gtest still records the failure.
        ASSERT_TRUE(decodeAudienceEntries(row.entries.data(), row.entries.size(), entries));
        for (const AudienceEntry& entry : entries) {
            auto key = std::make_tuple(row.feed, row.month, row.listener, entry.slot, static_cast<int>(entry.kind));
            if ((sums[key] += entry.value) == 0) sums.erase(key);
        }
    }
}

// Marks per (feed, month, listener, second, end, length, tag), counted.
using Marks = std::map<std::tuple<int64_t, int64_t, uint64_t, int64_t, bool, int64_t, uint32_t>, int>;

// Counts marks rather than keeping a set, so a piece's end that is marked twice shows up as a
// count of 2.
void addMarks(const std::vector<RollupAppend>& rows, Marks& marks) {
    for (const RollupAppend& row : rows) {
        std::vector<PieceMark> decoded;
        ASSERT_TRUE(decodePieceMarks(row.marks.data(), row.marks.size(), row.month, decoded));
        for (const PieceMark& mark : decoded) {
            // A mark must lie in the month of the row that holds it, because the row is chosen by
            // the month of the mark's second.
            EXPECT_EQ(auditorMonth(mark.at), row.month);
            ++marks[std::make_tuple(row.feed, row.month, row.listener, mark.at, mark.end, mark.length, mark.tag)];
        }
    }
}

// The store as the rollups see it: rows of marks, appended as uploads come.
class PieceStore {
public:
    // The lambda captures this, so the returned RollupNeighbours must not outlive the store. A row
    // that is missing leaves marks unchanged and still returns true, as the header asks.
    RollupNeighbours lookups() const {
        RollupNeighbours neighbours;
        neighbours.marksOf = [this](int64_t feed, int64_t month, uint64_t listener, std::string& marks, std::string&) {
            auto row = rows_.find(RollupRowKey(feed, month, listener));
            // Appends rather than assigns, because the header says the marks are appended to what
            // the caller passes.
            if (row != rows_.end()) marks += row->second;
            return true;
        };
        return neighbours;
    }

    // Stores one upload and adds its rollup appends to sums.
    void upload(const std::vector<RollupPiece>& pieces, Sums& sums) {
        std::vector<RollupAppend> appends;
        std::string error;
        // Runs before this upload's marks are stored, which matches the contract that an upload's
        // own marks are not yet in the rows it asks about.
        ASSERT_TRUE(rollupAppends(pieces, lookups(), appends, error)) << error;
        // One append per row, every row asked for first.
        const std::set<RollupRowKey> asked = rollupRowsAsked(pieces);
        std::set<RollupRowKey> rows;
        for (const RollupAppend& append : appends) {
            // A failed insert means two appends for one row, but rows must come out merged.
            EXPECT_TRUE(rows.insert(RollupRowKey(append.feed, append.month, append.listener)).second);
            EXPECT_FALSE(append.entries.empty() && append.marks.empty());
            if (!append.marks.empty()) {
                // Any row that receives marks must be one rollupRowsAsked named, since a store may
                // read only those rows in advance.
                EXPECT_EQ(asked.count(RollupRowKey(append.feed, append.month, append.listener)), 1u);
            }
            // Stores only marks; the entries go to sums, because rollupAppends never reads entries
            // back.
            rows_[RollupRowKey(append.feed, append.month, append.listener)] += append.marks;
        }
        addRows(appends, sums);
        // Marks of all uploads are gathered here so a test can compare them with a rebuild's
        // marks.
        addMarks(appends, marks_);
    }

    const Marks& marks() const { return marks_; }

private:
    std::map<RollupRowKey, std::string> rows_;
    Marks marks_;
};

// A rebuild from scratch of the days [fromDay, toDay], given only the
// pieces that overlap those days and the rest through the store.
Sums rebuilt(const std::vector<RollupPiece>& all, int64_t fromDay, int64_t toDay, Marks* marks = nullptr) {
    // Uploads every piece first, so the store can answer for neighbours outside the window; the
    // sums of this upload are thrown away.
    PieceStore store;
    Sums ignored;
    store.upload(all, ignored);
    int64_t windowFrom = fromDay * 86400;
    // The window ends at the next midnight and includes it, so a piece that starts exactly then is
    // still passed in. For fromDay = toDay = d it is [d * 86400, (d + 1) * 86400].
    int64_t windowTo = (toDay + 1) * 86400;
    std::vector<RollupPiece> window;
    for (const RollupPiece& piece : all) {
        // A piece whose end reads before its start covers end..start, so the overlap test uses the
        // lower and higher of the two.
        int64_t low = std::min(piece.start, piece.end);
        int64_t high = std::max(piece.start, piece.end);
        if (high >= windowFrom && low <= windowTo) window.push_back(piece);
    }
    std::vector<RollupAppend> rows;
    std::string error;
    EXPECT_TRUE(rollupDays(window, windowFrom, windowTo, store.lookups(), fromDay, toDay, rows, error)) << error;
    Sums sums;
    addRows(rows, sums);
    if (marks != nullptr) addMarks(rows, *marks);
    return sums;
}

// Keeps the sums whose slot begins on a day in [fromDay, toDay]. The slot's first second comes
// from slotQuarter times 900.
Sums onDays(const Sums& sums, int64_t fromDay, int64_t toDay) {
    Sums kept;
    for (const auto& sum : sums) {
        int64_t day = utcDay(slotQuarter(std::get<1>(sum.first), std::get<3>(sum.first)) * kQuarterSeconds);
        if (day >= fromDay && day <= toDay) kept.insert(sum);
    }
    return kept;
}

// Every fixture time is built from these. kDay is the 15th of that month, T its first second, and
// kJuly the first second of the next month.
const int64_t kMonth = auditorMonth(1623715200);  // 2021-06-15, in June
const int64_t kDay = utcDay(monthStart(kMonth)) + 14;
const int64_t T = kDay * 86400;
const int64_t kJuly = monthStart(kMonth + 1);

// Derives feed and listener from the visit number, so each visit number has its own listener. For
// example, visit 1 gives feed 2 and listener 7.
RollupPiece piece(uint64_t visit, int64_t start, int64_t end) {
    RollupPiece p;
    p.feed = static_cast<int64_t>(visit % 3) + 1;
    p.listener = visit * 7;
    p.visit = visit;
    p.start = start;
    p.end = end;
    return p;
}

// The same listener of the same feed in another visit (another address).
RollupPiece otherAddress(RollupPiece p) {
    // Keeps feed and listener and changes only the visit key, which gives the same listener a
    // second visit.
    p.visit = p.visit * 1000003 + 1;
    return p;
}

struct Fixture {
    const char* name;
    std::vector<RollupPiece> pieces;
};

// Built once as a static. Each fixture holds at most four pieces, so the permutation test stays at
// 24 orders or fewer.
const std::vector<Fixture>& fixtures() {
    static const std::vector<Fixture> all = {
        {"a visit cut twice, once inside a quarter-hour",
         {piece(1, T + 36000, T + 36450), piece(1, T + 36450, T + 39600), piece(1, T + 39600, T + 40000)}},
        {"a short piece later continued, and one alone",
         {piece(2, T + 100, T + 130), piece(2, T + 130, T + 1000), piece(3, T + 5000, T + 5030)}},
        {"a clock set back, alone and continuing a visit",
         {piece(4, T + 8000, T + 7000), piece(5, T + 9000, T + 9500), piece(5, T + 9500, T + 9400),
          piece(5, T + 9400, T + 9420)}},
        {"duplicates ending at the same second, and a short successor of both",
         {piece(6, T + 20000, T + 20500), piece(6, T + 20000, T + 20500), piece(6, T + 20100, T + 20500),
          piece(6, T + 20500, T + 20540)}},
        {"pieces of no length",
         {piece(7, T + 30000, T + 30000), piece(7, T + 30000, T + 30000), piece(8, T + 31000, T + 31000),
          piece(9, T + 32000, T + 32030), piece(9, T + 32030, T + 32030)}},
        {"across midnight and a month's end, continued on both sides",
         {piece(10, kJuly - 3000, kJuly - 600), piece(10, kJuly - 600, kJuly + 1200),
          piece(10, kJuly + 1200, kJuly + 1250), piece(11, T - 100, T + 200)}},
        {"short pieces across midnight, continuing or continued beyond it",
         {piece(12, kJuly - 20, kJuly + 20), piece(12, kJuly + 20, kJuly + 1000), piece(13, kJuly - 1000, kJuly - 30),
          piece(13, kJuly - 30, kJuly + 10)}},
        {"a clock that jumped ahead: 40 days in one piece, continued by a short one",
         {piece(14, T + 50000, T + 50000 + 40 * 86400), piece(14, T + 50000 + 40 * 86400, T + 50030 + 40 * 86400)}},
        {"long pieces starting together, one ending where they start, one starting a second before",
         {piece(16, T + 80000, T + 81000), piece(16, T + 80000, T + 80500), piece(16, T + 79000, T + 80000),
          piece(16, T + 79999, T + 80030)}},
        {"a long piece continued, and another ending a second after it ends",
         {piece(17, T + 90000, T + 91000), piece(17, T + 91000, T + 91500), piece(17, T + 90500, T + 91001),
          piece(17, T + 95000, T + 96000)}},
        {"one listener from two addresses, one visit ending where the other starts",
         {piece(15, T + 60000, T + 60040), otherAddress(piece(15, T + 60040, T + 60070)),
          otherAddress(piece(15, T + 60070, T + 60100))}},
    };
    return all;
}

// Every order of arrival, one upload per piece and in groups of two, gives
// the rollups that a rebuild of all the pieces at once gives; so does a
// rebuild of each day alone.
TEST(AudienceRollupTest, EveryOrderOfArrivalGivesTheRebuiltFigures) {
    for (const Fixture& fixture : fixtures()) {
        SCOPED_TRACE(fixture.name);
        const std::vector<RollupPiece>& pieces = fixture.pieces;
        // Start values that are outside any fixture's days, so the min and max below replace them.
        int64_t firstDay = kDay + 100;
        int64_t lastDay = kDay - 100;
        for (const RollupPiece& p : pieces) {
            firstDay = std::min({firstDay, utcDay(p.start), utcDay(p.end)});
            lastDay = std::max({lastDay, utcDay(p.start), utcDay(p.end)});
        }
        Marks wholeMarks;
        // Rebuilds one extra day on each side, so a sum that landed on a neighbouring day would
        // still be caught.
        const Sums whole = rebuilt(pieces, firstDay - 1, lastDay + 1, &wholeMarks);
        ASSERT_FALSE(whole.empty());
        // Each piece's two ends, once each.
        int marked = 0;
        for (const auto& mark : wholeMarks) marked += mark.second;
        // Every piece has a mark at each of its two ends, so the total count is twice the piece
        // count, duplicates included.
        EXPECT_EQ(marked, static_cast<int>(2 * pieces.size()));
        Marks dayMarks;
        for (int64_t day = firstDay; day <= lastDay; ++day) {
            EXPECT_EQ(rebuilt(pieces, day, day, &dayMarks), onDays(whole, day, day)) << "day " << day;
        }
        // Equal to the whole rebuild's marks, so each mark comes from exactly one day's rebuild,
        // neither lost nor doubled at midnight.
        EXPECT_EQ(dayMarks, wholeMarks);
        std::vector<std::size_t> order(pieces.size());
        // The orders start sorted, so next_permutation goes through all n! orders before it
        // returns false.
        std::iota(order.begin(), order.end(), 0);
        int orders = 0;
        do {
            // Uploads one piece at a time, two at a time, or everything at once. With three pieces
            // and groups of two, the uploads are the first two pieces and then the last.
            for (std::size_t group : {std::size_t(1), std::size_t(2), pieces.size()}) {
                PieceStore store;
                Sums sums;
                for (std::size_t at = 0; at < order.size(); at += group) {
                    std::vector<RollupPiece> upload;
                    for (std::size_t i = at; i < std::min(order.size(), at + group); ++i) {
                        upload.push_back(pieces[order[i]]);
                    }
                    store.upload(upload, sums);
                }
                ASSERT_EQ(sums, whole) << "order " << orders << ", groups of " << group;
                ASSERT_EQ(store.marks(), wholeMarks) << "order " << orders << ", groups of " << group;
            }
            ++orders;
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

TEST(AudienceRollupTest, TheFiguresAreTheDefinitions) {
    // T is the first second of the 15th, 14 days into the month, so q is 14 * 96 = 1344.
    const int64_t q = T / kQuarterSeconds - slotQuarter(kMonth, 0);  // the slot of T
    const int Seconds = static_cast<int>(AudienceKind::Seconds);
    const int Start = static_cast<int>(AudienceKind::Start);
    const int Short = static_cast<int>(AudienceKind::Short);
    // Builds a key from the same feed and listener that piece() gives the visit.
    auto at = [](uint64_t visit, int64_t month, int64_t slot, int kind) {
        RollupPiece p = piece(visit, 0, 0);
        return std::make_tuple(p.feed, month, p.listener, static_cast<int>(slot), kind);
    };
    struct Case {
        std::size_t fixture;
        Sums expected;
    };
    const Case cases[] = {
        // Quarter 40 of the day holds 450 s of each of two pieces; one session.
        {0,
         {{at(1, kMonth, q + 40, Seconds), 900}, {at(1, kMonth, q + 41, Seconds), 900},
          {at(1, kMonth, q + 42, Seconds), 900}, {at(1, kMonth, q + 43, Seconds), 900},
          {at(1, kMonth, q + 44, Seconds), 400}, {at(1, kMonth, q + 40, Start), 1}}},
        // 30 s continued is one session of 900 s; 30 s alone is short.
        {1,
         {{at(2, kMonth, q, Seconds), 800}, {at(2, kMonth, q + 1, Seconds), 100}, {at(2, kMonth, q, Start), 1},
          {at(3, kMonth, q + 5, Short), 1}}},
        // Set back: a session without listening; its successors continue it.
        {2,
         {{at(4, kMonth, q + 8, Start), 1}, {at(5, kMonth, q + 10, Start), 1},
          {at(5, kMonth, q + 10, Seconds), 520}}},
        // Each duplicate is a session; the successor of both continues them.
        {3,
         {{at(6, kMonth, q + 22, Start), 3}, {at(6, kMonth, q + 22, Seconds), 500 + 500 + 400 + 40}}},
        // July's first slots, and the pieces before midnight in June.
        {5,
         {{at(10, kMonth, 29 * 96 + 92, Seconds), 300}, {at(10, kMonth, 29 * 96 + 93, Seconds), 900},
          {at(10, kMonth, 29 * 96 + 94, Seconds), 900}, {at(10, kMonth, 29 * 96 + 95, Seconds), 900},
          {at(10, kMonth, 29 * 96 + 92, Start), 1}, {at(10, kMonth + 1, 0, Seconds), 900},
          {at(10, kMonth + 1, 1, Seconds), 350}, {at(11, kMonth, q - 1, Start), 1},
          {at(11, kMonth, q - 1, Seconds), 100}, {at(11, kMonth, q, Seconds), 200}}},
        // Its listening is not known: a session without seconds, continued
        // 40 days later (July 25th) by 30 s that are not short.
        {7, {{at(14, kMonth, q + 55, Start), 1}, {at(14, kMonth + 1, 24 * 96 + 55, Seconds), 30}}},
        // 40 s alone is short; the other address's 30 s and 30 s are a session.
        {10,
         {{at(15, kMonth, q + 66, Short), 1}, {at(15, kMonth, q + 66, Start), 1},
          {at(15, kMonth, q + 66, Seconds), 60}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fixtures()[c.fixture].name);
        Sums expected;
        for (const auto& sum : c.expected) {
            // Zeros are dropped in the same way as in addRows, so the maps can be compared
            // directly.
            if (sum.second != 0) expected[sum.first] += sum.second;
        }
        PieceStore store;
        Sums sums;
        // The whole fixture goes in a single upload, so nothing is stored before it.
        store.upload(fixtures()[c.fixture].pieces, sums);
        EXPECT_EQ(sums, expected);
    }
}

TEST(AudienceRollupTest, EntriesKeepTheirValuesToTheBounds) {
    const AudienceEntry cases[] = {
        {0, AudienceKind::Seconds, 0},          {1, AudienceKind::Seconds, 900},
        {kMonthSlots - 1, AudienceKind::Short, 1}, {17, AudienceKind::Start, -1},
        {2975, AudienceKind::Seconds, (1 << 17) - 1}, {5, AudienceKind::Seconds, -((1 << 17) - 1)},
        {96, AudienceKind::Start, -900},
    };
    std::string packed;
    for (const AudienceEntry& entry : cases) appendAudienceEntry(packed, entry);
    // Every entry within bounds packs into exactly 4 bytes.
    ASSERT_EQ(packed.size(), 4 * (sizeof(cases) / sizeof(cases[0])));
    std::vector<AudienceEntry> decoded;
    ASSERT_TRUE(decodeAudienceEntries(packed.data(), packed.size(), decoded));
    ASSERT_EQ(decoded.size(), sizeof(cases) / sizeof(cases[0]));
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_EQ(decoded[i].slot, cases[i].slot) << i;
        EXPECT_EQ(decoded[i].kind, cases[i].kind) << i;
        EXPECT_EQ(decoded[i].value, cases[i].value) << i;
    }
    // Little-endian: slot in the low 12 bits, kind in the next 2, the value above.
    std::string one;
    appendAudienceEntry(one, {0x123, AudienceKind::Short, -1});
    // These bytes fix the stored layout, which rows already written depend on.
    EXPECT_EQ(one, std::string("\x23\xe1\xff\xff", 4));

    // A value beyond one entry's bound is spread over entries that add up to it.
    for (int32_t value : {1 << 17, -(1 << 20), 5000000}) {
        std::string spread;
        appendAudienceEntry(spread, {7, AudienceKind::Seconds, value});
        std::vector<AudienceEntry> parts;
        ASSERT_TRUE(decodeAudienceEntries(spread.data(), spread.size(), parts));
        int64_t sum = 0;
        for (const AudienceEntry& part : parts) {
            EXPECT_EQ(part.slot, 7);
            sum += part.value;
        }
        EXPECT_EQ(sum, value);
    }
}

TEST(AudienceRollupTest, MalformedEntriesAreRefused) {
    const std::string cases[] = {
        std::string("\x01\x00\x00", 3),                    // not a whole entry
        std::string("\xa0\x0b\x00\x00", 4),                // slot 2976
        std::string("\x00\x30\x00\x00", 4),                // kind 3
        std::string("\x00\x00\x00\x80", 4),                // value -2^17
        std::string("\x00\x00\x00\x00\xa0\x0b\x00\x00", 8),  // a good one, then a bad one
    };
    // The last case shows that a good entry before a bad one does not let the decode succeed.
    for (const std::string& bytes : cases) {
        std::vector<AudienceEntry> entries;
        EXPECT_FALSE(decodeAudienceEntries(bytes.data(), bytes.size(), entries)) << testing::PrintToString(bytes);
    }
}

TEST(AudienceRollupTest, MonthsAndQuartersOfTheAuditorsCalendar) {
    struct Case {
        const char* time;
        int64_t month;
        int slot;
    };
    const Case cases[] = {
        {"01/01/1970 00:00:00", 0, 0},
        {"12/31/1969 23:59:59", -1, 30 * 96 + 95},
        {"02/29/2024 23:45:00", (2024 - 1970) * 12 + 1, 28 * 96 + 95},
        {"03/01/2024 00:14:59", (2024 - 1970) * 12 + 2, 0},
        {"06/15/0999 10:30:00", (999 - 1970) * 12 + 5, 14 * 96 + 42},
    };
    for (const Case& c : cases) {
        int64_t seconds = 0;
        ASSERT_TRUE(auditorTime(c.time, seconds)) << c.time;
        EXPECT_EQ(auditorMonth(seconds), c.month) << c.time;
        // Floors for negative seconds. For example, -1 gives (-1 - 899) / 900 = -1, not 0.
        int64_t quarter = seconds >= 0 ? seconds / 900 : (seconds - 899) / 900;
        EXPECT_EQ(slotQuarter(c.month, c.slot), quarter) << c.time;
        // monthStart is the month's first second: its month is the month itself, and the second
        // before it belongs to the month before.
        EXPECT_EQ(auditorMonth(monthStart(c.month)), c.month) << c.time;
        EXPECT_EQ(auditorMonth(monthStart(c.month) - 1), c.month - 1) << c.time;
    }
}

TEST(AudienceRollupTest, KeysTellListenersAndVisitsApart) {
    // Given a client id, the address does not change the listener.
    EXPECT_EQ(listenerKey("42", "10.0.0.1"), listenerKey("42", "10.0.0.2"));
    EXPECT_EQ(listenerKey("", "10.0.0.1"), listenerKey("", "10.0.0.1"));
    EXPECT_NE(listenerKey("", "10.0.0.1"), listenerKey("", "10.0.0.2"));
    // A client id that equals an address is still another listener than that address with no id.
    EXPECT_NE(listenerKey("10.0.0.1", "x"), listenerKey("", "10.0.0.1"));
    EXPECT_NE(visitKey("b", "s", "p", "1", "a"), visitKey("b", "s", "p", "1", "b"));
    // Fields are separated: moving a byte across a boundary is another visit.
    EXPECT_NE(visitKey("ab", "s", "p", "1", "a"), visitKey("a", "bs", "p", "1", "a"));
    // FNV-1a of "i", 0x1f, "42", 0x1f: the stored value must never change.
    uint64_t expected = 14695981039346656037ull;
    for (unsigned char c : std::string("i\x1f" "42\x1f")) {
        expected = (expected ^ c) * 1099511628211ull;
    }
    EXPECT_EQ(listenerKey("42", ""), expected);
}

TEST(AudienceRollupTest, EntriesOutsideKeepsTheOtherDaysOnly) {
    // The day number of June 1, so firstDay + 1 and firstDay + 2 are June 2 and 3.
    const int64_t firstDay = utcDay(monthStart(kMonth));
    std::string entries;
    appendAudienceEntry(entries, {0, AudienceKind::Start, 1});            // day 1
    appendAudienceEntry(entries, {96 + 3, AudienceKind::Seconds, 500});   // day 2
    appendAudienceEntry(entries, {2 * 96, AudienceKind::Short, 1});       // day 3
    appendAudienceEntry(entries, {96 + 95, AudienceKind::Seconds, -20});  // day 2
    appendAudienceEntry(entries, {29 * 96, AudienceKind::Start, 1});      // day 30
    const std::string sound = entries;
    appendAudienceEntry(entries, {30 * 96 + 4, AudienceKind::Start, 1});  // June has no day 31
    // These entries are bad: day 31 in June, and kind 3. The results below contain neither.
    entries.append("\x00\x30\x00\x00", 4);                                // kind 3
    std::string expected;
    appendAudienceEntry(expected, {0, AudienceKind::Start, 1});
    appendAudienceEntry(expected, {29 * 96, AudienceKind::Start, 1});
    // June 2 and 3 hold slots 99, 192 and 191, so only slot 0 and slot 29 * 96 remain.
    EXPECT_EQ(entriesOutside(entries, kMonth, firstDay + 1, firstDay + 2), expected);
    // No sound entry lies in these days, so the result is every sound entry and none of the bad
    // ones.
    EXPECT_EQ(entriesOutside(entries, kMonth, firstDay + 40, firstDay + 50), sound);
    EXPECT_EQ(entriesOutside(entries, kMonth, firstDay - 5, firstDay + 40), "");
}

TEST(AudienceRollupTest, AFailedLookupIsAnError) {
    RollupNeighbours failing;
    failing.marksOf = [](int64_t, int64_t, uint64_t, std::string&, std::string& error) {
        error = "lost the connection";
        return false;
    };
    std::vector<RollupAppend> appends;
    std::string error;
    // marksOf is asked for a row of the piece's ends, so its failure and its text must reach the
    // caller unchanged.
    EXPECT_FALSE(rollupAppends({piece(1, T, T + 100)}, failing, appends, error));
    EXPECT_EQ(error, "lost the connection");
}

TEST(AudienceRollupTest, MarksKeepTheirSecondsAndLengths) {
    const PieceMark cases[] = {
        {monthStart(kMonth), 0, false, -1},
        {kJuly - 1, 0xffffffffu, true, 59},
        {T + 5, 0x12345678u, true, 0},
        {T + 6, 7, false, -1},
    };
    std::string packed;
    for (const PieceMark& mark : cases) appendPieceMark(packed, kMonth, mark);
    ASSERT_EQ(packed.size(), 4 * kPieceMarkSize);
    std::vector<PieceMark> decoded;
    ASSERT_TRUE(decodePieceMarks(packed.data(), packed.size(), kMonth, decoded));
    ASSERT_EQ(decoded.size(), 4u);
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_EQ(decoded[i].at, cases[i].at) << i;
        EXPECT_EQ(decoded[i].tag, cases[i].tag) << i;
        EXPECT_EQ(decoded[i].end, cases[i].end) << i;
        EXPECT_EQ(decoded[i].length, cases[i].length) << i;
    }
    // Little-endian: the second within the month, end, short-length and the length; the tag.
    std::string one;
    appendPieceMark(one, kMonth, PieceMark{monthStart(kMonth) + 0x10203, 0x0a0b0c0du, true, 5});
    // These bytes fix the stored layout of a mark.
    EXPECT_EQ(one, std::string("\x03\x02\xc1\x05\x0d\x0c\x0b\x0a", 8));
    const std::string malformed[] = {
        packed.substr(0, packed.size() - 1),             // not a whole mark
        std::string("\x00\x8d\x27\x00\x00\x00\x00\x00", 8),  // June's second 2,592,000: a 31st day
        std::string("\x00\x00\x80\x3c\x00\x00\x00\x00", 8),  // a short length of 60
        std::string("\x00\x00\x00\x05\x00\x00\x00\x00", 8),  // a length without short-length
        std::string("\x00\x00\x00\x40\x00\x00\x00\x00", 8),  // a bit above them all
    };
    for (const std::string& bytes : malformed) {
        EXPECT_FALSE(decodePieceMarks(bytes.data(), bytes.size(), kMonth, decoded)) << testing::PrintToString(bytes);
    }
    // A rebuild keeps the marks of the other days.
    EXPECT_EQ(marksOutside(packed, kMonth, kDay, kDay), packed.substr(0, 2 * kPieceMarkSize));
    // kDay ± 20 covers all of June, so nothing is left.
    EXPECT_EQ(marksOutside(packed, kMonth, kDay - 20, kDay + 20), "");
}

}  // namespace
