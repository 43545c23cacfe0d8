#include "receiver/store/receiver_store.h"

#include "receiver/document/digest.h"
#include "receiver/store/audience_rollup.h"
#include "receiver/store/postgresql_store.h"
#include "receiver/store/sqlite_store.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <ctime>

StoreLocation StoreLocation::dataDirectory(const std::string& dir) {
    StoreLocation location;
    location.kind = Kind::Sqlite;
    location.target = dir + "/receiver.db";
    return location;
}

bool StoreLocation::parse(const std::string& text, StoreLocation& location, std::string& error) {
    if (text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0) {
        location.kind = Kind::Postgresql;
        location.target = text;
        return true;
    }
    error = "--store takes a postgresql:// address (the SQLite store is --data DIR)";
    return false;
}

std::string StoreLocation::describe() const {
    if (kind == Kind::Sqlite) return target;
    // postgresql://user:password@host/...: the password stays out of every message.
    std::string::size_type scheme = target.find("://");
    std::string::size_type at = target.find('@', scheme);
    std::string::size_type slash = target.find('/', scheme + 3);
    if (scheme == std::string::npos || at == std::string::npos || (slash != std::string::npos && slash < at)) {
        return target.substr(0, target.find('?'));
    }
    std::string::size_type colon = target.find(':', scheme + 3);
    std::string described = colon != std::string::npos && colon < at
                                ? target.substr(0, colon) + ":***" + target.substr(at)
                                : target;
    return described.substr(0, described.find('?'));
}

// hll's default sketch: 2^11 registers.
const double ReceiverStore::kCumeRelativeError = 1.04 / std::sqrt(2048.0);

std::string utcText(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    tm parts{};
    char text[80] = "";
    // Four digits for years before 1000 too (strftime's %Y gives fewer).
    if (gmtime_r(&t, &parts) != nullptr) {
        snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                 parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    }
    return text;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil).
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
    year -= month <= 2 ? 1 : 0;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t yearOfEra = year - era * 400;
    int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

bool leapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

