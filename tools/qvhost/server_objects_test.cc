/*
 * Checks how EventContext::GetValue looks up a property by its name string. Each known name must
 * return the value stored under its own EventContext key, as a VARIANT of the matching type.
 * Near-miss names and a cleared context must return E_INVALIDARG, and null arguments must return
 * E_POINTER. Each case starts from a VariantInit'ed VARIANT and clears it afterwards.
 */
#include "tools/qvhost/server_objects.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each name reaches its own property and no other name reaches any.
TEST(EventContext, NamesReachTheirOwnPropertyOnly)
{
    EventContext context;
    context.setNumber(EventContext::UserId, 7);
    context.setText(EventContext::UserGuid, u"{guid}");
    context.setNumber(EventContext::UserAddress, 0x0100007F);
    context.setText(EventContext::ControlProtocol, u"RTSP");
    context.setText(EventContext::RequestName, u"/live/a.wmv");

    // One lookup per case: the name, the HRESULT expected, and the VARIANT type expected. Then
    // whichever of the number or text fields that type calls for.
    struct Case {
        const char16_t* name;
        HRESULT hr;
        VARTYPE type;
        uint32_t number;
        std::u16string text;
    } cases[] = {
        {u"NSS_USER_ID", S_OK, VT_I4, 7, u""},
        {u"NSS_USER_GUID", S_OK, VT_BSTR, 0, u"{guid}"},
        {u"NSS_USER_IP_ADDRESS", S_OK, VT_I4, 0x0100007F, u""},
        {u"NSS_USER_CONTROL_PROTOCOL", S_OK, VT_BSTR, 0, u"RTSP"},
        {u"NSS_PRESENT_REQUEST_NAME", S_OK, VT_BSTR, 0, u"/live/a.wmv"},
        {u"NSS_USER_IX", E_INVALIDARG, VT_EMPTY, 0, u""},   // same length as a known name
        {u"NSS_USER", E_INVALIDARG, VT_EMPTY, 0, u""},      // a prefix
        {u"NSS_USER_ID_", E_INVALIDARG, VT_EMPTY, 0, u""},  // longer
        {u"", E_INVALIDARG, VT_EMPTY, 0, u""},
    };
    int index = 0;
    for (const Case& c : cases) {
        // Tags failures with the case's position in the table, since several cases share names of
        // similar form.
        SCOPED_TRACE(index++);
        VARIANT value;
        // A failing lookup must leave the type VT_EMPTY, which is what VariantInit sets here.
        VariantInit(&value);
        EXPECT_EQ(c.hr, context.GetValue(c.name, &value));
        EXPECT_EQ(c.type, V_VT(&value));
        if (V_VT(&value) == VT_I4) {
            // V_I4 is signed, so both sides compare as uint32_t. Numbers with the top bit set then
            // match the table as written.
            EXPECT_EQ(c.number, static_cast<uint32_t>(V_I4(&value)));
        } else if (V_VT(&value) == VT_BSTR) {
            // The length comes from SysStringLen rather than a terminator, so the whole BSTR is
            // compared.
            EXPECT_EQ(c.text, std::u16string(reinterpret_cast<const char16_t*>(V_BSTR(&value)),
                                             SysStringLen(V_BSTR(&value))));
        }
        // Frees the BSTR a text lookup returned, before the next case reuses the VARIANT.
        VariantClear(&value);
    }
}

TEST(EventContext, AClearedPropertyIsMissing)
{
    EventContext context;
    context.setNumber(EventContext::UserId, 7);
    // After clear() the number set just before is no longer found.
    context.clear();
    VARIANT value;
    VariantInit(&value);
    EXPECT_EQ(E_INVALIDARG, context.GetValue(OLESTR("NSS_USER_ID"), &value));
    // A null name and a null output pointer each give E_POINTER.
    EXPECT_EQ(E_POINTER, context.GetValue(nullptr, &value));
    EXPECT_EQ(E_POINTER, context.GetValue(OLESTR("NSS_USER_ID"), nullptr));
}

}  // namespace
