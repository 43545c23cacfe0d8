#include "plugin/property_reads.h"

#include "plugin/boundary.h"
#include "plugin/startup.h"
#include "support/qv_exception.h"

namespace {

// Clears the VARIANT on every way out of a read.
class VariantHolder {
public:
    VariantHolder() { VariantInit(&value); }
    ~VariantHolder() { VariantClear(&value); }
    VariantHolder(const VariantHolder&) = delete;
    VariantHolder& operator=(const VariantHolder&) = delete;
    VARIANT value;
};

[[noreturn]] void missingValue(LPCOLESTR name)
{
    std::string narrowName = toNarrowText(name);
    if (startedUp())
        reportAtBoundary("Failed to provide data for : " + narrowName);
    throw QVWIMPNoDataException("Windows Media Server failed to provide data for " + narrowName);
}

// Asks the map for the value; false when the server has none.
bool fetch(IPropertyMap* map, LPCOLESTR name, VARIANT* value)
{
    if (map == nullptr || name == nullptr)
        return false;
    return SUCCEEDED(map->GetValue(name, value));
}

}  // namespace

std::string readTextProperty(IPropertyMap* map, LPCOLESTR name)
{
    VariantHolder holder;
    if (!fetch(map, name, &holder.value) || V_VT(&holder.value) != VT_BSTR)
        missingValue(name);
    return toNarrowText(V_BSTR(&holder.value));
}

uint32_t readNumberProperty(IPropertyMap* map, LPCOLESTR name)
{
    VariantHolder holder;
    if (!fetch(map, name, &holder.value))
        missingValue(name);
    switch (V_VT(&holder.value)) {
    case VT_I4:
        return static_cast<uint32_t>(V_I4(&holder.value));
    case VT_UI4:
        return static_cast<uint32_t>(V_UI4(&holder.value));
    default:
        missingValue(name);
    }
}

std::string toNarrowText(LPCOLESTR text)
{
    std::string out;
    if (text == nullptr)
        return out;
    // Converted through a buffer on the stack, so that the text is stored
    // with one append per 256 characters.
    char buffer[256];
    size_t used = 0;
    for (size_t i = 0; text[i] != 0; ++i) {
        unsigned unit = static_cast<unsigned>(text[i]);
        char narrow = '?';
        if (unit < 256) {
            narrow = static_cast<char>(unit);
        } else if (unit >= 0xD800 && unit <= 0xDBFF) {
            // The terminator stops the look-ahead: it is no low surrogate.
            unsigned next = static_cast<unsigned>(text[i + 1]);
            if (next >= 0xDC00 && next <= 0xDFFF)
                ++i;
        }
        buffer[used++] = narrow;
        if (used == sizeof buffer) {
            out.append(buffer, used);
            used = 0;
        }
    }
    out.append(buffer, used);
    return out;
}
