/*
 * Implements the plug-in object the server calls, with each reference also counted in the
 * module-wide objectCount. OnEvent reads the user's property map, and for opens the presentation's
 * too. It then builds an AuditRecord and submits it to the Auditor's current session table. A
 * start-up event instead runs startUp with this object. Server-facing methods either return a
 * plain HRESULT or run their work inside runAtBoundary, so nothing thrown leaves them.
 */
#include "plugin/plugin_object.h"

#include <cstring>

#include "core/auditor.h"
#include "plugin/boundary.h"
#include "plugin/com_ref.h"
#include "plugin/property_reads.h"
#include "plugin/startup.h"
#include "records/audit_record.h"
#include "records/session_table.h"
#include "support/error_texts.h"
#include "support/host_facts.h"
#include "support/qv_exception.h"

namespace {

// The six kinds, in the order GetEventKinds copies them out: 6, 7, 2, 3, 5, 4.
const LONG kEventKinds[] = {kEventOpenB, kEventCloseC, kEventPluginStart,
                            kEventCloseA, kEventCloseB, kEventOpenA};
const DWORD kEventKindCount = sizeof kEventKinds / sizeof kEventKinds[0];

bool isClientEvent(LONG kind)
{
    // Kinds 3 to 7 cover all three close kinds and both open kinds. The start-up kind 2 and any
    // unknown kind fall outside.
    return kind >= kEventCloseA && kind <= kEventCloseC;
}

// The property map of a server context, or a QVException naming what failed.
void queryPropertyMap(IUnknown* context, ComRef<IPropertyMap>& map, const char* lead)
{
    HRESULT hr = context == nullptr
        ? E_POINTER
        : context->QueryInterface(IID_IPropertyMap, map.out());
    // A success that leaves no pointer counts as E_POINTER, so callers can use the map without a
    // null check.
    if (SUCCEEDED(hr) && !map)
        hr = E_POINTER;
    if (FAILED(hr)) {
        std::string message;
        formatHResult(lead, hr, message);
        throw QVException(message);
    }
}

}  // namespace

LONG volatile& objectCount()
{
    // A function-local static, so it is zero before its first use from any translation unit.
    static LONG volatile count = 0;
    return count;
}

std::string makeClientId(const std::string& guid)
{
    static const char kUnidentifiedPlayer[] = "{3300AD50-2C39-46c0-AE0A-";
    if (guid.size() != 38)
        return std::string();
    if (guid.compare(0, sizeof kUnidentifiedPlayer - 1, kUnidentifiedPlayer) == 0)
        return std::string();
    // Example: "{ABCDEF01-2345-6789-ABCD-EF0123456789}" gives first 1 and last 36, so the 36
    // characters between the braces follow "wmt-".
    std::string::size_type first = guid.find_first_not_of('{');
    std::string::size_type last = guid.find_last_not_of('}');
    if (first == std::string::npos || last < first)
        return std::string();
    static const char kPrefix[] = "wmt-";
    std::string id;
    id.reserve(sizeof kPrefix - 1 + last - first + 1);
    id.append(kPrefix, sizeof kPrefix - 1).append(guid, first, last - first + 1);
    return id;
}

PluginObject::PluginObject() : startupLock("", 0, 0)
{
    pluginObjectCreated();
}

PluginObject::~PluginObject()
{
    pluginObjectDestroyed();
}

