#include "comm/secure_channel.h"

#include "support/qv_exception.h"

#include <windows.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <ctime>

namespace {

const char kContextFailed[] = "Unable to create new SSLv23_client_method object";
const char kModeFailed[] = "Could not set blocking io for SSL communication to Quorvel server.";
const char kSendFailed[] = "Error sending data to Quorvel data receiver service.";
const char kReadFailed[] = "Error reading reply from Quorvel data entry service.";

// Frees the connection (and shuts the TLS session down) on every path.
class ConnectionHolder {
public:
    explicit ConnectionHolder(BIO* bio) : bio_(bio) {}
    ~ConnectionHolder() {
        if (bio_ != nullptr) {
            BIO_free_all(bio_);
        }
        // Leave nothing of this exchange in the thread's error queue: the
        // next SSL call on this thread judges its result by that queue.
        ERR_clear_error();
    }
    ConnectionHolder(const ConnectionHolder&) = delete;
    ConnectionHolder& operator=(const ConnectionHolder&) = delete;
    BIO* get() const { return bio_; }

private:
    BIO* bio_;
};

bool isAddressLiteral(const std::string& host) {
    if (host.find(':') != std::string::npos) {
        return true;
    }
    return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

// True when the connection can make progress right now, without waiting.
bool readyNow(BIO* bio) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        time_t now = time(nullptr);
        int ready = BIO_wait(bio, now, 0);
        // A limit that passed before the look began is no look at all.
        if (ready != 0 || time(nullptr) == now) {
            return ready > 0;
        }
    }
    return false;
}

// Waits until the connection can make progress in the direction it last
// asked for (true), or until deadline on the process clock has passed or the
// socket failed (false). OpenSSL's wait takes its limit on the C library's
// clock, so it is handed two real seconds at a time. When the process clock
// did not move meanwhile, it is a simulated clock standing still: the wait
// then goes on as sleeps of one second on that clock, each followed by a look
// at the socket, so whoever drives the clock decides when the exchange gives
// up, the thread counts as asleep instead of holding the clock's advance up,
// and bytes that came while it slept are not taken for silence. At the
// deadline the socket is looked at once more before the wait gives up.
bool waitForProgress(BIO* bio, __time32_t deadline) {
    for (;;) {
        __time32_t before = _time32(nullptr);
        if (before >= deadline) {
            return readyNow(bio);
        }
        int ready = BIO_wait(bio, time(nullptr) + 2, 100);
        if (ready > 0) {
            return true;
        }
        if (ready < 0) {
            return false;
        }
        if (_time32(nullptr) == before) {
            while (_time32(nullptr) < deadline) {
                Sleep(1000);
                if (readyNow(bio)) {
                    return true;
                }
            }
        }
    }
}

}  // namespace

