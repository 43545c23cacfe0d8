// The write and read paths of the encrypted log files, each beside its floor
// (the same cipher work done the cheapest way, with the key schedule
// prepared once), and the memory an open session costs. run.sh prints the
// ratios.

#include "comm/log_cipher.h"
#include "comm/scrambled_text_table.h"
#include "records/block_list.h"
#include "records/log_file_writer.h"
#include "records/record_formatter.h"
#include "records/session_table.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace {

// mkdtemp fills in the XXXXXX in place, so the returned pointer is into the local array and is
// copied into the string before the array goes away; the run aborts when no directory can be made.
std::string makeTempDir() {
    char pattern[] = "/tmp/qv_records_bench_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) std::abort();
    return made;
}

// Only flat directories are handled: each entry is removed with std::remove, and rmdir then
// succeeds only if nothing is left in the directory.
void removeDir(const std::string& path) {
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") std::remove((path + "/" + name).c_str());
        }
        ::closedir(dir);
    }
    ::rmdir(path.c_str());
}

// Blowfish-CFB with the key schedule computed once; each chunk only resets
// the IV, as a chunk of the log format must.
class Floor {
public:
    // Blowfish lives in OpenSSL's legacy provider, so it is loaded with the default provider (for
    // MD5) into a private library context. EVP_BytesToKey with MD5, no salt and one round derives
    // both key and IV from the passphrase. Both contexts are keyed here, once, so the timed loops
    // never redo the key schedule.
    Floor() {
        lib_ = OSSL_LIB_CTX_new();
        legacy_ = OSSL_PROVIDER_load(lib_, "legacy");
        default_ = OSSL_PROVIDER_load(lib_, "default");
        cipher_ = EVP_CIPHER_fetch(lib_, "BF-CFB", nullptr);
        EVP_MD* md = EVP_MD_fetch(lib_, "MD5", nullptr);
        std::string pass;
        logPassphrase(pass);
        EVP_BytesToKey(cipher_, md, nullptr, reinterpret_cast<const unsigned char*>(pass.data()),
                       static_cast<int>(pass.size()), 1, key_, iv_);
        EVP_MD_free(md);
        enc_ = EVP_CIPHER_CTX_new();
        dec_ = EVP_CIPHER_CTX_new();
        if (!cipher_ || EVP_EncryptInit_ex2(enc_, cipher_, key_, iv_, nullptr) != 1 ||
            EVP_DecryptInit_ex2(dec_, cipher_, key_, iv_, nullptr) != 1)
            std::abort();
    }
    ~Floor() {
        EVP_CIPHER_CTX_free(enc_);
        EVP_CIPHER_CTX_free(dec_);
        EVP_CIPHER_free(cipher_);
        OSSL_PROVIDER_unload(default_);
        OSSL_PROVIDER_unload(legacy_);
        OSSL_LIB_CTX_free(lib_);
    }
    // Passing a null cipher and key keeps the prepared key schedule and only resets the IV,
    // restarting the CFB stream for each chunk. CFB needs no padding, so out receives exactly n
    // bytes and no final call is needed; out must hold at least n bytes.
    void run(bool encrypt, const unsigned char* in, int n, unsigned char* out) {
        EVP_CIPHER_CTX* ctx = encrypt ? enc_ : dec_;
        int len = 0;
        if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv_, encrypt ? 1 : 0, nullptr) != 1 ||
            EVP_CipherUpdate(ctx, out, &len, in, n) != 1)
            std::abort();
    }

private:
    OSSL_LIB_CTX* lib_;
    OSSL_PROVIDER* legacy_;
    OSSL_PROVIDER* default_;
    EVP_CIPHER* cipher_;
    EVP_CIPHER_CTX* enc_;
    EVP_CIPHER_CTX* dec_;
    // Sized to the library maxima; BytesToKey fills only the lengths Blowfish-CFB uses.
    unsigned char key_[EVP_MAX_KEY_LENGTH];
    unsigned char iv_[EVP_MAX_IV_LENGTH];
};

