/*
 * Writes and removes the registry entries for the plug-in's COM class, its ProgID and its event
 * notification. registerPlugin finds the module's own path and passes it to writeRegistration
 * along with the platform writer. writeRegistration chains its writes with &&, so the first
 * failure stops them, and then it calls unregisterPlugin to roll back. unregisterPlugin tries
 * every deletion whatever the earlier ones gave, deleting child keys before their parents.
 */
#include "plugin/registration.h"

#include <cstring>
#include <string>

#include "plugin/plugin_identity.h"

namespace {

bool deleteKey(HKEY root, const std::string& key)
{
    LONG result = RegDeleteKeyA(root, key.c_str());
    // A key that is already gone counts as deleted, so a rollback after a partial write, or a
    // second unregistration, still succeeds.
    return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
}

std::string classKey()
{
    return "CLSID\\" + guidText(CLSID_QVAuditPlugin, true);
}

}  // namespace

bool writeRegistryValue(HKEY root, const std::string& key, const char* name, DWORD type,
                        const BYTE* data, DWORD size)
{
    HKEY handle = nullptr;
    if (RegCreateKeyA(root, key.c_str(), &handle) != ERROR_SUCCESS)
        return false;
    // The handle is closed before the result is checked, so a failed set does not leak it.
    LONG result = RegSetValueExA(handle, name, 0, type, data, size);
    RegCloseKey(handle);
    return result == ERROR_SUCCESS;
}

HRESULT registerPlugin()
{
    // Null when no module of exactly this file name is loaded in the process, which is how a
    // module loaded under another name is refused.
    HMODULE module = GetModuleHandleA(kModuleFileName);
    if (module == nullptr)
        return SELFREG_E_CLASS;
    char path[MAX_PATH] = {0};
    DWORD length = GetModuleFileNameA(module, path, sizeof path);
    // A length equal to the buffer size means the path was cut off, so it is refused rather than
    // registered truncated.
    if (length == 0 || length >= sizeof path)
        return SELFREG_E_CLASS;
    return writeRegistration(path, writeRegistryValue);
}

HRESULT writeRegistration(const std::string& modulePath, const RegistryValueWriter& write)
{
    // The size counts the terminating zero, as REG_SZ data needs; the value "Free", for example,
    // is written as 5 bytes.
    auto text = [&write](HKEY root, const std::string& key, const char* name, const std::string& value) {
        return write(root, key, name, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>(value.size() + 1));
    };
    const DWORD enabled = 1;
    const std::string classId = guidText(CLSID_QVAuditPlugin, true);
    const std::string progId = kPluginProgId;
    bool written = text(HKEY_CLASSES_ROOT, classKey(), nullptr, pluginDescription) &&
        text(HKEY_CLASSES_ROOT, classKey() + "\\InprocServer32", nullptr, modulePath) &&
        text(HKEY_CLASSES_ROOT, classKey() + "\\InprocServer32", "ThreadingModel", "Free") &&
        text(HKEY_CLASSES_ROOT, classKey() + "\\ProgID", nullptr, progId) &&
        text(HKEY_CLASSES_ROOT, progId, nullptr, pluginDescription) &&
        text(HKEY_CLASSES_ROOT, progId + "\\CLSID", nullptr, classId) &&
        text(HKEY_LOCAL_MACHINE, kEventNotificationKey, nullptr, pluginDescription) &&
        text(HKEY_LOCAL_MACHINE, kEventNotificationKey, "CLSID", classId) &&
        text(HKEY_LOCAL_MACHINE, kEventNotificationKey, "Description", pluginDescription) &&
        text(HKEY_LOCAL_MACHINE, kEventNotificationKey, "Author", kPluginAuthor) &&
        text(HKEY_LOCAL_MACHINE, kEventNotificationKey, "Copyright", kPluginCopyright) &&
        write(HKEY_LOCAL_MACHINE, kEventNotificationKey, "Enabled", REG_DWORD,
              reinterpret_cast<const BYTE*>(&enabled), sizeof enabled);
    if (written)
        return S_OK;
    // The rollback's own result is not used; the caller gets SELFREG_E_CLASS either way.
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
