// An owned reference to a COM interface, released on every way out of scope.
#ifndef QV_PLUGIN_COM_REF_H
#define QV_PLUGIN_COM_REF_H

#include <windows.h>
#include <objbase.h>

template <class T>
class ComRef {
public:
    ComRef() = default;
    ~ComRef() { reset(); }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;

    T* get() const { return pointer; }
    T* operator->() const { return pointer; }
    explicit operator bool() const { return pointer != nullptr; }
    // For out parameters: releases what is held and hands out the slot.
    void** out()
    {
        reset();
        return reinterpret_cast<void**>(&pointer);
    }
    void reset()
    {
        if (pointer != nullptr) {
            T* held = pointer;
            pointer = nullptr;
            held->Release();
        }
    }

private:
    T* pointer = nullptr;
};

#endif
