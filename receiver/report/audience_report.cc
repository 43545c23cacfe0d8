/*
 * Computes audience measures for a time range, grouped by broadcaster, presentation, server, day
 * or hour and split into 1 to 32 dayparts. runAudienceReport rounds the range out to whole
 * quarter-hours. It then takes the figures either from raw pieces (PieceAudience, which rebuilds
 * sessions from neighbouring pieces of a visit) or from the store's monthly rollups. Both paths
 * turn what each listener of each feed did into per-quarter-hour cells and hand them to Tally one
 * auditor month at a time through forEachMonth. Tally sums seconds, session starts and short
 * sessions, counts the listeners that qualify in each quarter-hour, and keeps marks of which
 * listener counted in which group and dayparts, so finish can count distinct listeners.
 * estimateCume may then replace every cume with an estimate from the store, and any failure leaves
 * the report without rows or totals.
 */
#include "receiver/report/audience_report.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

// The mean number of counted listeners per quarter-hour; it is 0 rather than a division by zero
// when the row has no quarter-hours.
double AudienceMeasures::aqh() const {
    return quarters == 0 ? 0 : static_cast<double>(quarterListeners) / static_cast<double>(quarters);
}

// Listening hours per distinct listener; it is 0 when the cume is 0, as before estimateCume has
// filled an estimated cume.
double AudienceMeasures::tslHours() const {
    return cume == 0 ? 0 : static_cast<double>(listeningSeconds) / 3600.0 / static_cast<double>(cume);
}

// The mean number of listeners at once: the listening seconds divided by the seconds in all of the
// row's quarter-hours.
double AudienceMeasures::averageActive() const {
    return quarters == 0 ? 0 : static_cast<double>(listeningSeconds) / static_cast<double>(quarters * kQuarterSeconds);
}

namespace {

// Day and Hour groups are times: a cell's group comes from its quarter-hour, not from its feed.
bool timeGroups(ReportBy by) { return by == ReportBy::Day || by == ReportBy::Hour; }

int64_t floorQuarter(int64_t seconds) { return floorTo(seconds, kQuarterSeconds) / kQuarterSeconds; }

// Rounds up to a quarter-hour boundary: 3·kQuarterSeconds gives 3, and 3·kQuarterSeconds + 1 gives
// 4.
int64_t ceilQuarter(int64_t seconds) {
    int64_t quarter = floorQuarter(seconds);
    return quarter * kQuarterSeconds == seconds ? quarter : quarter + 1;
}

// What one listener of one feed has in one quarter-hour.
struct Cell {
    int64_t quarter;
    int64_t seconds;
    // starts and shorts count the sessions that began in this quarter-hour and the sessions too
    // short to qualify; they go into the sessions and short sessions figures as they are.
    int64_t starts;
    int64_t shorts;
};

// A listener's standing in a group: the dayparts in which it counted in at
// least one quarter-hour (bit d for the query's daypart d).
struct Heard {
    uint64_t listener;
    uint32_t group;
    // One bit per daypart in 32 bits is why runAudienceReport refuses more than 32 dayparts.
    uint32_t dayparts;
};

// The measures of every group from what each listener of each feed has per
// quarter-hour: the one computation both sources end in. Quarter-hours are
// taken a stretch at a time (a month of the auditors' calendar), so the
// per-quarter-hour counts it holds never outgrow one stretch whatever the
// range.
class Tally {
public:
    Tally(const AudienceQuery& query, int64_t fromQuarter, int64_t toQuarter)
        : query_(query), from_(fromQuarter), to_(toQuarter), dayparts_(query.dayparts.size()),
          totals_(dayparts_), totalCounts_(dayparts_) {
        if (timeGroups(query.by)) {
            // An hour is 4 quarter-hours. timeBase_ is the start of the group that holds from_, so
            // group 0 may start before the range: an hourly report that starts one quarter into an
            // hour has 3 quarters in its first group, and finish counts only those 3.
            unit_ = query.by == ReportBy::Day ? kQuartersPerDay : 4;
            timeBase_ = floorTo(from_, unit_);
        }
    }

    // The quarter-hours [first, end) come next.
    void beginStretch(int64_t first, int64_t end) {
        // Clamps the stretch to [from_, to_). end_ never falls below first_, so a month wholly
        // outside the range gives an empty stretch rather than a negative size.
        first_ = std::max(first, from_);
        end_ = std::max(first_, std::min(end, to_));
        std::size_t n = static_cast<std::size_t>(end_ - first_);
        masks_.assign(n, 0);
        // The daypart mask of each quarter-hour is worked out once per stretch: bit d is set when
        // daypart d holds that weekday and quarter of day. Quarter-hours with no bit are skipped
        // by both addListener and endStretch.
        for (std::size_t i = 0; i < n; ++i) {
            int64_t quarter = first_ + static_cast<int64_t>(i);
            int64_t day = floorTo(quarter, kQuartersPerDay) / kQuartersPerDay;
            int quarterOfDay = static_cast<int>(quarter - day * kQuartersPerDay);
            for (std::size_t d = 0; d < dayparts_; ++d) {
                if (query_.dayparts[d].holds(weekdayOf(day), quarterOfDay)) masks_[i] |= 1u << d;
            }
        }
        // With time groups, one array serves every group because the quarter-hour alone decides
        // the group. Other groups get their own arrays from sumsOf; they are only emptied here, so
        // sumsOf sizes each one again to the new stretch.
        quarterSums_.assign(timeGroups(query_.by) ? n : 0, QuarterSums());
        for (std::vector<QuarterSums>& sums : sums_) sums.clear();
    }

