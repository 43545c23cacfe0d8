#ifndef QV_RECEIVER_RECEIVER_STORE_H
#define QV_RECEIVER_RECEIVER_STORE_H

#include "receiver/upload_document.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

struct UploadMeta {
    std::string broadcasterHeader;
    std::string originalFilename;
    std::string auditorVersion;
    std::string headerBlock;
    std::string peer;
    int64_t receivedAt = 0;
};

// The receiver's SQLite database: uploads with their headers and parsed
// entries, and heartbeats. Safe to use from several threads at once.
class ReceiverStore {
public:
    ReceiverStore();
    ~ReceiverStore();
    ReceiverStore(const ReceiverStore&) = delete;
    ReceiverStore& operator=(const ReceiverStore&) = delete;

    // Opens (creating when missing) the database file. False with a message.
    bool open(const std::string& path, std::string& error);

    enum class StoreResult { Stored, Duplicate, Failed };

    // Stores an upload and its entries in one transaction. An upload whose
    // key (its file ids, or a digest of its file text when it has none) is
    // already stored is not stored again.
    StoreResult storeUpload(const UploadMeta& meta, const UploadDocument& document,
                            std::string& error);
    bool storeHeartbeat(const HeartbeatDocument& document, const std::string& peer,
                        int64_t receivedAt, std::string& error);

    // One row per stored entry / heartbeat, oldest first, fields in the order
    // of the listing commands.
    bool listSessions(std::vector<std::vector<std::string>>& rows, std::string& error);
    bool listHeartbeats(std::vector<std::vector<std::string>>& rows, std::string& error);
    int64_t countUploads();

    // The idempotency key of an upload.
    static std::string uploadKey(const UploadMeta& meta, const UploadDocument& document);

private:
    std::mutex mutex_;
    sqlite3* db_;
};

#endif
