/*
 * Wraps one OpenSSL connection in server mode and maps each OpenSSL outcome to a Result that tells
 * the caller what to wait for. attach must succeed before any call that uses the connection.
 */
#include "receiver/net/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

TlsStream::~TlsStream() {
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
    }
}

bool TlsStream::attach(SSL_CTX* context, int fd) {
    ssl_ = SSL_new(context);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd) != 1) {
        ERR_clear_error();
        return false;
    }
    SSL_set_accept_state(ssl_);
    return true;
}

// SSL_get_error must run before the error queue is cleared, since it consults that queue. After
// it, every failure path leaves the queue empty.
TlsStream::Result TlsStream::failure(int code) {
    int reason = SSL_get_error(ssl_, code);
    ERR_clear_error();
    switch (reason) {
    case SSL_ERROR_WANT_READ:
        return Result::WantRead;
    case SSL_ERROR_WANT_WRITE:
        return Result::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
        return Result::Closed;
    default:
        return Result::Failed;
    }
}

TlsStream::Result TlsStream::handshake() {
    int code = SSL_do_handshake(ssl_);
    return code == 1 ? Result::Done : failure(code);
}

TlsStream::Result TlsStream::read(char* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    int code = SSL_read_ex(ssl_, buffer, size, &got);
    return code == 1 ? Result::Done : failure(code);
}

TlsStream::Result TlsStream::write(const char* data, std::size_t size, std::size_t& written) {
    written = 0;
    // A zero-length write returns Done at once, without calling OpenSSL.
    if (size == 0) {
        return Result::Done;
    }
    int code = SSL_write_ex(ssl_, data, size, &written);
    return code == 1 ? Result::Done : failure(code);
}

void TlsStream::closeNotify() {
    // Nothing is sent before the handshake has finished. SSL_shutdown is called once and its
    // result ignored, so the peer's close_notify is never awaited.
    if (ssl_ != nullptr && SSL_is_init_finished(ssl_)) {
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }
}

bool TlsStream::resumed() const {
    return ssl_ != nullptr && SSL_session_reused(ssl_) == 1;
}
