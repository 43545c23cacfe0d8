// Registry look-ups for tests, through the platform's registry calls.
#ifndef QV_TESTS_COMMON_REGISTRY_KEYS_H
#define QV_TESTS_COMMON_REGISTRY_KEYS_H

#include <windows.h>

#include <string>

// True when `key` below `root` can be opened.
inline bool keyExists(HKEY root, const std::string& key)
{
    HKEY handle = nullptr;
    if (RegOpenKeyA(root, key.c_str(), &handle) != ERROR_SUCCESS)
        return false;
    RegCloseKey(handle);
    return true;
}

#endif