    // One listener of one feed (in the group when groups are not times):
    // its cells in the stretch, oldest first. Only sums per quarter-hour are
    // kept here; endStretch shares them out to the dayparts.
    void addListener(uint32_t group, uint64_t listener, const std::vector<Cell>& cells) {
        const bool byTime = timeGroups(query_.by);
        uint32_t heardIn = 0;
        uint32_t heardGroup = group;
        QuarterSums* sums = byTime ? quarterSums_.data() : sumsOf(group).data();
        for (const Cell& cell : cells) {
            if (cell.quarter < first_ || cell.quarter >= end_) continue;
            std::size_t i = static_cast<std::size_t>(cell.quarter - first_);
            uint32_t mask = masks_[i];
            if (mask == 0) continue;
            QuarterSums& q = sums[i];
            q.seconds += cell.seconds;
            q.starts += cell.starts;
            q.shorts += cell.shorts;
            // A listener counts in a quarter-hour only with some seconds and at least minQuarter
            // of them, so a cell that holds only a start or a short session never counts, even
            // with minQuarter 0.
            if (cell.seconds > 0 && cell.seconds >= query_.minQuarter) {
                ++q.count;
                // Cells come oldest first, so the time group only moves forward, and each move
                // writes one mark for the group just left. At the first move heardIn is still 0,
                // so the group the caller passed in is never marked for a time report.
                if (byTime && exactCume_) {
                    uint32_t g = timeGroup(cell.quarter);
                    if (g != heardGroup) {
                        if (heardIn != 0) heard_.push_back({listener, heardGroup, heardIn});
                        heardIn = 0;
                        heardGroup = g;
                    }
                }
                heardIn |= mask;
            }
        }
        // Estimated cume comes from the store's sketches: no marks then.
        if (heardIn != 0 && exactCume_) heard_.push_back({listener, heardGroup, heardIn});
        // Merged once it grew by half: at most half as many marks again as
        // there are distinct ones.
        if (heard_.size() > merged_ + merged_ / 2 + (1u << 18)) mergeHeard();
    }

    // Shares the stretch's sums out to the dayparts of their quarter-hours.
    void endStretch() {
        const bool byTime = timeGroups(query_.by);
        // Each quarter-hour that lies in some daypart is folded once per group and once into the
        // totals for every daypart that holds it. totals_[d].quarters therefore ends as the number
        // of quarter-hours of daypart d in the range.
        for (std::size_t i = 0; i < masks_.size(); ++i) {
            uint32_t mask = masks_[i];
            if (mask == 0) continue;
            int64_t quarter = first_ + static_cast<int64_t>(i);
            QuarterSums total;
            if (byTime) {
                total = quarterSums_[i];
                Group& sums = groupAt(timeGroup(quarter));
                if (total.any()) sums.active = true;
                for (std::size_t d = 0; d < dayparts_; ++d) {
                    if (mask >> d & 1) share(sums.measures[d], sums.counts[d], quarter, total);
                }
            } else {
                for (std::size_t g = 0; g < sums_.size(); ++g) {
                    // A group with no listener in this stretch is skipped, so its measures miss
                    // these quarter-hours. finish sets each row's quarters from totals_ anyway,
                    // and a skipped quarter-hour would only have added a count of 0.
                    if (sums_[g].empty()) continue;
                    const QuarterSums& q = sums_[g][i];
                    // The total's count is the sum of every group's counts, so a listener counted
                    // on two feeds in the same quarter-hour adds 2 to the total's quarter
                    // listeners and peak.
                    total.add(q);
                    Group& sums = groupAt(static_cast<uint32_t>(g));
                    if (q.any()) sums.active = true;
                    for (std::size_t d = 0; d < dayparts_; ++d) {
                        if (mask >> d & 1) share(sums.measures[d], sums.counts[d], quarter, q);
                    }
                }
            }
            for (std::size_t d = 0; d < dayparts_; ++d) {
                if (mask >> d & 1) share(totals_[d], totalCounts_[d], quarter, total);
            }
        }
    }

