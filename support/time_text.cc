/*
 * Converts a 32-bit time to local time with _localtime32_s and prints it month first, giving a
 * fixed all-zero text when conversion fails.
 */
#include "support/time_text.h"

#include <cstdio>
#include <ctime>

void formatTime(__time32_t t, std::string& out) {
    struct tm local = {};
    char text[64];
    if (_localtime32_s(&local, &t) != 0) {
        out = "00/00/0000 00:00:00";
        return;
    }
    std::snprintf(text, sizeof text, "%2.2d/%2.2d/%4.4d %2.2d:%2.2d:%2.2d", local.tm_mon + 1,
                  local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    out = text;
}
