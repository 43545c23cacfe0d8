/*
 * Parses an HTTP/1.x request from the bytes a connection has received so far, and maps outcomes to
 * status codes and reason phrases. parseHead splits the head into lines, checks the request line,
 * collects the header fields and takes the body length from a single Content-Length. parseRequest
 * then adds the body once enough bytes are present. Both may be called again on the same growing
 * buffer: Incomplete asks for more, and each limit is checked on what has arrived, so an oversized
 * head or body is refused early.
 */
#include "receiver/net/http_request.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Strips spaces and tabs at both ends. A value of only blanks becomes empty.
std::string trim(const std::string& text) {
    std::string::size_type first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    std::string::size_type last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Content-Length: decimal digits only, no sign, no overflow.
bool parseLength(const std::string& text, std::size_t& length) {
    // Fifteen digits keep the value below 10^15, well inside strtoull's range. A sign, a space or
    // empty text is refused.
    if (text.empty() || text.size() > 15 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    length = static_cast<std::size_t>(std::strtoull(text.c_str(), nullptr, 10));
    return true;
}

// A header name is a token: no spaces (none before the colon either), no
// control bytes, no separators. A sender that writes anything else may be
// read differently by some proxy in front of us.
bool isToken(const std::string& name) {
    static const char kSeparators[] = "()<>@,;:\\\"/[]?={} \t";
    for (unsigned char c : name) {
        // Bytes at or below space, DEL and above, and separators all fail. A folded line such as "
        // B: 2" fails here too, because its name starts with a space.
        if (c <= 0x20 || c >= 0x7f || strchr(kSeparators, c) != nullptr) {
            return false;
        }
    }
    // An empty name, as in ": 1", passes the loop and is refused here.
    return !name.empty();
}

}  // namespace

const std::string* HttpRequest::header(const std::string& name) const {
    // Scans in sent order, so a repeated header yields its first value.
    for (const auto& field : headers) {
        if (strcasecmp(field.first.c_str(), name.c_str()) == 0) {
            return &field.second;
        }
    }
    return nullptr;
}

ParseStatus parseHead(const std::string& received, const RequestLimits& limits, HttpRequest& request,
                      std::size_t& headEnd, std::size_t& bodyLength) {
    // Find the end of the header block: an empty line, whether lines end in
    // LF or in CR LF.
    std::string::size_type position = 0;
    std::string::size_type bodyStart = std::string::npos;
    std::vector<std::string> lines;
    while (true) {
        std::string::size_type newline = received.find('\n', position);
        if (newline == std::string::npos) {
            // With no newline yet, the unfinished line counts toward the limit. An endless line
            // therefore fails once it passes maxHeaderBytes instead of waiting forever.
            if (received.size() > limits.maxHeaderBytes) {
                return ParseStatus::HeadersTooLarge;
            }
            return ParseStatus::Incomplete;
        }
        // newline + 1 is the size of the head through this line, including any leading blank
        // lines.
        if (newline + 1 > limits.maxHeaderBytes) {
            return ParseStatus::HeadersTooLarge;
        }
        std::string line = received.substr(position, newline - position);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        position = newline + 1;
        if (line.empty()) {
            if (lines.empty()) {
                continue;  // stray blank lines before the request line
            }
            bodyStart = position;
            break;
        }
        lines.push_back(line);
        // The +1 is the request line. With maxHeaderCount 4, the sixth line fails.
        if (lines.size() > limits.maxHeaderCount + 1) {
            return ParseStatus::HeadersTooLarge;
        }
    }

    HttpRequest parsed;
    // The block keeps the empty line that ends it and any leading blank lines, exactly as
    // received.
    parsed.headerBlock = received.substr(0, bodyStart);
    const std::string& requestLine = lines.front();
    std::string::size_type first = requestLine.find(' ');
    std::string::size_type second =
        first == std::string::npos ? std::string::npos : requestLine.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
        return ParseStatus::Malformed;
    }
    parsed.method = requestLine.substr(0, first);
    parsed.target = requestLine.substr(first + 1, second - first - 1);
    parsed.version = requestLine.substr(second + 1);
    // The version must be exactly eight characters, "HTTP/1." plus one digit, so "HTTP/1.01",
    // "HTTP/2.0" and "HTTP/" all fail. A target containing a space fails here too, because the
    // rest of it lands in version.
    if (parsed.method.empty() || parsed.target.empty() || parsed.version.size() != 8 ||
        parsed.version.compare(0, 7, "HTTP/1.") != 0 || !isdigit(static_cast<unsigned char>(parsed.version[7]))) {
        return ParseStatus::Malformed;
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string::size_type colon = lines[i].find(':');
        if (colon == std::string::npos || !isToken(lines[i].substr(0, colon))) {
            return ParseStatus::Malformed;
        }
        // The name keeps its case as sent. Only blanks around the value are removed.
        parsed.headers.emplace_back(lines[i].substr(0, colon), trim(lines[i].substr(colon + 1)));
    }

    std::size_t length = 0;
    // lengthText points at the first Content-Length. A second one, whatever its case or value,
    // makes the head Malformed.
    const std::string* lengthText = nullptr;
    for (const auto& field : parsed.headers) {
        if (strcasecmp(field.first.c_str(), "Content-Length") == 0) {
            // Both framings at once is how requests are smuggled past a proxy that
    // believes the other one; and the auditor never sends a chunked body.
    if (parsed.header("Transfer-Encoding") != nullptr) {
        return ParseStatus::Malformed;
    }
    if (lengthText != nullptr) {
                return ParseStatus::Malformed;  // which one would the sender mean?
            }
            lengthText = &field.second;
        }
    }
    // Both framings at once is how requests are smuggled past a proxy that
    // believes the other one; and the auditor never sends a chunked body.
    if (parsed.header("Transfer-Encoding") != nullptr) {
        return ParseStatus::Malformed;
    }
    if (lengthText != nullptr) {
        if (!parseLength(*lengthText, length)) {
            return ParseStatus::Malformed;
        }
    } else if (parsed.method == "POST") {
        return ParseStatus::LengthRequired;
    }
    // This is judged from the head alone, so an oversized upload is refused before any of its body
    // is read.
    if (length > limits.maxBodyBytes) {
        return ParseStatus::BodyTooLarge;
    }
    // The caller's request and outputs change only here, so a failed or incomplete parse leaves
    // them as they were.
    request = std::move(parsed);
    headEnd = bodyStart;
    bodyLength = length;
    return ParseStatus::Complete;
}

