// The property maps of a synthetic client's events, as qvhost's load and the
// stall benchmark deliver them, kept by one server thread and refilled for
// each event so that no event allocates.
#ifndef QV_TOOLS_QVHOST_SYNTHETIC_CLIENT_H
#define QV_TOOLS_QVHOST_SYNTHETIC_CLIENT_H

#include <cstdint>
#include <string>

#include "tools/qvhost/scenario.h"
#include "tools/qvhost/server_objects.h"

class SyntheticClient {
public:
    // Fills the maps for an event of `kind` from client number `client`, as
    // user `userId`: its GUID "{XXXXXXXX-0000-4000-8000-XXXXXXXXXXXX}" made from
    // the client number and, for an open (kind 4), the address 10.x.y.z from
    // the number's low 24 bits, `protocol` and the request `name`.
    void fill(LONG kind, uint32_t userId, uint64_t client, const std::u16string& protocol,
              const std::u16string& name);

    EventContext user;
    EventContext presentation;

private:
    std::u16string guid = u"{00000000-0000-4000-8000-000000000000}";
};

// The server's start-up event (kind 2, user 0) that synthetic traffic begins
// with.
ScenarioCommand startUpEvent();

#endif
