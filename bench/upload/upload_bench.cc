// Uploading finished log files with the LogSender, against its floor: curl
// posting the same requests to the same receiver, one connection each. Both
// run in one program run against a fresh in-process qvreceiver on loopback;
// the program prints the ratio of the two at the end.
//
//   upload_bench [--files N] [--entries N] [benchmark flags]
#include "bench/common/alternating_rounds.h"
#include "comm/log_cipher.h"
#include "comm/log_sender.h"
#include "comm/scrambled_text_table.h"
#include "comm/secure_channel.h"
#include "receiver/intake/receiver_server.h"
#include "support/settings.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Defaults for the number of files and of entries per file; main replaces them from --files and
// --entries before prepare, and every benchmark checks for exactly gFiles requests.
int gFiles = 100;
int gEntries = 200;
// Temporary directory made by prepare; it holds logs/, bodies/, the config file and the curl
// configuration, and main removes it with gReceiverRoot at the end.
std::string gRoot;
// Parallel to gFileBytes: entry i of each describes file i, and placeFiles writes every pair back
// before each run.
std::vector<std::string> gFileNames;
std::vector<std::string> gFileBytes;     // encrypted files, as the writer leaves them
// One raw HTTP request per stored upload, as the preparing receiver kept them; prepare splits each
// into header lines and a body file for curl.
std::vector<std::string> gRequests;      // what the LogSender sent for them
// Path of the curl configuration; it holds the literal PORT, which BM_CurlFloor replaces with each
// fresh receiver's port in a copy ending in .run.
std::string gCurlConfig;
// Numbers the receivers' data directories so none reuses another's: prepare gets receiver1, the
// first timed run receiver2, and so on.
int gFreshCount = 0;

// Either writes all of bytes or ends the program with status 1; a failed open and a short write
// are treated alike.
void writeFile(const std::string& path, const std::string& bytes) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        fprintf(stderr, "upload_bench: cannot write %s\n", path.c_str());
        exit(1);
    }
    fclose(file);
}

// One plain-text entry built from the table's markup around fixed values; only the client field
// varies, with file and entry zero-padded into it, so entry 7 of file 3 carries "-0003-0007-".
std::string entryText(int file, int entry) {
    const ScrambledTextTable& t = ScrambledTextTable::instance();
    typedef ScrambledTextTable S;
    char client[64];
    snprintf(client, sizeof client, "3c7f21a9-%04d-%04d-9e1b-5a8d0c4e7b21", file, entry);
    return std::string(t[S::kEntryOpen]) + "\n\t" + t[S::kPresentationOpen] + "mms://media.example/news/evening" +
           t[S::kPresentationClose] + "\n\t" + t[S::kStartOpen] + "06/15/2021 09:00:00" + t[S::kStartClose] +
           "\n\t" + t[S::kEndOpen] + "06/15/2021 09:31:12" + t[S::kEndClose] + "\n\t" + t[S::kClientIdOpen] +
           client + t[S::kClientIdClose] + "\n\t" + t[S::kClientAddressOpen] + "192.168.17.203" +
           t[S::kClientAddressClose] + "\n" + t[S::kEntryClose] + "\n";
}

// A header text with an id built from the file number, then gEntries entry texts; each text is
// encrypted as its own chunk, so a file holds gEntries + 1 chunks.
std::string encryptedFile(int file) {
    const ScrambledTextTable& t = ScrambledTextTable::instance();
    typedef ScrambledTextTable S;
    char id[64];
    // %012d pads the file number to twelve digits, so file 42 ends in 000000000042.
    snprintf(id, sizeof id, "6f9619ff-8b86-d011-b42d-%012d", file);
    std::vector<std::string> texts{std::string(t[S::kHeaderFirst]) + "\n" + t[S::kFileIdOpen] + id +
                                   t[S::kFileIdClose] + "\n" + t[S::kHeaderThird] + "\n" + t[S::kEntriesOpen] + "\n"};
    for (int entry = 0; entry < gEntries; ++entry) {
        texts.push_back(entryText(file, entry));
    }
    std::string bytes;
    for (const std::string& text : texts) {
        std::string chunk;
        int length = 0;
        LogCipher::instance().encryptChunk(text, chunk, length);
        // Appends only the length the cipher reports for this chunk, not the whole chunk string.
        bytes.append(chunk, 0, static_cast<size_t>(length));
    }
    return bytes;
}

// A directory under /dev/shm when prepare can make one there, otherwise gRoot itself.
std::string gReceiverRoot;

