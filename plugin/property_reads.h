// Reading values from the media server's property maps.
//
// A value the server does not provide (a failed read, or a VARIANT of another
// type than the one asked for) is a normal event: once the plug-in has started
// up the read reports "Failed to provide data for : " + name, and in every case
// it throws QVWIMPNoDataException. Safe on any thread; keeps no state.
#ifndef QV_PLUGIN_PROPERTY_READS_H
#define QV_PLUGIN_PROPERTY_READS_H

#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <string>

#include "plugin/media_server_interfaces.h"

// The text value of `name` as 8-bit text (see toNarrowText).
std::string readTextProperty(IPropertyMap* map, LPCOLESTR name);

// The 32-bit integer value of `name`, its bits unchanged (an IPv4 address
// stays in network byte order).
uint32_t readNumberProperty(IPropertyMap* map, LPCOLESTR name);

// A zero-terminated wide text as 8-bit text: a character below 256 becomes the
// byte of the same value, any other character (a surrogate pair counts as one)
// becomes '?'. A null pointer gives the empty text.
std::string toNarrowText(LPCOLESTR text);

#endif