    // The report's rows, named by name(group) as (broadcaster, key).
    void finish(const std::function<std::pair<std::string, std::string>(uint32_t)>& name, AudienceReport& report) {
        // After the merge there is one mark per group and listener. A listener counted in daypart
        // d anywhere in the range adds exactly 1 to that group's cume for d, whatever the number
        // of stretches or quarter-hours.
        mergeHeard();
        for (const Heard& h : heard_) {
            Group& sums = groups_[h.group];
            for (std::size_t d = 0; d < dayparts_; ++d) sums.measures[d].cume += h.dayparts >> d & 1;
        }
        // For the totals the marks are regrouped by listener and their dayparts joined, so a
        // listener heard in two groups counts once. Example: masks 0b01 in group A and 0b10 in
        // group B add 1 to the total cume of daypart 0 and 1 to that of daypart 1.
        std::sort(heard_.begin(), heard_.end(),
                  [](const Heard& a, const Heard& b) { return a.listener < b.listener; });
        for (std::size_t i = 0; i < heard_.size();) {
            uint32_t dayparts = 0;
            std::size_t j = i;
            for (; j < heard_.size() && heard_[j].listener == heard_[i].listener; ++j) dayparts |= heard_[j].dayparts;
            for (std::size_t d = 0; d < dayparts_; ++d) totals_[d].cume += dayparts >> d & 1;
            i = j;
        }
        // Swapping with an empty vector releases the marks' memory before the rows are built.
        std::vector<Heard>().swap(heard_);

        std::vector<std::size_t> order;
        for (std::size_t g = 0; g < groups_.size(); ++g) {
            // Only groups with some seconds, starts or short sessions become rows. groupAt also
            // creates time groups for quiet hours or days, and those are dropped here.
            if (groups_[g].active) order.push_back(g);
        }
        std::vector<std::pair<std::string, std::string>> names(groups_.size());
        std::vector<int64_t> weight(groups_.size(), 0);
        for (std::size_t g : order) {
            names[g] = name(static_cast<uint32_t>(g));
            // A group's weight for ordering is its largest listening over the dayparts, not their
            // sum.
            for (const AudienceMeasures& m : groups_[g].measures) weight[g] = std::max(weight[g], m.listeningSeconds);
        }
        // Times oldest first; other groups by their listening, most first.
        if (!timeGroups(query_.by)) {
            std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                // Equal weights fall back to the (broadcaster, key) names, so the order of rows
                // does not depend on the order in which groups were first met.
                if (weight[a] != weight[b]) return weight[a] > weight[b];
                return names[a] < names[b];
            });
        }
        for (std::size_t g : order) {
            for (std::size_t d = 0; d < dayparts_; ++d) {
                AudienceRow row;
                row.broadcaster = names[g].first;
                row.key = names[g].second;
                row.daypart = d;
                row.measures = groups_[g].measures[d];
                if (timeGroups(query_.by)) {
                    row.measures.quarters = 0;
                    // A time row counts only the quarter-hours of its own day or hour that lie in
                    // daypart d and in the range, so a clipped first or last group gets fewer
                    // quarter-hours.
                    int64_t first = std::max(from_, timeBase_ + static_cast<int64_t>(g) * unit_);
                    int64_t end = std::min(to_, timeBase_ + static_cast<int64_t>(g + 1) * unit_);
                    for (int64_t quarter = first; quarter < end; ++quarter) {
                        row.measures.quarters += holds(d, quarter) ? 1 : 0;
                    }
                } else {
                    // Every other row gets all the quarter-hours of daypart d in the range,
                    // including those in stretches where the group had no listener, so its AQH
                    // averages over the whole daypart.
                    row.measures.quarters = totals_[d].quarters;
                }
                if (query_.quarterCounts) row.quarterCounts = everyQuarter(d, groups_[g].counts[d], g);
                report.rows.push_back(std::move(row));
            }
        }
        for (std::size_t d = 0; d < dayparts_; ++d) {
            AudienceRow total;
            total.key = "total";
            total.daypart = d;
            total.measures = totals_[d];
            // SIZE_MAX tells everyQuarter to list the whole range rather than one time group's
            // span.
            if (query_.quarterCounts) total.quarterCounts = everyQuarter(d, totalCounts_[d], SIZE_MAX);
            report.totals.push_back(std::move(total));
        }
    }

