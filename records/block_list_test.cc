/*
 * Tests the block list through real files in a temporary directory. The cases cover how file
 * contents become patterns, how names match them, and that a missing file gives an empty list.
 */
#include "records/block_list.h"

#include "records/records_test_support.h"

#include <gtest/gtest.h>

namespace {

TEST(BlockList, FileContentsBecomePatterns) {
    // The line has 600 characters: the first fgets takes the 511 a's, and the next takes the 89
    // b's with the line feed, giving two patterns.
    std::string longLine = std::string(511, 'a') + std::string(89, 'b');
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> patterns;
    } cases[] = {
        {"comment, blank, spaced word", "# comment\n\n   test   \n", {"test"}},
        {"hash inside a pattern", "live # note\n", {"live # note"}},
        {"CR LF line ends and tabs", "one\r\n\ttwo \r\n  # indented comment\r\n", {"one", "two"}},
        {"no final line feed", "last", {"last"}},
        {"long line split at 511", longLine + "\nshort\n", {std::string(511, 'a'), std::string(89, 'b'), "short"}},
        {"only white space", " \t\r\n\n", {}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        dir.write("qvblock.cfg", c.content);
        BlockList list(dir.file("qvblock.cfg"));
        EXPECT_EQ(list.patterns(), c.patterns) << c.name;
    }
}

TEST(BlockList, NamesContainingAPatternAreBlocked) {
    TempDir dir;
    // " test " is trimmed to test, and "live # note" keeps its hash as part of the pattern.
    dir.write("qvblock.cfg", "# private streams\n\n test \nlive # note\n");
    BlockList list(dir.file("qvblock.cfg"));
    struct Case {
        const char* name;
        bool blocked;
    } cases[] = {
        {"test1", true}, {"my/test/clip", true}, {"Test1", false}, {"tes", false}, {"", false},
        {"live", false}, {"the live # note show", true}, {"live # not", false},
    };
    // Matching is a case-sensitive substring test: Test1 misses test, and "live" alone does not
    // contain the longer pattern.
    for (const Case& c : cases) EXPECT_EQ(list.isBlocked(c.name), c.blocked) << c.name;
}

TEST(BlockList, AMissingFileBlocksNothing) {
    TempDir dir;
    BlockList list(dir.file("qvblock.cfg"));
    EXPECT_TRUE(list.patterns().empty());
    EXPECT_FALSE(list.isBlocked("anything"));
}

}  // namespace
