/*
 * Checks that archiveDocument and expandDocument round-trip a document minus its cut bytes, and
 * that expandDocument refuses an archive whose bytes, size or digest were changed. The first test
 * builds the expected text by erasing the cut from a copy, then compares the size and the expanded
 * bytes; the second spoils one thing at a time.
 */
#include "receiver/document/document_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace {

// A fixed seed makes the bytes the same on every run, and random bytes barely compress.
std::string noise(std::size_t size) {
    std::mt19937 random(7);
    std::string text(size, '\0');
    for (char& c : text) c = static_cast<char>(random());
    return text;
}

// Every piece that is kept comes back byte for byte, whatever the size, the
// compressibility and the place of the cut.
TEST(DocumentArchiveTest, KeepsEverythingButTheCut) {
    // The tail "pw</password>" is 13 bytes, so a cut of 2 bytes at markup.size() - 13 removes just
    // "pw".
    const std::string markup = std::string(3 << 20, 'x') + "<password>pw</password>";
    const struct {
        const char* what;
        std::string document;
        std::size_t cutOffset;
        std::size_t cutLength;
    } cases[] = {
        {"empty", "", 0, 0},
        {"no cut", "<a>b</a>\n", 0, 0},
        {"cut at the start", "secret<rest>", 0, 6},
        {"cut at the end", "<rest>secret", 6, 6},
        {"cut past the end is clamped", "abc", 1, 99},
        {"large and compressible", markup, markup.size() - 13, 2},
        {"large and incompressible (the output outgrows its first guess)", noise(2 << 20), 1000, 500},
    };
    for (const auto& c : cases) {
        ArchivedDocument archived;
        ASSERT_TRUE(archiveDocument(c.document, archived, c.cutOffset, c.cutLength)) << c.what;
        std::string expected = c.document;
        // std::string::erase clamps the count, so "abc" cut at 1 for 99 leaves "a"; std::min keeps
        // an offset past the end from throwing.
        expected.erase(std::min(c.cutOffset, expected.size()), c.cutLength);
        EXPECT_EQ(archived.size, static_cast<int64_t>(expected.size())) << c.what;
        std::string back, error;
        ASSERT_TRUE(expandDocument(archived.compressed, archived.size, archived.digest, back, error))
            << c.what << ": " << error;
        EXPECT_TRUE(back == expected) << c.what;
    }
}

TEST(DocumentArchiveTest, ADamagedArchiveIsNeverTakenForTheDocument) {
    ArchivedDocument archived;
    ASSERT_TRUE(archiveDocument("<upload>some document text</upload>\n", archived));
    std::string back, error;
    std::string flipped = archived.compressed;
    flipped[flipped.size() / 2] ^= 0x10;
    EXPECT_FALSE(expandDocument(flipped, archived.size, archived.digest, back, error));
    // Only the first five bytes: a compressed stream that stops early.
    EXPECT_FALSE(expandDocument(archived.compressed.substr(0, 5), archived.size, archived.digest, back, error));
    EXPECT_FALSE(expandDocument(archived.compressed, archived.size - 1, archived.digest, back, error));
    EXPECT_FALSE(expandDocument(archived.compressed, archived.size + 1, archived.digest, back, error));
    EXPECT_FALSE(expandDocument(archived.compressed, archived.size, std::string(64, '0'), back, error));
    EXPECT_FALSE(expandDocument(archived.compressed, -1, archived.digest, back, error));
    // The intact archive comes last, so each refusal above is known to come from its own change.
    EXPECT_TRUE(expandDocument(archived.compressed, archived.size, archived.digest, back, error)) << error;
}

}  // namespace
