#include "receiver/net/http_request.h"

#include <cctype>
#include <cstdlib>
#include <strings.h>

namespace {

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
    if (text.empty() || text.size() > 15 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    length = static_cast<std::size_t>(std::strtoull(text.c_str(), nullptr, 10));
    return true;
}

}  // namespace

const std::string* HttpRequest::header(const std::string& name) const {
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
            if (received.size() > limits.maxHeaderBytes) {
                return ParseStatus::HeadersTooLarge;
            }
            return ParseStatus::Incomplete;
        }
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
        if (lines.size() > limits.maxHeaderCount + 1) {
            return ParseStatus::HeadersTooLarge;
        }
    }

    HttpRequest parsed;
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
    if (parsed.method.empty() || parsed.target.empty() || parsed.version.size() != 8 ||
        parsed.version.compare(0, 7, "HTTP/1.") != 0 || !isdigit(static_cast<unsigned char>(parsed.version[7]))) {
        return ParseStatus::Malformed;
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string::size_type colon = lines[i].find(':');
        if (colon == std::string::npos || colon == 0) {
            return ParseStatus::Malformed;
        }
        parsed.headers.emplace_back(trim(lines[i].substr(0, colon)), trim(lines[i].substr(colon + 1)));
    }

    std::size_t length = 0;
    const std::string* lengthText = nullptr;
    for (const auto& field : parsed.headers) {
        if (strcasecmp(field.first.c_str(), "Content-Length") == 0) {
            if (lengthText != nullptr) {
                return ParseStatus::Malformed;  // which one would the sender mean?
            }
            lengthText = &field.second;
        }
    }
    if (lengthText != nullptr) {
        if (!parseLength(*lengthText, length)) {
            return ParseStatus::Malformed;
        }
    } else if (parsed.method == "POST") {
        return ParseStatus::LengthRequired;
    }
    if (length > limits.maxBodyBytes) {
        return ParseStatus::BodyTooLarge;
    }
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
    if (received.size() - bodyStart < length) {
        return ParseStatus::Incomplete;
    }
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
        return 200;
    }
}

const char* reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}
