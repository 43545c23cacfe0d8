/*
 * Tests SettingsFile against one fixed help text: the option kinds fromHelp finds, how read turns
 * each file text into arguments or a message with its line, how readDayparts gathers daypart
 * values, the message for a missing file, and that lastValue takes the last pair. File cases
 * rewrite one file in a temporary directory, and output vectors start as {"untouched"} so a
 * refusal can be shown to leave them as they were.
 */
#include "receiver/settings_file.h"

#include "receiver/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// data, port and certificate take a value (an upper-case word follows) and quiet is a flag; the
// last line is indented deeper than two spaces, so its --not-an-option names nothing.
const char kHelp[] =
    "usage: qvreceiver serve --data DIR [options]\n"
    "\n"
    "options:\n"
    "  --data DIR              the data\n"
    "  --port P                the port\n"
    "  --quiet                 no access log\n"
    "  --certificate FILE      a certificate\n"
    "                          --not-an-option continues the line above\n";

// Joins with single spaces so a whole argument list compares as one string; "--data /srv/a b=c"
// cannot show whether "/srv/a b=c" is one argument.
std::string joined(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments) text += (text.empty() ? "" : " ") + argument;
    return text;
}

TEST(SettingsFileTest, OptionKindsComeFromTheHelpText) {
    SettingsFile::OptionKinds kinds = SettingsFile::fromHelp(kHelp);
    EXPECT_EQ(kinds("data"), SettingsFile::OptionKind::Value);
    EXPECT_EQ(kinds("port"), SettingsFile::OptionKind::Value);
    EXPECT_EQ(kinds("certificate"), SettingsFile::OptionKind::Value);
    EXPECT_EQ(kinds("quiet"), SettingsFile::OptionKind::Flag);
    EXPECT_EQ(kinds("not-an-option"), SettingsFile::OptionKind::Unknown);
    // "options" appears only in the "options:" heading, which does not start with "  --".
    EXPECT_EQ(kinds("options"), SettingsFile::OptionKind::Unknown);
}

TEST(SettingsFileTest, ReadsEachLineIntoArgumentsOrSaysWhereItIsWrong) {
    struct Case {
        const char* name;
        const char* text;
        const char* arguments;  // nullptr: refused
        const char* error;      // the message after "FILE:"
    } cases[] = {
        {"options in the file's order", "data = /var/lib/qv\nport=443\n", "--data /var/lib/qv --port 443", ""},
        {"comments, blank lines and spaces", "# the receiver\n\n   # indented\n  port  =  8443  \r\n", "--port 8443", ""},
        {"a value keeps its inner spaces and =", "data = /srv/a b=c\n", "--data /srv/a b=c", ""},
        {"a flag set to yes", "quiet = yes\n", "--quiet", ""},
        {"a flag set to no gives nothing", "quiet = no\nport = 1\n", "--port 1", ""},
        {"an empty file", "", "", ""},
        {"a line without =", "port 443\n", nullptr, "1: expected \"name = value\""},
        {"an unknown option", "data = x\nprot = 443\n", nullptr, "2: unknown option \"prot\""},
        {"an option written with its dashes", "--port = 443\n", nullptr, "1: unknown option \"--port\""},
        {"config names no further file", "config = /etc/other\n", nullptr, "1: unknown option \"config\""},
        {"an option given twice", "port = 1\nport = 2\n", nullptr, "2: \"port\" is given twice"},
        {"a flag with another value", "quiet = true\n", nullptr, "1: \"quiet\" is yes or no"},
        {"an option without its value", "port =\n", nullptr, "1: \"port\" needs a value"},
        {"daypart lines are no option, and may be repeated",
         "daypart = Drive Mon-Fri 06:00-10:00\nport = 1\ndaypart = Night Mon-Sun 00:00-06:00\n", "--port 1", ""},
    };
    // One directory serves every case; each case truncates and rewrites the same file.
    TempDir dir("qvsettings");
    SettingsFile::OptionKinds kinds = SettingsFile::fromHelp(kHelp);
    for (const Case& c : cases) {
        std::string path = dir.path() + "/qvreceiver.conf";
        // The temporary ofstream is destroyed at the end of the statement, so the text is flushed
        // and closed before read opens the file.
        std::ofstream(path, std::ios::trunc) << c.text;
        // Starting non-empty shows both that a success replaces the vector rather than appending
        // and that a refusal leaves it alone.
        std::vector<std::string> arguments = {"untouched"};
        std::string error;
        bool read = SettingsFile::read(path, kinds, arguments, error);
        if (c.arguments != nullptr) {
            EXPECT_TRUE(read) << c.name << ": " << error;
            EXPECT_EQ(joined(arguments), c.arguments) << c.name;
        } else {
            EXPECT_FALSE(read) << c.name;
            // A message is the path, a colon, the line number and the text, as the cases' error
            // field holds after "FILE:".
            EXPECT_EQ(error, path + ":" + c.error) << c.name;
            EXPECT_EQ(joined(arguments), "untouched") << c.name;
        }
    }
}

