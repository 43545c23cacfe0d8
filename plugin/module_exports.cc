// The module's four exports, the only symbols it makes visible.
#include <windows.h>
#include <objbase.h>

#include "plugin/class_factory.h"
#include "plugin/plugin_identity.h"
#include "plugin/plugin_object.h"
#include "plugin/registration.h"
#include "plugin/startup.h"

STDAPI DllRegisterServer()
{
    try {
        return registerPlugin();
    } catch (...) {
        return E_UNEXPECTED;
    }
}

STDAPI DllUnregisterServer()
{
    try {
        return unregisterPlugin();
    } catch (...) {
        return SELFREG_E_CLASS;
    }
}

STDAPI DllGetClassObject(REFCLSID classId, REFIID iid, LPVOID* object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    try {
        ClassFactory& factory = ClassFactory::instance();
        if (!IsEqualCLSID(classId, CLSID_QVAuditPlugin))
            return CLASS_E_CLASSNOTAVAILABLE;
        return factory.QueryInterface(iid, object);
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// The heartbeat and communicator threads never end and run this module's code,
// so once they exist the module must stay loaded.
STDAPI DllCanUnloadNow()
{
    try {
        if (moduleThreadsRunning())
            return S_FALSE;
        return InterlockedCompareExchange(&objectCount(), 0, 0) == 0 ? S_OK : S_FALSE;
    } catch (...) {
        return S_FALSE;
    }
}
