// The one class factory of the module. It has no state; its references are
// counted in objectCount and it is never freed through Release.
#ifndef QV_PLUGIN_CLASS_FACTORY_H
#define QV_PLUGIN_CLASS_FACTORY_H

#include <windows.h>
#include <objbase.h>

class ClassFactory : public IClassFactory {
public:
    // The static factory, made on first use.
    static ClassFactory& instance();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // E_POINTER, CLASS_E_NOAGGREGATION, the plug-in object's QueryInterface
    // result, E_OUTOFMEMORY or E_UNEXPECTED. A refused interface leaves no object.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;
};

#endif
