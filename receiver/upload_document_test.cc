/*
 * Tests the lenient parsers against a markup built here. In it, every even slot i reads <si> and
 * the odd slot after it reads </si>, and the structural slots get readable tag names. The cases
 * cover a full upload with a damaged entry, an unfinished entry and a second file header. They
 * also cover bodies that are not documents at all, and a heartbeat. A last check confirms that no
 * open text in the auditor's own table starts with another.
 */
#include "receiver/upload_document.h"

#include <gtest/gtest.h>

namespace {

// A markup of its own, so the parser is shown to follow the slots it is given.
Markup testMarkup() {
    Markup markup;
    for (int i = 0; i < Markup::kSlotCount; ++i) {
        // Odd slot i closes slot i - 1, so slot 13 is </s12>, which matches the open + 1 rule the
        // parser uses.
        markup.slots.push_back(i % 2 == 0 ? "<s" + std::to_string(i) + ">" : "</s" + std::to_string(i - 1) + ">");
    }
    // The parser compares whole lines against slots 24 to 27, 34 and 35. Slots 36 and 37 wrap the
    // upload, and the parser does not read them.
    markup.slots[24] = "<entries>";
    markup.slots[25] = "</entries>";
    markup.slots[26] = "<entry>";
    markup.slots[27] = "</entry>";
    markup.slots[34] = "<auditor>";
    markup.slots[35] = "</auditor>";
    markup.slots[36] = "<upload>";
    markup.slots[37] = "</upload>";
    return markup;
}

// Builds one value line the way the parser expects: the close text directly after the value, then
// a line feed.
std::string value(int open, const std::string& text) {
    return "<s" + std::to_string(open) + ">" + text + "</s" + std::to_string(open) + ">\n";
}

TEST(UploadDocumentTest, ReadsTheBlockTheEntriesAndTheFileIdsLeniently) {
    // <s10> and <s11> match no slot the parser reads, so they pass as skipped lines.
    std::string fileText =
        "<s10>\n" + value(12, "id-one") + "<s11>\n<entries>\n"
        "<entry>\n\t" + value(42, "news & <weather>") + "\t" + value(40, "01/02/2021 10:00:00") +
        "\t" + value(14, "01/02/2021 10:05:00") + "\t" + value(32, "client") + "\t" + value(16, "10.0.0.1") +
        "</entry>\n"
        "<entry>\n\t<s8>\x01\x02raw\nbytes</s8>\n</entry>\n"  // a chunk that did not decrypt
        "<entry>\n\t<s42>cut short\n\t" + value(18, "interim") + "</entry>\n"
        // a second header: the working file was reopened after a failed rename
        "<s10>\n" + value(12, "id-two") + "<s11>\n<entries>\n";
    // The body's final </entries> comes after the file text's own lines, so fileText ends just
    // before it and must equal fileText exactly.
    std::string body = "<upload>\n<auditor>\n" + value(4, "bcast") + value(28, "secret") +
                       value(22, "06/15/2021 10:20:30") + value(6, "192.168.1.10") + value(20, "host") +
                       value(2, "1.2.0.4.2") + "</auditor>\n" + fileText + "</entries>\n</upload>\n";
    UploadDocument document;
    parseUpload(body, testMarkup(), document);
    EXPECT_EQ(document.broadcasterId, "bcast");
    EXPECT_TRUE(document.passwordGiven);
    EXPECT_EQ(document.uploadTime, "06/15/2021 10:20:30");
    EXPECT_EQ(document.address, "192.168.1.10");
    EXPECT_EQ(document.host, "host");
    EXPECT_EQ(document.version, "1.2.0.4.2");
    // The ids of both headers are kept, in body order.
    EXPECT_EQ(document.fileIds, (std::vector<std::string>{"id-one", "id-two"}));
    EXPECT_EQ(document.fileText, fileText);
    ASSERT_EQ(document.entries.size(), 2u);
    EXPECT_EQ(document.entries[0].presentation, "news & <weather>");
    EXPECT_EQ(document.entries[0].start, "01/02/2021 10:00:00");
    EXPECT_EQ(document.entries[0].end, "01/02/2021 10:05:00");
    EXPECT_EQ(document.entries[0].clientId, "client");
    EXPECT_EQ(document.entries[0].address, "10.0.0.1");
    // The third entry's close text was lost to a line break, so the rest of its line became the
    // presentation.
    EXPECT_EQ(document.entries[1].presentation, "cut short");
    EXPECT_EQ(document.entries[1].extra, "interim");
    // Only the raw-bytes entry had no recognised value.
    EXPECT_EQ(document.damagedEntries, 1);
}

TEST(UploadDocumentTest, SurvivesDocumentsThatAreNotDocuments) {
    // The cases are empty, blank-only, truncated and binary bodies. The last one is built with an
    // explicit length so its embedded NUL bytes stay in the string.
    const std::string bodies[] = {"", "\n\n\n", "<upload>\n<auditor>\n", "<entry>\n<s42>x",
                                  std::string("\0\xff<entry>\0", 10)};
    for (const std::string& body : bodies) {
        UploadDocument document;
        parseUpload(body, testMarkup(), document);
        EXPECT_TRUE(document.fileIds.empty());
    }
    UploadDocument unfinished;
    // An entry that is never closed is still kept when the body ends.
    parseUpload("<entry>\n<s42>x", testMarkup(), unfinished);
    ASSERT_EQ(unfinished.entries.size(), 1u);
    EXPECT_EQ(unfinished.entries[0].presentation, "x");
}

TEST(UploadDocumentTest, ReadsAHeartbeat) {
    std::string body = "<s30>\n" + value(4, "b") + value(6, "1.2.3.4") + value(20, "h") + value(0, "wmt") +
                       value(2, "1.2.0.4.2") + value(38, "WinNT 6.1.0 ") + "</s30>\n";
    HeartbeatDocument heartbeat;
    parseHeartbeat(body, testMarkup(), heartbeat);
    EXPECT_EQ(heartbeat.broadcasterId, "b");
    EXPECT_EQ(heartbeat.address, "1.2.3.4");
    EXPECT_EQ(heartbeat.host, "h");
    EXPECT_EQ(heartbeat.kind, "wmt");
    EXPECT_EQ(heartbeat.version, "1.2.0.4.2");
    EXPECT_EQ(heartbeat.os, "WinNT 6.1.0 ");  // blanks inside the tags are the value's
}

// takeValue tries slots in a fixed order, so an open text that began another would claim that
// slot's lines. This test checks every ordered pair for that.
TEST(UploadDocumentTest, TheAuditorsOwnMarkupHasDistinctOpenTexts) {
    Markup markup = Markup::fromScrambledTable();
    ASSERT_EQ(markup.slots.size(), static_cast<size_t>(Markup::kSlotCount));
    for (int i = 0; i < Markup::kSlotCount; ++i) {
        EXPECT_FALSE(markup.slots[i].empty()) << i;
    }
    // Values are recognised by their open text at the start of a line.
    const int opens[] = {0, 2, 4, 6, 12, 14, 16, 18, 20, 22, 28, 32, 38, 40, 42};
    for (int a : opens) {
        for (int b : opens) {
            if (a != b) {
                EXPECT_NE(markup.slots[a].compare(0, markup.slots[b].size(), markup.slots[b]), 0)
                    << a << " starts with " << b;
            }
        }
    }
}

}  // namespace
