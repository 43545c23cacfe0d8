/*
 * Hands out the module's single static class factory. CreateInstance makes one new plug-in object
 * per call and returns it through that object's own QueryInterface. AddRef, Release and LockServer
 * only change the module-wide objectCount, which DllCanUnloadNow reads.
 */
#include "plugin/class_factory.h"

#include <new>

#include "plugin/boundary.h"
#include "plugin/plugin_object.h"
#include "support/qv_exception.h"

ClassFactory& ClassFactory::instance()
{
    static ClassFactory factory;
    return factory;
}

HRESULT ClassFactory::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG ClassFactory::AddRef()
{
    InterlockedIncrement(&objectCount());
    // The factory is a static that is never deleted, so this returns a fixed value, not its real
    // reference count.
    return 2;
}

ULONG ClassFactory::Release()
{
    InterlockedDecrement(&objectCount());
    return 1;
}

HRESULT ClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    // Aggregation is refused before any object is made.
    if (outer != nullptr)
        return CLASS_E_NOAGGREGATION;
    try {
        PluginObject* plugin = new PluginObject();
        // A temporary reference lets a refused interface free the object. On success refCount goes
        // 0, 1, 2 (QueryInterface), then back to 1. On E_NOINTERFACE it goes 1, then 0 and delete.
        plugin->AddRef();
        HRESULT hr = plugin->QueryInterface(iid, object);
        plugin->Release();
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const QVException& e) {
        reportAtBoundary(e.what());
        return E_UNEXPECTED;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

HRESULT ClassFactory::LockServer(BOOL lock)
{
    if (lock)
        InterlockedIncrement(&objectCount());
    else
        InterlockedDecrement(&objectCount());
    return S_OK;
}
