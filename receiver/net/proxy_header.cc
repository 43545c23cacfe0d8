/*
 * Reads a PROXY protocol header, either text version 1 or binary version 2, from the start of a
 * connection to learn the client's address behind a proxy. parseProxyHeader picks the version by
 * its prefix and passes the bytes to parseV1 or parseV2. These fill header with the source address
 * and port and set length to the number of bytes the header took. Incomplete asks for more bytes,
 * and Malformed ends the attempt.
 */
#include "receiver/net/proxy_header.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <vector>

namespace {

const char kV1Prefix[] = "PROXY ";
const std::size_t kV1Max = 107;  // the longest line the protocol allows, CR LF included
const unsigned char kV2Signature[12] = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};

// The client's address, IPv4-mapped IPv6 addresses written as IPv4, so that
// one machine has one text whichever way a proxy spells it.
std::string addressText(int family, const void* address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (family == AF_INET6) {
        const unsigned char* bytes = static_cast<const unsigned char*>(address);
        static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (memcmp(bytes, kMapped, sizeof kMapped) == 0) {
            return addressText(AF_INET, bytes + 12);
        }
    }
    // A failed conversion gives an empty text.
    return inet_ntop(family, address, text, sizeof text) != nullptr ? std::string(text) : std::string();
}

// A port: 1 to 5 decimal digits, no sign, no leading zero, at most 65535.
bool parsePort(const std::string& text, int& port) {
    // Five digits keep stoi from overflowing. A leading zero is refused, so "080" fails while "0"
    // passes.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
        (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    port = std::stoi(text);
    return port <= 65535;
}

std::vector<std::string> splitSpaces(const std::string& text) {
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    while (true) {
        std::string::size_type space = text.find(' ', start);
        // Every single space splits, so doubled spaces give an empty field: "a  b" yields a, an
        // empty field, then b. Such a line then fails the field count or an address check.
        fields.push_back(text.substr(start, space - start));
        if (space == std::string::npos) return fields;
        start = space + 1;
    }
}

ProxyParse parseV1(const char* data, std::size_t size, ProxyHeader& header, std::size_t& length) {
    // Only the first 107 bytes are searched. A longer line without LF is Malformed rather than
    // waited on.
    const char* end = static_cast<const char*>(memchr(data, '\n', std::min(size, kV1Max)));
    if (end == nullptr) {
        return size >= kV1Max ? ProxyParse::Malformed : ProxyParse::Incomplete;
    }
    // The line must end in CR LF; a bare LF is refused.
    if (end == data || end[-1] != '\r') {
        return ProxyParse::Malformed;
    }
    std::vector<std::string> fields = splitSpaces(std::string(data, end - 1));
    // "PROXY UNKNOWN" may be followed by anything, which is ignored.
    if (fields.size() >= 2 && fields[1] == "UNKNOWN") {
        header = ProxyHeader();
        header.version = 1;
        length = static_cast<std::size_t>(end - data) + 1;
        return ProxyParse::Complete;
    }
    // The six fields are PROXY, the protocol, the source and destination addresses, and the source
    // and destination ports.
    if (fields.size() != 6 || (fields[1] != "TCP4" && fields[1] != "TCP6")) {
        return ProxyParse::Malformed;
    }
    int family = fields[1] == "TCP4" ? AF_INET : AF_INET6;
    unsigned char source[16], destination[16];
    int sourcePort = 0, destinationPort = 0;
    // The destination is parsed only to check the line; header keeps only the source.
    if (inet_pton(family, fields[2].c_str(), source) != 1 || inet_pton(family, fields[3].c_str(), destination) != 1 ||
        !parsePort(fields[4], sourcePort) || !parsePort(fields[5], destinationPort)) {
        return ProxyParse::Malformed;
    }
    header = ProxyHeader();
    header.version = 1;
    header.source = addressText(family, source);
    header.sourcePort = sourcePort;
    length = static_cast<std::size_t>(end - data) + 1;
    return ProxyParse::Complete;
}

ProxyParse parseV2(const unsigned char* data, std::size_t size, ProxyHeader& header, std::size_t& length) {
    if (size < 16) {
        return ProxyParse::Incomplete;
    }
    unsigned version = data[12] >> 4;
    unsigned command = data[12] & 0x0f;
    unsigned family = data[13] >> 4;
    unsigned protocol = data[13] & 0x0f;
    // Bytes 14 and 15 hold the payload length, high byte first: 0x00 0x0c gives 12.
    std::size_t payload = (static_cast<std::size_t>(data[14]) << 8) | data[15];
    if (version != 2 || command > 1 || payload > kProxyV2MaxPayload) {
        return ProxyParse::Malformed;
    }
    // The limit was checked above before waiting here, so a huge declared payload fails at once
    // instead of being buffered.
    if (size < 16 + payload) {
        return ProxyParse::Incomplete;
    }
    header = ProxyHeader();
    header.version = 2;
    length = 16 + payload;
    // LOCAL: the proxy speaks for itself (a health check); the addresses, if
    // any, are to be ignored.
    if (command == 0) {
        return ProxyParse::Complete;
    }
    const unsigned char* address = data + 16;
    if (family == 1 || family == 2) {
        // Family 1 carries 4-byte addresses and family 2 carries 16-byte ones. The payload must
        // hold the source, the destination and two 2-byte ports: at least 12 or 36 bytes.
        std::size_t bytes = family == 1 ? 4 : 16;
        if (protocol > 2 || payload < 2 * bytes + 4) {
            return ProxyParse::Malformed;
        }
        header.source = addressText(family == 1 ? AF_INET : AF_INET6, address);
        // The source port follows both addresses, high byte first.
        header.sourcePort = (address[2 * bytes] << 8) | address[2 * bytes + 1];
        return ProxyParse::Complete;
    }
    if (family == 0 || family == 3) {
        return ProxyParse::Complete;  // unspecified or UNIX: only the proxy's own address is known
    }
    return ProxyParse::Malformed;
}

}  // namespace

ProxyParse parseProxyHeader(const char* data, std::size_t size, ProxyHeader& header, std::size_t& length) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    // Only as many bytes as have arrived are compared, so a buffer holding just "PRO" matches the
    // start of the v1 prefix and is Incomplete.
    std::size_t v1 = std::min(size, sizeof kV1Prefix - 1);
    std::size_t v2 = std::min(size, sizeof kV2Signature);
    if (memcmp(data, kV1Prefix, v1) == 0 && v1 > 0) {
        return v1 < sizeof kV1Prefix - 1 ? ProxyParse::Incomplete : parseV1(data, size, header, length);
    }
    if (memcmp(bytes, kV2Signature, v2) == 0 && v2 > 0) {
        return v2 < sizeof kV2Signature ? ProxyParse::Incomplete : parseV2(bytes, size, header, length);
    }
    // An empty buffer skips both matches because of the v1 > 0 and v2 > 0 guards, and waits for
    // more bytes.
    return size == 0 ? ProxyParse::Incomplete : ProxyParse::Malformed;
}
