#ifndef QV_RECEIVER_NET_TLS_STREAM_H
#define QV_RECEIVER_NET_TLS_STREAM_H

#include <cstddef>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

// The server side of one TLS connection over a non-blocking socket. Every
// call does what it can without waiting and says what it waits for next.
// Used by one thread at a time; OpenSSL's error queue is cleared after every
// failure, so no failure leaks into another connection's call.
class TlsStream {
public:
    enum class Result {
        Done,       // finished (read: got > 0 bytes)
        WantRead,   // call again when the socket is readable
        WantWrite,  // call again when the socket is writable
        Closed,     // the peer ended the stream
        Failed,     // a TLS or socket error: give the connection up
    };

    TlsStream() = default;
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Prepares the server side over fd (which the caller keeps and closes).
    bool attach(SSL_CTX* context, int fd);
    bool attached() const { return ssl_ != nullptr; }

    Result handshake();
    Result read(char* buffer, std::size_t size, std::size_t& got);
    Result write(const char* data, std::size_t size, std::size_t& written);

    // Sends close_notify once, without waiting for the peer's.
    void closeNotify();

    // True when the handshake resumed an earlier session.
    bool resumed() const;

private:
    Result failure(int code);

    SSL* ssl_ = nullptr;
};

#endif
