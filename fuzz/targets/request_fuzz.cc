// The receiver's request parser over arbitrary bytes, whole and split at
// every point a connection might deliver them.
#include "fuzz_common.h"
#include "receiver/net/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RequestLimits limits;
    limits.maxHeaderBytes = 2048;
    limits.maxHeaderCount = 16;
    limits.maxBodyBytes = 4096;
    const std::string received(reinterpret_cast<const char*>(data), size);
    HttpRequest whole;
    const ParseStatus status = parseRequest(received, limits, whole);
    if (status == ParseStatus::Complete) {
        if (whole.headers.size() > limits.maxHeaderCount || whole.body.size() > limits.maxBodyBytes)
            abort();
    }
    statusForParse(status);
    // Bytes after a complete request are ignored, so a prefix that already
    // completes must give the same request as the whole input.
    for (size_t cut = 0; cut < size; cut += 1 + size / 16) {
        HttpRequest part;
        if (parseRequest(received.substr(0, cut), limits, part) != ParseStatus::Complete) continue;
        if (status != ParseStatus::Complete || part.method != whole.method ||
            part.target != whole.target || part.body != whole.body)
            abort();
    }
    return 0;
}