bool auditorTime(const std::string& text, int64_t& seconds) {
    // MM/DD/YYYY HH:MM:SS, every field its full width.
    static const char kShape[] = "99/99/9999 99:99:99";
    if (text.size() != sizeof kShape - 1) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == '9' ? !digit : text[i] != kShape[i]) return false;
    }
    auto field = [&text](std::size_t at, std::size_t width) {
        int64_t value = 0;
        for (std::size_t i = at; i < at + width; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    int64_t month = field(0, 2), day = field(3, 2), year = field(6, 4);
    int64_t hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || month < 1 || month > 12 || day < 1 ||
        day > kDays[month - 1] + (month == 2 && leapYear(year) ? 1 : 0) || hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

bool auditorUtcOffset(const std::string& uploadTime, int64_t receivedAt, int64_t& offset) {
    int64_t auditor = 0;
    if (!auditorTime(uploadTime, auditor)) return false;
    // Both are within a few thousand years of 1970: no overflow.
    int64_t difference = auditor - receivedAt;
    int64_t magnitude = difference < 0 ? -difference : difference;
    int64_t rounded = (magnitude + kQuarterSeconds / 2) / kQuarterSeconds * kQuarterSeconds;
    if (rounded > kLargestUtcOffset) return false;
    offset = difference < 0 ? -rounded : rounded;
    return true;
}

bool AuditorRow::offsetAt(int64_t auditorSeconds, int64_t& offset) const {
    if (!offsetKnown && offsetChanges.empty()) return false;
    if (offsetChanges.empty()) {
        offset = utcOffset;
        return true;
    }
    // The latest change that had begun when that auditor time, on its own
    // offset, was UTC.
    offset = offsetChanges.front().second;
    for (const auto& change : offsetChanges) {
        if (auditorSeconds - change.second >= change.first) offset = change.second;
    }
    return true;
}

int64_t ReceiverStore::reportScanStart(int64_t from) {
    return from < INT64_MIN + kLongestPiece ? INT64_MIN : from - kLongestPiece;
}

int64_t floorTo(int64_t seconds, int64_t unit) {
    int64_t whole = seconds / unit;
    if (seconds % unit != 0 && seconds < 0) --whole;
    return whole * unit;
}

int64_t utcDay(int64_t seconds) { return floorTo(seconds, 86400) / 86400; }

std::unique_ptr<ReceiverStore> openReceiverStore(const StoreLocation& location, std::string& error) {
    if (location.kind == StoreLocation::Kind::Postgresql) {
        std::unique_ptr<PostgresqlStore> store(new PostgresqlStore());
        if (!store->open(location.target, error)) return nullptr;
        return store;
    }
    std::unique_ptr<SqliteStore> store(new SqliteStore());
    if (!store->open(location.target, error)) return nullptr;
    return store;
}

std::string ReceiverStore::uploadKey(const UploadMeta& meta, const UploadDocument& document) {
    if (!document.fileIds.empty()) {
        std::string key = "id";
        for (const std::string& id : document.fileIds) {
            key += ':';
            key += id;
        }
        return key;
    }
    // A file without a readable header: the same bytes under the same name
    // are the same file.
    return "digest:" + sha256Hex(meta.originalFilename + '\n' + document.fileText);
}

bool PreparedUpload::forEachEntry(const EntryVisitor& visit, std::string& error) const {
    if (entrySource) return entrySource(visit, error);
    for (const UploadEntry& entry : document.entries) {
        if (!visit(entry)) return false;
    }
    return true;
}

bool ReceiverStore::prepareUpload(const UploadMeta& meta, const BodyBytes& body, const PasswordField& password,
                                  UploadDocument document, PreparedUpload& upload, std::string& error) {
    upload.meta = meta;
    upload.document = std::move(document);
    const UploadDocument& parsed = upload.document;
    upload.broadcaster = parsed.broadcasterId.empty() ? meta.broadcasterHeader : parsed.broadcasterId;
    upload.entryCount = parsed.entries.size();
    for (const UploadEntry& entry : parsed.entries) {
        int64_t start = 0, end = 0;
        if (!entry.damaged && auditorTime(entry.start, start) && auditorTime(entry.end, end) &&
            (!upload.hasLatestStart || start > upload.latestStart)) {
            upload.hasLatestStart = true;
            upload.latestStart = start;
        }
    }
    // One pass over the body: the log file's digests (uploadKey's, as if
    // from fileText) and the archive without the password's value.
    std::size_t size = body.size();
    std::size_t fileBegin = std::min(parsed.fileBegin, size);
    std::size_t fileEnd = std::max(fileBegin, std::min(parsed.fileEnd, size));
    std::size_t cutBegin = password.found ? std::min(password.offset, size) : size;
    std::size_t cutEnd = password.found ? std::min(size, cutBegin + password.value.size()) : size;
    Sha256 content;
    Sha256 named;
    named.update(meta.originalFilename.data(), meta.originalFilename.size());
    named.update("\n", 1);
    DocumentArchiver archiver;
    std::string piece(std::min<std::size_t>(size, 256 * 1024), '\0');
    for (std::size_t at = 0; at < size;) {
        std::size_t length = std::min(piece.size(), size - at);
        if (!body.read(at, &piece[0], length, error)) return false;
        std::size_t from = std::max(at, fileBegin), to = std::min(at + length, fileEnd);
        if (from < to) {
            content.update(piece.data() + (from - at), to - from);
            named.update(piece.data() + (from - at), to - from);
        }
        // The part of this piece before the cut, and the part after it.
        std::size_t keepTo = std::min(at + length, std::max(at, cutBegin));
        archiver.add(piece.data(), keepTo - at);
        std::size_t resume = std::max(keepTo, std::min(at + length, cutEnd));
        archiver.add(piece.data() + (resume - at), at + length - resume);
        at += length;
    }
    upload.contentDigest = content.finishHex();
    if (parsed.fileIds.empty()) {
        // A file without a readable header: the same bytes under the same name
        // are the same file.
        upload.fileKey = "digest:" + named.finishHex();
    } else {
        upload.fileKey = uploadKey(meta, parsed);
    }
    std::string().swap(upload.document.fileText);
    if (!archiver.finish(upload.archived) || upload.contentDigest.empty() || upload.fileKey == "digest:") {
        error = "cannot compress the document";
        return false;
    }
    return true;
}

bool ReceiverStore::reparse(const Markup& markup, ReparseStats& stats, std::string& error) {
    std::vector<int64_t> ids;
    if (!listIds(Table::Uploads, ids, error)) return false;
    int64_t unreadable = 0;
    std::string firstProblem;
    for (int64_t id : ids) {
        StoredDocument stored;
        std::string document, problem;
        if (!readDocument(Table::Uploads, id, stored, problem) ||
            !expandDocument(stored.compressed, stored.size, stored.digest, document, problem)) {
            if (firstProblem.empty()) firstProblem = "upload " + std::to_string(id) + ": " + problem;
            ++unreadable;
            continue;
        }
        UploadDocument parsed;
        parseUpload(document, markup, parsed);
        ++stats.uploads;
        stats.sessions += static_cast<int64_t>(parsed.entries.size());
        stats.damaged += parsed.damagedEntries;
        std::vector<UploadEntry> current;
        if (!readSessions(id, current, error)) return false;
        if (current == parsed.entries) continue;
        if (!replaceSessions(stored, parsed, error)) return false;
        ++stats.rebuilt;
    }
    if (unreadable != 0) {
        error = std::to_string(unreadable) + " stored documents could not be read (first: " + firstProblem + ")";
        return false;
    }
    return true;
}

bool ReceiverStore::check(const Markup& markup, std::vector<std::string>& problems, std::string& summary) {
    if (!checkDatabase(problems)) return false;
    std::vector<int64_t> uploads, conflicts;
    std::string error;
    if (!listIds(Table::Uploads, uploads, error) || !listIds(Table::Conflicts, conflicts, error)) {
        problems.push_back(error);
        return false;
    }
    int64_t sessions = 0;
    for (Table table : {Table::Uploads, Table::Conflicts}) {
        bool isUpload = table == Table::Uploads;
        for (int64_t id : isUpload ? uploads : conflicts) {
            std::string where = std::string(isUpload ? "upload " : "conflict ") + std::to_string(id);
            StoredDocument stored;
            std::string document;
            if (!readDocument(table, id, stored, error)) {
                problems.push_back(where + ": cannot be read: " + error);
                continue;
            }
            if (!expandDocument(stored.compressed, stored.size, stored.digest, document, error)) {
                problems.push_back(where + " (" + stored.originalFilename + "): " + error);
                continue;
            }
            UploadDocument parsed;
            parseUpload(document, markup, parsed);
            UploadMeta meta;
            meta.originalFilename = stored.originalFilename;
            if (!parsed.broadcasterId.empty() && parsed.broadcasterId != stored.broadcaster) {
                problems.push_back(where + ": the document names broadcaster " + parsed.broadcasterId);
            }
            if (uploadKey(meta, parsed) != stored.fileKey) {
                problems.push_back(where + ": the document's file ids are not its upload's");
            }
            if (sha256Hex(parsed.fileText) != stored.contentDigest) {
                problems.push_back(where + ": the document's log file is not the one stored");
            }
            if (!isUpload) continue;
            std::vector<UploadEntry> current;
            if (!readSessions(id, current, error)) {
                problems.push_back(where + ": its sessions cannot be read: " + error);
            } else if (current != parsed.entries || stored.entryCount != static_cast<int64_t>(current.size())) {
                problems.push_back(where + " (" + stored.originalFilename +
                                   "): its sessions are not what its document holds"
                                   " (qvreceiver reparse rebuilds them)");
            }
            sessions += static_cast<int64_t>(current.size());
        }
    }
    summary = std::to_string(uploads.size()) + " uploads, " + std::to_string(sessions) + " sessions, " +
              std::to_string(conflicts.size()) + " conflicts";
    return problems.empty();
}

bool makeDataDirectory(const std::string& path, bool parents, std::string& error) {
    std::error_code failure;
    std::filesystem::path folder(path);
    if (parents && folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), failure);
    if (std::filesystem::create_directory(folder, failure)) {
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, failure);
    }
    if (!std::filesystem::is_directory(folder, failure)) {
        error = "cannot create data directory " + path + (failure ? ": " + failure.message() : std::string());
        return false;
    }
    return true;
}
