/*
 * Runs the misbehaving TLS test receiver. start builds a server context with a throwaway
 * self-signed identity, binds a loopback listener and launches one thread running acceptLoop,
 * which hands each accepted socket to serve, one after another. serve copies the script under
 * lock_, so setScript affects only later connections. The counters, the request list and the stop
 * flag are shared with test threads through lock_ and changed_. Held steps block in awaitRelease
 * until release or stop; stop wakes every waiter, joins the thread and only then frees the
 * listener and the context.
 */
#include "comm/hostile_peer.h"

#include <winsock2.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

// A fresh P-256 key and a self-signed certificate for it.
bool makeIdentity(SSL_CTX* context) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    bool ok = key != nullptr && certificate != nullptr;
    if (ok) {
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        // Valid from an hour ago to about thirty years on, so the window covers any run of the
        // tests.
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 3600L * 24 * 365 * 30);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("hostile.peer"), -1, -1, 0);
        // Issuer equals subject and the certificate is signed with its own key, which makes it
        // self-signed.
        X509_set_issuer_name(certificate, name);
        ok = X509_set_pubkey(certificate, key) == 1 && X509_sign(certificate, key, EVP_sha256()) > 0 &&
             SSL_CTX_use_certificate(context, certificate) == 1 && SSL_CTX_use_PrivateKey(context, key) == 1;
    }
    // Reached on success and on failure alike; the context keeps its own references to what it
    // accepted.
    X509_free(certificate);
    EVP_PKEY_free(key);
    return ok;
}

// The length of a whole request once its head has arrived, else 0. The head
// ends with an empty line, CR LF or a bare LF.
size_t wholeLength(const std::string& read) {
    std::string::size_type end = read.find("\r\n\r\n");
    std::string::size_type bare = read.find("\n\n");
    size_t endLength = 4;
    // The earlier terminator wins, so a head ending in bare LFs is found even if CR LF pairs
    // appear later in the body.
    if (bare != std::string::npos && (end == std::string::npos || bare < end)) {
        end = bare;
        endLength = 2;
    }
    if (end == std::string::npos) return 0;
    // Content-Length counts only when it sits inside the head. Example: a head whose CR LF CR LF
    // starts at 34, with "Content-Length: 5", gives 34 + 4 + 5 = 43.
    std::string::size_type field = read.find("Content-Length: ");
    size_t body = field != std::string::npos && field < end
                      ? static_cast<size_t>(std::strtoul(read.c_str() + field + 16, nullptr, 10))
                      : 0;
    return end + endLength + body;
}

}  // namespace

HostilePeer::HostilePeer() {}

HostilePeer::~HostilePeer() {
    stop();
}

bool HostilePeer::start(std::string& error, int port) {
    context_ = SSL_CTX_new(TLS_server_method());
    if (context_ == nullptr || !makeIdentity(context_)) {
        error = "no TLS context";
        return false;
    }
    BIO_ADDRINFO* addresses = nullptr;
    std::string service = std::to_string(port);
    if (!BIO_lookup_ex("127.0.0.1", service.c_str(), BIO_LOOKUP_SERVER, AF_INET, SOCK_STREAM, 0, &addresses)) {
        error = "no address";
        return false;
    }
    listener_ = BIO_socket(AF_INET, SOCK_STREAM, 0, 0);
    // Port 0 lets the system choose a free port; the one actually bound is read back below.
    bool listening = listener_ >= 0 && BIO_listen(listener_, BIO_ADDRINFO_address(addresses), BIO_SOCK_REUSEADDR);
    BIO_ADDRINFO_free(addresses);
    if (!listening) {
        error = "cannot listen on port " + service;
        return false;
    }
    BIO_ADDR* bound = BIO_ADDR_new();
    union BIO_sock_info_u info;
    info.addr = bound;
    bool named = bound != nullptr && BIO_sock_info(listener_, BIO_SOCK_INFO_ADDRESS, &info);
    port_ = named ? ntohs(BIO_ADDR_rawport(bound)) : 0;
    BIO_ADDR_free(bound);
    if (!named) {
        error = "no port";
        return false;
    }
    // Started only after every step succeeded; early returns leave context_ or listener_ for stop
    // or the destructor to free.
    thread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void HostilePeer::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A second stop, or one after the thread ended, does nothing; a peer never started still
        // frees its context and listener.
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        // Wakes the accept with a connection of our own.
        BIO_ADDRINFO* addresses = nullptr;
        std::string service = std::to_string(port_);
        // A blocked accept would never see stopping_, so a connection of our own unblocks it;
        // acceptLoop then closes that socket and returns.
        if (BIO_lookup_ex("127.0.0.1", service.c_str(), BIO_LOOKUP_CLIENT, AF_INET, SOCK_STREAM, 0, &addresses)) {
            int waker = BIO_socket(AF_INET, SOCK_STREAM, 0, 0);
            if (waker >= 0) {
                BIO_connect(waker, BIO_ADDRINFO_address(addresses), 0);
                BIO_closesocket(waker);
            }
            BIO_ADDRINFO_free(addresses);
        }
        // Joined before the listener is closed, so the thread never uses a closed socket.
        thread_.join();
    }
    if (listener_ >= 0) {
        BIO_closesocket(listener_);
        listener_ = -1;
    }
    if (context_ != nullptr) {
        SSL_CTX_free(context_);
        context_ = nullptr;
    }
}

