/*
 * Checks parseProxyHeader against a table of v1 text lines and v2 binary headers, each sent with
 * the start of a TLS ClientHello after it, so a Complete verdict must report a length that stops
 * exactly at the header's end. For each Complete case it also checks the address, port and
 * version, then feeds every proper prefix of the header alone and expects Incomplete. The
 * Malformed cases cover openings that are no PROXY header, v1 syntax and range errors, an
 * over-long line, and v2 headers with a wrong version, command, family, protocol, payload size or
 * signature.
 */
#include "receiver/net/proxy_header.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Built with an explicit length of 12 because the literal holds a NUL byte; the plain char*
// constructor would stop there and keep only the first four bytes.
const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

// A v2 header: signature, version and command, family and protocol, the
// payload's length, then the payload.
std::string v2(unsigned char versionCommand, unsigned char familyProtocol, const std::string& payload) {
    std::string header = kSignature;
    // The table shows the high nibble is the version and the low nibble the command: 0x21 and 0x20
    // are taken, while 0x11 and 0x22 are refused.
    header += static_cast<char>(versionCommand);
    // 0x11, 0x21 and 0x31 differ in the family nibble, and 0x13 in the protocol nibble.
    header += static_cast<char>(familyProtocol);
    // The payload's length goes out as two bytes, high byte first. For example, the 216-byte UNIX
    // case gives 0x00 0xd8, and the over-bound case of 12 + 512 = 524 bytes gives 0x02 0x0c.
    header += static_cast<char>(payload.size() >> 8);
    header += static_cast<char>(payload.size() & 0xff);
    return header + payload;
}

// Turns values 0 to 255 into bytes, so tables can mix numbers, hex and character literals and
// still hold zero bytes.
std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (int value : values) text += static_cast<char>(value);
    return text;
}

// Each port is a big-endian pair: 0xd4 0x31 is 212 * 256 + 49 = 54321, and 0x01 0xbb is 443.
const std::string kV4Payload = bytes({203, 0, 113, 7, 10, 0, 0, 1, 0xd4, 0x31, 0x01, 0xbb});  // :54321 -> :443
const std::string kV6Payload = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42,   // 2001:db8::42
                                      0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01,   // 2001:db8::1
                                      0x30, 0x39, 0x01, 0xbb});                                        // :12345 -> :443
// Each address is ten zero bytes, then 0xff 0xff, then four IPv4 bytes. The ports 0,80 and 1,0xbb
// are 80 and 443, and the whole is 36 bytes, like kV6Payload.
const std::string kMappedPayload = bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 9,
                                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 80, 1, 0xbb});

