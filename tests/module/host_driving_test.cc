// qvhost drives the registered module as a media server does: only the event
// kinds the plug-in asked for, and events of several server threads at once.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/module/module_host.h"

namespace fs = std::filesystem;

namespace {

class HostDriving : public ::testing::Test {
protected:
    void SetUp() override
    {
        box.writeSettings();
        std::string output;
        ASSERT_EQ(0, runProgram("qvregsvr", {box.installModule()}, output)) << output;
    }
    int play(const std::string& scenario, std::string& output)
    {
        return playScenario(box, scenario, output);
    }
    ModuleSandbox box;
};

TEST_F(HostDriving, HelpIsNoError)
{
    std::string output;
    EXPECT_EQ(0, runProgram("qvhost", {"--help"}, output));
    EXPECT_EQ(0u, output.find("usage: qvhost")) << output;
    EXPECT_NE(std::string::npos, output.find("together")) << output;
}

// A kind the plug-in did not ask for is a scenario error found before any
// event is delivered.
TEST_F(HostDriving, AnEventOfAKindNotAskedForIsAScenarioError)
{
    std::string output;
    EXPECT_EQ(2, play("event 2 user=1\n"
                      "event 4 user=5 ip=10.1.2.3 proto=RTSP name=/a\n"
                      "at 10\n"
                      "event 9 user=5\n",
                      output));
    EXPECT_NE(std::string::npos, output.find("line 4: no plug-in asked for events of kind 9")) << output;
    EXPECT_FALSE(fs::exists(box.serverDir())) << "the start-up event was delivered";
    EXPECT_EQ("", readAll(box.root + "/truth.txt"));
}

// Visits opened and closed in together blocks on eight server threads are each
// recorded once, as their truth lines say.
TEST_F(HostDriving, EventsTogetherAreEachRecordedOnce)
{
    std::string scenario = "event 2 user=1\nat 5\ntogether\n";
    for (int t = 1; t <= 8; ++t)
        scenario += "event 4 thread=" + std::to_string(t) + " user=" + std::to_string(100 + t) +
            " guid={12345678-9ABC-DEF0-1234-56789ABCDE" + std::to_string(10 + t) +
            "} ip=10.0.0." + std::to_string(t) + " proto=RTSP name=/together/" + std::to_string(t) + "\n";
    scenario += "end\nat 40\ntogether\n";
    for (int t = 1; t <= 8; ++t)
        scenario += "event 5 thread=" + std::to_string(t) + " user=" + std::to_string(100 + t) + "\n";
    scenario += "end\nat 1000\n";
    std::string output;
    ASSERT_EQ(0, play(scenario, output)) << output;
    std::string truth = readAll(box.root + "/truth.txt");
    EXPECT_EQ(8u, countOf(truth, "\t1000000005\t1000000040\t/together/")) << truth;
    std::string text = box.finishedText();
    for (int t = 1; t <= 8; ++t)
        EXPECT_EQ(1u, countOf(text, "/together/" + std::to_string(t))) << text;
}

}  // namespace
