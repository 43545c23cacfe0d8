/*
 * Checks formatTime against fixed texts, relying on the folder's test environment, which sets TZ
 * to UTC for every test.
 */
#include "support/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

TEST(TimeTextTest, LocalTimeMonthFirst) {
    struct Case {
        __time32_t time;
        const char* expected;
    } cases[] = {
        {988031109, "04/23/2001 13:05:09"},
        {0, "01/01/1970 00:00:00"},
        {2147483647, "01/19/2038 03:14:07"},
        {951782400, "02/29/2000 00:00:00"},
    };
    std::string out;
    for (const Case& c : cases) {
        formatTime(c.time, out);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(TimeTextTest, UsesTheLocalZone) {
    // In the POSIX TZ form, QVT-2 means local time is UTC plus two hours, so 13:05:09 becomes
    // 15:05:09; TZ goes back to UTC before the check.
    setenv("TZ", "QVT-2", 1);  // two hours east of UTC
    tzset();
    std::string out;
    formatTime(988031109, out);
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(out, "04/23/2001 15:05:09");
}

}  // namespace