// Start and end are 3600 seconds apart, one hour. BM_OpenSessionMemory overwrites characters 19 to
// 25 of this 30-character presentation name, so its length matters.
SessionEntry typicalSession() {
    SessionEntry e;
    e.presentationName = "broadcasts/evening-news-01.wmv";  // 30 characters
    e.clientId = "wmt-3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    e.clientAddress = "192.168.100.201";
    e.controlProtocol = "RTSP";
    e.start = 988031109;
    e.end = 988034709;
    return e;
}

// A typical entry text of about 250 bytes.
std::string typicalEntry() {
    // Default options are enough, since buildEntry only formats text and nothing is written; the
    // error callback ignores its message.
    RecordFormatter formatter(LogFileWriter::Options(), true, LogCipher::instance(), ScrambledTextTable::instance(),
                              [](const std::string&) {});
    std::string text;
    formatter.buildEntry(typicalSession(), text);
    return text;
}

void BM_WriterWrite(benchmark::State& state) {
    std::string dir = makeTempDir();
    LogFileWriter::Options options;
    options.logDirectory = dir;
    // The floor below starts a new file every 1000 entries to match this.
    options.maxRecords = 1000;
    options.minimumDiskSpaceKb = 1000;
    LogFileWriter writer(options, LogCipher::instance(), ScrambledTextTable::instance(), [](const std::string&) {});
    std::string entry = typicalEntry();
    for (auto _ : state) writer.write(entry);
    // Bytes are counted as plaintext entry size, so this figure and the floor's compare directly.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(entry.size()));
    state.counters["entry_bytes"] = static_cast<double>(entry.size());
    // The writer finishes its files before the directory is emptied.
    writer.finishAll();
    removeDir(dir);
}

// The whole path of a closing session: build the entry, then write it.
void BM_FormatterWriteSession(benchmark::State& state) {
    std::string dir = makeTempDir();
    LogFileWriter::Options options;
    options.logDirectory = dir;
    options.maxRecords = 1000;
    options.minimumDiskSpaceKb = 1000;
    RecordFormatter formatter(options, true, LogCipher::instance(), ScrambledTextTable::instance(),
                              [](const std::string&) {});
    SessionEntry session = typicalSession();
    for (auto _ : state) formatter.writeSession(session);
    formatter.logFileWriter().finishAll();
    removeDir(dir);
}

// Building the entry text alone (escape, two time texts, the lines).
void BM_BuildEntry(benchmark::State& state) {
    RecordFormatter formatter(LogFileWriter::Options(), true, LogCipher::instance(), ScrambledTextTable::instance(),
                              [](const std::string&) {});
    SessionEntry session = typicalSession();
    std::string text;
    for (auto _ : state) {
        formatter.buildEntry(session, text);
        benchmark::DoNotOptimize(text.data());
    }
}

