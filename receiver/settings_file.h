// The settings file of `qvreceiver serve --config FILE`: the serve options an
// installed receiver keeps in /etc/qvreceiver/qvreceiver.conf instead of on
// its command line.
#ifndef QV_RECEIVER_SETTINGS_FILE_H
#define QV_RECEIVER_SETTINGS_FILE_H

#include <functional>
#include <string>
#include <vector>

// One "name = value" line per option, where name is a long option of the
// command line without its dashes ("port = 443"); blank lines and lines whose
// first non-blank character is "#" are skipped. An option that takes no value
// (a flag) is written "name = yes" or "name = no". Spaces around the name and
// the value are dropped; the value is everything else after the first "=".
class SettingsFile {
public:
    enum class OptionKind { Unknown, Flag, Value };
    using OptionKinds = std::function<OptionKind(const std::string& name)>;

    // What kind each option of a command's help text is: a line that starts
    // with "  --name" names an option; it takes a value when an upper-case
    // word follows the name ("  --port P"), and is a flag otherwise.
    static OptionKinds fromHelp(const std::string& helpText);

    // Reads path into command-line arguments ("--port", "443"; a flag set to
    // yes gives "--quiet" alone, one set to no gives nothing), in the file's
    // order. False with a message naming the file and line when the file
    // cannot be read, a line has no "=", an option is unknown, given twice or
    // is "config", or a flag's value is neither yes nor no; arguments is then
    // left untouched.
    static bool read(const std::string& path, const OptionKinds& kinds, std::vector<std::string>& arguments,
                     std::string& error);

    // The values of the file's daypart lines, in its order (none: the
    // reports keep their default table). Other lines are not looked at. False
    // with a message naming the file and line when the file cannot be read or
    // a daypart line has no value.
    static bool readDayparts(const std::string& path, std::vector<std::string>& dayparts, std::string& error);

    // The value of the last "--name VALUE" pair in arguments, or "" when there
    // is none: the command line, read after the file, wins.
    static std::string lastValue(const std::vector<std::string>& arguments, const std::string& name);
};

#endif
