// The media server's side of the plug-in boundary: the event-notification
// interface that the plug-in implements, the property maps and the admin
// control that the server implements, and the event descriptor it passes.
//
// The interfaces are declared as classes of pure virtual methods with no
// virtual destructor, so that the vtable slot numbers are exactly the ones the
// server and the plug-in agree on. Slots that neither side of this system uses
// are declared as placeholders, only to keep the numbering.
#ifndef QV_PLUGIN_MEDIA_SERVER_INTERFACES_H
#define QV_PLUGIN_MEDIA_SERVER_INTERFACES_H

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

// {44F7D3E6-200C-11D1-8C94-00A0C903A1A2}
inline const IID IID_IPluginEvents = {
    0x44F7D3E6, 0x200C, 0x11D1, {0x8C, 0x94, 0x00, 0xA0, 0xC9, 0x03, 0xA1, 0xA2}};
// {C733E4A2-576E-11D0-B28C-00C04FD7CD22}
inline const IID IID_IPropertyMap = {
    0xC733E4A2, 0x576E, 0x11D0, {0xB2, 0x8C, 0x00, 0xC0, 0x4F, 0xD7, 0xCD, 0x22}};
// {A5CBEE41-6C2C-11CF-BCFD-00AA00C14806}
inline const IID IID_IAdminControl = {
    0xA5CBEE41, 0x6C2C, 0x11CF, {0xBC, 0xFD, 0x00, 0xAA, 0x00, 0xC1, 0x48, 0x06}};

// The ProgID under which the server registers its admin control.
#define QV_ADMIN_CONTROL_PROGID "NsoAdminControl.NsoAdminControl.1"

// The event descriptor that OnEvent receives. The plug-in reads only the event
// kind, the second 32-bit field (byte offset 4); the rest belongs to the server.
struct ServerEventDescriptor {
    DWORD size;
    LONG kind;
    DWORD serverData[2];
};

// Event kinds the plug-in asks for, in the order GetEventKinds reports them.
enum ServerEventKind : LONG {
    kEventPluginStart = 2,
    kEventCloseA = 3,
    kEventOpenA = 4,
    kEventCloseB = 5,
    kEventOpenB = 6,
    kEventCloseC = 7,
};

// The event-notification interface (slots 3 to 7 after IUnknown).
class IPluginEvents : public IUnknown {
public:
    // Slot 3. E_INVALIDARG when value is 0 or result is null; else writes 0.
    virtual HRESULT STDMETHODCALLTYPE QueryFlags(DWORD value, DWORD* result) = 0;
    // Slot 4. E_INVALIDARG when capacity < 6 or a pointer is null; else writes
    // the count and the kinds.
    virtual HRESULT STDMETHODCALLTYPE GetEventKinds(DWORD capacity, DWORD* count,
                                                    LONG* kinds) = 0;
    // Slot 5.
    virtual HRESULT STDMETHODCALLTYPE ReleaseResources() = 0;
    // Slot 6.
    virtual HRESULT STDMETHODCALLTYPE NoOperation() = 0;
    // Slot 7. The fourth argument is the server's and is never read.
    virtual HRESULT STDMETHODCALLTYPE OnEvent(ServerEventDescriptor* event, IUnknown* userContext,
                                              IUnknown* presentationContext,
                                              IUnknown* reserved) = 0;
};

// A property map of the server (user or presentation). Slot 4 fills the
// VARIANT with the named value, or fails with a negative HRESULT when the
// server has no value for that name.
class IPropertyMap : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Reserved3() = 0;                              // slot 3
    virtual HRESULT STDMETHODCALLTYPE GetValue(LPCOLESTR name, VARIANT* value) = 0;  // slot 4
};

#define QV_ADMIN_PLACEHOLDER(n) virtual HRESULT STDMETHODCALLTYPE Reserved##n() = 0;

// The server's admin control. The plug-in uses slot 21 (the server's
// directory, returned as a BSTR the caller frees) and slot 47 (selects the
// server by host name).
class IAdminControl : public IUnknown {
public:
    QV_ADMIN_PLACEHOLDER(3) QV_ADMIN_PLACEHOLDER(4) QV_ADMIN_PLACEHOLDER(5)
    QV_ADMIN_PLACEHOLDER(6) QV_ADMIN_PLACEHOLDER(7) QV_ADMIN_PLACEHOLDER(8)
    QV_ADMIN_PLACEHOLDER(9) QV_ADMIN_PLACEHOLDER(10) QV_ADMIN_PLACEHOLDER(11)
    QV_ADMIN_PLACEHOLDER(12) QV_ADMIN_PLACEHOLDER(13) QV_ADMIN_PLACEHOLDER(14)
    QV_ADMIN_PLACEHOLDER(15) QV_ADMIN_PLACEHOLDER(16) QV_ADMIN_PLACEHOLDER(17)
    QV_ADMIN_PLACEHOLDER(18) QV_ADMIN_PLACEHOLDER(19) QV_ADMIN_PLACEHOLDER(20)
    virtual HRESULT STDMETHODCALLTYPE GetServerDirectory(BSTR* directory) = 0;  // slot 21
    QV_ADMIN_PLACEHOLDER(22) QV_ADMIN_PLACEHOLDER(23) QV_ADMIN_PLACEHOLDER(24)
    QV_ADMIN_PLACEHOLDER(25) QV_ADMIN_PLACEHOLDER(26) QV_ADMIN_PLACEHOLDER(27)
    QV_ADMIN_PLACEHOLDER(28) QV_ADMIN_PLACEHOLDER(29) QV_ADMIN_PLACEHOLDER(30)
    QV_ADMIN_PLACEHOLDER(31) QV_ADMIN_PLACEHOLDER(32) QV_ADMIN_PLACEHOLDER(33)
    QV_ADMIN_PLACEHOLDER(34) QV_ADMIN_PLACEHOLDER(35) QV_ADMIN_PLACEHOLDER(36)
    QV_ADMIN_PLACEHOLDER(37) QV_ADMIN_PLACEHOLDER(38) QV_ADMIN_PLACEHOLDER(39)
    QV_ADMIN_PLACEHOLDER(40) QV_ADMIN_PLACEHOLDER(41) QV_ADMIN_PLACEHOLDER(42)
    QV_ADMIN_PLACEHOLDER(43) QV_ADMIN_PLACEHOLDER(44) QV_ADMIN_PLACEHOLDER(45)
    QV_ADMIN_PLACEHOLDER(46)
    virtual HRESULT STDMETHODCALLTYPE SelectServer(BSTR hostName) = 0;  // slot 47
};

#undef QV_ADMIN_PLACEHOLDER

#endif
