/*
 * Builds upload workloads for a receiver benchmark and sends them over TLS to a receiver on
 * loopback. makeUploadWorkload makes, for each client, a list of HTTP requests and, alongside, the
 * prepared store rows and the entry count they hold. sendUploads runs one thread per client; each
 * thread sends its requests in order through exchangeUpload, and each connection resumes that
 * thread's last TLS session. A reply counts as accepted only if it starts with "HTTP/1.0 200";
 * byte counts are kept per thread and summed after the joins.
 */
#include "bench/common/upload_clients.h"

#include "receiver/store/password_hash.h"
#include "receiver/testing/upload_fixture.h"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace fx = upload_fixture;

const char kBenchBroadcaster[] = "bench-station";
const char kBenchPassword[] = "bench-secret";

namespace {

void fail(const std::string& message) {
    fprintf(stderr, "bench: %s\n", message.c_str());
    exit(1);
}

// Each client thread resumes its last TLS session, as the auditor does.
struct ClientSession {
    SSL_SESSION* session = nullptr;
    // Frees the held session when the thread ends.
    ~ClientSession() { SSL_SESSION_free(session); }
    void keep(SSL* ssl) {
        // Replaces the held session only when the connection has one, releasing the old reference.
        if (SSL_SESSION* next = SSL_get1_session(ssl)) {
            SSL_SESSION_free(session);
            session = next;
        }
    }
};
// Thread-local, so each client thread resumes only its own sessions.
thread_local ClientSession tSession;

}  // namespace

UploadWorkload makeUploadWorkload(int clients, int uploads, int entries, int64_t receivedAt) {
    UploadWorkload workload;
    // The hash of the bench password, for the account the receiver checks uploads against.
    workload.accountHash = hashPassword(kBenchPassword);
    Markup markup = Markup::fromScrambledTable();
    for (int c = 0; c < clients; ++c) {
        workload.requests.emplace_back();
        for (int u = 0; u < uploads; ++u) {
            std::string tag = std::to_string(c) + "-" + std::to_string(u);
            // The tag makes each file name unique across clients and uploads.
            std::string name = "Quorvel2021061510" + tag + ".log";
            // Each client is an auditor of its own: an auditor sends its
            // files one at a time.
            std::string body = fx::uploadBody(kBenchBroadcaster, kBenchPassword,
                                              fx::logFile("file-" + tag, fx::entries(entries, tag)),
                                              "host-" + std::to_string(c));
            // requests[c] holds client c's requests in the order they are sent.
            workload.requests.back().push_back(fx::uploadRequest(kBenchBroadcaster, name, body));
            UploadMeta meta;
            meta.broadcasterHeader = kBenchBroadcaster;
            meta.originalFilename = name;
            meta.peer = "127.0.0.1";
            meta.receivedAt = receivedAt;
            UploadDocument document;
            PasswordField password;
            parseUpload(body, markup, document, &password);
            PreparedUpload row;
            std::string error;
            // Builds the same row the receiver would store for this body; a failure ends the
            // program with status 1.
            if (!ReceiverStore::prepareUpload(meta, body, password, document, row, error)) fail(error);
            // Adds up the entries of all prepared uploads, for a per-session rate.
            workload.sessions += static_cast<int64_t>(row.document.entries.size());
            workload.rows.push_back(std::move(row));
        }
    }
    return workload;
}

std::string warmUpRequest(const std::string& fileId) {
    // An upload with no entries, under the given file id.
    return fx::uploadRequest(kBenchBroadcaster, fileId,
                             fx::uploadBody(kBenchBroadcaster, kBenchPassword, fx::logFile(fileId, {})));
}

std::string exchangeUpload(SSL_CTX* context, int port, const std::string& request, WireBytes* wire) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        // Resumes this thread's previous session, if it has one.
        if (tSession.session != nullptr) SSL_set_session(ssl, tSession.session);
        if (SSL_connect(ssl) == 1) {
            size_t written = 0;
            // SSL_write may send less than asked, so this loops until the whole request is sent or
            // a write fails.
            while (written < request.size()) {
                int n = SSL_write(ssl, request.data() + written, static_cast<int>(request.size() - written));
                if (n <= 0) break;
                written += static_cast<size_t>(n);
            }
            char buffer[256];
            int n;
            // The receiver closes after its answer (HTTP/1.0): reading to the
            // end is bounded by it.
            while ((wire != nullptr || reply.size() < 63) && (n = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
                reply.append(buffer, n);
            }
            // The session is kept even when reading stopped early.
            tSession.keep(ssl);
        }
        SSL_free(ssl);
        tcp_info info{};
        socklen_t size = sizeof info;
        // Linux's TCP_INFO gives the bytes acknowledged and received on this connection; it is
        // read after SSL_free and before close.
        if (wire != nullptr && getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0) {
            wire->sent += info.tcpi_bytes_acked;
            wire->received += info.tcpi_bytes_received;
        }
    }
    if (fd >= 0) close(fd);
    return reply;
}

// A reply shorter than the prefix, such as the empty one from a failed connection, does not match.
bool acceptedReply(const std::string& reply) { return reply.compare(0, 12, "HTTP/1.0 200") == 0; }

int sendUploads(SSL_CTX* context, const std::vector<int>& ports,
                const std::vector<std::vector<std::string>>& requests, WireBytes* wire) {
    size_t clients = requests.size();
    std::vector<int> refused(clients, 0);
    std::vector<WireBytes> bytes(clients);
    std::vector<std::thread> threads;
    for (size_t c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            // Clients are spread over the ports round-robin; ports must not be empty.
            int port = ports[c % ports.size()];
            for (const std::string& request : requests[c]) {
                // Each thread adds to its own counters, and they are summed into wire only after
                // the join.
                if (!acceptedReply(exchangeUpload(context, port, request, wire != nullptr ? &bytes[c] : nullptr))) {
                    ++refused[c];
                }
            }
        });
    }
    int notAccepted = 0;
    for (size_t c = 0; c < clients; ++c) {
        threads[c].join();
        notAccepted += refused[c];
        if (wire != nullptr) {
            wire->sent += bytes[c].sent;
            wire->received += bytes[c].received;
        }
    }
    // Counts every request not accepted, including ones whose connection failed.
    return notAccepted;
}
