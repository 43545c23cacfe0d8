/*
 * Tests the request parser on byte strings as a client would send them. A table of cases under
 * tight limits checks each ParseStatus outcome, including the framing and header-name rules.
 * Further tests check what a parsed request holds, that parseHead decides on the head before the
 * body arrives, and which status codes and phrases failures get.
 */
#include "receiver/net/http_request.h"

#include <gtest/gtest.h>

namespace {

struct ParseCase {
    const char* name;
    std::string bytes;
    ParseStatus expected;
};

TEST(HttpRequestTest, JudgesRequestsAsTheyArrive) {
    RequestLimits limits;
    // Small limits let short strings reach each bound: four headers, 256 header bytes and a
    // ten-byte body.
    limits.maxHeaderCount = 4;
    limits.maxHeaderBytes = 256;
    limits.maxBodyBytes = 10;
    // Each case is all that has arrived so far, and the Incomplete cases stop mid-head or
    // mid-body. The NUL case passes its length, 44, because a C string would end at the NUL and
    // lose the rest of the request.
    const ParseCase cases[] = {
        {"upload with bare LF headers and CR LF CR LF",
         "POST /a HTTP/1.0\nContent-Type: text/xml\nContent-Length: 3\r\n\r\nabc", ParseStatus::Complete},
        {"heartbeat with LF LF", "POST /a HTTP/1.0\nContent-Length: 2\n\nab", ParseStatus::Complete},
        {"body still arriving", "POST /a HTTP/1.0\nContent-Length: 5\n\nab", ParseStatus::Incomplete},
        {"header block still arriving", "POST /a HTTP/1.0\nContent-Le", ParseStatus::Incomplete},
        {"POST without length", "POST /a HTTP/1.0\nX: y\n\nabc", ParseStatus::LengthRequired},
        {"length with letters", "POST /a HTTP/1.0\nContent-Length: 3x\n\nabc", ParseStatus::Malformed},
        {"negative length", "POST /a HTTP/1.0\nContent-Length: -3\n\nabc", ParseStatus::Malformed},
        {"request line without version", "POST /a\n\n", ParseStatus::Malformed},
        {"header without colon", "POST /a HTTP/1.0\nnonsense\nContent-Length: 0\n\n", ParseStatus::Malformed},
        {"too many headers", "POST /a HTTP/1.0\na: 1\nb: 2\nc: 3\nd: 4\ne: 5\nContent-Length: 0\n\n",
         ParseStatus::HeadersTooLarge},
        {"endless header line", "POST /a HTTP/1.0\nX: " + std::string(300, 'x'), ParseStatus::HeadersTooLarge},
        {"body over the limit", "POST /a HTTP/1.0\nContent-Length: 11\n\n", ParseStatus::BodyTooLarge},
        {"HTTP/1.1 is spoken too", "POST /a HTTP/1.1\nContent-Length: 1\n\na", ParseStatus::Complete},
        {"two lengths, even equal ones", "POST /a HTTP/1.0\nContent-Length: 1\ncontent-length: 1\n\na",
         ParseStatus::Malformed},
        {"two lengths that differ", "POST /a HTTP/1.0\nContent-Length: 1\nContent-Length: 2\n\nab",
         ParseStatus::Malformed},
        {"another major version", "POST /a HTTP/2.0\nContent-Length: 1\n\na", ParseStatus::Malformed},
        {"a version with a tail", "POST /a HTTP/1.01\nContent-Length: 1\n\na", ParseStatus::Malformed},
        {"no version number", "POST /a HTTP/\nContent-Length: 1\n\na", ParseStatus::Malformed},
        {"length and chunked", "POST /a HTTP/1.0\nContent-Length: 1\nTransfer-Encoding: chunked\n\na",
         ParseStatus::Malformed},
        {"chunked first, then a length", "POST /a HTTP/1.1\ntransfer-encoding: identity\nContent-Length: 1\n\na",
         ParseStatus::Malformed},
        {"a space before the colon", "POST /a HTTP/1.0\nContent-Length : 1\n\na", ParseStatus::Malformed},
        {"a tab before the colon", "POST /a HTTP/1.0\nX-A\t: 1\nContent-Length: 1\n\na", ParseStatus::Malformed},
        {"a folded line", "POST /a HTTP/1.0\nX-A: 1\n B: 2\nContent-Length: 1\n\na", ParseStatus::Malformed},
        {"a control byte in a name", "POST /a HTTP/1.0\nX\x01A: 1\nContent-Length: 1\n\na",
         ParseStatus::Malformed},
        {"a NUL in a name", std::string("POST /a HTTP/1.0\nX\0A: 1\nContent-Length: 1\n\na", 44),
         ParseStatus::Malformed},
        {"DEL in a name", "POST /a HTTP/1.0\nX\x7f: 1\nContent-Length: 1\n\na", ParseStatus::Malformed},
        {"an empty name", "POST /a HTTP/1.0\n: 1\nContent-Length: 1\n\na", ParseStatus::Malformed},
        {"spaces inside a value are fine", "POST /a HTTP/1.0\nX-A:  a b\t\nContent-Length: 1\n\na",
         ParseStatus::Complete},
    };
    for (const ParseCase& c : cases) {
        HttpRequest request;
        // The case name goes into the failure message, since the whole table is checked in one
        // loop.
        EXPECT_EQ(parseRequest(c.bytes, limits, request), c.expected) << c.name;
    }
}

TEST(HttpRequestTest, KeepsHeadersInOrderAndFindsThemByAnyCase) {
    // Content-Length is 4, so EXTRA after the body must be dropped, and the padded BroadcasterId
    // value must come back trimmed to "x y".
    std::string bytes =
        "POST /log/receiver.html HTTP/1.0\nContent-Type: text/xml\n"
        "Authorization: Basic abc\nBroadcasterId:  x y \nContent-Length: 4\r\n\r\nbodyEXTRA";
    HttpRequest request;
    // Default limits are large enough that only the parsing rules are tested.
    ASSERT_EQ(parseRequest(bytes, RequestLimits(), request), ParseStatus::Complete);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/log/receiver.html");
    EXPECT_EQ(request.version, "HTTP/1.0");
    ASSERT_EQ(request.headers.size(), 4u);
    EXPECT_EQ(request.headers[2].first, "BroadcasterId");
    // A lowercase lookup still finds the mixed-case name as sent.
    ASSERT_NE(request.header("broadcasterid"), nullptr);
    EXPECT_EQ(*request.header("broadcasterid"), "x y");
    EXPECT_EQ(request.header("Missing"), nullptr);
    EXPECT_EQ(request.body, "body");
    // The header block runs up to the body and includes the CR LF CR LF terminator.
    EXPECT_EQ(request.headerBlock, bytes.substr(0, bytes.find("body")));
}

TEST(HttpRequestTest, TheHeadIsJudgedBeforeTheBodyArrives) {
    RequestLimits limits;
    limits.maxBodyBytes = 100;
    std::string head = "POST /a HTTP/1.0\nContent-Length: 100\r\n\r\n";
    HttpRequest request;
    std::size_t bodyStart = 0;
    std::size_t bodyLength = 0;
    // Only 3 of the 100 body bytes are present, yet the head is already Complete and its length is
    // known.
    ASSERT_EQ(parseHead(head + "abc", limits, request, bodyStart, bodyLength), ParseStatus::Complete);
    // The body starts right after the blank line, at 40, which is the size of head.
    EXPECT_EQ(bodyStart, head.size());
    EXPECT_EQ(bodyLength, 100u);
    EXPECT_EQ(request.headerBlock, head);
    EXPECT_TRUE(request.body.empty());
    limits.maxBodyBytes = 99;
    // With the limit one below the declared 100, the head alone is enough to refuse the request.
    EXPECT_EQ(parseHead(head, limits, request, bodyStart, bodyLength), ParseStatus::BodyTooLarge);
}

TEST(HttpRequestTest, StatusesForFailures) {
    EXPECT_EQ(statusForParse(ParseStatus::Malformed), 400);
    EXPECT_EQ(statusForParse(ParseStatus::HeadersTooLarge), 431);
    EXPECT_EQ(statusForParse(ParseStatus::BodyTooLarge), 413);
    EXPECT_EQ(statusForParse(ParseStatus::LengthRequired), 411);
    // Every status the receiver answers with names itself.
    const std::pair<int, const char*> phrases[] = {
        {200, "OK"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {409, "Conflict"}, {411, "Length Required"}, {413, "Payload Too Large"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"},
        {503, "Service Unavailable"}, {299, "Success"}, {418, "Client Error"}, {599, "Server Error"},
    };
    // 299, 418 and 599 have no phrase of their own, so they check the fallback to the class name.
    for (const auto& phrase : phrases) {
        EXPECT_STREQ(reasonPhrase(phrase.first), phrase.second) << phrase.first;
    }
}

}  // namespace
