// The receiver benchmarks' workload and their clients: uploads of N entries
// built exactly as the auditor builds them, the same uploads made ready for
// a store (for a floor that writes the rows itself), and client threads that
// send them over TLS, one connection per upload, each resuming its last TLS
// session, as the auditor does. The clients run in the benchmark's process,
// so they are kept cheap: one shared TLS context, the request written whole,
// the reply read.
#ifndef QV_BENCH_COMMON_UPLOAD_CLIENTS_H
#define QV_BENCH_COMMON_UPLOAD_CLIENTS_H

#include "receiver/store/receiver_store.h"

#include <cstdint>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

extern const char kBenchBroadcaster[];
extern const char kBenchPassword[];

struct UploadWorkload {
    std::vector<std::vector<std::string>> requests;  // per client, in order
    std::vector<PreparedUpload> rows;                 // the same uploads as a store keeps them, client by client
    std::string accountHash;                          // hashPassword(kBenchPassword)
    int64_t sessions = 0;                             // entries over all uploads
};

// clients x uploads requests of entries entries each, every file its own and
// each client an auditor of its own (host "host-C");
// the rows carry receivedAt. Exits the program with a message on failure.
UploadWorkload makeUploadWorkload(int clients, int uploads, int entries, int64_t receivedAt);

// An upload of an empty file named fileId: the receiver's one key
// derivation per process, and its first store call, before the clock runs.
std::string warmUpRequest(const std::string& fileId);

// Bytes of TCP payload that crossed the connections (TLS records included).
struct WireBytes {
    uint64_t sent = 0;
    uint64_t received = 0;
};

// One upload over a fresh TLS connection to 127.0.0.1:port; the reply's
// first bytes. With wire, the reply is read to its end and the connection's
// payload bytes are added to wire.
std::string exchangeUpload(SSL_CTX* context, int port, const std::string& request, WireBytes* wire = nullptr);

bool acceptedReply(const std::string& reply);

// One thread per client; client c sends its requests in order to
// ports[c % ports.size()]. Returns how many were not answered 200. With
// wire, every connection's bytes are added to it.
int sendUploads(SSL_CTX* context, const std::vector<int>& ports,
                const std::vector<std::vector<std::string>>& requests, WireBytes* wire = nullptr);

#endif
