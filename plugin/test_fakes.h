// Small stand-ins for the media server's objects, for the plug-in's unit tests.
#ifndef QV_PLUGIN_TEST_FAKES_H
#define QV_PLUGIN_TEST_FAKES_H

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <atomic>
#include <map>
#include <string>

#include "plugin/media_server_interfaces.h"

// A property map with the values given; a name not given is missing. It is
// also its own context object, answering IPropertyMap unless told to refuse.
class FakePropertyMap : public IPropertyMap {
public:
    void setText(const std::u16string& name, const std::u16string& text)
    {
        texts[name] = text;
    }
    void setNumber(const std::u16string& name, LONG value) { numbers[name] = value; }
    void refuseMap(HRESULT hr) { refusal = hr; }

    // Counts every call, refused ones too. IUnknown is always answered; IPropertyMap is answered
    // unless refuseMap set a code, and that code is then returned as it is.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override
    {
        ++queries;
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        if (IsEqualIID(iid, IID_IUnknown) ||
            (IsEqualIID(iid, IID_IPropertyMap) && refusal == S_OK)) {
            *object = static_cast<IPropertyMap*>(this);
            AddRef();
            return S_OK;
        }
        return IsEqualIID(iid, IID_IPropertyMap) ? refusal : E_NOINTERFACE;
    }
    // Plain counters that never free the object; tests check that references is back at 0 to prove
    // every AddRef was matched by a Release.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    // A text value wins over a number of the same name, and a name in neither gives E_INVALIDARG.
    // The BSTR is allocated here, so the caller owns it and must free it, as VariantClear does.
    HRESULT STDMETHODCALLTYPE GetValue(LPCOLESTR name, VARIANT* value) override
    {
        ++reads;
        std::u16string key(name);
        auto text = texts.find(key);
        if (text != texts.end()) {
            V_VT(value) = VT_BSTR;
            V_BSTR(value) = SysAllocString(text->second.c_str());
            return S_OK;
        }
        auto number = numbers.find(key);
        if (number != numbers.end()) {
            V_VT(value) = VT_I4;
            V_I4(value) = number->second;
            return S_OK;
        }
        return E_INVALIDARG;
    }

    std::atomic<int> references{0};
    std::atomic<int> queries{0};
    std::atomic<int> reads{0};

private:
    std::map<std::u16string, std::u16string> texts;
    std::map<std::u16string, LONG> numbers;
    // S_OK means the map is not refused.
    HRESULT refusal = S_OK;
};

#endif
