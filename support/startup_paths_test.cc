/*
 * Tests the start-up record and its two cached getters. Every test resets before and after itself,
 * so cached copies cannot leak from one test into the next, and each test works in its own
 * TempDir.
 */
#include "support/startup_paths.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

namespace {

class StartupPathsTest : public ::testing::Test {
protected:
    void SetUp() override { resetStartupPathsForTest(); }
    void TearDown() override { resetStartupPathsForTest(); }
    TempDir root_;
};

TEST_F(StartupPathsTest, AbsentUntilSetAndAfterClear) {
    StartupPaths paths;
    EXPECT_FALSE(StartupPaths::exists());
    EXPECT_FALSE(StartupPaths::get(paths));
    EXPECT_EQ(moduleDirectory(), "");
    EXPECT_EQ(serverDirectory(), "");

    StartupPaths::set(root_ / "server", root_ / "module");
    EXPECT_TRUE(StartupPaths::exists());
    ASSERT_TRUE(StartupPaths::get(paths));
    EXPECT_EQ(paths.serverDirectory, root_ / "server");
    EXPECT_EQ(paths.moduleDirectory, root_ / "module");

    StartupPaths::clear();
    EXPECT_FALSE(StartupPaths::exists());
}

TEST_F(StartupPathsTest, CachedCopiesSurviveClearAndLaterSets) {
    // root_ already exists, so serverDirectory() finds it rather than creating it; the later set()
    // changes the record, but both getters keep returning these first values.
    StartupPaths::set(root_.path(), root_ / "module");
    EXPECT_EQ(moduleDirectory(), root_ / "module");
    EXPECT_EQ(serverDirectory(), root_.path());
    StartupPaths::clear();
    StartupPaths::set(root_ / "elsewhere", root_ / "other");
    EXPECT_EQ(moduleDirectory(), root_ / "module");
    EXPECT_EQ(serverDirectory(), root_.path());
}

TEST_F(StartupPathsTest, ServerDirectoryIsCreatedOrRetriedLater) {
    const std::string parent = root_ / "parent";
    const std::string server = parent + "/server";
    StartupPaths::set(server, root_.path());
    // server lies two levels below root_ with neither level present, so the one-level create fails
    // and nothing is cached; once parent exists, the next call creates server.
    EXPECT_EQ(serverDirectory(), "") << "a directory two levels down cannot be created";
    std::filesystem::create_directory(parent);
    EXPECT_EQ(serverDirectory(), server);
    EXPECT_TRUE(std::filesystem::is_directory(server));
}

}  // namespace
