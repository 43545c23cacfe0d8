#ifndef QV_RECEIVER_NET_PROXY_HEADER_H
#define QV_RECEIVER_NET_PROXY_HEADER_H

#include <cstddef>
#include <string>

// The PROXY protocol header (versions 1 and 2) that a TCP load balancer
// sends before the client's own bytes, naming the client it carries.
struct ProxyHeader {
    int version = 0;      // 1 or 2
    std::string source;   // the client's address as text (IPv4 dotted, IPv6 canonical,
                          // an IPv4-mapped IPv6 address as IPv4); empty: the connection
                          // is the proxy's own (v1 UNKNOWN, v2 LOCAL or an unsupported family)
    int sourcePort = 0;
};

enum class ProxyParse {
    Incomplete,  // a header may still come whole: wait for more bytes
    Complete,    // header filled in; length is the header's size in bytes
    Malformed,   // not a PROXY header we take: close the connection
};

// The largest header taken: a v1 line is at most 107 bytes; a v2 header may
// carry up to this many bytes of addresses and extensions after its 16.
const std::size_t kProxyV2MaxPayload = 512;
const std::size_t kProxyHeaderMax = 16 + kProxyV2MaxPayload;

// Judges the first bytes of a connection, as many as have arrived. Never
// reads past the header's end, so the bytes after length are the client's.
ProxyParse parseProxyHeader(const char* data, std::size_t size, ProxyHeader& header, std::size_t& length);

#endif
