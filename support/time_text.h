#ifndef QV_SUPPORT_TIME_TEXT_H
#define QV_SUPPORT_TIME_TEXT_H

#include <windows.h>

#include <string>

// out = t as local time on the process clock, "MM/DD/YYYY hh:mm:ss" (month
// first). A time the clock cannot convert gives "00/00/0000 00:00:00".
void formatTime(__time32_t t, std::string& out);

#endif
