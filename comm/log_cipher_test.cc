/*
 * Tests LogCipher against an independent OpenSSL run of the file-format recipe and against fixed
 * bytes. They also cover whole files, truncated and random input, several threads sharing one
 * cipher, and a cipher whose set-up failed. Each fixture test owns one cipher whose reporter
 * collects messages in Reports, so a test can assert that nothing, or exactly one message, was
 * reported. Chunks are built either through the cipher (chunkOf) or by hand (head). decrypt copies
 * the bytes into an exact-size heap buffer before handing them to decryptBytes.
 */
#include "comm/log_cipher.h"

#include "comm/scrambled_text_table.h"
#include "support/qv_exception.h"

#include <windows.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "scrambled_text_clear.inc"

namespace {

// Keeps every reported message in order. The lambda captures this, so Reports must outlive any
// cipher that uses it; in the fixture, reports is declared before cipher, so it is built first and
// destroyed last.
struct Reports {
    std::vector<std::string> lines;
    LogCipher::Reporter reporter() {
        return [this](const std::string& m) { lines.push_back(m); };
    }
};

// The recipe as written down for the file format: a fresh key derivation
// and a fresh cipher context for every chunk.
std::string literalCiphertext(const std::string& text) {
    // A library context of its own keeps these provider loads apart from the cipher under test.
    // The legacy provider supplies Blowfish and the default provider supplies MD5.
    OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(lib, "legacy");
    OSSL_PROVIDER* standard = OSSL_PROVIDER_load(lib, "default");
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(lib, "BF-CFB", nullptr);
    EVP_MD* md = EVP_MD_fetch(lib, "MD5", nullptr);
    EXPECT_TRUE(legacy && standard && cipher && md);
    // Blowfish's 64-bit block gives the 8-byte IV; EVP_BytesToKey fills as many key bytes as the
    // fetched cipher's key length.
    unsigned char key[16], iv[8];
    std::string pass = kClearPassphrase;
    // A null salt and a count of 1 follow the format. EVP_BytesToKey returns the key length on
    // success, hence the check for a result above zero.
    EXPECT_GT(EVP_BytesToKey(cipher, md, nullptr, reinterpret_cast<const unsigned char*>(pass.data()),
                             static_cast<int>(pass.size()), 1, key, iv), 0);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv), 1);
    // CFB is a stream mode, so the output is as long as the input and Final adds nothing. The
    // extra byte keeps &out[0] valid for an empty text.
    std::string out(text.size() + 1, '\0');
    int n = 0, f = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[n]), &f), 1);
    out.resize(n + f);
    EVP_CIPHER_CTX_free(ctx);
    EVP_MD_free(md);
    EVP_CIPHER_free(cipher);
    OSSL_PROVIDER_unload(standard);
    OSSL_PROVIDER_unload(legacy);
    OSSL_LIB_CTX_free(lib);
    return out;
}

// Little-endian 16-bit read: bytes 0x34 then 0x12 give 0x1234. Casting each byte to unsigned char
// first stops bytes of 0x80 and up from sign-extending.
unsigned u16(const std::string& s, size_t at) {
    return static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8);
}

// length starts at -1, so a call that never sets it fails the size check.
std::string chunkOf(LogCipher& cipher, const std::string& text) {
    std::string chunk;
    int length = -1;
    cipher.encryptChunk(text, chunk, length);
    EXPECT_EQ(static_cast<size_t>(length), chunk.size());
    return chunk;
}

// A chunk head with the given mask and unmasked length.
std::string head(unsigned mask, unsigned length) {
    // Writes the mask low byte first, then the masked length low byte first. For example, mask 3
    // and length 5 give 5^3 = 6, so the bytes are 03 00 06 00.
    unsigned masked = (length ^ mask) & 0xFFFF;
    return std::string{static_cast<char>(mask & 0xFF), static_cast<char>(mask >> 8),
                       static_cast<char>(masked & 0xFF), static_cast<char>(masked >> 8)};
}

class LogCipherTest : public ::testing::Test {
protected:
    Reports reports;
    LogCipher cipher{ScrambledTextTable::instance(), reports.reporter()};