// The receiver's database lives on another file system than the log files
// when the machine has one in memory: a real receiver is remote, and its
// syncs must not queue behind the uploader's file deletions on one disk.
std::unique_ptr<ReceiverServer> freshReceiver(bool keepRequests) {
    // Each call opens a new data directory, so no upload stored by an earlier run is present.
    // keepRequests is true only for the preparing run, whose raw requests become gRequests.
    ReceiverOptions options;
    options.openAccess = true;
    options.dataDir = gReceiverRoot + "/receiver" + std::to_string(++gFreshCount);
    options.keepRequests = keepRequests;
    // A fault named in UPLOAD_BENCH_FAULT applies only to timed receivers; the preparing run stays
    // without faults so it can record every file's request.
    if (getenv("UPLOAD_BENCH_FAULT") != nullptr && !keepRequests) {
        FaultMode::parse(getenv("UPLOAD_BENCH_FAULT"), options.fault);
    }
    std::unique_ptr<ReceiverServer> server(new ReceiverServer(options, Markup::fromScrambledTable()));
    std::string error;
    if (!server->start(error)) {
        fprintf(stderr, "upload_bench: %s\n", error.c_str());
        exit(1);
    }
    return server;
}

// Writes qvaudit.cfg again on each call so it names this receiver's port, with logdir set to
// gRoot/logs, where placeFiles puts the files. The environment's host name and local address are
// fixed values.
std::unique_ptr<Settings> settingsFor(int port) {
    std::string cfg = gRoot + "/qvaudit.cfg";
    FILE* file = fopen(cfg.c_str(), "w");
    fprintf(file, "broadcasterid=bench\npassword=secret\nlogdir=%s/logs\nlogservername=127.0.0.1\nlogserverport=%d\n",
            gRoot.c_str(), port);
    fclose(file);
    Settings::Environment environment;
    environment.report = [](const std::string& message) { fprintf(stderr, "settings: %s\n", message.c_str()); };
    environment.hostName = [] { return std::string("benchhost"); };
    environment.localAddress = [] { return static_cast<uint32_t>(htonl(0x0a000001)); };
    std::unique_ptr<Settings> settings(new Settings(cfg, gRoot + "/logs", environment));
    settings->load();
    // A configuration that does not load to a ready state ends the program rather than timing a
    // sender that cannot run.
    if (!settings->ready()) {
        fprintf(stderr, "upload_bench: settings not ready\n");
        exit(1);
    }
    return settings;
}

// Both benchmarks start from the same disk: the finished files in place and
// nothing left to write back that could slow the receiver's syncs.
void placeFiles() {
    // Every file is written again before each run, because an upload deletes the files it sent.
    for (size_t i = 0; i < gFileNames.size(); ++i) {
        writeFile(gRoot + "/logs/" + gFileNames[i], gFileBytes[i]);
    }
    sync();
}

// One upload of every file with the LogSender, to learn the exact requests
// that the floor then posts with curl.
void prepare() {
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created directory's path.
    char pattern[] = "/tmp/qvupload.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        perror("mkdtemp");
        exit(1);
    }
    gRoot = pattern;
    char memoryPattern[] = "/dev/shm/qvupload.XXXXXX";
    gReceiverRoot = mkdtemp(memoryPattern) != nullptr ? memoryPattern : gRoot;
    mkdir((gRoot + "/logs").c_str(), 0755);
    mkdir((gRoot + "/bodies").c_str(), 0755);
    // Names carry a fixed prefix and the zero-padded file number, so file 5 becomes
    // Quorvel20210615000005.log.
    for (int file = 0; file < gFiles; ++file) {
        char name[64];
        snprintf(name, sizeof name, "Quorvel20210615%06d.log", file);
        gFileNames.push_back(name);
        gFileBytes.push_back(encryptedFile(file));
    }
    std::unique_ptr<ReceiverServer> server = freshReceiver(true);
    std::unique_ptr<Settings> settings = settingsFor(server->port());
    placeFiles();
    LogSender sender(*settings, [](const std::string& message) { fprintf(stderr, "%s\n", message.c_str()); });
    SecureChannel channel;
    sender.run(channel);
    gRequests = server->requests();
    // Only a note: resuming needs a second connection, so a one-file run never checks it.
    if (gFiles > 1 && server->stats().resumed == 0) {
        fprintf(stderr, "upload_bench: note: no TLS session was resumed\n");
    }
    // The floor must post exactly the requests the sender made, so the run must have stored one
    // upload per file and the receiver must have kept one request per file.
    if (gRequests.size() != static_cast<size_t>(gFiles) || server->stats().uploadsStored != gRequests.size()) {
        fprintf(stderr, "upload_bench: the preparing upload stored %zu of %d files\n", gRequests.size(), gFiles);
        exit(1);
    }
    // The same requests as curl sends them: the same headers and body bytes.
    gCurlConfig = gRoot + "/curl.cfg";
    std::string config;
    for (size_t i = 0; i < gRequests.size(); ++i) {
        const std::string& request = gRequests[i];
        // The body begins after the blank line ending the headers; the + 4 steps over its CR LF CR
        // LF.
        std::string::size_type bodyStart = request.find("\r\n\r\n") + 4;
        std::string bodyPath = gRoot + "/bodies/" + std::to_string(i);
        writeFile(bodyPath, request.substr(bodyStart));
        // next starts a new group of options in a curl configuration, so each request becomes its
        // own transfer.
        if (i != 0) config += "next\n";
        // PORT is replaced before each run; insecure lets curl accept the loopback receiver's
        // certificate without checking it.
        config += "url = \"https://127.0.0.1:PORT/log/receiver.html\"\ninsecure\nhttp1.0\nsilent\nshow-error\n"
                  "output = \"/dev/null\"\n";
        // Skips the request line, then copies each header line up to the blank line, with trailing
        // CR removed.
        std::string::size_type line = request.find('\n') + 1;
        while (line < bodyStart - 4) {
            std::string::size_type end = request.find('\n', line);
            std::string header = request.substr(line, end - line);
            if (!header.empty() && header.back() == '\r') header.pop_back();
            // Content-Length is left out because curl sets it from the body file it sends.
            if (header.compare(0, 15, "Content-Length:") != 0) {
                config += "header = \"" + header + "\"\n";
            }
            line = end + 1;
        }
        // data-binary with @ makes curl read the body from the file as raw bytes.
        config += "data-binary = \"@" + bodyPath + "\"\n";
    }
    writeFile(gCurlConfig, config);
}

