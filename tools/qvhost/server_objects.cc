/*
 * Implements the host-side COM objects: event contexts that answer property lookups from slots
 * filled by setNumber and setText, and an admin control reached through its class factory. clear
 * resets every slot and the refusal before a context is reused, and refuseMap hides IPropertyMap
 * while IUnknown stays available. Reference counts are only counted; Release frees nothing, since
 * the host owns every object.
 */
#include "tools/qvhost/server_objects.h"

#include <string_view>

namespace {

// The names are in the order of the Property enum, so the index propertyOf finds is a Property
// value.
const std::u16string_view kPropertyNames[EventContext::kPropertyCount] = {
    u"NSS_USER_ID", u"NSS_USER_GUID", u"NSS_USER_IP_ADDRESS", u"NSS_USER_CONTROL_PROTOCOL",
    u"NSS_PRESENT_REQUEST_NAME"};

// The property of that name, or kPropertyCount. Names of another length are
// passed over without comparing a character (the five lengths differ).
int propertyOf(LPCOLESTR given)
{
    size_t length = 0;
    // given must be null-terminated; its length decides which names are compared at all.
    while (given[length] != 0)
        ++length;
    for (int i = 0; i < EventContext::kPropertyCount; ++i) {
        const std::u16string_view& known = kPropertyNames[i];
        if (known.size() != length)
            continue;
        size_t k = 0;
        while (k < length && static_cast<char16_t>(given[k]) == known[k])
            ++k;
        if (k == length)
            return i;
    }
    return EventContext::kPropertyCount;
}

}  // namespace

void EventContext::clear()
{
    // Only the present flags are reset; old values stay in the slots but cannot be read until they
    // are set again.
    for (Slot& slot : slots)
        slot.present = false;
    refused = false;
}

void EventContext::setNumber(Property property, uint32_t value)
{
    slots[property].present = true;
    slots[property].isText = false;
    slots[property].number = value;
}

void EventContext::setText(Property property, const std::u16string& value)
{
    slots[property].present = true;
    slots[property].isText = true;
    slots[property].text = value;
}

HRESULT EventContext::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    // IUnknown is answered even when the map is refused, so the plug-in can still hold the
    // context.
    if (IsEqualIID(iid, IID_IUnknown)) {
        *object = static_cast<IUnknown*>(this);
    } else if (IsEqualIID(iid, IID_IPropertyMap) && !refused) {
        *object = static_cast<IPropertyMap*>(this);
    } else {
        return E_NOINTERFACE;
    }
    // Each successful query is counted in referenceCount, so references() shows whether it was
    // matched by a Release.
    AddRef();
    return S_OK;
}

ULONG EventContext::AddRef()
{
    return static_cast<ULONG>(++referenceCount);
}

ULONG EventContext::Release()
{
    return static_cast<ULONG>(--referenceCount);
}

HRESULT EventContext::GetValue(LPCOLESTR name, VARIANT* value)
{
    if (name == nullptr || value == nullptr)
        return E_POINTER;
    int property = propertyOf(name);
    // An unknown name and an unset property both give E_INVALIDARG, and value is left untouched in
    // both cases.
    if (property == kPropertyCount)
        return E_INVALIDARG;
    const Slot& slot = slots[property];
    if (!slot.present)
        return E_INVALIDARG;
    VariantInit(value);
    if (!slot.isText) {
        V_VT(value) = VT_I4;
        V_I4(value) = static_cast<LONG>(slot.number);
        return S_OK;
    }
    // A new BSTR is made for each call, built from the length so the text may hold any unit,
    // including zero; the caller owns it through the VARIANT.
    BSTR text = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(slot.text.data()),
                                  static_cast<UINT>(slot.text.size()));
    if (text == nullptr)
        return E_OUTOFMEMORY;
    V_VT(value) = VT_BSTR;
    V_BSTR(value) = text;
    return S_OK;
}

HostAdminControl::HostAdminControl(const std::u16string& serverDirectory)
    : directory(serverDirectory)
{
}

HRESULT HostAdminControl::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IAdminControl)) {
        *object = static_cast<IAdminControl*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT HostAdminControl::GetServerDirectory(BSTR* out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(directory.data()),
                             static_cast<UINT>(directory.size()));
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT HostAdminControl::SelectServer(BSTR hostName)
{
    if (hostName == nullptr)
        return E_INVALIDARG;
    // Only calls with a non-null name are counted; a null name returns E_INVALIDARG without
    // counting.
    ++selectionCount;
    return S_OK;
}

HRESULT HostAdminFactory::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
        *object = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT HostAdminFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (outer != nullptr)
        return CLASS_E_NOAGGREGATION;
    // Every CreateInstance hands out the one control given to the constructor, never a new object.
    return control.QueryInterface(iid, object);
}
