// A small in-process COM server for the platform tests: one class whose
// objects implement ITestValue. Exports DllGetClassObject, and a count of
// live objects so tests can see that every reference was released.
#include <windows.h>

#include "test_module.h"

namespace {

// Raised by each ValueObject constructor and lowered by its destructor; TestModuleLiveObjects
// reports it.
LONG volatile gLiveObjects = 0;

// Its reference count starts at 0; CreateInstance takes the first reference and the last Release
// deletes the object.
class ValueObject final : public ITestValue {
 public:
  ValueObject() { InterlockedIncrement(&gLiveObjects); }
  ~ValueObject() { InterlockedDecrement(&gLiveObjects); }

  // A successful query adds a reference for the caller; a failed one sets the out pointer to null.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ITestValue) {
      *object = static_cast<ITestValue*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs_); }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG left = InterlockedDecrement(&refs_);
    // `left` is a local copy, so returning it after `delete this` reads no freed memory.
    if (left == 0) delete this;
    return left;
  }
  LONG STDMETHODCALLTYPE Value() override { return kTestModuleValue; }

 private:
  LONG volatile refs_ = 0;
};

// Only the static gFactory exists. AddRef and Release return fixed numbers and count nothing, so
// QueryInterface does not add a reference and the factory is never deleted.
class Factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // The temporary reference makes a failed QueryInterface's Release bring the count back to 0
    // and delete the object. On success the count goes 1, 2, then 1, held by the caller.
    ValueObject* created = new ValueObject;
    created->AddRef();
    HRESULT hr = created->QueryInterface(riid, object);
    created->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

Factory gFactory;

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid,
                                                                            REFIID riid,
                                                                            LPVOID* object) {
  // The out pointer is cleared before any other check, so every failure after this one leaves it
  // null.
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (clsid != CLSID_TestModuleValue) return CLASS_E_CLASSNOTAVAILABLE;
  return gFactory.QueryInterface(riid, object);
}

extern "C" __attribute__((visibility("default"))) LONG TestModuleLiveObjects() {
  // Exchanging 0 for 0 changes nothing and returns the current count as one atomic read.
  return InterlockedCompareExchange(&gLiveObjects, 0, 0);
}