private:
    // What one quarter-hour holds of a group: seconds, session starts, short
    // sessions, and the listeners that counted.
    struct QuarterSums {
        int64_t seconds = 0;
        int64_t starts = 0;
        int64_t shorts = 0;
        int64_t count = 0;
        // count is not tested: addListener counts a listener only when the cell has seconds, so a
        // sum with a count always has seconds too.
        bool any() const { return seconds != 0 || starts != 0 || shorts != 0; }
        void add(const QuarterSums& q) {
            seconds += q.seconds;
            starts += q.starts;
            shorts += q.shorts;
            count += q.count;
        }
    };
    struct Group {
        explicit Group(std::size_t dayparts) : measures(dayparts), counts(dayparts) {}
        std::vector<AudienceMeasures> measures;  // quarters and quarterListeners from endStretch
        // With quarterCounts: the counts that are not 0, as (quarter, count).
        std::vector<std::vector<std::pair<int64_t, int64_t>>> counts;
        bool active = false;
    };

    uint32_t timeGroup(int64_t quarter) const {
        // The index of the time group holding a quarter-hour, counted from timeBase_, so
        // quarter-hours before from_ can never occur here.
        return static_cast<uint32_t>((floorTo(quarter, unit_) - timeBase_) / unit_);
    }

    Group& groupAt(uint32_t g) {
        while (groups_.size() <= g) groups_.emplace_back(dayparts_);
        return groups_[g];
    }

    std::vector<QuarterSums>& sumsOf(uint32_t g) {
        if (sums_.size() <= g) sums_.resize(g + 1);
        // The array covers the current stretch only; beginStretch empties it, and the first
        // listener of the group in the next stretch resizes it.
        if (sums_[g].empty()) sums_[g].assign(masks_.size(), QuarterSums());
        groupAt(g);
        return sums_[g];
    }

    void share(AudienceMeasures& m, std::vector<std::pair<int64_t, int64_t>>& counts, int64_t quarter,
               const QuarterSums& q) {
        m.sessions += q.starts;
        m.shortSessions += q.shorts;
        m.listeningSeconds += q.seconds;
        fold(m, counts, quarter, q.count);
    }

    bool holds(std::size_t d, int64_t quarter) const {
        int64_t day = floorTo(quarter, kQuartersPerDay) / kQuartersPerDay;
        return query_.dayparts[d].holds(weekdayOf(day), static_cast<int>(quarter - day * kQuartersPerDay));
    }

    // Quarter-hours, quarter listeners and peak grow here for every daypart quarter-hour, but only
    // the non-zero counts are kept. They arrive in ascending quarter-hour order because endStretch
    // walks each stretch in order and the stretches come oldest first.
    void fold(AudienceMeasures& m, std::vector<std::pair<int64_t, int64_t>>& counts, int64_t quarter, int64_t count) {
        ++m.quarters;
        m.quarterListeners += count;
        m.peak = std::max(m.peak, count);
        if (query_.quarterCounts && count != 0) counts.emplace_back(quarter, count);
    }

    // Every quarter-hour of daypart d in the range (of group g's time, when
    // groups are times), with the counts that were not 0.
    std::vector<std::pair<int64_t, int64_t>> everyQuarter(std::size_t d,
                                                          const std::vector<std::pair<int64_t, int64_t>>& counts,
                                                          std::size_t g) const {
        int64_t first = from_, end = to_;
        if (g != SIZE_MAX && timeGroups(query_.by)) {
            first = std::max(from_, timeBase_ + static_cast<int64_t>(g) * unit_);
            end = std::min(to_, timeBase_ + static_cast<int64_t>(g + 1) * unit_);
        }
        std::vector<std::pair<int64_t, int64_t>> out;
        std::size_t next = 0;
        for (int64_t quarter = first; quarter < end; ++quarter) {
            if (!holds(d, quarter)) continue;
            while (next < counts.size() && counts[next].first < quarter) ++next;
            out.emplace_back(quarter, next < counts.size() && counts[next].first == quarter ? counts[next].second : 0);
        }
        return out;
    }

    // One mark per group and listener, its dayparts joined.
    void mergeHeard() {
        // Sorting by group then listener brings the marks of the same pair together, and the loop
        // below joins their masks in place.
        std::sort(heard_.begin(), heard_.end(), [](const Heard& a, const Heard& b) {
            return a.group != b.group ? a.group < b.group : a.listener < b.listener;
        });
        std::size_t out = 0;
        for (std::size_t i = 0; i < heard_.size(); ++i) {
            if (out > 0 && heard_[out - 1].group == heard_[i].group && heard_[out - 1].listener == heard_[i].listener) {
                heard_[out - 1].dayparts |= heard_[i].dayparts;
            } else {
                heard_[out++] = heard_[i];
            }
        }
        heard_.resize(out);
        merged_ = out;
    }

    const AudienceQuery& query_;
    // This initialiser reads query_, which is set first only because members initialise in
    // declaration order and query_ is declared above it.
    const bool exactCume_ = query_.cume == CumeMode::Exact;
    int64_t from_, to_;
    std::size_t dayparts_;
    int64_t unit_ = 0;      // quarters per time group
    int64_t timeBase_ = 0;  // the first time group's first quarter
    std::vector<Group> groups_;
    std::vector<AudienceMeasures> totals_;
    std::vector<std::vector<std::pair<int64_t, int64_t>>> totalCounts_;
    std::vector<Heard> heard_;
    // The number of marks left by the last merge; addListener measures the growth since then
    // against it.
    std::size_t merged_ = 0;
    // The stretch: its quarters, their dayparts, the sums per group (per
    // quarter when groups are times).
    int64_t first_ = 0, end_ = 0;
    std::vector<uint32_t> masks_;
    std::vector<std::vector<QuarterSums>> sums_;
    std::vector<QuarterSums> quarterSums_;
};

// The groups of the report: feeds become groups by what the report is by.
class Groups {
public:
    explicit Groups(ReportBy by) : by_(by) {}
    uint32_t of(const std::string& broadcaster, const std::string& presentation, const std::string& server) {
        // key_ is a reused buffer. Its second half is empty for broadcaster and time reports, so
        // those reports group feeds by broadcaster alone. Ids are handed out densely in the order
        // of first sight.
        key_.first = broadcaster;
        key_.second = by_ == ReportBy::Presentation ? presentation : by_ == ReportBy::Server ? server : std::string();
        auto found = ids_.emplace(key_, static_cast<uint32_t>(names_.size()));
        if (found.second) names_.push_back(key_);
        return found.first->second;
    }
    std::pair<std::string, std::string> name(uint32_t group) const {
        const std::pair<std::string, std::string>& n = names_[group];
        // Broadcaster reports put the broadcaster in the key and leave the broadcaster empty, so
        // the single group column of the formatted report shows it.
        return by_ == ReportBy::Broadcaster ? std::make_pair(std::string(), n.first) : n;
    }

private:
    struct PairHash {
        std::size_t operator()(const std::pair<std::string, std::string>& p) const {
            // Combines the two string hashes so that pairs sharing a first half still spread over
            // the buckets.
            return std::hash<std::string>()(p.first) * 31 + std::hash<std::string>()(p.second);
        }
    };
    ReportBy by_;
    std::pair<std::string, std::string> key_;
    std::vector<std::pair<std::string, std::string>> names_;
    std::unordered_map<std::pair<std::string, std::string>, uint32_t, PairHash> ids_;
};

