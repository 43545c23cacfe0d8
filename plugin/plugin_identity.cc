/*
 * Defines the plug-in's fixed registration texts and writes a GUID as braced text.
 */
#include "plugin/plugin_identity.h"

#include <cstdio>

const char* const kModuleFileName = "wmt_qvaudit.dll";
const char* const kPluginProgId = "Quorvel.WindowsMediaServerPlugin.1";
const char* const kEventNotificationKey =
    "Software\\Microsoft\\NetShow\\Servers\\Default\\Event Notification\\QVWimpPlugin";
const char* const pluginDescription = "Quorvel audit plug-in for Windows Media Services";
const char* const kPluginAuthor = "Quorvel";
const char* const kPluginCopyright = "Copyright (c) Quorvel. All rights reserved.";

std::string guidText(const GUID& guid, bool upperCase)
{
    const char* format = upperCase
        ? "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
        : "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}";
    // A braced GUID is 38 characters, which with the terminating null fits in 40.
    char text[40];
    // Data1 is cast to unsigned long for %lX, and Data2 and Data3 to unsigned for %X; each Data4
    // byte takes one two-digit field.
    std::snprintf(text, sizeof text, format, static_cast<unsigned long>(guid.Data1),
                  static_cast<unsigned>(guid.Data2), static_cast<unsigned>(guid.Data3),
                  guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}