void BM_WriterWriteFloor(benchmark::State& state) {
    std::string dir = makeTempDir();
    Floor floor;
    std::string entry = typicalEntry();
    // The first 4 bytes stay zero and take the place of a chunk's length prefix, so each write has
    // the size of a real chunk: the entry's length plus 4.
    std::vector<unsigned char> out(entry.size() + 4);
    std::string path = dir + "/floor.bin";
    FILE* file = std::fopen(path.c_str(), "ab");
    long written = 0;
    for (auto _ : state) {
        floor.run(true, reinterpret_cast<const unsigned char*>(entry.data()), static_cast<int>(entry.size()),
                  out.data() + 4);
        std::fwrite(out.data(), 1, out.size(), file);
        // Each entry is flushed on its own, so its bytes leave the process inside the timed loop.
        std::fflush(file);
        // Keep the file the size a log file reaches, like the writer does.
        if (++written % 1000 == 0) {
            std::fclose(file);
            std::remove(path.c_str());
            file = std::fopen(path.c_str(), "ab");
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(entry.size()));
    std::fclose(file);
    removeDir(dir);
}

// dir is declared before path, so it is made first. Each stored ciphertext drops a chunk's first 4
// bytes, leaving exactly what the floor decrypts.
struct LogFileFixture {
    std::string dir = makeTempDir();
    std::string path = dir + "/Quorvel20010423130509.log";
    std::vector<std::string> ciphertexts;
    LogFileFixture() {
        std::string entry = typicalEntry();
        FILE* file = std::fopen(path.c_str(), "wb");
        for (int i = 0; i < 1000; ++i) {
            std::string chunk;
            int length = 0;
            LogCipher::instance().encryptChunk(entry, chunk, length);
            std::fwrite(chunk.data(), 1, chunk.size(), file);
            ciphertexts.push_back(chunk.substr(4));
        }
        std::fclose(file);
    }
    ~LogFileFixture() { removeDir(dir); }
};

void BM_DecryptFile(benchmark::State& state) {
    LogFileFixture fixture;
    FILE* file = std::fopen(fixture.path.c_str(), "rb");
    std::string text;
    for (auto _ : state) {
        LogCipher::instance().decryptFile(file, text);
        benchmark::DoNotOptimize(text.data());
    }
    std::fclose(file);
    // One item is one entry, 1000 per pass over the file.
    state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_DecryptFileFloor(benchmark::State& state) {
    LogFileFixture fixture;
    Floor floor;
    std::string text;
    for (auto _ : state) {
        size_t total = 0;
        // CFB output is as long as its input, so the plaintext needs exactly the summed ciphertext
        // sizes, recomputed inside the timed loop like the real path's work.
        for (const std::string& c : fixture.ciphertexts) total += c.size();
        text.resize(total);
        unsigned char* out = reinterpret_cast<unsigned char*>(&text[0]);
        for (const std::string& c : fixture.ciphertexts) {
            // Each chunk is decrypted with a fresh IV, as the format requires, straight into its
            // place in the one text.
            floor.run(false, reinterpret_cast<const unsigned char*>(c.data()), static_cast<int>(c.size()), out);
            out += c.size();
        }
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}

long residentBytes() {
    FILE* statm = std::fopen("/proc/self/statm", "r");
    long size = 0, resident = 0;
    // The second field of /proc/self/statm is the resident size in pages, so multiplying by the
    // page size gives bytes.
    if (!statm || std::fscanf(statm, "%ld %ld", &size, &resident) != 2) std::abort();
    std::fclose(statm);
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Closed sessions are dropped, so only the table's own memory is measured.
struct NullSink : SessionSink {
    void writeSession(const SessionEntry&) override {}
};

void BM_OpenSessionMemory(benchmark::State& state) {
    const uint32_t sessions = 1000000;
    BlockList blocks("/nonexistent/qvblock.cfg");
    NullSink sink;
    SessionEntry typical = typicalSession();
    for (auto _ : state) {
        long before = residentBytes();
        // Made on the heap so that the table's release, in delete, can be kept out of the timing.
        auto* table = new SessionTable(sink, blocks, 15, [](const std::string&) {});
        AuditRecord record;
        record.kind = AuditRecord::kOpen;
        record.time = typical.start;
        record.clientAddress = typical.clientAddress;
        record.controlProtocol = typical.controlProtocol;
        for (uint32_t user = 0; user < sessions; ++user) {
            // 7919 is odd, so multiplying by it is one-to-one modulo 2^32: a product that wraps,
            // as 999999 × 7919 does, still never matches another user's.
            record.userId = user * 7919u;
            // Distinct texts, as real clients have.
            record.presentationName = typical.presentationName;
            // Six digits go to characters 19 to 24; snprintf's terminating NUL at 25 is then
            // overwritten with '.', keeping the name 30 characters long.
            std::snprintf(&record.presentationName[19], 7, "%06u", user % 1000000);
            record.presentationName[25] = '.';
            record.clientId = typical.clientId;
            std::snprintf(&record.clientId[34], 9, "%08x", user);
            table->submit(record);
        }
        long after = residentBytes();
        // The delta covers every allocation made during submission, divided over one million
        // sessions.
        state.counters["bytes_per_session"] = static_cast<double>(after - before) / sessions;
        state.counters["sessions"] = static_cast<double>(table->size());
        state.PauseTiming();
        delete table;
        state.ResumeTiming();
    }
}

}  // namespace

BENCHMARK(BM_WriterWrite);
BENCHMARK(BM_WriterWriteFloor);
BENCHMARK(BM_FormatterWriteSession);
BENCHMARK(BM_BuildEntry);
BENCHMARK(BM_DecryptFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecryptFileFloor)->Unit(benchmark::kMicrosecond);
// One iteration only, since each iteration opens one million sessions and measures memory, not
// speed.
BENCHMARK(BM_OpenSessionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
