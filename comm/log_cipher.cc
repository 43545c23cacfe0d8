#include "comm/log_cipher.h"

#include "comm/scrambled_text_table.h"
#include "support/error_log.h"
#include "support/error_texts.h"
#include "support/qv_exception.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

const char* const kEncryptKeyFailed = "Unable to create encryption key";
const char* const kDecryptKeyFailed = "Unable to create decryption key";
const char* const kEncryptFailed = "Error encrypting data.";
const char* const kEncryptFinalFailed = "Error finalizing the encrypted data";
const char* const kDecryptFailed = "Error decrypting data.";
const char* const kDecryptFinalFailed = "Error finalizing the decrypted data";
const char* const kTextTooLong = "Log entry too long for one encrypted chunk";
const char* const kReadFailed = "Failure reading log file";
// Far beyond the largest log file the writer makes (1000 chunks of at most
// 64 KiB); a larger size is no log file, or no file at all (a directory
// reports a size near LONG_MAX here), and is refused rather than allocated.
const long kLargestReadable = 256L * 1024 * 1024;


// Wipes the unscrambled passphrase before its memory is released.
struct SecretText {
    std::string text;
    ~SecretText() {
        volatile char* p = &text[0];
        for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
    }
};

}  // namespace

// Everything prepared once: our own library context with the providers that
// hold Blowfish ("legacy") and MD5 ("default"), the fetched algorithms, the
// derived key and IV, and one initialised context per direction whose key
// schedule every chunk starts from. The templates are only ever read after
// construction, so concurrent copies need no lock. One finished context per
// direction is kept for the next chunk, which then only resets its IV; a
// thread that finds none takes a copy of the template.
struct LogCipher::State {
    OSSL_LIB_CTX* library = nullptr;
    OSSL_PROVIDER* legacy = nullptr;
    OSSL_PROVIDER* standard = nullptr;
    EVP_CIPHER* cipher = nullptr;
    EVP_MD* digest = nullptr;
    EVP_CIPHER_CTX* encryptTemplate = nullptr;
    EVP_CIPHER_CTX* decryptTemplate = nullptr;
    const char* encryptFailure = nullptr;  // set-up message, null when usable
    const char* decryptFailure = nullptr;
    unsigned char iv[EVP_MAX_IV_LENGTH] = {0};
    std::atomic<EVP_CIPHER_CTX*> spareEncrypt{nullptr};
    std::atomic<EVP_CIPHER_CTX*> spareDecrypt{nullptr};

    // A context ready for a new chunk in the given direction, or null.
    EVP_CIPHER_CTX* acquire(bool encrypt) {
        EVP_CIPHER_CTX* ctx = (encrypt ? spareEncrypt : spareDecrypt).exchange(nullptr, std::memory_order_acquire);
        if (ctx) {
            // No cipher and no key: the key schedule stays, IV and stream
            // position start again.
            if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, encrypt ? 1 : 0, nullptr) == 1) return ctx;
            EVP_CIPHER_CTX_free(ctx);
        }
        ctx = EVP_CIPHER_CTX_new();
        if (ctx && EVP_CIPHER_CTX_copy(ctx, encrypt ? encryptTemplate : decryptTemplate) == 1) return ctx;
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }

    void release(bool encrypt, EVP_CIPHER_CTX* ctx) {
        EVP_CIPHER_CTX* none = nullptr;
        if (!(encrypt ? spareEncrypt : spareDecrypt).compare_exchange_strong(none, ctx, std::memory_order_release))
            EVP_CIPHER_CTX_free(ctx);
    }

    ~State() {
        EVP_CIPHER_CTX_free(spareEncrypt.load());
        EVP_CIPHER_CTX_free(spareDecrypt.load());
        EVP_CIPHER_CTX_free(encryptTemplate);
        EVP_CIPHER_CTX_free(decryptTemplate);
        EVP_MD_free(digest);
        EVP_CIPHER_free(cipher);
        if (standard) OSSL_PROVIDER_unload(standard);
        if (legacy) OSSL_PROVIDER_unload(legacy);
        OSSL_LIB_CTX_free(library);
    }

    void prepare() {
        library = OSSL_LIB_CTX_new();
        if (library) {
            legacy = OSSL_PROVIDER_load(library, "legacy");
            standard = OSSL_PROVIDER_load(library, "default");
        }
        if (legacy && standard) cipher = EVP_CIPHER_fetch(library, "BF-CFB", nullptr);
        if (!cipher) {
            encryptFailure = encryptionSetupFailedText();
            decryptFailure = decryptionSetupFailedText();
            return;
        }
        digest = EVP_MD_fetch(library, "MD5", nullptr);
        unsigned char key[EVP_MAX_KEY_LENGTH] = {0};
        SecretText passphrase;
        logPassphrase(passphrase.text);
        if (!digest ||
            EVP_BytesToKey(cipher, digest, nullptr,
                           reinterpret_cast<const unsigned char*>(passphrase.text.data()),
                           static_cast<int>(passphrase.text.size()), 1, key, iv) <= 0) {
            encryptFailure = kEncryptKeyFailed;
            decryptFailure = kDecryptKeyFailed;
            return;
        }
        encryptTemplate = EVP_CIPHER_CTX_new();
        if (!encryptTemplate || EVP_EncryptInit_ex2(encryptTemplate, cipher, key, iv, nullptr) != 1)
            encryptFailure = encryptionSetupFailedText();
        decryptTemplate = EVP_CIPHER_CTX_new();
        if (!decryptTemplate || EVP_DecryptInit_ex2(decryptTemplate, cipher, key, iv, nullptr) != 1)
            decryptFailure = decryptionSetupFailedText();
        OPENSSL_cleanse(key, sizeof key);
    }
};