std::pair<std::string, std::string> timeName(ReportBy by, int64_t firstQuarter) {
    std::string text = reportTimeText(firstQuarter * kQuarterSeconds);
    // Day groups keep only the first ten characters of the time text; hour groups keep all of it.
    return {std::string(), by == ReportBy::Day ? text.substr(0, 10) : text};
}

// The months of the auditors' calendar that the quarters [from, to) touch.
void forEachMonth(int64_t from, int64_t to, const std::function<bool(int64_t, int64_t, int64_t)>& each) {
    // The last month is the one holding the range's last second, to·kQuarterSeconds − 1, so a
    // range that ends on a month boundary does not touch the next month. The loop stops as soon as
    // the callback returns false.
    for (int64_t month = auditorMonth(from * kQuarterSeconds); month <= auditorMonth(to * kQuarterSeconds - 1);
         ++month) {
        if (!each(month, monthStart(month) / kQuarterSeconds, monthStart(month + 1) / kQuarterSeconds)) return;
    }
}

// ---- The reference: every measure straight from the pieces.

class PieceAudience {
public:
    explicit PieceAudience(ReportBy by) : groups_(by) {}

    void add(const ReportPiece& p) {
        const char kSeparator = '\x1f';
        // The visit hashes every field joined with kSeparator. The listener is the client id when
        // there is one, else the address, and the "i:" and "a:" prefixes keep an id from matching
        // an address with the same text.
        key_.assign(p.broadcaster).append(1, kSeparator).append(p.server).append(1, kSeparator).append(p.presentation);
        key_.append(1, kSeparator).append(p.clientId).append(1, kSeparator).append(p.address);
        Piece piece;
        piece.visit = std::hash<std::string>()(key_);
        key_.assign(p.clientId.empty() ? "a:" : "i:").append(p.clientId.empty() ? p.address : p.clientId);
        piece.listener = std::hash<std::string>()(key_);
        piece.group = groups_.of(p.broadcaster, p.presentation, p.server);
        key_.assign(p.broadcaster).append(1, kSeparator).append(p.server).append(1, kSeparator).append(p.presentation);
        // Feeds are keyed by the same three fields that decide the group, so every mark of one
        // feed carries one group, and tally can take the group from the first mark of a run.
        piece.feed = feeds_.emplace(key_, static_cast<uint32_t>(feeds_.size())).first->second;
        piece.start = p.start;
        piece.end = p.end;
        pieces_.push_back(piece);
    }

