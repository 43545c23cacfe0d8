// The block-list reader over arbitrary file contents: every pattern it keeps
// is non-empty, trimmed and not a comment, and blocks a name equal to itself.
#include "fuzz_common.h"
#include "records/block_list.h"

#include <cctype>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = writeInput("qvblock.cfg", data, size);
    BlockList blocks(path);
    for (const std::string& pattern : blocks.patterns()) {
        if (pattern.empty() || pattern[0] == '#' || isspace((unsigned char)pattern.front()) ||
            isspace((unsigned char)pattern.back()) || !blocks.isBlocked(pattern))
            abort();
    }
    blocks.isBlocked(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