// Only LogSender::run, together with building its channel, is timed; receiver start, settings,
// file placement and receiver shutdown all run with timing paused.
void BM_LogSenderUpload(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<ReceiverServer> server = freshReceiver(false);
        std::unique_ptr<Settings> settings = settingsFor(server->port());
        placeFiles();
        LogSender sender(*settings);
        state.ResumeTiming();
        SecureChannel channel;
        sender.run(channel);
        state.PauseTiming();
        // A run that does not reach exactly gFiles requests is marked as failed instead of
        // counting as a fast one.
        if (server->stats().requests != static_cast<uint64_t>(gFiles)) {
            state.SkipWithError("not every file was stored");
        }
        server.reset();
        state.ResumeTiming();
    }
    // Counts files uploaded, so items per second is files per second.
    state.SetItemsProcessed(state.iterations() * gFiles);
}

void BM_CurlFloor(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<ReceiverServer> server = freshReceiver(false);
        placeFiles();
        // sed writes a .run copy with :PORT/ replaced, leaving the template intact for the next
        // iteration.
        std::string command = "sed 's/:PORT\\//:" + std::to_string(server->port()) + "\\//' " + gCurlConfig +
                              " > " + gCurlConfig + ".run";
        if (system(command.c_str()) != 0) {
            state.SkipWithError("cannot prepare the curl configuration");
        }
        command = "curl --config " + gCurlConfig + ".run";
        state.ResumeTiming();
        // Only the curl process is timed; a nonzero status marks the run as failed below.
        int status = system(command.c_str());
        state.PauseTiming();
        if (status != 0 || server->stats().requests != static_cast<uint64_t>(gFiles)) {
            state.SkipWithError("curl did not deliver every file");
        }
        server.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * gFiles);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    // rest keeps argv[0] and every argument this loop does not consume, for the benchmark library;
    // a known flag also consumes the value after it.
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
            gFiles = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--entries") == 0 && i + 1 < argc) {
            gEntries = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = atoi(argv[++i]);
        } else {
            rest.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(rest.size());
    // Benchmark flags are parsed before prepare, which needs only gFiles and gEntries.
    benchmark::Initialize(&count, rest.data());
    prepare();
    RoundMedians medians =
        runAlternatingRounds(rounds, "LogSender/upload", BM_LogSenderUpload, "curl/floor", BM_CurlFloor);
    (void)system(("rm -rf '" + gRoot + "' '" + gReceiverRoot + "'").c_str());
    double ours = medians.ours;
    double floor = medians.floor;
    // A median that is not positive is taken as a failed run: no ratio, exit status 1.
    if (ours <= 0 || floor <= 0) {
        fprintf(stderr, "upload_bench: no ratio (a run failed)\n");
        return 1;
    }
    // With medians of 220 ms and 200 ms the ratio is 1.100 and passes; 221 ms gives 1.105, prints
    // FAIL and exits with 1.
    double ratio = ours / floor;
    printf("upload of %d files x %d entries, median of %d alternating rounds: LogSender %.1f ms, curl %.1f ms, "
           "ratio %.3f (bar 1.1): %s\n",
           gFiles, gEntries, rounds, ours, floor, ratio, ratio <= 1.1 ? "PASS" : "FAIL");
    return ratio <= 1.1 ? 0 : 1;
}
