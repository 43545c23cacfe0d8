// The certificate and key the receiver presents: the operator's own pair, and
// a reload (SIGHUP) that new connections see while open ones carry on.
#include "receiver/intake/receiver_server.h"

#include "comm/scrambled_text_table.h"
#include "receiver/net/tls_identity.h"

#include "receiver/testing/temp_dir.h"
#include "receiver/testing/upload_fixture.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace fx = upload_fixture;

namespace {

// One blocking TLS connection to the receiver on loopback.
class Client {
public:
    explicit Client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        timeval timeout{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        context_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        connected_ = SSL_connect(ssl_) == 1;
        ERR_clear_error();
    }
    // The SSL object is freed before the context it was made from.
    ~Client() {
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (context_ != nullptr) SSL_CTX_free(context_);
        close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The common name of the certificate the receiver presented; "" when the
    // handshake failed.
    std::string peerName() const {
        if (!connected_) return std::string();
        // SSL_get1_peer_certificate takes a reference, which X509_free gives back; the zeroed
        // buffer makes a certificate without a common name read as "".
        X509* peer = SSL_get1_peer_certificate(ssl_);
        char name[256] = {0};
        if (peer != nullptr) X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
        X509_free(peer);
        return name;
    }

    // Counts as sent only when one SSL_write takes every byte; on a connection whose handshake
    // failed it is false without writing anything.
    bool send(const std::string& bytes) {
        return connected_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == int(bytes.size());
    }

    std::string statusLine() {
        // Reads until the receiver closes, an error, or the five-second timeout, then keeps the
        // text before the first CRLF; with no CRLF the whole reply comes back. The receiver closes
        // after answering, so the loop normally ends on that close.
        std::string got;
        char buffer[4096];
        int n;
        while (connected_ && (n = SSL_read(ssl_, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
        ERR_clear_error();
        return got.substr(0, got.find("\r\n"));
    }

private:
    int fd_ = -1;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    bool connected_ = false;
};

class ReceiverIdentityTest : public ::testing::Test {
protected:
    // A self-signed pair naming name, as dir/name.crt and dir/name.key.
    std::pair<std::string, std::string> pair(const std::string& name) {
        // Files are named after the common name, so several pairs can sit side by side in dir_;
        // the check is EXPECT, so a failed creation still returns the paths and the later TLS
        // checks show it.
        std::string cert = dir_ + "/" + name + ".crt";
        std::string key = dir_ + "/" + name + ".key";
        std::string error;
        EXPECT_TRUE(ensureSelfSignedIdentity(cert, key, name, "", error)) << error;
        return {cert, key};
    }
    void start(const std::string& cert, const std::string& key) {
        // Open access keeps authentication out of the way, and the server's data lives under
        // dir_/data, apart from the pairs the tests write in dir_.
        ReceiverOptions options;
        options.dataDir = dir_ + "/data";
        options.openAccess = true;
        options.certificateFile = cert;
        options.keyFile = key;
        server_.reset(new ReceiverServer(options, Markup::fromScrambledTable()));
        std::string error;
        ASSERT_TRUE(server_->start(error)) << error;
    }

    // temp_ is declared before dir_, which reads its path, and server_ last, so the server is
    // destroyed before the directory it uses.
    TempDir temp_{"qvidentity"};
    const std::string dir_ = temp_.path();
    std::unique_ptr<ReceiverServer> server_;
};

TEST_F(ReceiverIdentityTest, TheOperatorsPairIsPresentedAndNoSelfSignedOneIsMade) {
    auto own = pair("receiver.example");
    start(own.first, own.second);
    EXPECT_EQ(Client(server_->port()).peerName(), "receiver.example");
    EXPECT_EQ(server_->certificatePath(), own.first);
    // access returning nonzero means dir_/data/receiver.crt does not exist, so the data directory
    // got no pair of its own.
    EXPECT_NE(access((dir_ + "/data/receiver.crt").c_str(), F_OK), 0);
}

TEST_F(ReceiverIdentityTest, AReloadReachesNewConnectionsAndOpenOnesFinishTheirRequests) {
    auto first = pair("first");
    auto second = pair("second");
    start(first.first, first.second);
    std::string request = fx::heartbeatRequest(fx::heartbeatBody("bcast"));
    // This connection finishes its handshake with the first pair and sends half the request before
    // the reload, so the second half must still be read under its old TLS session afterwards.
    Client inFlight(server_->port());
    ASSERT_EQ(inFlight.peerName(), "first");
    ASSERT_TRUE(inFlight.send(request.substr(0, request.size() / 2)));

    std::string error;
    ASSERT_TRUE(server_->reloadIdentity(second.first, second.second, error)) << error;
    // A connection made after the reload is handed the second pair.
    EXPECT_EQ(Client(server_->port()).peerName(), "second");
    EXPECT_EQ(server_->certificatePath(), second.first);

    ASSERT_TRUE(inFlight.send(request.substr(request.size() / 2)));
    // The split request is answered and counted as one heartbeat, so the reload neither cut the
    // open connection off nor lost its first half.
    EXPECT_EQ(inFlight.statusLine(), "HTTP/1.0 200 OK");
    EXPECT_EQ(server_->stats().heartbeats, 1u);

    // Back to the data directory's own pair, made when the receiver started.
    ASSERT_TRUE(server_->reloadIdentity("", "", error)) << error;
    // That pair's common name is localhost.
    EXPECT_EQ(Client(server_->port()).peerName(), "localhost");
}

TEST_F(ReceiverIdentityTest, APairThatCannotBeUsedIsRefusedWithItsReasonAndTheOldOneStays) {
    auto first = pair("first");
    auto second = pair("second");
    std::string garbage = dir_ + "/garbage.pem";
    std::ofstream(garbage) << "not a certificate\n";
    start(first.first, first.second);
    // Each case pairs an unusable certificate and key with a piece of the expected error text,
    // matched as a substring.
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
        std::string reason;  // a part of the error
    } cases[] = {
        {"a missing certificate", dir_ + "/missing.crt", second.second, "cannot use the certificate " + dir_ + "/missing.crt"},
        {"a missing key", second.first, dir_ + "/missing.key", "cannot use the key " + dir_ + "/missing.key"},
        {"a file that is no certificate", garbage, second.second, "cannot use the certificate " + garbage},
        {"a key of another certificate", second.first, first.second,
         "the key " + first.second + " does not belong to the certificate " + second.first},
        {"a certificate without its key", second.first, "", "a certificate needs its key"},
    };
    // After every refused reload, new connections still get the first pair and certificatePath
    // still names it, so each case starts from the same identity.
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(server_->reloadIdentity(c.cert, c.key, error)) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(Client(server_->port()).peerName(), "first") << c.name;
        EXPECT_EQ(server_->certificatePath(), first.first) << c.name;
    }
}

}  // namespace
