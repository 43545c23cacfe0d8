// The settings reader over arbitrary file contents: it must finish, never
// read out of bounds, and leave the object either ready or not ready.
#include "fuzz_common.h"
#include "support/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = writeInput("qvaudit.cfg", data, size);
    Settings::Environment environment;
    environment.report = [](const std::string&) {};
    environment.hostName = [] { return std::string("fuzzhost"); };
    environment.localAddress = [] { return uint32_t(0x0100007F); };
    Settings settings(path, scratchDirectory(), environment);
    settings.load();
    if (settings.ready() && (settings.BroadcasterId.empty() || settings.BroadcasterId.size() > 128))
        abort();  // a ready configuration always carries a valid identity
    return 0;
}
