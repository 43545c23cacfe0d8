// qvregsvr and qvhost as separate processes, the way an operator runs them.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/module/module_host.h"

namespace fs = std::filesystem;

namespace {

// Fixture that sets up each test as an operator would: settings written, the module copied into
// the sandbox, and qvregsvr run as its own process. A non-zero exit aborts the test and prints
// qvregsvr's output.
class HostProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        box.writeSettings();
        modulePath = box.installModule();
        std::string output;
        ASSERT_EQ(0, runProgram("qvregsvr", {modulePath}, output)) << output;
        // qvregsvr prints the export's HRESULT in hex, so an all-zero value is a successful
        // registration.
        EXPECT_EQ("DllRegisterServer: 0x00000000\n", output);
    }
    // Every play goes through playScenario, so each one uses the simulated clock starting at
    // 1000000000 and writes truth.txt in the sandbox.
    int play(const std::string& scenario, std::string& output)
    {
        return playScenario(box, scenario, output);
    }
    ModuleSandbox box;
    std::string modulePath;
};

TEST_F(HostProcess, PlaysAScenarioAndWritesTheTruth)
{
    std::string output;
    // The first two events come before the kind 2 start-up, so /before/start must be dropped. User
    // 5 opens at the epoch, "at 40" moves the clock to the epoch plus 40 before the close, and "at
    // 1000" gives the heartbeat time to finish the file that is read below.
    ASSERT_EQ(0, play("# dropped: before the start-up\n"
                      "event 4 user=1 ip=10.0.0.1 proto=RTSP name=/before/start\n"
                      "event 2 user=0\n"
                      "event 4 thread=2 user=5 guid={12345678-9ABC-DEF0-1234-56789ABCDEF0} "
                      "ip=10.1.2.3 proto=RTSP name=Tom%20%26%20Jerry\n"
                      "at 40\n"
                      "event 5 thread=2 user=5\n"
                      "at 1000\n",
                      output))
        << output;
    // The truth line is tab-separated: user, GUID, open time, close time, name. Its name shows %26
    // decoded to & while %20 is kept; the finished log holds the name with spaces decoded and &
    // written as &amp;.
    EXPECT_EQ("5\t{12345678-9ABC-DEF0-1234-56789ABCDEF0}\t1000000000\t1000000040\tTom%20&%20Jerry\n",
              readAll(box.root + "/truth.txt"));
    std::string text = box.finishedText();
    EXPECT_EQ(1u, countOf(text, "Tom &amp; Jerry"));
    EXPECT_EQ(1u, countOf(text, "wmt-12345678-9ABC-DEF0-1234-56789ABCDEF0"));
    EXPECT_EQ(0u, countOf(text, "/before/start"));

    // Unregistering twice succeeds; afterwards the host finds no plug-in.
    EXPECT_EQ(0, runProgram("qvregsvr", {"/u", modulePath}, output)) << output;
    // Only the second call's output is compared, because runProgram clears output on every call.
    EXPECT_EQ(0, runProgram("qvregsvr", {"/u", modulePath}, output)) << output;
    EXPECT_EQ("DllUnregisterServer: 0x00000000\n", output);
    // With no plug-in registered, qvhost exits with 1 and says so.
    EXPECT_EQ(1, play("event 2 user=0\n", output));
    EXPECT_NE(std::string::npos, output.find("qvhost: no")) << output;
}

TEST_F(HostProcess, AMalformedScenarioDeliversNothing)
{
    std::string output;
    EXPECT_EQ(2, play("event 2 user=0\nat 10\nevent 4 user=5 ip=10.1.2\n", output));
    EXPECT_NE(std::string::npos, output.find("line 3: ip must be A.B.C.D")) << output;
    EXPECT_FALSE(fs::exists(box.serverDir()));
    EXPECT_FALSE(fs::exists(box.root + "/truth.txt"));
}

TEST_F(HostProcess, BadUsageIsExplained)
{
    std::string output;
    // Exit 64 means bad usage: no module path, a load missing one of its three options, or a
    // --clock value that is not a number. Exit 2 means a module path that does not exist.
    EXPECT_EQ(64, runProgram("qvregsvr", {}, output));
    EXPECT_NE(std::string::npos, output.find("usage: qvregsvr")) << output;
    EXPECT_EQ(2, runProgram("qvregsvr", {box.root + "/missing.dll"}, output));
    EXPECT_EQ(64, runProgram("qvhost", {"load", "--clients", "10"}, output));
    EXPECT_NE(std::string::npos, output.find("load needs --clients, --threads and --seconds"));
    EXPECT_EQ(64, runProgram("qvhost", {"--clock", "soon", "play", "x"}, output));
}

}  // namespace
