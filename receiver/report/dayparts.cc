// The dayparts of audience_report.h: the table an operator starts from, and
// its text form.
#include "receiver/report/audience_report.h"

#include <cstdio>

namespace {

const char* const kDayNames[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

int dayNumber(const std::string& name) {
    for (int day = 0; day < 7; ++day) {
        if (name == kDayNames[day]) return day;
    }
    return -1;
}

// "Mon-Fri", "Sat", "Mon,Wed,Fri-Sun"; a range may wrap past Sunday ("Fri-Mon").
bool parseDays(const std::string& text, uint8_t& days) {
    days = 0;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t comma = text.find(',', at);
        std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        std::size_t dash = item.find('-');
        int first = dayNumber(item.substr(0, dash));
        int last = dash == std::string::npos ? first : dayNumber(item.substr(dash + 1));
        if (first < 0 || last < 0) return false;
        for (int day = first;; day = (day + 1) % 7) {
            days |= static_cast<uint8_t>(1u << day);
            if (day == last) break;
        }
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return days != 0;
}

// "HH:MM" on a quarter-hour, 00:00 to 24:00, as a quarter of the day.
bool parseQuarter(const std::string& text, int& quarter) {
    if (text.size() != 5 || text[2] != ':') return false;
    for (std::size_t i : {0, 1, 3, 4}) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    int hours = (text[0] - '0') * 10 + (text[1] - '0');
    int minutes = (text[3] - '0') * 10 + (text[4] - '0');
    if (minutes % 15 != 0 || minutes > 45 || hours > 24 || (hours == 24 && minutes != 0)) return false;
    quarter = hours * 4 + minutes / 15;
    return true;
}

std::string quarterText(int quarter) {
    char text[32];
    snprintf(text, sizeof text, "%02d:%02d", quarter / 4, quarter % 4 * 15);
    return text;
}

std::string daysText(uint8_t days) {
    if (days == 0x7f) return "Mon-Sun";
    std::string text;
    for (int day = 0; day < 7;) {
        if (!(days & (1u << day))) {
            ++day;
            continue;
        }
        int last = day;
        while (last + 1 < 7 && (days & (1u << (last + 1)))) ++last;
        if (!text.empty()) text += ',';
        text += kDayNames[day];
        if (last > day) text += std::string("-") + kDayNames[last];
        day = last + 1;
    }
    return text;
}

Daypart daypart(const char* name, uint8_t days, int firstHour, int endHour) {
    Daypart d;
    d.name = name;
    d.weekdays = days;
    d.firstQuarter = firstHour * 4;
    d.endQuarter = endHour * 4;
    return d;
}

}  // namespace

bool Daypart::holds(int weekday, int quarterOfDay) const {
    return (weekdays >> weekday & 1) != 0 && quarterOfDay >= firstQuarter && quarterOfDay < endQuarter;
}

std::vector<Daypart> defaultDayparts() {
    const uint8_t kAll = 0x7f, kWeekdays = 0x1f, kWeekend = 0x60;
    return {daypart("Mon-Sun 06-24", kAll, 6, 24),     daypart("Mon-Fri 06-10", kWeekdays, 6, 10),
            daypart("Mon-Fri 10-15", kWeekdays, 10, 15), daypart("Mon-Fri 15-19", kWeekdays, 15, 19),
            daypart("Mon-Fri 19-24", kWeekdays, 19, 24), daypart("Sat-Sun 06-24", kWeekend, 6, 24),
            daypart("Whole day", kAll, 0, 24)};
}

bool parseDaypart(const std::string& text, Daypart& result, std::string& error) {
    // The name may hold spaces: the days and the times are the last two words.
    std::vector<std::string> words;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t first = text.find_first_not_of(" \t", at);
        if (first == std::string::npos) break;
        std::size_t last = text.find_first_of(" \t", first);
        words.push_back(text.substr(first, last == std::string::npos ? std::string::npos : last - first));
        at = last == std::string::npos ? text.size() : last;
    }
    if (words.size() < 3) {
        error = "a daypart is NAME DAYS HH:MM-HH:MM, e.g. \"Drive Mon-Fri 06:00-10:00\"";
        return false;
    }
    Daypart d;
    std::size_t nameEnd = text.rfind(words[words.size() - 2]);
    d.name = text.substr(0, nameEnd);
    d.name.erase(d.name.find_last_not_of(" \t") + 1);
    d.name.erase(0, d.name.find_first_not_of(" \t"));
    for (unsigned char c : d.name) {
        if (c < 0x20 || c == 0x7f) {
            error = "a daypart's name has no control characters";
            return false;
        }
    }
    if (!parseDays(words[words.size() - 2], d.weekdays)) {
        error = "a daypart's days are Mon, Tue, Wed, Thu, Fri, Sat, Sun, ranges of them (Mon-Fri) or lists "
                "(Mon,Wed,Fri): not \"" + words[words.size() - 2] + "\"";
        return false;
    }
    const std::string& times = words.back();
    std::size_t dash = times.find('-');
    if (dash == std::string::npos || !parseQuarter(times.substr(0, dash), d.firstQuarter) ||
        !parseQuarter(times.substr(dash + 1), d.endQuarter)) {
        error = "a daypart's times are HH:MM-HH:MM on quarter-hours, 24:00 the end of the day: not \"" + times + "\"";
        return false;
    }
    if (d.firstQuarter >= d.endQuarter) {
        error = "a daypart ends after it starts, within one day: not \"" + times + "\"";
        return false;
    }
    result = d;
    return true;
}

std::string daypartText(const Daypart& d) {
    return d.name + " " + daysText(d.weekdays) + " " + quarterText(d.firstQuarter) + "-" + quarterText(d.endQuarter);
}

int weekdayOf(int64_t day) {
    int64_t weekday = (day + 3) % 7;
    return static_cast<int>(weekday < 0 ? weekday + 7 : weekday);
}
