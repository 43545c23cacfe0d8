/*
 * Fills a SyntheticClient's two EventContext maps for one event, and builds the fixed start-up
 * command that synthetic traffic begins with. Every fill clears both maps first. An event other
 * than an open therefore carries only the user id and GUID, never values left from an earlier
 * open.
 */
#include "tools/qvhost/synthetic_client.h"

#include <cstring>

void SyntheticClient::fill(LONG kind, uint32_t userId, uint64_t client, const std::u16string& protocol,
                           const std::u16string& name)
{
    static const char16_t digits[] = u"0123456789ABCDEF";
    user.clear();
    presentation.clear();
    user.setNumber(EventContext::UserId, userId);
    for (int i = 0; i < 8; ++i)
        guid[8 - i] = digits[(client >> (4 * i)) & 0xF];
    for (int i = 0; i < 12; ++i)
        guid[36 - i] = digits[(client >> (4 * i)) & 0xF];
    user.setText(EventContext::UserGuid, guid);
    if (kind == 4) {
        // The bytes are in address order, so client 0x010203 gives 10.1.2.3. memcpy keeps that
        // byte order in the stored number.
        unsigned char address[4] = {10, static_cast<unsigned char>(client >> 16),
                                    static_cast<unsigned char>(client >> 8),
                                    static_cast<unsigned char>(client)};
        uint32_t value = 0;
        std::memcpy(&value, address, 4);
        user.setNumber(EventContext::UserAddress, value);
        user.setText(EventContext::ControlProtocol, protocol);
        presentation.setText(EventContext::RequestName, name);
    }
}

ScenarioCommand startUpEvent()
{
    ScenarioCommand event;
    event.type = ScenarioCommand::Event;
    event.kind = 2;
    event.hasUser = true;
    event.user = 0;
    return event;
}
