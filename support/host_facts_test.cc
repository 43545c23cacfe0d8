/*
 * Checks the loopback-skipping walk over a hand-built address list, dotted-decimal text, kept host
 * lookups, GUID and OS version text shapes, trimming, file listing, the existence test, the 32-bit
 * cap on free space read through a hook, and sleeping on the simulated clock.
 */
#include "support/host_facts.h"

#include "support/test_support.h"

#include <qvplatform/clock.h>
#include <qvplatform/hooks.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

TEST(HostFactsTest, LocalAddressIsTheFirstThatIsNotLoopback) {
    struct Case {
        const char* name;
        std::vector<std::vector<unsigned char>> entries;
        uint32_t expected;
    } cases[] = {
        {"loopback first", {{127, 0, 0, 1}, {192, 168, 1, 10}}, address(192, 168, 1, 10)},
        {"first usable wins", {{10, 0, 0, 1}, {192, 168, 1, 10}}, address(10, 0, 0, 1)},
        {"only loopback", {{127, 0, 0, 1}}, 0},
        {"other loopback addresses", {{127, 0, 1, 1}, {127, 1, 2, 3}, {172, 16, 0, 9}}, address(172, 16, 0, 9)},
        {"empty list", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy of the entries supplies stable, writable byte arrays whose pointers form the
        // list.
        std::vector<std::vector<unsigned char>> storage = c.entries;
        std::vector<char*> list;
        for (auto& entry : storage) list.push_back(reinterpret_cast<char*>(entry.data()));
        // The null pointer ends the list, as the walk expects.
        list.push_back(nullptr);
        EXPECT_EQ(firstNonLoopbackAddress(list.data()), c.expected);
    }
    EXPECT_EQ(firstNonLoopbackAddress(nullptr), 0u);
}

TEST(HostFactsTest, AddressTextIsDottedDecimal) {
    std::string out = "left over";
    addressText(address(192, 168, 1, 10), out);
    EXPECT_EQ(out, "192.168.1.10");
    addressText(0, out);
    EXPECT_EQ(out, "0.0.0.0");
    addressText(address(255, 255, 255, 255), out);
    EXPECT_EQ(out, "255.255.255.255");
}

TEST(HostFactsTest, HostLookupsAreStable) {
    const std::string name = hostName();
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(hostName(), name);
    uint32_t local = localAddress();
    // A host with only loopback addresses gets 0, so the checks run only when an address was
    // found; its first byte in memory is the first octet.
    if (local != 0) {
        EXPECT_NE(reinterpret_cast<const unsigned char*>(&local)[0], 127);
        EXPECT_EQ(localAddress(), local);
    }
}

TEST(HostFactsTest, NewGuidTextShape) {
    const char shape[] = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
    std::string first, second;
    newGuidText(first);
    newGuidText(second);
    EXPECT_TRUE(matchesShape(first, shape)) << first;
    EXPECT_TRUE(matchesShape(second, shape)) << second;
    // Two calls must not repeat a GUID.
    EXPECT_NE(first, second);
}

TEST(HostFactsTest, OsVersionText) {
    const std::string text = osVersionText();
    unsigned major = 0, minor = 0, build = 0;
    int used = 0;
    // %n stores how many characters the three numbers used, so the next check can see the single
    // space that follows the build number.
    EXPECT_EQ(std::sscanf(text.c_str(), "WinNT %u.%u.%u%n", &major, &minor, &build, &used), 3) << text;
    EXPECT_EQ(text.substr(used, 1), " ") << text;
    EXPECT_GT(major, 0u) << text;
    // The second call must give the kept text.
    EXPECT_EQ(osVersionText(), text);
}

TEST(HostFactsTest, TrimSpace) {
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {"  a b \t\r\n", "a b"}, {" \t\n\v\f\r", ""}, {"", ""}, {"x", "x"}, {"\tx y", "x y"},
    };
    for (const Case& c : cases) {
        // A writable copy, since trimSpace cuts trailing space in place.
        std::string buffer = c.input;
        EXPECT_STREQ(trimSpace(&buffer[0]), c.expected) << '"' << c.input << '"';
    }
    EXPECT_EQ(trimSpace(nullptr), nullptr);
}

TEST(HostFactsTest, IntToText) {
    std::string out;
    for (int value : {0, -1, 200, INT_MAX, INT_MIN}) {
        intToText(value, out);
        EXPECT_EQ(out, std::to_string(value));
    }
}

TEST(HostFactsTest, ListFilesFiltersByPrefixAndSuffixAndAppends) {
    TempDir dir;
    for (const char* name : {"a1.log", "b.log", "a2.txt", "a.log.old"}) writeFile(dir / name, "x");
    std::filesystem::create_directory(dir / "a3.log");
    std::list<std::string> names = {"kept"};
    listFiles(dir.path(), "a", ".log", names);
    std::vector<std::string> found(names.begin(), names.end());
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front(), "kept");
    // The search order is not defined, so only the appended names are sorted; "kept" staying first
    // shows names is appended to.
    std::sort(found.begin() + 1, found.end());
    // The directory a3.log matches as well, while b.log, a2.txt and a.log.old do not.
    EXPECT_EQ(found, (std::vector<std::string>{"kept", "a1.log", "a3.log"}));

    listFiles(dir / "missing", "a", ".log", names);
    listFiles(dir.path(), "z", "", names);
    // A missing directory and a prefix with no match add nothing, leaving the three names.
    EXPECT_EQ(names.size(), 3u);
}

TEST(HostFactsTest, FileExistsIsFalseOnlyForAMissingPath) {
    TempDir dir;
    writeFile(dir / "file", "x");
    struct Case {
        std::string path;
        bool expected;
    } cases[] = {
        {dir / "file", true},
        {dir.path(), true},
        {dir / "missing", false},
        {dir / "missing/deeper", false},
        // Not a directory: cannot be tested, so it counts as existing.
        {dir / "file/below", true},
    };
    for (const Case& c : cases) EXPECT_EQ(fileExists(c.path), c.expected) << c.path;
}

TEST(HostFactsTest, FreeDiskSpaceIsCappedAtThirtyTwoBits) {
    TempDir dir;
    struct Case {
        uint64_t reported;
        uint32_t expected;
    } cases[] = {
        {10ULL << 30, 4294967295U}, {4294967296ULL, 4294967295U}, {4294967295ULL, 4294967295U},
        {123456, 123456}, {0, 0},
    };
    for (const Case& c : cases) {
        // Each case feeds a reported byte count through the hook; 10 << 30 and 2^32 both cap at
        // 4294967295, while smaller counts pass unchanged.
        qvhooks::setFreeDiskSpace(c.reported);
        EXPECT_EQ(freeDiskSpace(dir.path()), c.expected) << c.reported;
    }
    qvhooks::clearFreeDiskSpace();
    // With the hook cleared, a missing directory fails the query and gives 0.
    EXPECT_EQ(freeDiskSpace(dir / "missing"), 0u);
    EXPECT_GT(freeDiskSpace(dir.path()), 0u);
}

TEST(HostFactsTest, SleepSecondsSleepsOnTheProcessClock) {
    qvclock::useSimulated(1000000);
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        sleepSeconds(90);
        woke = true;
    });
    // Waiting until one thread sleeps keeps the clock from advancing before the sleep begins.
    ASSERT_TRUE(qvclock::waitForSleepers(1));
    qvclock::advanceBy(89);
    EXPECT_FALSE(woke);
    // The 90th second reaches the full span and wakes the sleeper.
    qvclock::advanceBy(1);
    sleeper.join();
    EXPECT_TRUE(woke);
    qvclock::useReal();
}

}  // namespace
