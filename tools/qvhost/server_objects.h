// The media server's objects that qvhost offers the plug-in: the event
// contexts with their property maps, and the admin control with its class
// factory. All are owned by the host; Release never frees them.
#ifndef QV_TOOLS_QVHOST_SERVER_OBJECTS_H
#define QV_TOOLS_QVHOST_SERVER_OBJECTS_H

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "plugin/media_server_interfaces.h"

// {5D2F0C11-8A47-4E2B-9C3D-6E1F2A3B4C5D}
inline const CLSID CLSID_HostAdminControl = {
    0x5D2F0C11, 0x8A47, 0x4E2B, {0x9C, 0x3D, 0x6E, 0x1F, 0x2A, 0x3B, 0x4C, 0x5D}};

// One event context (user or presentation) that is also its property map. It
// knows the five properties the plug-in reads; one that is not set is missing.
// With the map refused, QueryInterface for IPropertyMap fails.
class EventContext : public IPropertyMap {
public:
    enum Property { UserId, UserGuid, UserAddress, ControlProtocol, RequestName, kPropertyCount };

    void clear();
    void setNumber(Property property, uint32_t value);
    void setText(Property property, const std::u16string& value);
    void refuseMap(bool refuse) { refused = refuse; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetValue(LPCOLESTR name, VARIANT* value) override;

    // References the plug-in holds now; 0 between events when it is balanced.
    LONG references() const { return referenceCount.load(); }

private:
    struct Slot {
        bool present = false;
        bool isText = false;
        uint32_t number = 0;
        std::u16string text;
    };
    Slot slots[kPropertyCount];
    bool refused = false;
    std::atomic<LONG> referenceCount{0};
};

// The admin control: slot 47 takes the server name, slot 21 reports the server
// directory as a new BSTR.
class HostAdminControl : public IAdminControl {
public:
    explicit HostAdminControl(const std::u16string& serverDirectory);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetServerDirectory(BSTR* directory) override;
    HRESULT STDMETHODCALLTYPE SelectServer(BSTR hostName) override;

#define QV_HOST_PLACEHOLDER(n) \
    HRESULT STDMETHODCALLTYPE Reserved##n() override { return E_NOTIMPL; }
    QV_HOST_PLACEHOLDER(3) QV_HOST_PLACEHOLDER(4) QV_HOST_PLACEHOLDER(5)
    QV_HOST_PLACEHOLDER(6) QV_HOST_PLACEHOLDER(7) QV_HOST_PLACEHOLDER(8)
    QV_HOST_PLACEHOLDER(9) QV_HOST_PLACEHOLDER(10) QV_HOST_PLACEHOLDER(11)
    QV_HOST_PLACEHOLDER(12) QV_HOST_PLACEHOLDER(13) QV_HOST_PLACEHOLDER(14)
    QV_HOST_PLACEHOLDER(15) QV_HOST_PLACEHOLDER(16) QV_HOST_PLACEHOLDER(17)
    QV_HOST_PLACEHOLDER(18) QV_HOST_PLACEHOLDER(19) QV_HOST_PLACEHOLDER(20)
    QV_HOST_PLACEHOLDER(22) QV_HOST_PLACEHOLDER(23) QV_HOST_PLACEHOLDER(24)
    QV_HOST_PLACEHOLDER(25) QV_HOST_PLACEHOLDER(26) QV_HOST_PLACEHOLDER(27)
    QV_HOST_PLACEHOLDER(28) QV_HOST_PLACEHOLDER(29) QV_HOST_PLACEHOLDER(30)
    QV_HOST_PLACEHOLDER(31) QV_HOST_PLACEHOLDER(32) QV_HOST_PLACEHOLDER(33)
    QV_HOST_PLACEHOLDER(34) QV_HOST_PLACEHOLDER(35) QV_HOST_PLACEHOLDER(36)
    QV_HOST_PLACEHOLDER(37) QV_HOST_PLACEHOLDER(38) QV_HOST_PLACEHOLDER(39)
    QV_HOST_PLACEHOLDER(40) QV_HOST_PLACEHOLDER(41) QV_HOST_PLACEHOLDER(42)
    QV_HOST_PLACEHOLDER(43) QV_HOST_PLACEHOLDER(44) QV_HOST_PLACEHOLDER(45)
    QV_HOST_PLACEHOLDER(46)
#undef QV_HOST_PLACEHOLDER

    // How often slot 47 was called.
    int selections() const { return selectionCount.load(); }

private:
    std::u16string directory;
    std::atomic<int> selectionCount{0};
};

// The class object of the admin control, registered with CoRegisterClassObject.
class HostAdminFactory : public IClassFactory {
public:
    explicit HostAdminFactory(HostAdminControl& control) : control(control) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    HostAdminControl& control;
};

#endif
