// The receiver's upload and heartbeat document readers over arbitrary bytes:
// they never fail, the password they find is where they say it is, and
// cutting it out or decoding references never makes a text longer.
#include "fuzz_common.h"
#include "receiver/document/upload_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Markup markup = Markup::fromScrambledTable();
    const std::string body(reinterpret_cast<const char*>(data), size);

    UploadDocument document;
    PasswordField password;
    parseUpload(body, markup, document, &password);
    if (password.found) {
        if (password.offset > body.size() || body.compare(password.offset, password.value.size(), password.value) != 0)
            abort();
        const std::string kept = withoutPassword(body, password);
        if (kept.size() != body.size() - password.value.size()) abort();
    }

    HeartbeatDocument heartbeat;
    parseHeartbeat(body, markup, heartbeat);

    const std::string decoded = decodeReferences(body);
    if (decoded.size() > body.size()) abort();
    if (body.find('&') == std::string::npos && decoded != body) abort();
    return 0;
}