void HostilePeer::setScript(const Script& script) {
    std::lock_guard<std::mutex> guard(lock_);
    script_ = script;
}

void HostilePeer::release() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++releases_;
    }
    changed_.notify_all();
}

std::vector<std::string> HostilePeer::requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

size_t HostilePeer::connections() {
    std::lock_guard<std::mutex> guard(lock_);
    return connections_;
}

bool HostilePeer::waitForRequests(size_t count) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return requests_.size() >= count; });
}

size_t HostilePeer::piecesWritten() {
    std::lock_guard<std::mutex> guard(lock_);
    return pieces_;
}

bool HostilePeer::waitForPieces(size_t count) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return pieces_ >= count; });
}

bool HostilePeer::waitForConnections(size_t count) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return connections_ >= count; });
}

bool HostilePeer::awaitRelease() {
    std::unique_lock<std::mutex> guard(lock_);
    // Stop wins over pending releases; each successful wait consumes exactly one release.
    changed_.wait(guard, [&] { return stopping_ || releases_ > 0; });
    if (stopping_) return false;
    --releases_;
    return true;
}

void HostilePeer::acceptLoop() {
    for (;;) {
        int socket = BIO_accept_ex(listener_, nullptr, 0);
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stopping_) {
                if (socket >= 0) BIO_closesocket(socket);
                return;
            }
        }
        if (socket < 0) continue;
        serve(socket);
        // Clears errors left by a failed connection so they do not surface on the next one.
        ERR_clear_error();
    }
}

void HostilePeer::serve(int socket) {
    Script script;
    {
        std::lock_guard<std::mutex> guard(lock_);
        script = script_;
        ++connections_;
        // Releases left over from an earlier connection must not let this one's held steps pass.
        releases_ = 0;
    }
    changed_.notify_all();
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, socket);
    bool alive = false;
    if (script.handshake) {
        alive = SSL_accept(ssl) == 1;
    } else {
        // Without a handshake, alive stays false: after release or stop nothing is read or written
        // and the socket is just closed.
        awaitRelease();
    }
    std::string read;
    char buffer[16384];
    size_t whole = 0;  // the request's length once its head is in
    while (alive && read.size() < script.readBytes) {
        if (script.readBytes == kWholeRequest && whole == 0) whole = wholeLength(read);
        if (script.readBytes == kWholeRequest && whole != 0 && read.size() >= whole) break;
        size_t want = sizeof buffer;
        // With a byte limit, the last read asks only for what is left: readBytes 100 with 60 read
        // asks for 40.
        if (script.readBytes != kWholeRequest && script.readBytes - read.size() < want) {
            want = script.readBytes - read.size();
        }
        int got = SSL_read(ssl, buffer, static_cast<int>(want));
        if (got <= 0) break;
        read.append(buffer, static_cast<size_t>(got));
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Recorded even when empty or cut short, so waitForRequests counts every connection that
        // got this far.
        requests_.push_back(read);
    }
    changed_.notify_all();
    if (alive && script.holdReply) alive = awaitRelease();
    if (!script.refuseIfContains.empty() && read.find(script.refuseIfContains) != std::string::npos) {
        script.reply = {script.refusal};
    }
    for (size_t i = 0; alive && i < script.reply.size(); ++i) {
        // The first piece goes out at once; each later piece consumes one release when stepPieces
        // is set.
        if (i > 0 && script.stepPieces && !awaitRelease()) alive = false;
        if (alive && !script.reply[i].empty()) {
            alive = SSL_write(ssl, script.reply[i].data(), static_cast<int>(script.reply[i].size())) > 0;
        }
        if (alive) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                ++pieces_;
            }
            changed_.notify_all();
        }
    }
    // closeAbruptly skips the TLS close alert, so the client sees the connection drop.
    if (alive && !script.closeAbruptly) SSL_shutdown(ssl);
    SSL_free(ssl);
    BIO_closesocket(socket);
}
