#ifndef QV_RECEIVER_INTAKE_RECEIVER_LOOP_H
#define QV_RECEIVER_INTAKE_RECEIVER_LOOP_H

// The receiver's I/O thread and what it shares with the workers; private to
// ReceiverServer.

#include "receiver/net/body_spool.h"
#include "receiver/intake/receiver_server.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

// A complete request on its way to the intake.
struct ReceiverServer::Job {
    uint64_t connection = 0;
    HttpRequest request;               // body filled in unless it is spooled
    std::unique_ptr<BodySpool> spool;  // the body, when it went to disk
    std::string peer;
    int64_t receivedAt = 0;
    std::size_t held = 0;              // bytes counted against the memory cap
    bool senderOnly = false;           // only ask whether the sender checks out, before spooling
};

// The intake's answer on its way back to the connection.
struct ReceiverServer::Done {
    uint64_t connection = 0;
    IntakeAnswer answer;
    bool senderOnly = false;      // the answer to a Job's senderOnly question:
    bool senderAccepted = false;  // the body may be spooled, or else answer says no
};

// Every connection's I/O, on one thread, over epoll and non-blocking OpenSSL.
// Owns the connections; reaches the server for its options, TLS context,
// counters, memory cap and the workers' queues.
class ReceiverServer::Loop {
public:
    explicit Loop(ReceiverServer& server);
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Sets up epoll over the server's listener and wake-up descriptor.
    bool open(std::string& error);

    // Serves until the server stops or a drain ends; then closes every
    // connection.
    void run();

private:
    enum : uint64_t { kListener = 0, kWake = 1 };

    // What one client address holds: its open connections, the request
    // bytes they hold in memory, and the ids of those that have not sent a
    // whole head, oldest first (trimmed as they are looked at).
    struct AddressUse {
        int connections = 0;
        std::size_t held = 0;
        std::deque<uint64_t> waiting;
    };

    void acceptAll(int64_t now);
    // Counts connection under address (the peer's own, or the client a
    // trusted proxy named). An address at its cap lets it in over the cap,
    // for the sweep to trim (trimAddresses); at twice its cap, its oldest
    // connection without a whole head makes room now; false when it has none.
    bool admit(Connection& connection, const std::string& address, int64_t now);
    // The oldest connection of an address that has sent nothing at all and
    // was accepted by acceptedBy; else, unless silentOnly, the oldest without
    // a whole head. 0: none.
    uint64_t idleOf(AddressUse& use, int64_t acceptedBy, bool silentOnly);
    // Brings every address over its cap back to it: its oldest connections
    // that have said nothing for a tick go, so an idle crowd that comes back
    // at once never pushes out a client that has just connected and not yet
    // spoken. One with none such stays over its cap until it has.
    void trimAddresses(int64_t now);
    // Reads the PROXY header of a connection from a trusted proxy, and not
    // one byte more; once it is whole, admits the client it names and
    // leaves the connection Fresh. Closes the connection when it is not.
    void readProxy(Connection& connection, int64_t now);
    AddressUse* useOf(const Connection& connection);
    void drive(Connection& connection, int64_t now);
    void readSome(Connection& connection, int64_t now);
    void consume(Connection& connection, const char* data, std::size_t size, int64_t now);
    bool takeHead(Connection& connection, int64_t now);
    bool takeBody(Connection& connection, const char* data, std::size_t size, int64_t now);
    void complete(Connection& connection, int64_t now);
    // A body too large for memory is kept there until its first bytes hold
    // the auditor block; askSender hands them to a worker, and spoolBody
    // takes the body onto disk once the answer is yes.
    void askSender(Connection& connection, int64_t now);
    // Hands job to the workers; the connection waits for its answer.
    void queue(Connection& connection, std::unique_ptr<Job> job);
    void spoolBody(Connection& connection, const Done& verdict, int64_t now);
    void answer(Connection& connection, int status, int64_t now);
    void startWriting(Connection& connection, std::string reply, int64_t now);
    void writeSome(Connection& connection, int64_t now);
    void linger(Connection& connection, int64_t now);
    void collectAnswers(int64_t now);
    void sweep(int64_t now);
    void beginDrain();
    void update(Connection& connection);
    void drop(uint64_t id);
    // Closes the oldest connection that has not sent a whole request head,
    // or else the body that made no progress for the longest. False when
    // there is neither.
    bool makeRoom(int64_t now);
    void trimAcceptOrder();
    // Counts bytes of connection against the memory cap. When the cap is
    // reached, a connection of an address over its fair share (the cap
    // divided among the addresses holding memory, the asking one included)
    // makes room: the one whose request advanced slowest since it began. False
    // when there is none to close: the caller answers 503.
    bool hold(Connection& connection, std::size_t bytes, int64_t now);
    bool evictForMemory(const Connection& asking, std::size_t bytes, int64_t now);
    void releaseHeld(Connection& connection);
    void refuseBusy(Connection& connection, int64_t now);  // 503: the memory cap is reached
    void logRequest(const Connection& connection, int status, int64_t now);
    void flushLog();

    ReceiverServer& server_;
    int epoll_ = -1;
    uint64_t nextId_ = 2;
    bool listening_ = false;
    bool draining_ = false;
    int64_t acceptPausedUntil_ = 0;
    int64_t nextSweep_ = 0;
    int tickMs_ = 250;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
    std::unordered_map<std::string, AddressUse> addresses_;
    std::unordered_set<std::string> overCap_;  // addresses with more connections than their cap
    std::unordered_set<std::string> trustedProxies_;
    // Ids in the order they were accepted; the front is trimmed of closed
    // connections and of those past their head, so it stays as short as the
    // head deadline is long.
    std::deque<uint64_t> acceptOrder_;
    std::string log_;  // access-log lines not yet written
};

#endif
