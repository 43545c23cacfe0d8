#include "plugin/registration.h"

#include <cstring>
#include <string>

#include "plugin/plugin_identity.h"

namespace {

bool setValue(HKEY root, const std::string& key, const char* name, DWORD type, const BYTE* data,
              DWORD size)
{
    HKEY handle = nullptr;
    if (RegCreateKeyA(root, key.c_str(), &handle) != ERROR_SUCCESS)
        return false;
    LONG result = RegSetValueExA(handle, name, 0, type, data, size);
    RegCloseKey(handle);
    return result == ERROR_SUCCESS;
}

bool setText(HKEY root, const std::string& key, const char* name, const std::string& text)
{
    return setValue(root, key, name, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                    static_cast<DWORD>(text.size() + 1));
}

bool setNumber(HKEY root, const std::string& key, const char* name, DWORD value)
{
    return setValue(root, key, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                    sizeof value);
}

bool deleteKey(HKEY root, const std::string& key)
{
    LONG result = RegDeleteKeyA(root, key.c_str());
    return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
}

std::string classKey()
{
    return "CLSID\\" + guidText(CLSID_QVAuditPlugin, true);
}

}  // namespace

HRESULT registerPlugin()
{
    HMODULE module = GetModuleHandleA(kModuleFileName);
    if (module == nullptr)
        return SELFREG_E_CLASS;
    char path[MAX_PATH] = {0};
    DWORD length = GetModuleFileNameA(module, path, sizeof path);
    if (length == 0 || length >= sizeof path)
        return SELFREG_E_CLASS;

    const std::string classId = guidText(CLSID_QVAuditPlugin, true);
    const std::string progId = kPluginProgId;
    bool written = setText(HKEY_CLASSES_ROOT, classKey(), nullptr, pluginDescription) &&
        setText(HKEY_CLASSES_ROOT, classKey() + "\\InprocServer32", nullptr, path) &&
        setText(HKEY_CLASSES_ROOT, classKey() + "\\InprocServer32", "ThreadingModel", "Free") &&
        setText(HKEY_CLASSES_ROOT, classKey() + "\\ProgID", nullptr, progId) &&
        setText(HKEY_CLASSES_ROOT, progId, nullptr, pluginDescription) &&
        setText(HKEY_CLASSES_ROOT, progId + "\\CLSID", nullptr, classId) &&
        setText(HKEY_LOCAL_MACHINE, kEventNotificationKey, nullptr, pluginDescription) &&
        setText(HKEY_LOCAL_MACHINE, kEventNotificationKey, "CLSID", classId) &&
        setText(HKEY_LOCAL_MACHINE, kEventNotificationKey, "Description", pluginDescription) &&
        setText(HKEY_LOCAL_MACHINE, kEventNotificationKey, "Author", kPluginAuthor) &&
        setText(HKEY_LOCAL_MACHINE, kEventNotificationKey, "Copyright", kPluginCopyright) &&
        setNumber(HKEY_LOCAL_MACHINE, kEventNotificationKey, "Enabled", 1);
    if (written)
        return S_OK;
    unregisterPlugin();
    return SELFREG_E_CLASS;
}

HRESULT unregisterPlugin()
{
    const std::string progId = kPluginProgId;
    bool removed = true;
    // Every deletion is tried, whatever the earlier ones gave.
    removed &= deleteKey(HKEY_LOCAL_MACHINE, kEventNotificationKey);
    removed &= deleteKey(HKEY_CLASSES_ROOT, progId + "\\CLSID");
    removed &= deleteKey(HKEY_CLASSES_ROOT, progId);
    removed &= deleteKey(HKEY_CLASSES_ROOT, classKey() + "\\ProgID");
    removed &= deleteKey(HKEY_CLASSES_ROOT, classKey() + "\\InprocServer32");
    removed &= deleteKey(HKEY_CLASSES_ROOT, classKey());
    return removed ? S_OK : SELFREG_E_CLASS;
}