    void tally(const AudienceQuery& query, int64_t from, int64_t to, AudienceReport& report) {
        // A piece's neighbours: pieces of its visit that end where it
        // starts, and that start where it ends.
        std::vector<std::pair<uint64_t, int64_t>> starts, ends;
        starts.reserve(pieces_.size());
        ends.reserve(pieces_.size());
        for (const Piece& p : pieces_) {
            starts.emplace_back(p.visit, p.start);
            ends.emplace_back(p.visit, p.end);
        }
        std::sort(starts.begin(), starts.end());
        std::sort(ends.begin(), ends.end());
        auto others = [](const std::vector<std::pair<uint64_t, int64_t>>& keys, uint64_t visit, int64_t at,
                         bool self) {
            // Counts the pieces of the same visit that have exactly that time, less the piece
            // itself when it is in the list.
            auto range = std::equal_range(keys.begin(), keys.end(), std::make_pair(visit, at));
            return (range.second - range.first) - (self ? 1 : 0) > 0;
        };

        struct Mark {
            uint32_t feed;
            uint32_t group;
            uint64_t listener;
            int64_t quarter;
            int64_t seconds;
            int8_t start;
            int8_t isShort;
        };
        std::vector<Mark> marks;
        for (const Piece& p : pieces_) {
            // A zero-length piece stands in both lists at its one time, so without the correction
            // it would be its own neighbour.
            bool zero = p.end == p.start;  // its own neighbour on both sides otherwise
            bool pred = others(ends, p.visit, p.start, zero);
            bool succ = others(starts, p.visit, p.end, zero);
            // Listening not known: a clock set back, or one that jumped ahead.
            bool known = p.end >= p.start && p.end - p.start <= kLongestListening;
            int64_t length = known ? p.end - p.start : 0;
            int64_t startQuarter = floorQuarter(p.start);
            // An isolated piece shorter than the qualifying length gives only a short session at
            // its start quarter-hour: no start and no seconds.
            if (!pred && !succ && known && length < query.minSession) {
                if (startQuarter >= from && startQuarter < to) marks.push_back({p.feed, p.group, p.listener, startQuarter, 0, 0, 1});
                continue;
            }
            if (!pred && startQuarter >= from && startQuarter < to) {
                marks.push_back({p.feed, p.group, p.listener, startQuarter, 0, 1, 0});
            }
            // Seconds are split at quarter-hour boundaries and clipped to the range: a piece from
            // 10 s before a boundary to 20 s after it gives 10 s in the first quarter-hour and 20
            // s in the next.
            for (int64_t at = std::max(p.start, from * kQuarterSeconds); known && at < std::min(p.end, to * kQuarterSeconds);) {
                int64_t quarter = floorQuarter(at);
                int64_t until = std::min(p.end, (quarter + 1) * kQuarterSeconds);
                marks.push_back({p.feed, p.group, p.listener, quarter, until - at, 0, 0});
                at = until;
            }
        }
        std::vector<Piece>().swap(pieces_);
        // The sort makes each feed and listener one contiguous run with its quarter-hours
        // ascending, which is the oldest-first order addListener needs.
        std::sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) {
            if (a.feed != b.feed) return a.feed < b.feed;
            if (a.listener != b.listener) return a.listener < b.listener;
            return a.quarter < b.quarter;
        });

        Tally tally(query, from, to);
        std::vector<Cell> cells;
        forEachMonth(from, to, [&](int64_t, int64_t first, int64_t end) {
            tally.beginStretch(first, end);
            // Every stretch walks all the marks and keeps those in its own quarter-hours; marks of
            // the same quarter-hour merge into one cell.
            for (std::size_t i = 0; i < marks.size();) {
                std::size_t j = i;
                cells.clear();
                for (; j < marks.size() && marks[j].feed == marks[i].feed && marks[j].listener == marks[i].listener;
                     ++j) {
                    const Mark& m = marks[j];
                    if (m.quarter < first || m.quarter >= end) continue;
                    if (cells.empty() || cells.back().quarter != m.quarter) cells.push_back({m.quarter, 0, 0, 0});
                    cells.back().seconds += m.seconds;
                    cells.back().starts += m.start;
                    cells.back().shorts += m.isShort;
                }
                if (!cells.empty()) tally.addListener(marks[i].group, marks[i].listener, cells);
                i = j;
            }
            tally.endStretch();
            return true;
        });
        // Time groups are named after their first quarter-hour; timeFirst gives the same start
        // Tally uses, timeBase_ plus the group index times the unit.
        tally.finish([&](uint32_t g) { return timeGroups(query.by) ? timeName(query.by, timeFirst(query.by, from, g))
                                                                   : groups_.name(g); },
                     report);
    }

    static int64_t timeFirst(ReportBy by, int64_t from, uint32_t group) {
        int64_t unit = by == ReportBy::Day ? kQuartersPerDay : 4;
        return floorTo(from, unit) + static_cast<int64_t>(group) * unit;
    }

private:
    struct Piece {
        uint64_t visit;
        uint64_t listener;
        uint32_t feed;
        uint32_t group;
        int64_t start;
        int64_t end;
    };
    Groups groups_;
    std::unordered_map<std::string, uint32_t> feeds_;
    std::vector<Piece> pieces_;
    std::string key_;
};

// A piece read for the reference whose end reads before its start is seen
// when its end is at most this long before the range.
const int64_t kSetBackSeen = 2 * 3600;

bool fromPieces(ReceiverStore& store, const AudienceQuery& query, int64_t from, int64_t to, AudienceReport& report,
                std::string& error) {
    PieceAudience pieces(query.by);
    // Neighbours that decide a piece's standing lie within the qualifying
    // session length beyond the range.
    int64_t margin = std::max<int64_t>(query.minSession, 0);
    if (!store.readReportPieces(from * kQuarterSeconds - std::max(margin, kSetBackSeen),
                                to * kQuarterSeconds + margin, [&pieces](const ReportPiece& p) { pieces.add(p); },
                                error)) {
        return false;
    }
    pieces.tally(query, from, to, report);
    return true;
}

// ---- From the rollups.

