#ifndef QV_RECEIVER_NET_HTTP_REQUEST_H
#define QV_RECEIVER_NET_HTTP_REQUEST_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// Bounds on what one connection may send.
struct RequestLimits {
    std::size_t maxHeaderBytes = 16 * 1024;        // request line and headers
    std::size_t maxHeaderCount = 32;
    // The largest upload an auditor sends: 1000 entries of up to 65,535
    // bytes each, plus the document around them.
    std::size_t maxBodyBytes = 80 * 1024 * 1024;
};

struct HttpRequest {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string headerBlock;  // the request line and header lines, as sent
    std::string body;

    // The value of the first header named name (case-insensitive), or null.
    const std::string* header(const std::string& name) const;
};

enum class ParseStatus {
    Incomplete,       // more bytes are needed
    Complete,         // request filled in
    Malformed,        // 400
    HeadersTooLarge,  // 431: header bytes or header count over the limits
    BodyTooLarge,     // 413
    LengthRequired,   // 411: a POST without a usable Content-Length
};

// Parses the request line and headers among the bytes received so far on
// one connection. Lines may end in a bare LF or in CR LF; the header block
// ends at the first empty line. Complete once the header block is whole and
// sound: request is filled in except its body, bodyStart is the offset of the
// body in received and bodyLength its Content-Length. Only HTTP/1.x is
// spoken. Malformed: two Content-Length headers, any Transfer-Encoding, or a
// header name that is not a token (a space before the colon, a control byte).
ParseStatus parseHead(const std::string& received, const RequestLimits& limits, HttpRequest& request,
                      std::size_t& bodyStart, std::size_t& bodyLength);

// parseHead, then the body: Content-Length bytes. Bytes after the body are
// ignored.
ParseStatus parseRequest(const std::string& received, const RequestLimits& limits,
                         HttpRequest& request);

// The HTTP status code that answers a parse failure, and the reason phrase of
// any status (a registered one, else its class's: "Client Error"...).
int statusForParse(ParseStatus status);
const char* reasonPhrase(int status);

#endif
