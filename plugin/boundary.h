// The failure ladder that ends every method the media server calls, so that no
// exception ever reaches the server.
#ifndef QV_PLUGIN_BOUNDARY_H
#define QV_PLUGIN_BOUNDARY_H

#include <windows.h>

#include <new>
#include <string>

#include "support/qv_exception.h"

// True when a report can reach the error log: a start-up has found the
// plug-in's directory. Before that a report would fix the settings and the
// error log on an unknown directory for the life of the process, so the
// boundary drops it instead.
bool errorLogReachable();

// Reports `text` when the error log is reachable. Never throws: a failure of the
// error log itself stays here.
void reportAtBoundary(const char* text) noexcept;
void reportAtBoundary(const std::string& text) noexcept;
void reportHResultAtBoundary(HRESULT hr) noexcept;

enum class NoDataRung { Silent, Reported };

// Runs `body` and turns whatever it throws into one error-log line:
// std::bad_alloc -> "Low memory!", an HRESULT -> "Unknown HRESULT error" with its
// suffix, QVWIMPNoDataException -> nothing (with NoDataRung::Silent),
// QVException -> its message, anything else -> "Unhandled exception".
template <class Body>
void runAtBoundary(NoDataRung noData, Body&& body) noexcept
{
    try {
        try {
            body();
        } catch (const std::bad_alloc&) {
            reportAtBoundary("Low memory!");
        } catch (HRESULT hr) {
            reportHResultAtBoundary(hr);
        } catch (const QVWIMPNoDataException& e) {
            if (noData == NoDataRung::Reported)
                reportAtBoundary(e.what());
        } catch (const QVException& e) {
            reportAtBoundary(e.what());
        } catch (...) {
            reportAtBoundary("Unhandled exception");
        }
    } catch (...) {
        // Copying a caught exception's text can itself run out of memory.
    }
}

#endif