LogCipher::LogCipher(const ScrambledTextTable& texts, Reporter report)
    : texts_(texts), report_(std::move(report)), state_(new State) {
    state_->prepare();
}

LogCipher::~LogCipher() { delete state_; }

LogCipher& LogCipher::instance() {
    static LogCipher* cipher = new LogCipher(ScrambledTextTable::instance());
    return *cipher;
}

bool LogCipher::ready() const { return !state_->encryptFailure && !state_->decryptFailure; }

void LogCipher::report(const std::string& message) const {
    // A failing error log must not change what the caller sees.
    reportQuietly(report_, message);
}

void LogCipher::encryptChunk(const std::string& text, std::string& chunk, int& chunkLength) {
    chunk.clear();
    chunkLength = 0;
    const char* failure = state_->encryptFailure;
    if (!failure && text.size() > kMaxChunkText) failure = kTextTooLong;
    EVP_CIPHER_CTX* ctx = nullptr;
    int updated = 0, finished = 0;
    if (!failure && !(ctx = state_->acquire(true))) failure = encryptionSetupFailedText();
    if (!failure) {
        try {
            // Room for the 4-byte head, the text and one cipher block.
            chunk.resize(4 + text.size() + 1);
        } catch (...) {
            EVP_CIPHER_CTX_free(ctx);
            throw;
        }
        unsigned char* out = reinterpret_cast<unsigned char*>(&chunk[4]);
        if (EVP_EncryptUpdate(ctx, out, &updated, reinterpret_cast<const unsigned char*>(text.data()),
                              static_cast<int>(text.size())) != 1)
            failure = kEncryptFailed;
        else if (EVP_EncryptFinal_ex(ctx, out + updated, &finished) != 1)
            failure = kEncryptFinalFailed;
        else if (static_cast<size_t>(updated) + static_cast<size_t>(finished) != text.size())
            failure = kEncryptFailed;  // CFB never pads; anything else is not our cipher
        // A context that failed may be in any state; it is not kept.
        if (failure)
            EVP_CIPHER_CTX_free(ctx);
        else
            state_->release(true, ctx);
    }
    if (failure) {
        chunk.clear();
        report(failure);
        throw QVException(failure);
    }
    unsigned n = static_cast<unsigned>(updated + finished);
    unsigned mask = static_cast<unsigned>(std::rand() % 255);
    unsigned masked = (n ^ mask) & 0xFFFFu;
    chunk[0] = static_cast<char>(mask & 0xFF);
    chunk[1] = static_cast<char>(mask >> 8);
    chunk[2] = static_cast<char>(masked & 0xFF);
    chunk[3] = static_cast<char>(masked >> 8);
    chunk.resize(4 + n);
    chunkLength = static_cast<int>(4 + n);
}

