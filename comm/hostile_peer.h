#ifndef QV_COMM_HOSTILE_PEER_H
#define QV_COMM_HOSTILE_PEER_H

#include <openssl/ssl.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A TLS receiver on 127.0.0.1 that misbehaves on purpose, for the tests of
// the channel and the sender: it answers before it has read the request and
// closes, writes its status line in several TLS records, never shakes hands,
// never reads, or answers only when the test lets it. Connections are served
// one at a time, in order, on one thread of its own; it waits only on the
// test, never on a clock. Built with OpenSSL alone, so the tests need no
// system headers.
class HostilePeer {
public:
    static const size_t kWholeRequest = static_cast<size_t>(-1);

    // What the peer does with each connection, from the next one accepted.
    struct Script {
        bool handshake = true;             // false: accept and then say nothing until released
        size_t readBytes = kWholeRequest;  // request bytes read before answering; the
                                           // whole request ends with its Content-Length body
        bool holdReply = false;            // answer only after release()
        std::vector<std::string> reply;    // each piece goes out as a TLS record of its own
        bool stepPieces = false;           // each piece after the first waits for release()
        bool closeAbruptly = false;        // close without a TLS close alert, unread bytes and all
        std::string refuseIfContains;      // a request that holds this text gets refusal
        std::string refusal;               // instead of reply, in one record
    };

    HostilePeer();
    ~HostilePeer();
    HostilePeer(const HostilePeer&) = delete;
    HostilePeer& operator=(const HostilePeer&) = delete;

    // Listens on 127.0.0.1:port (0: a free port). False with error on failure.
    bool start(std::string& error, int port = 0);
    // Closes every connection and the listener; releases whatever waits.
    void stop();
    int port() const { return port_; }

    void setScript(const Script& script);
    // Lets one held step of the current connection go on.
    void release();

    // What was read of each connection's request, in order; a connection
    // appears once its reading before the answer is done.
    std::vector<std::string> requests();
    size_t connections();
    // Reply pieces written so far, over all connections.
    size_t piecesWritten();
    // Waits (at most 10 real seconds) for that many requests, or accepted
    // connections; true when they came.
    bool waitForRequests(size_t count);
    bool waitForConnections(size_t count);
    bool waitForPieces(size_t count);

private:
    void acceptLoop();
    void serve(int socket);
    // Waits for a release (true) or a stop (false).
    bool awaitRelease();

    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    Script script_;
    bool stopping_ = false;
    int releases_ = 0;
    size_t connections_ = 0;
    size_t pieces_ = 0;
    std::vector<std::string> requests_;
};

#endif
