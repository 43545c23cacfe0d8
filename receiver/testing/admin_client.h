#ifndef QV_RECEIVER_TESTING_ADMIN_CLIENT_H
#define QV_RECEIVER_TESTING_ADMIN_CLIENT_H

// A plain HTTP client of the admin side and readers of its answers, for tests.
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace admin_client {


inline std::string base64(const std::string& text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                               reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(size));
    return out;
}

inline std::string basic(const std::string& user, const std::string& password) {
    return "Authorization: Basic " + base64(user + ":" + password) + "\r\n";
}

inline std::string get(const std::string& target, const std::string& headers = std::string(),
                const std::string& method = "GET") {
    return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
}

// A plain TCP client of the admin side; every wait is bounded by a receive
// timeout, so a fault shows as a failed check and not as a hung test.
class Client {
public:
    explicit Client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval timeout{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { close(fd_); }

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything up to the server's close; closed tells whether it came
    // (an end of stream, or a reset of a connection never accepted) rather
    // than the receive timeout.
    std::string readAll(bool* closed = nullptr) {
        std::string reply;
        char buffer[4096];
        ssize_t got;
        while ((got = recv(fd_, buffer, sizeof buffer, 0)) > 0) {
            reply.append(buffer, static_cast<std::size_t>(got));
        }
        if (closed != nullptr) *closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return reply;
    }
    // True while the server keeps the connection open and silent.
    bool stillOpen() {
        pollfd watch = {fd_, POLLIN, 0};
        return poll(&watch, 1, 0) == 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

inline std::string ask(int port, const std::string& request) {
    Client client(port);
    if (!client.connected() || !client.send(request)) return std::string();
    return client.readAll();
}

inline int statusOf(const std::string& reply) {
    return reply.compare(0, 9, "HTTP/1.1 ") == 0 && reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

inline std::string bodyOf(const std::string& reply) {
    std::string::size_type end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

inline bool hasHeader(const std::string& reply, const std::string& line) {
    return reply.substr(0, reply.find("\r\n\r\n") + 2).find("\r\n" + line + "\r\n") != std::string::npos;
}

}  // namespace admin_client

#endif
