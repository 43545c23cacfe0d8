// The scenario language of qvhost: one command a line; blank lines and lines
// whose first non-blank character is '#' are ignored.
//
//   at SECONDS            move the clock to the start plus SECONDS (never back)
//   event KIND [thread=N] [user=U] [guid=TEXT] [ip=A.B.C.D] [proto=TEXT]
//         [name=TEXT] [no-user-map] [no-presentation-map]
//   release               call ReleaseResources
//   disk-free BYTES|real  the free disk space the platform reports
//   fail-create TEXT|off  creating files whose path contains TEXT fails
//   fail-rename TEXT|off  renaming files whose path contains TEXT fails
//   admin-control on|off  offer or withdraw the admin control
//   together              the events up to the matching "end" are delivered
//   end                   at the same instant, each on its server thread
//
// Texts are percent-decoded: %XX is the byte XX, %uXXXX the UTF-16 unit XXXX.
// Pure functions, no I/O: safe to call on any input.
#ifndef QV_TOOLS_QVHOST_SCENARIO_H
#define QV_TOOLS_QVHOST_SCENARIO_H

#include <cstdint>
#include <string>
#include <vector>

struct ScenarioCommand {
    enum Type { At, Event, Release, DiskFree, FailCreate, FailRename, AdminControl };

    Type type = At;
    int line = 0;

    int64_t seconds = 0;  // At

    // Event: a property is in its map only when given.
    int32_t kind = 0;
    int thread = 1;
    bool hasUser = false;
    uint32_t user = 0;
    bool hasGuid = false;
    std::u16string guid;
    bool hasAddress = false;
    uint8_t address[4] = {0, 0, 0, 0};  // in network order
    bool hasProtocol = false;
    std::u16string protocol;
    bool hasName = false;
    std::u16string name;
    bool userMap = true;
    bool presentationMap = true;
    // Events of one together block share a number (1, 2, ... in scenario
    // order); 0 for an event delivered on its own.
    int together = 0;

    // DiskFree: `real` means the real figure; FailCreate/FailRename: an empty
    // text means off; AdminControl: `on`.
    bool real = false;
    uint64_t bytes = 0;
    std::string text;
    bool on = true;
};

// The most server threads a scenario may name.
const int kMaxScenarioThreads = 64;

// Parses a whole scenario. On success fills commands and returns true; on the
// first malformed line returns false with error "line N: reason" and leaves
// commands empty.
bool parseScenario(const std::string& text, std::vector<ScenarioCommand>& commands,
                   std::string& error);

// Decodes %XX and %uXXXX; false on a malformed escape.
bool percentDecode(const std::string& text, std::u16string& out);

// The 8-bit form of a decoded text (characters above 255 become '?'), with
// bytes below 0x21, '%' and bytes above 0x7E written as %XX: one field of a
// tab-separated line.
std::string fieldText(const std::u16string& text);

#endif
