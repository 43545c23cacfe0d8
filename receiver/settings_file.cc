/*
 * Turns a settings file of "name = value" lines into command-line arguments, checking each name
 * against option kinds that fromHelp takes from a help text's "  --name" lines. read and
 * readDayparts each scan the whole file on their own: read skips daypart lines and refuses
 * anything unknown, repeated or malformed, while readDayparts looks at daypart lines only. Both
 * collect into a local vector and assign the caller's vector only once the whole file has been
 * read without error, so a refusal leaves it as it was. lastValue then picks an option's value
 * from the joined file and command-line arguments.
 */
#include "receiver/settings_file.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace {

// Strips spaces, tabs and carriage returns at both ends, so a file with CRLF line ends reads like
// one with LF; an all-blank line gives "".
std::string trimmed(const std::string& text) {
    std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// A name with an upper-case letter, an underscore, an inner space or any other character is
// refused here, before the kinds are asked.
bool validName(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-'))
            return false;
    }
    return true;
}

const char kDaypart[] = "daypart";

}  // namespace

SettingsFile::OptionKinds SettingsFile::fromHelp(const std::string& helpText) {
    std::set<std::string> flags;
    std::set<std::string> values;
    std::istringstream lines(helpText);
    std::string line;
    while (std::getline(lines, line)) {
        // Only lines starting with exactly two spaces and "--" count, so a deeper-indented
        // continuation line that mentions "--something" is skipped.
        if (line.compare(0, 4, "  --") != 0) continue;
        std::size_t end = line.find(' ', 4);
        std::string name = line.substr(4, end == std::string::npos ? std::string::npos : end - 4);
        // A value option needs a space and then an upper-case letter right after the name: "
        // --port P" is Value, while "  --quiet      no access log" has a second space there and is
        // a Flag.
        bool takesValue = end != std::string::npos && end + 1 < line.size() &&
                          std::isupper(static_cast<unsigned char>(line[end + 1]));
        (takesValue ? values : flags).insert(name);
    }
    // The lambda holds its own copies of both sets, so it outlives the help text; a name seen both
    // ways counts as Value.
    return [flags, values](const std::string& name) {
        if (values.count(name)) return OptionKind::Value;
        if (flags.count(name)) return OptionKind::Flag;
        return OptionKind::Unknown;
    };
}

bool SettingsFile::read(const std::string& path, const OptionKinds& kinds, std::vector<std::string>& arguments,
                        std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = "cannot read the settings file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> read;
    std::set<std::string> seen;
    std::string line;
    // number counts blank and comment lines too, so every message points at the file's real line.
    for (int number = 1; std::getline(file, line); ++number) {
        std::string where = path + ":" + std::to_string(number) + ": ";
        std::string content = trimmed(line);
        if (content.empty() || content[0] == '#') continue;
        std::size_t equals = content.find('=');
        if (equals == std::string::npos) {
            error = where + "expected \"name = value\"";
            return false;
        }
        std::string name = trimmed(content.substr(0, equals));
        std::string value = trimmed(content.substr(equals + 1));
        // Checked before the duplicate test, so daypart may appear any number of times without
        // being an option.
        if (name == kDaypart) continue;
        OptionKind kind = validName(name) ? kinds(name) : OptionKind::Unknown;
        // "config" is refused even when the help lists it, so one settings file cannot name
        // another.
        if (name == "config" || kind == OptionKind::Unknown) {
            error = where + "unknown option \"" + name + "\"";
            return false;
        }
        if (!seen.insert(name).second) {
            error = where + "\"" + name + "\" is given twice";
            return false;
        }
        if (kind == OptionKind::Flag) {
            if (value != "yes" && value != "no") {
                error = where + "\"" + name + "\" is yes or no";
                return false;
            }
            // A flag set to no gives no argument but is still marked seen, so giving it again is
            // refused.
            if (value == "yes") read.push_back("--" + name);
            continue;
        }
        if (value.empty()) {
            error = where + "\"" + name + "\" needs a value";
            return false;
        }
        read.push_back("--" + name);
        read.push_back(value);
    }
    // getline stops with eof and fail set at a normal end; only bad marks a read error.
    if (file.bad()) {
        error = "cannot read the settings file " + path;
        return false;
    }
    arguments = std::move(read);
    return true;
}

bool SettingsFile::readDayparts(const std::string& path, std::vector<std::string>& dayparts, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = "cannot read the settings file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> read;
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        std::string content = trimmed(line);
        if (content.empty() || content[0] == '#') continue;
        std::size_t equals = content.find('=');
        // Lines without "=" or with another name are passed over silently, unlike in read.
        if (equals == std::string::npos || trimmed(content.substr(0, equals)) != kDaypart) continue;
        std::string value = trimmed(content.substr(equals + 1));
        if (value.empty()) {
            error = path + ":" + std::to_string(number) + ": \"daypart\" needs a value";
            return false;
        }
        read.push_back(value);
    }
    if (file.bad()) {
        error = "cannot read the settings file " + path;
        return false;
    }
    dayparts = std::move(read);
    return true;
}

std::string SettingsFile::lastValue(const std::vector<std::string>& arguments, const std::string& name) {
    std::string value;
    // The bound i + 1 < size ignores a name that is the last element with no value after it; ++i
    // skips the value, so a value spelled like the name is never taken for it. With {"--port",
    // "1", "--port", "2"} the loop takes "1", then "2".
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == name) value = arguments[++i];
    }
    return value;
}
