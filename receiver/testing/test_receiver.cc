/*
 * Wraps a ReceiverServer for tests behind TestReceiver, building server options with openAccess
 * and keepRequests set and the given folder, port and certificate name. Every method forwards to
 * the server, and stats copies the counters tests use into Counts.
 */
#include "receiver/testing/test_receiver.h"

#include "receiver/intake/receiver_server.h"

namespace {

ReceiverOptions testOptions(const std::string& dataDir, int port, const std::string& certificateName) {
    ReceiverOptions options;
    options.openAccess = true;
    options.keepRequests = true;
    options.dataDir = dataDir;
    options.port = port;
    options.certificateName = certificateName;
    return options;
}

}  // namespace

TestReceiver::TestReceiver(const std::string& dataDir, int port, const std::string& certificateName)
    : server_(new ReceiverServer(testOptions(dataDir, port, certificateName), Markup::fromScrambledTable())) {}

TestReceiver::~TestReceiver() = default;

bool TestReceiver::start(std::string& error) {
    return server_->start(error);
}

void TestReceiver::stop() {
    server_->stop();
}

int TestReceiver::port() const {
    return server_->port();
}

std::string TestReceiver::certificatePath() const {
    return server_->certificatePath();
}

// every is set first and mode is parsed into the same FaultMode; when parse fails, the server's
// fault is left as it was and false is returned.
bool TestReceiver::setFault(const std::string& mode, int every) {
    FaultMode fault;
    fault.every = every;
    if (!FaultMode::parse(mode, fault)) return false;
    server_->setFault(fault);
    return true;
}

// The server's heartbeatsAnswered count is reported as heartbeats; the other three counters keep
// their names.
TestReceiver::Counts TestReceiver::stats() {
    ReceiverServer::Stats stats = server_->stats();
    Counts counts;
    counts.requests = stats.requests;
    counts.uploadsStored = stats.uploadsStored;
    counts.heartbeats = stats.heartbeatsAnswered;
    counts.resumed = stats.resumed;
    return counts;
}

std::vector<std::string> TestReceiver::requests() {
    return server_->requests();
}

bool TestReceiver::waitForRequests(uint64_t n, int timeoutMs) {
    return server_->waitForRequests(n, timeoutMs);
}

// Lists through the running server's own store object, so tests see what it stored without opening
// the database themselves.
bool TestReceiver::listSessions(std::vector<std::vector<std::string>>& rows, std::string& error) {
    return server_->store().listSessions(rows, error);
}
