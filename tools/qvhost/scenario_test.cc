/*
 * Checks parseScenario on a scenario that uses every command, on malformed lines with their exact
 * messages, and on together blocks, and checks fieldText escaping. expectEachRejected runs a table
 * of Malformed cases. It also checks that a failing parse leaves the vector empty even when it
 * held a command before.
 */
#include "tools/qvhost/scenario.h"

#include <gtest/gtest.h>

namespace {

TEST(Scenario, ParsesEveryCommand)
{
    // Covers a comment, a blank line, an indented CRLF line and a last line without a newline; the
    // 13 lines give 11 commands.
    const char* text =
        "# a comment\n"
        "\n"
        "  at 0\r\n"
        "event 2 user=0\n"
        "event 4 thread=3 user=4294967295 guid=%7B1%7D ip=127.0.0.1 proto=RTSP "
        "name=Tom%20%26%20Jerry%27s%u263A no-presentation-map\n"
        "event -7 no-user-map\n"
        "at 3600\n"
        "release\n"
        "disk-free 1024\n"
        "disk-free real\n"
        "fail-create .new\n"
        "fail-rename off\n"
        "admin-control off";
    std::vector<ScenarioCommand> c;
    std::string error;
    ASSERT_TRUE(parseScenario(text, c, error)) << error;
    ASSERT_EQ(11u, c.size());
    EXPECT_EQ(ScenarioCommand::At, c[0].type);
    EXPECT_EQ(3, c[0].line);

    EXPECT_EQ(2, c[1].kind);
    EXPECT_TRUE(c[1].hasUser);
    EXPECT_EQ(0u, c[1].user);
    EXPECT_FALSE(c[1].hasGuid || c[1].hasAddress || c[1].hasProtocol || c[1].hasName);
    // An event without thread= gets thread 1.
    EXPECT_EQ(1, c[1].thread);

    const ScenarioCommand& open = c[2];
    EXPECT_EQ(4, open.kind);
    EXPECT_EQ(3, open.thread);
    EXPECT_EQ(4294967295u, open.user);
    EXPECT_EQ(u"{1}", open.guid);
    const uint8_t loopback[4] = {127, 0, 0, 1};
    EXPECT_EQ(0, memcmp(loopback, open.address, 4));
    EXPECT_EQ(u"RTSP", open.protocol);
    // %20, %26 and %27 are two-digit byte escapes, and %u263A is a four-digit UTF-16 unit.
    EXPECT_EQ(u"Tom & Jerry's\u263A", open.name);
    EXPECT_TRUE(open.userMap);
    EXPECT_FALSE(open.presentationMap);

    EXPECT_EQ(-7, c[3].kind);
    EXPECT_FALSE(c[3].userMap);
    EXPECT_EQ(3600, c[4].seconds);
    EXPECT_EQ(ScenarioCommand::Release, c[5].type);
    EXPECT_EQ(1024u, c[6].bytes);
    EXPECT_TRUE(c[7].real);
    EXPECT_EQ(".new", c[8].text);
    // fail-rename off leaves text empty, which means off.
    EXPECT_EQ("", c[9].text);
    EXPECT_FALSE(c[10].on);
}

// A scenario text and the error that parsing it must report.
struct Malformed {
    const char* text;
    const char* error;
};

// Each text is refused with its error, and leaves no commands behind.
template <size_t N>
void expectEachRejected(const Malformed (&cases)[N])
{
    for (const Malformed& c : cases) {
        // The vector starts with one command, so the check below shows that parseScenario clears
        // it on failure.
        std::vector<ScenarioCommand> commands(1);
        std::string error;
        EXPECT_FALSE(parseScenario(c.text, commands, error)) << c.text;
        EXPECT_EQ(c.error, error) << c.text;
        EXPECT_TRUE(commands.empty());
    }
}

TEST(Scenario, ReportsTheFirstMalformedLine)
{
    const Malformed cases[] = {
        {"at 5\nat 4\n", "line 2: at 4 would move the clock back"},
        {"at -1", "line 1: at needs one number of seconds"},
        {"at 1 2", "line 1: at needs one number of seconds"},
        {"event", "line 1: event needs a kind"},
        {"event 4x", "line 1: event needs a kind"},
        {"event 2147483648", "line 1: event needs a kind"},
        {"event 4 thread=0", "line 1: thread must be 1 to 64"},
        {"event 4 thread=65", "line 1: thread must be 1 to 64"},
        {"event 4 user=4294967296", "line 1: user must be 0 to 4294967295"},
        {"event 4 user=-1", "line 1: user must be 0 to 4294967295"},
        {"event 4 ip=1.2.3", "line 1: ip must be A.B.C.D"},
        {"event 4 ip=1.2.3.256", "line 1: ip must be A.B.C.D"},
        {"event 4 ip=1..2.3", "line 1: ip must be A.B.C.D"},
        {"event 4 name=%2", "line 1: bad percent escape in name"},
        {"event 4 guid=%u12G4", "line 1: bad percent escape in guid"},
        {"event 4 user=1 user=2", "line 1: user given twice"},
        {"event 4 colour=red", "line 1: unknown event argument colour"},
        {"event 4 no-user-map=1", "line 1: no-user-map takes no value"},
        {"event 4 name", "line 1: name needs a value"},
        {"release now", "line 1: release takes no argument"},
        {"disk-free lots", "line 1: disk-free needs a number of bytes or real"},
        {"fail-create", "line 1: fail-create needs one text or off"},
        {"fail-rename %00", "line 1: fail-rename text must be bytes 1 to 255"},
        {"admin-control maybe", "line 1: admin-control needs on or off"},
        {"\n\n# fine\nsleep 3", "line 4: unknown command sleep"},
    };
    expectEachRejected(cases);
}

TEST(Scenario, TogetherBlocksGroupTheirEvents)
{
    const char* text =
        "event 2 user=1\n"
        "at 5\n"
        "together\n"
        "event 4 thread=1 user=10\n"
        "  # a comment inside\n"
        "event 4 thread=2 user=11\n"
        "end\n"
        "event 5 thread=1 user=10\n"
        "together\n"
        "event 5 thread=2 user=11\n"
        "end\n"
        "together\n"
        "end\n";
    std::vector<ScenarioCommand> c;
    std::string error;
    ASSERT_TRUE(parseScenario(text, c, error)) << error;
    ASSERT_EQ(6u, c.size());
    // The third, empty block uses number 3 but yields no command, so the six commands carry 0, 0,
    // 1, 1, 0, 2.
    const int expected[] = {0, 0, 1, 1, 0, 2};
    for (size_t i = 0; i < c.size(); ++i)
        EXPECT_EQ(expected[i], c[i].together) << "command " << i;
    EXPECT_EQ(11u, c[3].user);
    EXPECT_EQ(6, c[3].line);
}

TEST(Scenario, TogetherBlocksHoldEventsOnly)
{
    const Malformed cases[] = {
        {"together\nat 5\nend\n", "line 2: only events may stand between together and end"},
        {"together\nrelease\nend\n", "line 2: only events may stand between together and end"},
        {"together\nevent 4\ntogether\n", "line 3: together inside the together of line 1"},
        {"event 4\nend\n", "line 2: end without together"},
        {"at 1\ntogether\nevent 4\n", "line 2: together without end"},
        {"together now\nend\n", "line 1: together takes no argument"},
        {"together\nend 1\n", "line 2: end takes no argument"},
    };
    expectEachRejected(cases);
}

TEST(Scenario, FieldTextEscapesWhatWouldBreakALine)
{
    EXPECT_EQ("a%09b%0A%25%20c%E9?", fieldText(u"a\tb\n% c\u00e9\u263A"));
    EXPECT_EQ("{12345678-9ABC}", fieldText(u"{12345678-9ABC}"));
}

}  // namespace