bool fromRollups(ReceiverStore& store, const AudienceQuery& query, int64_t from, int64_t to, AudienceReport& report,
                 std::string& error) {
    Groups groups(query.by);
    // Maps each feed id to its group; listFeeds only adds or overwrites, so it can run again for
    // late feeds without losing earlier ones.
    std::unordered_map<int64_t, uint32_t> feedGroups;
    auto listFeeds = [&]() {
        std::vector<ReceiverStore::AudienceFeed> feeds;
        if (!store.listAudienceFeeds(feeds, error)) return false;
        for (const ReceiverStore::AudienceFeed& f : feeds) {
            feedGroups[f.id] = groups.of(f.broadcaster, f.presentation, f.server);
        }
        return true;
    };
    if (!listFeeds()) return false;

    Tally tally(query, from, to);
    std::vector<AudienceEntry> entries;
    std::vector<Cell> cells;
    // The per-slot accumulators are zero between rows, because each row zeroes every slot it
    // touched once it has built its cells.
    std::vector<int64_t> seconds(kMonthSlots, 0), starts(kMonthSlots, 0), shorts(kMonthSlots, 0);
    std::vector<int> touched;
    int64_t monthFirst = 0;
    auto addRow = [&](int64_t feed, uint64_t listener, const void* data, std::size_t size) {
        entries.clear();
        // A row that cannot be decoded throws. During the store's read the throw goes up to
        // runAudienceReport; for late rows the loop below turns it into the error.
        if (!decodeAudienceEntries(data, size, entries)) {
            throw std::runtime_error("the rollups of feed " + std::to_string(feed) + " cannot be read");
        }
        touched.clear();
        for (const AudienceEntry& e : entries) {
            std::size_t slot = static_cast<std::size_t>(e.slot);
            // A slot is listed when it is still all zero before this entry, which is the first
            // time it is met unless an earlier entry added 0.
            if (seconds[slot] == 0 && starts[slot] == 0 && shorts[slot] == 0) touched.push_back(e.slot);
            (e.kind == AudienceKind::Seconds ? seconds : e.kind == AudienceKind::Start ? starts : shorts)[slot] +=
                e.value;
        }
        // Time groups take their cells oldest first; a slot met twice gives
        // its sums to its first cell and nothing to the second.
        if (timeGroups(query.by)) std::sort(touched.begin(), touched.end());
        cells.clear();
        for (int slot : touched) {
            std::size_t s = static_cast<std::size_t>(slot);
            // A slot is a quarter-hour offset from the first quarter-hour of the month being read.
            cells.push_back({monthFirst + slot, seconds[s], starts[s], shorts[s]});
            seconds[s] = starts[s] = shorts[s] = 0;
        }
        tally.addListener(feedGroups.at(feed), listener, cells);
    };

    struct Late {
        int64_t feed;
        uint64_t listener;
        std::string entries;
    };
    bool done = true;
    forEachMonth(from, to, [&](int64_t month, int64_t first, int64_t end) {
        monthFirst = first;
        tally.beginStretch(first, end);
        std::vector<Late> late;  // rows of feeds added since the listing
        done = store.readAudience(month, month, [&](const ReceiverStore::AudienceRow& row) {
            if (feedGroups.count(row.feed) == 0) {
                // The row's bytes are copied so they can still be decoded after the read, once the
                // feeds have been listed again.
                late.push_back({row.feed, row.listener, std::string(row.entries, row.size)});
                return;
            }
            addRow(row.feed, row.listener, row.entries, row.size);
        }, error);
        if (done && !late.empty()) {
            // The feeds are listed again at most once per month. A feed still unknown after that
            // fails the whole report.
            done = listFeeds();
            for (std::size_t i = 0; done && i < late.size(); ++i) {
                if (feedGroups.count(late[i].feed) == 0) {
                    error = "the rollups name a feed the store does not list (" + std::to_string(late[i].feed) + ")";
                    done = false;
                    break;
                }
                try {
                    addRow(late[i].feed, late[i].listener, late[i].entries.data(), late[i].entries.size());
                } catch (const std::exception& e) {
                    error = e.what();
                    done = false;
                }
            }
        }
        // The stretch is closed even after a failure; returning done then stops forEachMonth
        // before the next month.
        tally.endStretch();
        return done;
    });
    if (!done) return false;
    tally.finish([&](uint32_t g) { return timeGroups(query.by)
                                               ? timeName(query.by, PieceAudience::timeFirst(query.by, from, g))
                                               : groups.name(g); },
                 report);
    return true;
}

// ---- Cume estimates from the store's sketches.

