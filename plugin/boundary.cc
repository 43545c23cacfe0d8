#include "plugin/boundary.h"

#include "support/error_log.h"
#include "support/error_texts.h"
#include "support/startup_paths.h"

bool errorLogReachable()
{
    // The module directory stays known once a start-up found it, also after
    // the last plug-in object went (the heartbeat thread still reports).
    return StartupPaths::exists() || !moduleDirectory().empty();
}

void reportAtBoundary(const char* text) noexcept
{
    try {
        if (errorLogReachable())
            reportError(text);
    } catch (...) {
    }
}

void reportAtBoundary(const std::string& text) noexcept
{
    reportAtBoundary(text.c_str());
}

void reportHResultAtBoundary(HRESULT hr) noexcept
{
    try {
        if (errorLogReachable())
            reportHResult(hr);
    } catch (...) {
    }
}