HRESULT PluginObject::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IPluginEvents)) {
        *object = static_cast<IPluginEvents*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG PluginObject::AddRef()
{
    // Every reference is also counted in objectCount, and Release undoes both, so the module stays
    // loaded while any reference is out.
    InterlockedIncrement(&objectCount());
    return static_cast<ULONG>(InterlockedIncrement(&refCount));
}

ULONG PluginObject::Release()
{
    LONG count = InterlockedDecrement(&refCount);
    if (count == 0) {
        try {
            delete this;
        } catch (...) {
        }
    }
    // Runs after a possible delete this, but touches only the module-wide count.
    InterlockedDecrement(&objectCount());
    return static_cast<ULONG>(count);
}

HRESULT PluginObject::QueryFlags(DWORD value, DWORD* result)
{
    if (value == 0 || result == nullptr)
        return E_INVALIDARG;
    *result = 0;
    return S_OK;
}

HRESULT PluginObject::GetEventKinds(DWORD capacity, DWORD* count, LONG* kinds)
{
    // Checked against kEventKindCount (6), so memcpy writes exactly six LONGs into kinds.
    if (capacity < kEventKindCount || count == nullptr || kinds == nullptr)
        return E_INVALIDARG;
    *count = kEventKindCount;
    std::memcpy(kinds, kEventKinds, sizeof kEventKinds);
    return S_OK;
}

HRESULT PluginObject::ReleaseResources()
{
    runAtBoundary(NoDataRung::Reported, [] { Auditor::release(); });
    return S_OK;
}

HRESULT PluginObject::NoOperation()
{
    return S_OK;
}

HRESULT PluginObject::OnEvent(ServerEventDescriptor* event, IUnknown* userContext,
                              IUnknown* presentationContext, IUnknown*)
{
    LONG kind = 0;
    // Read at byte offset 4, as the server's layout places the kind. A null event leaves kind 0,
    // which matches no case in handleEvent.
    if (event != nullptr)
        std::memcpy(&kind, reinterpret_cast<const BYTE*>(event) + 4, sizeof kind);
    // Until a start-up has built the Auditor there is nowhere to keep a
    // session nor to report a failure. Once one was built, its session table
    // lives on whatever becomes of plug-in objects and later start-ups, and a
    // close dropped then would leave its session open for good.
    if (isClientEvent(kind) && !Auditor::everBuilt())
        return S_OK;
    // With Silent, a QVWIMPNoDataException, such as a property the server lacks, ends the event
    // without a report. Other failures are reported.
    runAtBoundary(NoDataRung::Silent,
                  [&] { handleEvent(kind, userContext, presentationContext); });
    return S_OK;
}

void PluginObject::handleEvent(LONG kind, IUnknown* userContext, IUnknown* presentationContext)
{
    ComRef<IPropertyMap> userMap;
    // Every kind needs the user map, start-up included; a failure throws and the boundary reports
    // it.
    queryPropertyMap(userContext, userMap, "Media Server failed to provide the PropertyMap for the user");
    uint32_t userId = readNumberProperty(userMap.get(), OLESTR("NSS_USER_ID"));
    std::string guid;
    try {
        // A missing GUID is not fatal; it only leaves clientId empty.
        guid = readTextProperty(userMap.get(), OLESTR("NSS_USER_GUID"));
    } catch (const QVWIMPNoDataException&) {
        guid.clear();
    }
    AuditRecord record(userId);
    // Seconds since 1970 as a 32-bit count, or -1 once they no longer fit.
    record.time = _time32(nullptr);
    record.clientId = makeClientId(guid);

    switch (kind) {
    case kEventPluginStart:
        startUp(*this);
        break;
    case kEventOpenA:
    case kEventOpenB: {
        ComRef<IPropertyMap> presentationMap;
        queryPropertyMap(presentationContext, presentationMap,
                         "Media Server failed to provide the PropertyMap for the presentation");
        // The address, protocol and request name are read only on opens; a missing one ends the
        // open silently at the boundary.
        uint32_t address = readNumberProperty(userMap.get(), OLESTR("NSS_USER_IP_ADDRESS"));
        addressText(address, record.clientAddress);
        record.controlProtocol = readTextProperty(userMap.get(), OLESTR("NSS_USER_CONTROL_PROTOCOL"));
        record.presentationName =
            readTextProperty(presentationMap.get(), OLESTR("NSS_PRESENT_REQUEST_NAME"));
        record.extraText.clear();
        record.kind = 1;
        Auditor::currentSessionTable().submit(record);
        break;
    }
    case kEventCloseA:
    case kEventCloseB:
    case kEventCloseC:
        // Closes carry only the user id, the time and the clientId.
        record.kind = 2;
        Auditor::currentSessionTable().submit(record);
        break;
    default:
        reportAtBoundary("OnEvent() is unhandled");
        break;
    }
}