ParseStatus parseRequest(const std::string& received, const RequestLimits& limits,
                         HttpRequest& request) {
    HttpRequest parsed;
    std::size_t bodyStart = 0;
    std::size_t length = 0;
    ParseStatus status = parseHead(received, limits, parsed, bodyStart, length);
    if (status != ParseStatus::Complete) {
        return status;
    }
    // bodyStart never exceeds received.size(), so this subtraction cannot wrap.
    if (received.size() - bodyStart < length) {
        return ParseStatus::Incomplete;
    }
    // Exactly length bytes are taken, and anything after them is dropped.
    parsed.body = received.substr(bodyStart, length);
    request = std::move(parsed);
    return ParseStatus::Complete;
}

int statusForParse(ParseStatus status) {
    switch (status) {
    case ParseStatus::Malformed:
        return 400;
    case ParseStatus::HeadersTooLarge:
        return 431;
    case ParseStatus::BodyTooLarge:
        return 413;
    case ParseStatus::LengthRequired:
        return 411;
    default:
        // Complete and Incomplete are not failures and map to 200.
        return 200;
    }
}

const char* reasonPhrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
    }
    // A code without a registered phrase is named by its class.
    switch (status / 100) {
    case 1: return "Informational";
    case 2: return "Success";
    case 3: return "Redirection";
    case 4: return "Client Error";
    case 5: return "Server Error";
    default: return "Unknown";
    }
}
