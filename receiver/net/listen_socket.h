#ifndef QV_RECEIVER_NET_LISTEN_SOCKET_H
#define QV_RECEIVER_NET_LISTEN_SOCKET_H

#include <string>

// A non-blocking, close-on-exec TCP socket listening on host (IPv4) and
// port (0: any free one, then boundPort says which). The socket, or -1 with
// a message ("not an IPv4 address: ...", "cannot listen on HOST:PORT: ...").
int listenOn(const std::string& host, int port, int backlog, int& boundPort, std::string& error);

#endif
