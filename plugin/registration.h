// Writing and removing the registry entries that make the media server load
// the plug-in. Both return S_OK or SELFREG_E_CLASS and never throw.
#ifndef QV_PLUGIN_REGISTRATION_H
#define QV_PLUGIN_REGISTRATION_H

#include <windows.h>
#include <olectl.h>

// Registers the module loaded under the file name "wmt_qvaudit.dll". A module
// loaded under another name is refused and nothing is written; a failing write
// removes what was written before it.
HRESULT registerPlugin();

// Deletes the plug-in's keys, the event-notification key first and the class
// key last. A key that does not exist counts as deleted.
HRESULT unregisterPlugin();

#endif
