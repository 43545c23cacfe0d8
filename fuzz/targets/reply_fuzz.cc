// checkReply over arbitrary replies: it either accepts (a "2" right after the
// first space that follows the leading spaces) or raises QVException.
#include "fuzz_common.h"
#include "comm/log_sender.h"
#include "support/qv_exception.h"
#include "support/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built once per fuzzing process, with fixed stubs in place of the host lookups.
    static Settings::Environment environment = [] {
        Settings::Environment e;
        e.report = [](const std::string&) {};
        e.hostName = [] { return std::string("fuzzhost"); };
        e.localAddress = [] { return uint32_t(0); };
        return e;
    }();
    static Settings settings("/nonexistent/qvaudit.cfg", scratchDirectory(), environment);
    static LogSender sender(settings, [](const std::string&) {});
    const std::string reply(reinterpret_cast<const char*>(data), size);
    size_t start = reply.find_first_not_of(' ');
    // npos when the reply is empty or all spaces, which must be refused.
    size_t space = start == std::string::npos ? std::string::npos : reply.find(' ', start);
    // Worked: "HTTP/1.0 200 OK" gives start 0, space 8 and reply[9] '2', so true; "200" has no
    // later space, so false.
    const bool expected = space != std::string::npos && space + 1 < reply.size() && reply[space + 1] == '2';
    bool accepted = true;
    try {
        sender.checkReply(reply);
    } catch (const QVException&) {
        accepted = false;
    }
    // Aborts on either disagreement: a refused valid reply or an accepted bad one.
    if (accepted != expected) abort();
    return 0;
}