    std::string decrypt(const std::string& bytes) {
        // An exact-size heap copy, so a read past the end is caught.
        std::unique_ptr<char[]> copy(new char[bytes.size() ? bytes.size() : 1]);
        std::copy(bytes.begin(), bytes.end(), copy.get());
        // Starting from "left over" shows that decryptBytes replaces the text rather than
        // appending to it; the empty-file case expects "".
        std::string text = "left over";
        cipher.decryptBytes(copy.get(), bytes.size(), text);
        return text;
    }
};

// The texts run from empty to kMaxChunkText bytes. Each is encrypted three times, and every time
// the mask must stay below 255, the length field must unmask to the text size, and the body must
// equal the independent ciphertext.
TEST_F(LogCipherTest, ChunksMatchTheLiteralRecipeByteForByte) {
    ASSERT_TRUE(cipher.ready());
    std::string entry = "<entry>\n<presentation>news/evening.wmv</presentation>\n";
    std::string texts[] = {"", "x", entry, std::string(1000, 'q') + entry, std::string(LogCipher::kMaxChunkText, 'z')};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size());
        for (int round = 0; round < 3; ++round) {
            std::string chunk = chunkOf(cipher, text);
            ASSERT_EQ(chunk.size(), text.size() + 4);
            unsigned mask = u16(chunk, 0);
            EXPECT_LT(mask, 255u);
            EXPECT_EQ((u16(chunk, 2) ^ mask) & 0xFFFF, text.size());
            EXPECT_EQ(chunk.substr(4), literalCiphertext(text));
            if (!text.empty()) {
                EXPECT_NE(chunk.substr(4), text);
            }
        }
    }
    EXPECT_TRUE(reports.lines.empty());
}

TEST_F(LogCipherTest, FilesOfChunksDecryptToTheirTextsInOrder) {
    std::string a = "<entry>\nfirst\n</entry>\n", b = "second \x01\xff\xfe";
    std::string ca = chunkOf(cipher, a), cb = chunkOf(cipher, b), ce = chunkOf(cipher, "");
    // Each case pairs a file with the text it must give. "zero length head" and the empty chunk
    // add nothing. "last chunk cut short" keeps 4 + 3 bytes and so yields the first three plain
    // bytes, since CFB decrypts a prefix to the text's prefix. Fewer than 4 bytes after a chunk
    // are dropped. A head that claims 60000 bytes when only 2 follow must give what those 2 bytes
    // give as a complete 2-byte chunk.
    struct Case {
        const char* name;
        std::string file;
        std::string text;
    } cases[] = {
        {"empty file", "", ""},
        {"two chunks", ca + cb, a + b},
        {"empty chunk between", ca + ce + cb, a + b},
        {"zero length head", ca + head(7, 0) + cb, a + b},
        {"last chunk cut short", ca + cb.substr(0, 4 + 3), a + b.substr(0, 3)},
        {"cut inside the head", ca + cb.substr(0, 3), a},
        {"one stray byte", ca + "\x05", a},
        {"three stray bytes", ca + cb + "abc", a + b},
        {"length beyond the end", ca + head(200, 60000) + "ab", a + decrypt(head(0, 2) + "ab")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decrypt(c.file), c.text) << c.name;
    }
    EXPECT_TRUE(reports.lines.empty());
}

TEST_F(LogCipherTest, RandomBytesNeverReadPastTheEnd) {
    // A fixed seed makes the 300 inputs, each 0 to 599 bytes long, the same on every run.
    std::mt19937 random(12345);
    for (int i = 0; i < 300; ++i) {
        std::string bytes(random() % 600, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        std::string text = decrypt(bytes);
        EXPECT_LE(text.size(), bytes.size());
    }
}

TEST_F(LogCipherTest, DecryptFileReadsTheWholeStreamFromItsStart) {
    // The process id in the name keeps concurrent test processes from sharing a file.
    std::string path = std::string("/tmp/qv_cipher_") + std::to_string(GetCurrentProcessId()) + ".log";
    std::string a = "alpha\n", b = "beta\n";
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::string bytes = chunkOf(cipher, a) + chunkOf(cipher, b);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);

    FILE* in = std::fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    // Moving the position to byte 5 before decrypting shows that decryptFile rewinds to the start
    // itself.
    std::fseek(in, 5, SEEK_SET);
    std::string text;
    cipher.decryptFile(in, text);
    EXPECT_EQ(text, a + b);
    std::fclose(in);

    // A stream that cannot be read fails with the error number and no text.
    FILE* writeOnly = std::fopen(path.c_str(), "ab");
    ASSERT_NE(writeOnly, nullptr);
    text = "stale";
    try {
        cipher.decryptFile(writeOnly, text);
        ADD_FAILURE() << "no exception";
    } catch (const QVException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failure reading log file : ", 0), 0u) << e.what();
        // 27 is the length of "Failure reading log file : ", so atoi reads the error number that
        // follows it, and that number must be positive.
        EXPECT_GT(std::atoi(e.what() + 27), 0) << e.what();
    }
    EXPECT_EQ(text, "");
    std::fclose(writeOnly);
    std::remove(path.c_str());
}

