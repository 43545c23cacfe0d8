// Writing and removing the registry entries that make the media server load
// the plug-in. Both return S_OK or SELFREG_E_CLASS and never throw.
#ifndef QV_PLUGIN_REGISTRATION_H
#define QV_PLUGIN_REGISTRATION_H

#include <windows.h>
#include <olectl.h>

#include <functional>
#include <string>

// Registers the module loaded under the file name "wmt_qvaudit.dll". A module
// loaded under another name is refused and nothing is written; a failing write
// removes what was written before it.
HRESULT registerPlugin();

// Sets one value, creating its key; false when either step fails.
using RegistryValueWriter = std::function<bool(HKEY root, const std::string& key, const char* name,
                                               DWORD type, const BYTE* data, DWORD size)>;

// The registry value writer of the platform (RegCreateKeyA, RegSetValueExA).
bool writeRegistryValue(HKEY root, const std::string& key, const char* name, DWORD type,
                        const BYTE* data, DWORD size);

// Writes the twelve values of the registration of the module at modulePath
// through write, in their fixed order, stopping at the first that fails; then
// unregisterPlugin removes what was written and the result is SELFREG_E_CLASS.
HRESULT writeRegistration(const std::string& modulePath, const RegistryValueWriter& write);

// Deletes the plug-in's keys, the event-notification key first and the class
// key last. A key that does not exist counts as deleted.
HRESULT unregisterPlugin();

#endif
