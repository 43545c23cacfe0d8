// Calls into a COM object the way a caller compiled against another
// declaration of its interface does: by vtable slot number alone.
#ifndef QV_TESTS_COMMON_CALL_SLOT_H
#define QV_TESTS_COMMON_CALL_SLOT_H

// Calls the function in `slot` of the object's vtable with the object as its
// first argument and `args` after it.
template <class Result, class... Args>
Result callSlot(void* object, int slot, Args... args)
{
    using Function = Result (*)(void*, Args...);
    using AnyFunction = void (*)();
    const AnyFunction* table = *static_cast<const AnyFunction* const*>(object);
    return reinterpret_cast<Function>(table[slot])(object, args...);
}

#endif
