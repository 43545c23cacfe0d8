/*
 * Creates a listening IPv4 TCP socket and reports the port it actually bound.
 */
#include "receiver/net/listen_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int listenOn(const std::string& host, int port, int backlog, int& boundPort, std::string& error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Only dotted IPv4 text is accepted, so a host name is refused before any socket exists.
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        error = "not an IPv4 address: " + host;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int yes = 1;
    // SO_REUSEADDR lets a restarted receiver bind the port while old connections linger in
    // TIME_WAIT.
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0) {
        error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    // With port 0 the kernel chooses the port, and only getsockname tells which one.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    boundPort = ntohs(address.sin_port);
    return fd;
}
