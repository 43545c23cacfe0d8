#ifndef QV_COMM_SECURE_CHANNEL_H
#define QV_COMM_SECURE_CHANNEL_H

#include <openssl/ssl.h>

#include "support/qv_exception.h"

#include <functional>
#include <string>

// A failed exchange after the TLS connection to the receiver was up: the
// request could not be sent whole, or no reply came. Unlike a receiver that
// cannot be reached at all, it may be this request the receiver refuses
// (one too large for it, say). Its message is the channel's usual one.
class ChannelFailureAfterConnect : public QVException {
public:
    using QVException::QVException;
};

// One HTTP request and the first bytes of its reply over a fresh TLS
// connection to the data receiver. The channel moves bytes; it knows nothing
// of HTTP. Used by the communicator thread only; no locks.
//
// Each exchange is bounded: connecting (with the handshake), sending and
// reading each give up after timeoutSeconds on the process clock without
// progress (a step of the handshake, bytes written, bytes read), so a
// receiver that accepts and never answers cannot hold the caller for ever,
// while a slow link still carries a large request.
//
// When caFile is not empty the receiver's certificate chain must verify
// against the certificates in that file and name the host exchanged with;
// otherwise the certificate is not checked at all.
class SecureChannel {
public:
    static const int kDefaultTimeoutSeconds = 60;
    static const int kMaxReplyBytes = 63;

    // Creates the TLS client context. Raises QVException with
    // "Unable to create new SSLv23_client_method object" when it cannot be
    // made, or with a message naming caFile when that file cannot be loaded.
    // A timeout below 1 second counts as 1.
    explicit SecureChannel(int timeoutSeconds = kDefaultTimeoutSeconds,
                           const std::string& caFile = std::string());
    ~SecureChannel();

    SecureChannel(const SecureChannel&) = delete;
    SecureChannel& operator=(const SecureChannel&) = delete;

    // Connects to host:port, sends every byte of request unchanged, reads the
    // reply into reply until it holds 63 bytes or a line end, or the receiver
    // closes, however many TLS records it comes in (cut at its first zero
    // byte; empty when the receiver closes without sending; what came before
    // a later failure or time-out), and closes the connection.
    // Raises QVException on failure (ChannelFailureAfterConnect once the
    // handshake is done):
    //   "Error sending data to Quorvel data receiver service." when resolving,
    //     connecting, the handshake or the send fails or runs out of time;
    //   "Error reading reply from Quorvel data entry service." when the read
    //     fails or runs out of time before any byte of the reply came;
    //   a message naming the receiver when caFile is set and its certificate
    //     does not verify (nothing is sent then).
    // The connection is closed on every path.
    void exchange(const std::string& host, const std::string& port,
                  const std::string& request, std::string& reply);

    // The same, calling whileWaiting once when the whole request has been
    // sent and before the reply is read, so the caller can use the time the
    // receiver takes to answer. whileWaiting must not throw.
    void exchange(const std::string& host, const std::string& port,
                  const std::string& request, std::string& reply,
                  const std::function<void()>& whileWaiting);

    int timeoutSeconds() const { return timeoutSeconds_; }

private:
    SSL_CTX* context_;
    // The TLS session of the last exchange with sessionTarget_, offered for
    // resumption on the next connection to the same target.
    SSL_SESSION* session_;
    std::string sessionTarget_;
    int timeoutSeconds_;
    std::string caFile_;
};

#endif