// The over-long v1 line is 14 + 100 + 2 = 116 bytes, past 107. The over-bound v2 payload is 524
// bytes, past 512. The signature with one byte wrong ends in '\r' where '\n' belongs.
TEST(ProxyHeaderTest, ReadsTheClientsAddressAndNothingPastTheHeader) {
    // Also a case of its own: a connection that starts TLS at once, with no header, must be
    // Malformed.
    const std::string tls = "\x16\x03\x01\x02\x00";  // the client's ClientHello begins right after
    struct Case {
        const char* name;
        std::string header;
        ProxyParse expected;
        const char* source;  // when Complete
        int port;
    } cases[] = {
        {"v1 TCP4", "PROXY TCP4 203.0.113.7 10.0.0.1 54321 443\r\n", ProxyParse::Complete, "203.0.113.7", 54321},
        {"v1 TCP6", "PROXY TCP6 2001:db8::42 2001:db8::1 12345 443\r\n", ProxyParse::Complete, "2001:db8::42", 12345},
        {"v1 TCP6, IPv4-mapped", "PROXY TCP6 ::ffff:198.51.100.9 ::1 80 443\r\n", ProxyParse::Complete,
         "198.51.100.9", 80},
        {"v1 UNKNOWN: the proxy's own connection", "PROXY UNKNOWN\r\n", ProxyParse::Complete, "", 0},
        {"v1 UNKNOWN with addresses, ignored", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", ProxyParse::Complete, "", 0},
        {"v2 IPv4", v2(0x21, 0x11, kV4Payload), ProxyParse::Complete, "203.0.113.7", 54321},
        {"v2 IPv6", v2(0x21, 0x21, kV6Payload), ProxyParse::Complete, "2001:db8::42", 12345},
        {"v2 IPv6, IPv4-mapped", v2(0x21, 0x21, kMappedPayload), ProxyParse::Complete, "198.51.100.9", 80},
        {"v2 IPv4 with extensions after the addresses", v2(0x21, 0x11, kV4Payload + bytes({0x04, 0, 3, 'a', 'b', 'c'})),
         ProxyParse::Complete, "203.0.113.7", 54321},
        {"v2 LOCAL: a health check", v2(0x20, 0x00, ""), ProxyParse::Complete, "", 0},
        {"v2 LOCAL with addresses, ignored", v2(0x20, 0x11, kV4Payload), ProxyParse::Complete, "", 0},
        {"v2 UNSPEC", v2(0x21, 0x00, ""), ProxyParse::Complete, "", 0},
        {"v2 UNIX addresses", v2(0x21, 0x31, std::string(216, 'u')), ProxyParse::Complete, "", 0},

        {"no header: TLS at once", tls, ProxyParse::Malformed, "", 0},
        {"no header: plain HTTP", "POST /log/receiver.html HTTP/1.0\n", ProxyParse::Malformed, "", 0},
        {"v1 in lower case", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", ProxyParse::Malformed, "", 0},
        {"v1 bare LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", ProxyParse::Malformed, "", 0},
        {"v1 two spaces", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", ProxyParse::Malformed, "", 0},
        {"v1 missing port", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", ProxyParse::Malformed, "", 0},
        {"v1 extra field", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", ProxyParse::Malformed, "", 0},
        {"v1 port too big", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", ProxyParse::Malformed, "", 0},
        {"v1 port with a leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 080 2\r\n", ProxyParse::Malformed, "", 0},
        {"v1 signed port", "PROXY TCP4 1.2.3.4 5.6.7.8 +80 2\r\n", ProxyParse::Malformed, "", 0},
        {"v1 IPv6 address for TCP4", "PROXY TCP4 ::1 5.6.7.8 1 2\r\n", ProxyParse::Malformed, "", 0},
        {"v1 IPv4 address for TCP6", "PROXY TCP6 1.2.3.4 ::1 1 2\r\n", ProxyParse::Malformed, "", 0},
        {"v1 address out of range", "PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n", ProxyParse::Malformed, "", 0},
        {"v1 another protocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", ProxyParse::Malformed, "", 0},
        {"v1 control byte in an address", "PROXY TCP4 1.2.3.4\t 5.6.7.8 1 2\r\n", ProxyParse::Malformed, "", 0},
        {"v1 line longer than 107 bytes", "PROXY UNKNOWN " + std::string(100, 'x') + "\r\n", ProxyParse::Malformed,
         "", 0},
        {"v2 version 1", v2(0x11, 0x11, kV4Payload), ProxyParse::Malformed, "", 0},
        {"v2 unknown command", v2(0x22, 0x11, kV4Payload), ProxyParse::Malformed, "", 0},
        {"v2 unknown family", v2(0x21, 0x41, kV4Payload), ProxyParse::Malformed, "", 0},
        {"v2 unknown protocol", v2(0x21, 0x13, kV4Payload), ProxyParse::Malformed, "", 0},
        {"v2 IPv4 payload too short", v2(0x21, 0x11, kV4Payload.substr(0, 11)), ProxyParse::Malformed, "", 0},
        {"v2 IPv6 payload too short", v2(0x21, 0x21, kV4Payload), ProxyParse::Malformed, "", 0},
        {"v2 payload over the bound", v2(0x21, 0x11, kV4Payload + std::string(kProxyV2MaxPayload, 'x')),
         ProxyParse::Malformed, "", 0},
        {"v2 signature with one byte wrong", "\r\n\r\n" + std::string(1, '\0') + "\r\nQUIT\r", ProxyParse::Malformed,
         "", 0},
    };
    for (const Case& c : cases) {
        // The client's bytes follow the header, so a parser that read on past the header's end
        // would report the wrong length or verdict.
        std::string sent = c.header + tls;
        ProxyHeader header;
        std::size_t length = 0;
        // ASSERT stops the test at the first wrong verdict, because the field checks below mean
        // nothing without it.
        ASSERT_EQ(parseProxyHeader(sent.data(), sent.size(), header, length), c.expected) << c.name;
        if (c.expected != ProxyParse::Complete) continue;
        EXPECT_EQ(length, c.header.size()) << c.name;
        EXPECT_EQ(header.source, c.source) << c.name;
        EXPECT_EQ(header.sourcePort, c.port) << c.name;
        // Every v1 line starts with 'P' and every v2 header with '\r', which picks the expected
        // version.
        EXPECT_EQ(header.version, c.header[0] == 'P' ? 1 : 2) << c.name;
        // Every shorter beginning is Incomplete: the reader waits for more
        // and never takes the client's bytes for the header.
        for (std::size_t cut = 1; cut < c.header.size(); ++cut) {
            // Only the header itself is cut, without the TLS bytes, and cut starts at 1, so the
            // empty input is not part of this check.
            ASSERT_EQ(parseProxyHeader(c.header.data(), cut, header, length), ProxyParse::Incomplete)
                << c.name << " cut at " << cut;
        }
    }
}

}  // namespace
