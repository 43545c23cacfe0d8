#ifndef QV_COMM_SCRAMBLED_TEXT_TABLE_H
#define QV_COMM_SCRAMBLED_TEXT_TABLE_H

#include <memory>

// Turns a stored (scrambled) text back into its clear text: byte i is XORed
// with the scramble key's byte at offset length + i unless the result would
// be 0, 10, 13, 26 or 34, in which case the byte stays as stored. Returns a
// new zero-terminated text of the same length, owned by the caller. A null
// text counts as empty. Keeps no state; safe from any thread.
std::unique_ptr<char[]> unscramble(const char* stored);

// The 44 markup texts of the system's documents (log entries, the log-file
// header, the upload and heartbeat bodies), unscrambled once at
// construction and read-only afterwards, so any thread may read them
// without a lock.
class ScrambledTextTable {
public:
    static constexpr int kSlotCount = 44;

    // Slot numbers. "Open"/"Close" are the texts written before/after a value.
    enum Slot {
        kKindOpen = 0, kKindClose = 1,                   // auditor kind (heartbeat)
        kVersionOpen = 2, kVersionClose = 3,             // auditor version
        kBroadcasterOpen = 4, kBroadcasterClose = 5,     // broadcaster id
        kLocalAddressOpen = 6, kLocalAddressClose = 7,   // host's address
        kRawChunkOpen = 8, kRawChunkClose = 9,           // bytes of an undecryptable chunk
        kHeaderFirst = 10, kHeaderThird = 11,            // log-file header lines 1 and 3
        kFileIdOpen = 12, kFileIdClose = 13,             // log-file id
        kEndOpen = 14, kEndClose = 15,                   // entry end time
        kClientAddressOpen = 16, kClientAddressClose = 17,
        kExtraOpen = 18, kExtraClose = 19,               // entry extra text
        kHostNameOpen = 20, kHostNameClose = 21,
        kUploadTimeOpen = 22, kUploadTimeClose = 23,
        kEntriesOpen = 24, kEntriesClose = 25,           // last header line / after the file
        kEntryOpen = 26, kEntryClose = 27,               // one log entry
        kPasswordOpen = 28, kPasswordClose = 29,
        kPingFirst = 30, kPingLast = 31,                 // heartbeat body
        kClientIdOpen = 32, kClientIdClose = 33,
        kAuditorOpen = 34, kAuditorClose = 35,           // upload's descriptive block
        kUploadFirst = 36, kUploadLast = 37,             // upload body
        kOsVersionOpen = 38, kOsVersionClose = 39,
        kStartOpen = 40, kStartClose = 41,               // entry start time
        kPresentationOpen = 42, kPresentationClose = 43
    };

    // Unscrambles the program's stored texts into the 44 slots.
    ScrambledTextTable();

    ScrambledTextTable(const ScrambledTextTable&) = delete;
    ScrambledTextTable& operator=(const ScrambledTextTable&) = delete;

    // The process-wide table, built on first call and never freed. Takes no
    // lock: the first call must come before any reader thread exists.
    static const ScrambledTextTable& instance();

    // The clear text of a slot (0..43); an empty text for any other number.
    const char* operator[](int slot) const;

    // The stored form of a slot as built into the program (empty text for a
    // number out of range), and of the log cipher's passphrase.
    static const char* storedText(int slot);
    static const char* storedPassphrase();

private:
    std::unique_ptr<char[]> texts_[kSlotCount];
};

#endif
