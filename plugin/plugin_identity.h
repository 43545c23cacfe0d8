// The fixed identity of the plug-in: its class identifier, ProgID, module file
// name, registry locations and the texts it registers.
#ifndef QV_PLUGIN_PLUGIN_IDENTITY_H
#define QV_PLUGIN_PLUGIN_IDENTITY_H

#include <windows.h>
#include <objbase.h>

#include <string>

// {7C1E5A94-3B2D-4F61-9A8E-2D4C6B1F0E37}
inline const CLSID CLSID_QVAuditPlugin = {
    0x7C1E5A94, 0x3B2D, 0x4F61, {0x9A, 0x8E, 0x2D, 0x4C, 0x6B, 0x1F, 0x0E, 0x37}};

extern const char* const kModuleFileName;      // "wmt_qvaudit.dll"
extern const char* const kPluginProgId;        // "Quorvel.WindowsMediaServerPlugin.1"
extern const char* const kEventNotificationKey;  // under HKEY_LOCAL_MACHINE
extern const char* const pluginDescription;
extern const char* const kPluginAuthor;
extern const char* const kPluginCopyright;

// A GUID written in braces, 8-4-4-4-12, with upper- or lower-case hexadecimal.
std::string guidText(const GUID& guid, bool upperCase);

#endif