bool estimateCume(ReceiverStore& store, const AudienceQuery& query, int64_t from, int64_t to, AudienceReport& report,
                  std::string& error) {
    if (!store.estimatesCume()) {
        error = "cume estimates need a PostgreSQL store with the hll extension";
        return false;
    }
    // The store is asked by whole hours per weekday (see hoursOf), so a daypart edge inside an
    // hour cannot be expressed.
    for (const Daypart& d : query.dayparts) {
        if (d.firstQuarter % 4 != 0 || d.endQuarter % 4 != 0) {
            error = "cume estimates need dayparts on whole hours (\"" + daypartText(d) + "\" is not)";
            return false;
        }
    }
    // The estimates count listeners with the rollups' fixed minimum per quarter-hour, so any other
    // minimum is refused rather than ignored.
    if (query.minQuarter != kRollupMinQuarter) {
        error = "cume estimates count listeners of " + std::to_string(kRollupMinQuarter) +
                " s in a quarter-hour: --min-quarter cannot change them";
        return false;
    }
    bool hourly = query.by == ReportBy::Hour;
    if (from % kQuartersPerDay != 0 || to % kQuartersPerDay != 0) {
        error = "cume estimates need a range of whole days";
        return false;
    }
    std::vector<ReceiverStore::AudienceFeed> feeds;
    if (!store.listAudienceFeeds(feeds, error)) return false;

    // Fills one bitmask of hours per weekday, bit h for hour h, for the weekdays and hours the
    // daypart holds; onlyHour keeps a single hour and −1 keeps them all.
    auto hoursOf = [](const Daypart& d, int onlyHour, uint32_t (&hours)[7]) {
        for (int weekday = 0; weekday < 7; ++weekday) {
            hours[weekday] = 0;
            if (!(d.weekdays >> weekday & 1)) continue;
            for (int hour = d.firstQuarter / 4; hour < d.endQuarter / 4; ++hour) {
                if (onlyHour < 0 || hour == onlyHour) hours[weekday] |= 1u << hour;
            }
        }
    };
    // Totals and time rows take every feed; other rows take the feeds matching their broadcaster
    // and, for presentation or server reports, their name.
    auto feedsOf = [&](const AudienceRow& row, bool total) {
        std::vector<int64_t> ids;
        for (const ReceiverStore::AudienceFeed& f : feeds) {
            bool in = timeGroups(query.by) || total
                          ? true
                      : query.by == ReportBy::Broadcaster ? f.broadcaster == row.key
                      : query.by == ReportBy::Presentation ? f.broadcaster == row.broadcaster && f.presentation == row.key
                                                           : f.broadcaster == row.broadcaster && f.server == row.key;
            if (in) ids.push_back(f.id);
        }
        return ids;
    };
    std::vector<ReceiverStore::CumeAsk> asks;
    std::vector<AudienceRow*> asked;
    // One request per row and per total, all sent in one batch. Pointers to the rows stay valid
    // because report.rows and report.totals are not resized after this point.
    auto ask = [&](AudienceRow& row, bool total) {
        ReceiverStore::CumeAsk a;
        const Daypart& d = query.dayparts[row.daypart];
        a.feeds = feedsOf(row, total);
        a.fromDay = floorTo(from, kQuartersPerDay) / kQuartersPerDay;
        a.toDay = to / kQuartersPerDay;
        int onlyHour = -1;
        if (!total && timeGroups(query.by)) {
            int64_t seconds = 0;
            bool dateOnly = false;
            // A time row's key is the text timeName made, parsed back to its time; the row is then
            // asked for that single day and, in hourly reports, that single UTC hour.
            if (!parseReportTime(row.key, seconds, dateOnly)) {
                throw std::logic_error("a time group without its time: " + row.key);
            }
            a.fromDay = utcDay(seconds);
            a.toDay = a.fromDay + 1;
            if (hourly) onlyHour = static_cast<int>((seconds - a.fromDay * 86400) / 3600);
        }
        hoursOf(d, onlyHour, a.hours);
        asks.push_back(std::move(a));
        asked.push_back(&row);
    };
    for (AudienceRow& row : report.rows) ask(row, false);
    for (AudienceRow& row : report.totals) ask(row, true);
    std::vector<double> estimates;
    if (!store.estimateCume(asks, estimates, error)) return false;
    if (estimates.size() != asks.size()) {
        error = "the store gave " + std::to_string(estimates.size()) + " cume estimates for " +
                std::to_string(asks.size()) + " asked";
        return false;
    }
    for (std::size_t i = 0; i < asked.size(); ++i) {
        AudienceMeasures& m = asked[i]->measures;
        // Negative estimates are clamped to 0 before rounding to a whole listener.
        m.cume = static_cast<int64_t>(std::llround(std::max(0.0, estimates[i])));
        m.cumeEstimated = true;
        // The bound is three times the store's relative error of the estimate: with a relative
        // error of 0.01, an estimate of 1000 gets a bound of 30.
        m.cumeError = 3 * ReceiverStore::kCumeRelativeError * std::max(0.0, estimates[i]);
    }
    return true;
}

}  // namespace

bool runAudienceReport(ReceiverStore& store, const AudienceQuery& query, AudienceReport& report,
                       std::string& error) {
    report = AudienceReport();
    report.query = query;
    // The bound of 32 comes from the 32-bit daypart masks in Tally and Heard.
    if (query.dayparts.empty() || query.dayparts.size() > 32) {
        error = "a report takes 1 to 32 dayparts";
        return false;
    }
    if (query.from >= query.to) {
        error = "the range is empty";
        return false;
    }
    // Far enough for any clock, near enough that no quarter's seconds overflow.
    const int64_t kFarthest = int64_t(1) << 50;
    if (query.from < -kFarthest || query.to > kFarthest) {
        error = "the range must be finite: give its start and end";
        return false;
    }
    // The range is widened to whole quarter-hours, and the report records that widened range: from
    // 3·kQuarterSeconds + 1 becomes quarter-hour 3, and to 5·kQuarterSeconds + 1 becomes
    // quarter-hour 6.
    int64_t from = floorQuarter(query.from);
    int64_t to = ceilQuarter(query.to);
    report.query.from = from * kQuarterSeconds;
    report.query.to = to * kQuarterSeconds;
    bool fromPiecesAsked = query.source == AudienceSource::Pieces;
    // The rollups were built with one qualifying session length, so any other length moves the
    // report to the pieces. The note records why, and the formatters then show the source as
    // pieces.
    if (!fromPiecesAsked && query.minSession != kRollupMinSession) {
        report.note = "the rollups hold sessions of a qualifying length of " + std::to_string(kRollupMinSession) +
                      " s: with " + std::to_string(query.minSession) + " s the figures come from the pieces";
        fromPiecesAsked = true;
    }
    try {
        bool done = fromPiecesAsked ? fromPieces(store, query, from, to, report, error)
                                    : fromRollups(store, query, from, to, report, error);
        if (done && query.cume == CumeMode::Estimate) done = estimateCume(store, query, from, to, report, error);
        // On failure the rows and totals are cleared, so callers never see a partial report next
        // to an error.
        if (!done) {
            report.rows.clear();
            report.totals.clear();
        }
        return done;
    } catch (const std::bad_alloc&) {
        error = "not enough memory for this report";
    } catch (const std::exception& e) {
        error = e.what();
    }
    report.rows.clear();
    report.totals.clear();
    return false;
}
