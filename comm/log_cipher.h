#ifndef QV_COMM_LOG_CIPHER_H
#define QV_COMM_LOG_CIPHER_H

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

class ScrambledTextTable;

// The encryption of audit log files. A log file is a plain sequence of
// chunks: a 16-bit mask (0..254), the 16-bit ciphertext length XOR the mask
// (both little-endian), then the ciphertext. Every chunk is Blowfish-CFB64
// under the same key and IV (EVP_BytesToKey over MD5, no salt, one round,
// from the built-in passphrase), so chunks decrypt independently.
//
// The cipher state lives in a library context of its own, so the host
// process's OpenSSL set-up is left untouched. Key, IV and the key schedule
// are prepared once at construction; every call starts from a private copy
// of that prepared state, so all operations may run on any threads at once.
class LogCipher {
public:
    using Reporter = std::function<void(const std::string&)>;

    // The most text bytes one chunk can carry (the length field is 16 bits).
    static constexpr size_t kMaxChunkText = 65535;

    // Prepares the cipher. Never throws for a cipher set-up failure: it is
    // remembered, and every later encryptChunk, decryptChunk and decryptFile
    // fails with the set-up messages. report receives every failure
    // (empty: the process-wide reportError). texts supplies the framing of
    // the substitute for an undecryptable chunk.
    explicit LogCipher(const ScrambledTextTable& texts, Reporter report = Reporter());
    ~LogCipher();

    LogCipher(const LogCipher&) = delete;
    LogCipher& operator=(const LogCipher&) = delete;

    // The process-wide cipher over ScrambledTextTable::instance(), created
    // on first call and never freed. Takes no lock: the first call comes
    // from the thread that builds the Auditor.
    static LogCipher& instance();

    // True when the cipher could be set up.
    bool ready() const;

    // Encrypts text into one chunk: on return chunk holds n + 4 bytes and
    // chunkLength is n + 4 (n = text length). A text longer than
    // kMaxChunkText, or any cipher failure, is reported, leaves chunk empty
    // and chunkLength 0, and throws QVException; plain text never lands in
    // chunk.
    void encryptChunk(const std::string& text, std::string& chunk, int& chunkLength);

    // Reads the whole of an open file (mode "rb") from its start and sets
    // text to the plain text of all its chunks. A last chunk cut short gives
    // the bytes that are there; fewer than 4 bytes after the last chunk are
    // ignored. A failure to seek or read, or a size beyond 256 MiB, throws QVException
    // "Failure reading log file : <errno>" and leaves text empty; a cipher
    // that is not ready throws "Failure reading log file : " and its set-up
    // message, so the file is kept rather than sent as substitutes.
    void decryptFile(FILE* file, std::string& text);

    // decryptFile over bytes already in memory. Never reads outside
    // [data, data + size).
    void decryptBytes(const char* data, size_t size, std::string& text);

    // Appends the plain text of one chunk body of n bytes to text. A chunk
    // that does not decrypt with a working cipher is reported and replaced by
    // the substitute text (entry-open slot, LF, tab, raw-chunk-open slot, the
    // n raw bytes, raw-chunk-close slot, LF, entry-close slot, LF). Throws
    // QVException with the set-up message, text unchanged, when the cipher is
    // not ready or no cipher context can be had; otherwise only std::bad_alloc.
    void decryptChunk(const char* bytes, unsigned short n, std::string& text);

private:
    struct State;
    void report(const std::string& message) const;
    void appendSubstitute(const char* bytes, unsigned short n, std::string& text) const;

    const ScrambledTextTable& texts_;
    Reporter report_;
    State* state_;
};

// out = the log cipher's passphrase, unscrambled afresh.
void logPassphrase(std::string& out);

#endif