SecureChannel::SecureChannel(int timeoutSeconds, const std::string& caFile)
    : context_(nullptr), session_(nullptr), timeoutSeconds_(timeoutSeconds < 1 ? 1 : timeoutSeconds), caFile_(caFile) {
    // The library seeds its generator from the operating system itself, and
    // its initialisation runs on first use; neither is touched here, so the
    // host process's OpenSSL state stays as it was.
    context_ = SSL_CTX_new(TLS_client_method());
    if (context_ == nullptr) {
        ERR_clear_error();
        throw QVException(kContextFailed);
    }
    // A receiver that closes the connection without a TLS close alert has
    // still ended its reply; that is an empty or short reply, not a failure.
    SSL_CTX_set_options(context_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (caFile_.empty()) {
        SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
        return;
    }
    if (SSL_CTX_load_verify_locations(context_, caFile_.c_str(), nullptr) != 1) {
        SSL_CTX_free(context_);
        context_ = nullptr;
        ERR_clear_error();
        throw QVException("Unable to load the certificate authority file " + caFile_ +
                          " for communication with the Quorvel data receiver service.");
    }
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
}

SecureChannel::~SecureChannel() {
    if (session_ != nullptr) {
        SSL_SESSION_free(session_);
        session_ = nullptr;
    }
    if (context_ != nullptr) {
        SSL_CTX_free(context_);
        context_ = nullptr;
    }
}

void SecureChannel::exchange(const std::string& host, const std::string& port,
                             const std::string& request, std::string& reply) {
    exchange(host, port, request, reply, std::function<void()>());
}

void SecureChannel::exchange(const std::string& host, const std::string& port,
                             const std::string& request, std::string& reply,
                             const std::function<void()>& whileWaiting) {
    reply.clear();
    ERR_clear_error();
    ConnectionHolder connection(BIO_new_ssl_connect(context_));
    BIO* bio = connection.get();
    if (bio == nullptr) {
        throw QVException(kSendFailed);
    }
    std::string target = host.find(':') != std::string::npos && host[0] != '['
                             ? "[" + host + "]:" + port
                             : host + ":" + port;
    if (BIO_set_conn_hostname(bio, target.c_str()) <= 0) {
        throw QVException(kSendFailed);
    }
    SSL* ssl = nullptr;
    BIO_get_ssl(bio, &ssl);
    if (ssl == nullptr) {
        throw QVException(kSendFailed);
    }
    if (!isAddressLiteral(host)) {
        SSL_set_tlsext_host_name(ssl, host.c_str());
    }
    if (!caFile_.empty()) {
        int named = isAddressLiteral(host)
                        ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str())
                        : SSL_set1_host(ssl, host.c_str());
        if (named != 1) {
            throw QVException("Certificate of Quorvel data receiver service " + host +
                              " cannot be checked: the name is not usable.");
        }
    }
    // A new connection, but not necessarily a new handshake: resuming the
    // previous session saves the key exchange and the certificate.
    if (session_ != nullptr && sessionTarget_ == target) {
        SSL_set_session(ssl, session_);
    }
    // The request leaves in several TLS records; without this the last one
    // waits for the receiver's delayed acknowledgement of the others.
    BIO_set_conn_mode(bio, BIO_SOCK_NODELAY);
    // Non-blocking, so that every step below can be given a deadline.
    if (BIO_set_nbio(bio, 1) <= 0) {
        throw QVException(kModeFailed);
    }

    // Resolve, connect and shake hands. Every phase below gives up after
    // timeoutSeconds without progress, not after that long in all, so a slow
    // link still carries a large request.
    __time32_t deadline = _time32(nullptr) + timeoutSeconds_;
    for (;;) {
        ERR_clear_error();
        if (BIO_do_connect(bio) > 0) {
            break;
        }
        if (!BIO_should_retry(bio)) {
            long verified = SSL_get_verify_result(ssl);
            if (!caFile_.empty() && verified != X509_V_OK) {
                throw QVException("Certificate of Quorvel data receiver service " + host +
                                  " could not be verified against " + caFile_ + ": " +
                                  X509_verify_cert_error_string(verified) +
                                  ". Nothing was sent.");
            }
            throw QVException(kSendFailed);
        }
        if (!waitForProgress(bio, deadline)) {
            throw QVException(kSendFailed);
        }
        deadline = _time32(nullptr) + timeoutSeconds_;
    }

    // One request, sent whole. A write that must be retried is retried with
    // the same bytes, as TLS requires.
    deadline = _time32(nullptr) + timeoutSeconds_;
    size_t sent = 0;
    while (sent < request.size()) {
        size_t left = request.size() - sent;
        int piece = left > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
        ERR_clear_error();
        int written = BIO_write(bio, request.data() + sent, piece);
        if (written > 0) {
            sent += static_cast<size_t>(written);
            deadline = _time32(nullptr) + timeoutSeconds_;
            continue;
        }
        if (!BIO_should_retry(bio) || !waitForProgress(bio, deadline)) {
            throw ChannelFailureAfterConnect(kSendFailed);
        }
    }

    if (whileWaiting) {
        whileWaiting();
    }

    // The reply arrives in as many TLS records as the receiver chose to
    // write: read until 63 bytes, a line end or a zero byte (the text ends
    // there), or the end of the stream. Once bytes have come, a later failure
    // or time-out ends the reply with them; the caller judges what came.
    deadline = _time32(nullptr) + timeoutSeconds_;
    char buffer[kMaxReplyBytes + 1];
    int got = 0;
    while (got < kMaxReplyBytes && std::memchr(buffer, '\n', got) == nullptr &&
           std::memchr(buffer, '\0', got) == nullptr) {
        ERR_clear_error();
        int piece = BIO_read(bio, buffer + got, kMaxReplyBytes - got);
        if (piece > 0) {
            got += piece;
            deadline = _time32(nullptr) + timeoutSeconds_;
            continue;
        }
        if (BIO_should_retry(bio) && waitForProgress(bio, deadline)) {
            continue;
        }
        if (piece == 0 && !BIO_should_retry(bio)) {
            break;  // end of the stream
        }
        if (got == 0) {
            throw ChannelFailureAfterConnect(kReadFailed);
        }
        break;
    }
    buffer[got] = '\0';
    reply.assign(buffer, strlen(buffer));
    SSL_SESSION* session = SSL_get1_session(ssl);
    if (session != nullptr && SSL_SESSION_is_resumable(session)) {
        if (session_ != nullptr) {
            SSL_SESSION_free(session_);
        }
        session_ = session;
        sessionTarget_ = target;
    } else if (session != nullptr) {
        SSL_SESSION_free(session);
    }
}