// The first case shows spaces around the name and the value trimmed while an inner double space
// stays, a commented daypart line skipped, and the port line ignored.
TEST(SettingsFileTest, DaypartLinesAreTheReportsTable) {
    TempDir dir("qvsettings");
    const struct {
        const char* text;
        std::vector<std::string> dayparts;  // empty and error: refused
        const char* error;
    } cases[] = {
        {"port = 443\n  daypart =  Drive  Mon-Fri 06:00-10:00 \n# daypart = Old Mon 00:00-01:00\ndaypart=Night Mon-Sun "
         "00:00-06:00\n",
         {"Drive  Mon-Fri 06:00-10:00", "Night Mon-Sun 00:00-06:00"}, ""},
        {"port = 443\nanything else = is not looked at\n", {}, ""},
        {"daypart = Drive Mon-Fri 06:00-10:00\ndaypart =\n", {}, "2: \"daypart\" needs a value"},
    };
    for (const auto& c : cases) {
        std::string path = dir.path() + "/qvreceiver.conf";
        std::ofstream(path, std::ios::trunc) << c.text;
        std::vector<std::string> dayparts = {"untouched"};
        std::string error;
        bool read = SettingsFile::readDayparts(path, dayparts, error);
        // A case is expected to succeed exactly when it has no expected message.
        EXPECT_EQ(read, *c.error == '\0') << c.text;
        if (read) {
            EXPECT_EQ(dayparts, c.dayparts) << c.text;
        } else {
            EXPECT_EQ(error, path + ":" + c.error);
            EXPECT_EQ(dayparts, std::vector<std::string>{"untouched"});
        }
    }
    std::vector<std::string> dayparts;
    std::string error;
    // A file that was never written in the directory gives the same cannot-read message as read.
    EXPECT_FALSE(SettingsFile::readDayparts(dir.path() + "/none", dayparts, error));
    EXPECT_NE(error.find("cannot read the settings file"), std::string::npos) << error;
}

TEST(SettingsFileTest, AMissingFileIsAClearError) {
    std::vector<std::string> arguments;
    std::string error;
    EXPECT_FALSE(SettingsFile::read("/nonexistent/qvreceiver.conf", SettingsFile::fromHelp(kHelp), arguments, error));
    // The text after the colon comes from strerror for the errno left by the failed open.
    EXPECT_EQ(error, "cannot read the settings file /nonexistent/qvreceiver.conf: No such file or directory");
}

// "--quiet" has no value, yet the pairs stay aligned: "--certificate" appears twice and the later
// one wins, and "--key", never given, gives "".
TEST(SettingsFileTest, TheCommandLineReadAfterTheFileWins) {
    std::vector<std::string> arguments = {"--certificate", "/etc/a.crt", "--quiet", "--port", "1",
                                          "--certificate", "/etc/b.crt"};
    EXPECT_EQ(SettingsFile::lastValue(arguments, "--certificate"), "/etc/b.crt");
    EXPECT_EQ(SettingsFile::lastValue(arguments, "--port"), "1");
    EXPECT_EQ(SettingsFile::lastValue(arguments, "--key"), "");
}

}  // namespace
