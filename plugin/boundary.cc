#include "plugin/boundary.h"

#include "support/error_log.h"
#include "support/error_texts.h"
#include "support/startup_paths.h"

bool errorLogReachable()
{
    return StartupPaths::exists();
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