// kMaxChunkText + 1 = 65536 does not fit the 16-bit length field. chunk and length start as "old"
// and 99 so the test shows both are reset, and exactly one report is made.
TEST_F(LogCipherTest, ATextTooLongForOneChunkIsRefusedAndReported) {
    std::string chunk = "old";
    int length = 99;
    EXPECT_THROW(cipher.encryptChunk(std::string(LogCipher::kMaxChunkText + 1, 'a'), chunk, length), QVException);
    EXPECT_EQ(chunk, "");
    EXPECT_EQ(length, 0);
    ASSERT_EQ(reports.lines.size(), 1u);
}

TEST_F(LogCipherTest, ChunksOfTheSameTextDifferOnlyInTheirHeads) {
    // Every chunk uses the same key and IV, so CFB gives the same body for the same text each
    // time; only the mask in the head may vary.
    std::string text = "same text, same key, same IV";
    std::string first = chunkOf(cipher, text);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(chunkOf(cipher, text).substr(4), first.substr(4));
}

TEST_F(LogCipherTest, ThreadsEncryptingAndDecryptingAtOnceEachGetTheirOwnResults) {
    // Four threads make 200 round trips each on the one fixture cipher, with text lengths varying
    // by i % 37. The counter is atomic because the threads increment it concurrently.
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t, &mismatches] {
            for (int i = 0; i < 200; ++i) {
                std::string text = "thread " + std::to_string(t) + " chunk " + std::to_string(i) +
                                   std::string(static_cast<size_t>(i % 37), 'a' + t);
                std::string chunk, back;
                int length = 0;
                cipher.encryptChunk(text, chunk, length);
                cipher.decryptBytes(chunk.data(), chunk.size(), back);
                if (back != text) ++mismatches;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(LogCipherSetUp, WithoutTheLegacyProviderNothingIsWrittenInTheClear) {
    // Send the provider search to an empty place before this cipher loads
    // its providers.
    const char* old = std::getenv("OPENSSL_MODULES");
    std::string saved = old ? old : "";
    ::setenv("OPENSSL_MODULES", "/nonexistent-qv-modules", 1);
    Reports reports;
    LogCipher broken(ScrambledTextTable::instance(), reports.reporter());
    if (old)
        ::setenv("OPENSSL_MODULES", saved.c_str(), 1);
    else
        ::unsetenv("OPENSSL_MODULES");
    ASSERT_FALSE(broken.ready());

    std::string chunk;
    int length = -1;
    try {
        broken.encryptChunk("secret entry", chunk, length);
        ADD_FAILURE() << "no exception";
    } catch (const QVException& e) {
        // encryptChunk throws the remembered set-up message and clears both chunk and length.
        EXPECT_STREQ(e.what(), "Cound not create algorithm object for encryption.");
    }
    EXPECT_EQ(chunk, "");
    EXPECT_EQ(length, 0);

    // Without a working cipher no chunk says anything about the file: reading
    // fails, so the file is kept, instead of every chunk becoming a substitute.
    std::string file = head(3, 5) + "ABCDE" + head(0, 2) + "xy";
    std::string text = "stale";
    try {
        broken.decryptBytes(file.data(), file.size(), text);
        ADD_FAILURE() << "no exception";
    } catch (const QVException& e) {
        // Decryption failures carry the read-failure prefix followed by the decryption set-up
        // message, and they clear text.
        EXPECT_STREQ(e.what(), "Failure reading log file : Could not create algorithm object for decryption.");
    }
    EXPECT_EQ(text, "");
    std::string path = "/tmp/qv_cipher_broken_" + std::to_string(GetCurrentProcessId()) + ".log";
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);
    FILE* in = std::fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    EXPECT_THROW(broken.decryptFile(in, text), QVException);
    std::fclose(in);
    std::remove(path.c_str());
    text = "kept";
    // decryptChunk throws but leaves text as it was, unlike the whole-file calls.
    EXPECT_THROW(broken.decryptChunk("ABCDE", 5, text), QVException);
    EXPECT_EQ(text, "kept");
    // Across all these calls exactly one message is reported, the encryption one; the decryption
    // failures are only thrown.
    EXPECT_EQ(reports.lines, std::vector<std::string>{"Cound not create algorithm object for encryption."});
}

// Two lowercase digits per byte, high nibble first; for example, byte 0xa5 becomes "a5".
std::string hex(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Turns each pair of hex digits back into a byte, so "a5" becomes 0xa5; a trailing odd digit is
// ignored because of i + 1 < size.
std::string unhex(const std::string& text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// The file format against bytes written down once, not made by this code:
// files written by any earlier build must stay readable, and files written
// now must stay readable by every reader that follows the format.
TEST_F(LogCipherTest, TheFormatMatchesFixedBytes) {
    // These constants are fixed expectations, not computed: the key and IV the derivation must
    // produce, and the ciphertext of the 8-byte entry under them.
    const std::string kKey = "4b5f8b7734c6815e7930e75615a15ec1";
    const std::string kIv = "8793dbf8d06dd1d0";
    const std::string kEntryCipher = "32e9ea652bc62af5";  // "<entry>\n"

    // The built-in passphrase, MD5, one round, no salt.
    std::string passphrase;
    // The passphrase comes through logPassphrase, so the fixed key also checks what that function
    // returns.
    logPassphrase(passphrase);
    OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(lib, "legacy");
    OSSL_PROVIDER* standard = OSSL_PROVIDER_load(lib, "default");
    EVP_CIPHER* bf = EVP_CIPHER_fetch(lib, "BF-CFB", nullptr);
    EVP_MD* md5 = EVP_MD_fetch(lib, "MD5", nullptr);
    ASSERT_TRUE(legacy && standard && bf && md5);
    unsigned char key[16], iv[8];
    ASSERT_GT(EVP_BytesToKey(bf, md5, nullptr, reinterpret_cast<const unsigned char*>(passphrase.data()),
                             static_cast<int>(passphrase.size()), 1, key, iv), 0);
    EXPECT_EQ(hex(key, sizeof key), kKey);
    EXPECT_EQ(hex(iv, sizeof iv), kIv);

    // Those key and IV bytes, given directly, turn the ciphertext back into the entry.
    std::string fixedKey = unhex(kKey), fixedIv = unhex(kIv), cipherBytes = unhex(kEntryCipher);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The key and IV come from the fixed hex, not from the derivation above, so this step stands
    // on its own.
    ASSERT_EQ(EVP_DecryptInit_ex2(ctx, bf, reinterpret_cast<const unsigned char*>(fixedKey.data()),
                                  reinterpret_cast<const unsigned char*>(fixedIv.data()), nullptr), 1);
    // 16 bytes is room enough, since CFB returns exactly as many bytes as the 8 it is given.
    unsigned char plain[16] = {0};
    int n = 0;
    ASSERT_EQ(EVP_DecryptUpdate(ctx, plain, &n, reinterpret_cast<const unsigned char*>(cipherBytes.data()),
                                static_cast<int>(cipherBytes.size())), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), static_cast<size_t>(n)), "<entry>\n");
    EVP_CIPHER_CTX_free(ctx);
    EVP_MD_free(md5);
    EVP_CIPHER_free(bf);
    OSSL_PROVIDER_unload(standard);
    OSSL_PROVIDER_unload(legacy);
    OSSL_LIB_CTX_free(lib);

    // The cipher writes exactly those bytes after the chunk head...
    std::string chunk = chunkOf(cipher, "<entry>\n");
    // 12 = 4 head bytes + 8 text bytes.
    ASSERT_EQ(chunk.size(), 12u);
    EXPECT_EQ(hex(reinterpret_cast<const unsigned char*>(chunk.data()) + 4, 8), kEntryCipher);
    // ...and reads a file made of them under any mask.
    std::string file = head(0, 8) + cipherBytes + head(254, 8) + cipherBytes + head(0x55, 0);
    EXPECT_EQ(decrypt(file), "<entry>\n<entry>\n");
    EXPECT_TRUE(reports.lines.empty());
}

}  // namespace