void LogCipher::decryptFile(FILE* file, std::string& text) {
    text.clear();
    long size = -1;
    errno = 0;
    if (!file || std::fseek(file, 0, SEEK_END) != 0 || (size = std::ftell(file)) < 0 ||
        std::fseek(file, 0, SEEK_SET) != 0) {
        int error = file ? errno : EBADF;
        throw QVException(std::string(kReadFailed) + " : " + std::to_string(error));
    }
    if (size > kLargestReadable) throw QVException(std::string(kReadFailed) + " : " + std::to_string(EFBIG));
    std::string buffer(static_cast<size_t>(size) + 1, '\0');
    size_t got = size > 0 ? std::fread(&buffer[0], 1, static_cast<size_t>(size), file) : 0;
    if (std::ferror(file)) {
        int error = errno;
        throw QVException(std::string(kReadFailed) + " : " + std::to_string(error));
    }
    // A file that shrank since its size was taken yields what could be read.
    decryptBytes(buffer.data(), got, text);
}

void LogCipher::decryptBytes(const char* data, size_t size, std::string& text) {
    text.clear();
    // Without a working cipher every chunk would become a substitute and the
    // file's sessions would be lost once it is delivered: the file is kept.
    if (state_->decryptFailure) throw QVException(std::string(kReadFailed) + " : " + state_->decryptFailure);
    text.reserve(size);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    size_t p = 0;
    // Fewer than 4 bytes after the last chunk cannot hold a chunk head and
    // are ignored.
    while (size - p >= 4) {
        unsigned mask = bytes[p] | (bytes[p + 1] << 8);
        unsigned masked = bytes[p + 2] | (bytes[p + 3] << 8);
        size_t n = (masked ^ mask) & 0xFFFFu;
        p += 4;
        if (n > size - p) n = size - p;
        try {
            decryptChunk(data + p, static_cast<unsigned short>(n), text);
        } catch (const QVException& failure) {
            text.clear();
            throw QVException(std::string(kReadFailed) + " : " + failure.what());
        }
        p += n;
    }
}

void LogCipher::decryptChunk(const char* bytes, unsigned short n, std::string& text) {
    size_t before = text.size();
    // A cipher that is not ready says nothing about the chunk.
    if (state_->decryptFailure) throw QVException(state_->decryptFailure);
    EVP_CIPHER_CTX* ctx = state_->acquire(false);
    if (!ctx) throw QVException(decryptionSetupFailedText());
    const char* failure = nullptr;
    try {
        text.resize(before + n + 1);
    } catch (...) {
        EVP_CIPHER_CTX_free(ctx);
        throw;
    }
    unsigned char* out = reinterpret_cast<unsigned char*>(&text[before]);
    int updated = 0, finished = 0;
    if (EVP_DecryptUpdate(ctx, out, &updated, reinterpret_cast<const unsigned char*>(bytes), n) != 1)
        failure = kDecryptFailed;
    else if (EVP_DecryptFinal_ex(ctx, out + updated, &finished) != 1)
        failure = kDecryptFinalFailed;
    else if (static_cast<size_t>(updated) + static_cast<size_t>(finished) > n)
        failure = kDecryptFailed;
    else
        text.resize(before + static_cast<size_t>(updated + finished));
    if (failure)
        EVP_CIPHER_CTX_free(ctx);
    else
        state_->release(false, ctx);
    if (failure) {
        text.resize(before);
        report(failure);
        appendSubstitute(bytes, n, text);
    }
}

void LogCipher::appendSubstitute(const char* bytes, unsigned short n, std::string& text) const {
    text += texts_[ScrambledTextTable::kEntryOpen];
    text += "\n\t";
    text += texts_[ScrambledTextTable::kRawChunkOpen];
    text.append(bytes, n);
    text += texts_[ScrambledTextTable::kRawChunkClose];
    text += '\n';
    text += texts_[ScrambledTextTable::kEntryClose];
    text += '\n';
}

void logPassphrase(std::string& out) {
    std::unique_ptr<char[]> clear = unscramble(ScrambledTextTable::storedPassphrase());
    out.assign(clear.get());
    std::memset(clear.get(), 0, out.size());
}
