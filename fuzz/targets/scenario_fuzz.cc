// The scenario parser of qvhost over arbitrary text: it accepts or names the
// first bad line, and what it accepts stays within the host's limits.
#include "tools/qvhost/scenario.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<ScenarioCommand> commands;
    std::string error;
    if (!parseScenario(text, commands, error)) {
        if (!commands.empty() || error.compare(0, 5, "line ") != 0) abort();
        return 0;
    }
    int64_t lastAt = 0;
    for (const ScenarioCommand& c : commands) {
        if (c.type == ScenarioCommand::Event && (c.thread < 1 || c.thread > kMaxScenarioThreads)) abort();
        if (c.type == ScenarioCommand::At) {
            if (c.seconds < lastAt) abort();  // the clock never moves back
            lastAt = c.seconds;
        }
        // Truth-file fields never carry separators or bytes a reader would split on.
        for (char ch : fieldText(c.name))
            if ((unsigned char)ch < 0x21 || (unsigned char)ch > 0x7E) abort();
    }
    return 0;
}
