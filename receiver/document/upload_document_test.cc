/*
 * Checks the upload and heartbeat parsers against a markup built here, in which slot i is "<si>"
 * for even i and "</s(i-1)>" for odd i, except the entries, entry, auditor and upload tags. The
 * assertions fix which value slot fills which field. They also require that unreadable entries are
 * kept whole as damaged entries, that character references are decoded only inside entries, and
 * that the password's byte offset lets withoutPassword cut it out. UploadParser, fed in pieces,
 * with an optional pause after the auditor block and an entry limit, must give what parseUpload
 * gives on the whole body.
 */
#include "receiver/document/upload_document.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// A markup of its own, so the parser is shown to follow the slots it is given.
Markup testMarkup() {
    // Fills all kSlotCount slots in pairs, so each even slot's open text has its close text in the
    // next slot: slot 12 is "<s12>" and slot 13 is "</s12>". The eight named slots are then
    // overwritten, so those pairs no longer follow the pattern.
    Markup markup;
    for (int i = 0; i < Markup::kSlotCount; ++i) {
        markup.slots.push_back(i % 2 == 0 ? "<s" + std::to_string(i) + ">" : "</s" + std::to_string(i - 1) + ">");
    }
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

// Builds one value line from the pair open and open + 1, so value(12, "id-one") gives
// "<s12>id-one</s12>" and a newline; the text is written as given, with no escaping.
std::string value(int open, const std::string& text) {
    return "<s" + std::to_string(open) + ">" + text + "</s" + std::to_string(open) + ">\n";
}

// The body has an auditor block, then a log file with two headers and three entries: one whole,
// one of undecryptable bytes and one whose value lacks its close text. The expectations map slots
// 4, 28, 22, 6, 20 and 2 to broadcasterId, password, uploadTime, address, host and version. Inside
// entries, slots 42, 40, 14, 32, 16 and 18 fill presentation, start, end, clientId, address and
// extra.
TEST(UploadDocumentTest, ReadsTheBlockTheEntriesAndTheFileIdsLeniently) {
    std::string fileText =
        "<s10>\n" + value(12, "id-one") + "</s10>\n<entries>\n"
        "<entry>\n\t" + value(42, "news & <weather>") + "\t" + value(40, "01/02/2021 10:00:00") +
        "\t" + value(14, "01/02/2021 10:05:00") + "\t" + value(32, "client") + "\t" + value(16, "10.0.0.1") +
        "</entry>\n"
        "<entry>\n\t<s8>\x01\x02raw\nbytes</s8>\n</entry>\n"  // a chunk that did not decrypt
        "<entry>\n\t<s42>cut short\n\t" + value(18, "interim") + "</entry>\n"
        // a second header: the working file was reopened after a failed rename
        "<s10>\n" + value(12, "id-two") + "</s10>\n<entries>\n";
    std::string body = "<upload>\n<auditor>\n" + value(4, "bcast") + value(28, "secret") +
                       value(22, "06/15/2021 10:20:30") + value(6, "192.168.1.10") + value(20, "host") +
                       value(2, "1.2.0.4.2") + "</auditor>\n" + fileText + "</entries>\n</upload>\n";
    UploadDocument document;
    PasswordField password;
    parseUpload(body, testMarkup(), document, &password);
    EXPECT_EQ(document.broadcasterId, "bcast");
    EXPECT_TRUE(document.passwordGiven);
    EXPECT_TRUE(password.found);
    EXPECT_EQ(password.value, "secret");
    // offset is the password value's byte position in the body itself, which is what lets
    // withoutPassword remove exactly those six bytes.
    EXPECT_EQ(body.compare(password.offset, 6, "secret"), 0);
    EXPECT_EQ(document.uploadTime, "06/15/2021 10:20:30");
    EXPECT_EQ(document.address, "192.168.1.10");
    EXPECT_EQ(document.host, "host");
    EXPECT_EQ(document.version, "1.2.0.4.2");
    // One file id is collected per header, in order, so the reopened file adds a second id rather
    // than replacing the first.
    EXPECT_EQ(document.fileIds, (std::vector<std::string>{"id-one", "id-two"}));
    // fileText runs from the first header up to, but not including, the final entries close, so it
    // takes in the second header and its entries open.
    EXPECT_EQ(document.fileText, fileText);
    ASSERT_EQ(document.entries.size(), 3u);
    const UploadEntry& good = document.entries[0];
    EXPECT_FALSE(good.damaged);
    // An entry read without damage keeps no raw text; only damaged entries carry it.
    EXPECT_EQ(good.raw, "");
    EXPECT_EQ(good.presentation, "news & <weather>");
    EXPECT_EQ(good.start, "01/02/2021 10:00:00");
    EXPECT_EQ(good.end, "01/02/2021 10:05:00");
    EXPECT_EQ(good.clientId, "client");
    EXPECT_EQ(good.address, "10.0.0.1");
    // Unreadable entries are kept whole, byte for byte, with what could be read.
    EXPECT_TRUE(document.entries[1].damaged);
    EXPECT_EQ(document.entries[1].raw, "<entry>\n\t<s8>\x01\x02raw\nbytes</s8>\n</entry>\n");
    EXPECT_TRUE(document.entries[2].damaged);
    // A value whose close text never came still yields its text, and the values after it are still
    // read into the same entry.
    EXPECT_EQ(document.entries[2].presentation, "cut short");
    EXPECT_EQ(document.entries[2].extra, "interim");
    EXPECT_EQ(document.entries[2].raw, "<entry>\n\t<s42>cut short\n\t" + value(18, "interim") + "</entry>\n");
    EXPECT_EQ(document.damagedEntries, 2);

    // The kept document loses the password and nothing else.
    std::string kept = withoutPassword(body, password);
    EXPECT_EQ(kept.find("secret"), std::string::npos);
    // Exactly the six password bytes go; the tags around them stay in place.
    EXPECT_EQ(kept.size(), body.size() - 6);
    UploadDocument again;
    PasswordField none;
    parseUpload(kept, testMarkup(), again, &none);
    // Reparsing the kept document finds an empty password value yet the same entries and file ids.
    EXPECT_EQ(none.value, "");
    EXPECT_EQ(again.entries, document.entries);
    EXPECT_EQ(again.fileIds, document.fileIds);
}

// Each way an entry can be unreadable: the entry is kept, marked, with its
// raw text; the entries around it are read as usual.
TEST(UploadDocumentTest, EveryUnreadableEntryIsKeptWithItsRawText) {
    // A well-formed entry goes on both sides of each damaged text, so each case also shows that
    // damage does not spill into the neighbouring entries.
    const std::string good = "<entry>\n" + value(42, "ok") + value(40, "s") + value(14, "e") + "</entry>\n";
    struct Case {
        const char* name;
        std::string damaged;  // the text between two good entries
        std::string raw;      // the damaged entry's raw text ("" when it is the whole text)
        std::string presentation;
    } cases[] = {
        {"unknown line", "<entry>\n" + value(42, "p") + value(40, "s") + value(14, "e") + "what is this\n</entry>\n",
         "", "p"},
        {"value without its close text", "<entry>\n<s42>p\n" + value(40, "s") + value(14, "e") + "</entry>\n", "",
         "p"},
        {"missing end", "<entry>\n" + value(42, "p") + value(40, "s") + "</entry>\n", "", "p"},
        {"value twice", "<entry>\n" + value(42, "p") + value(42, "q") + value(40, "s") + value(14, "e") +
                            "</entry>\n", "", "q"},
        {"never closed", "<entry>\n" + value(42, "p") + value(40, "s"), "", "p"},
        {"text between entries", "garbage line\n\x01\x02\n", "", ""},
        {"undecryptable chunk", "<entry>\n\t<s8>\xff\n\x7f</s8>\n</entry>\n", "", ""},
    };
    // Every case leaves raw empty, so each damaged entry's raw text must be the whole damaged
    // text. The listed presentation is what could still be read; for a value given twice, the
    // later one wins.
    for (const Case& c : cases) {
        std::string body = "<upload>\n<auditor>\n</auditor>\n<s10>\n" + value(12, "f") + "</s10>\n<entries>\n" +
                           good + c.damaged + good + "</entries>\n</upload>\n";
        UploadDocument document;
        parseUpload(body, testMarkup(), document);
        ASSERT_EQ(document.entries.size(), 3u) << c.name;
        EXPECT_FALSE(document.entries[0].damaged) << c.name;
        EXPECT_TRUE(document.entries[1].damaged) << c.name;
        EXPECT_FALSE(document.entries[2].damaged) << c.name;
        EXPECT_EQ(document.entries[1].raw, c.raw.empty() ? c.damaged : c.raw) << c.name;
        EXPECT_EQ(document.entries[1].presentation, c.presentation) << c.name;
        EXPECT_EQ(document.damagedEntries, 1) << c.name;
    }
}

// References are decoded by name for amp, lt, gt, quot and apos, and by decimal or hex number with
// x or X. A code under 256 becomes that one byte, and a larger code becomes its UTF-8 bytes: 8364
// gives three. Anything else is left as written, including an unknown name, a zero code, an empty
// or non-hex number and one too large. The output is never decoded a second time.
TEST(UploadDocumentTest, CharacterReferencesAreDecoded) {
    const struct {
        const char* text;
        const char* decoded;
    } cases[] = {
        {"a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos;", "a & b <c> \"d\" 'e'"},
        {"line&#10;feed&#13;return&#9;tab", "line\nfeed\rreturn\ttab"},
        {"caf&#233;", "caf\xe9"},                // the formatter's 8-bit bytes
        {"&#x41;&#X42;", "AB"},
        {"&#8364;", "\xe2\x82\xac"},           // beyond 8 bits: UTF-8
        {"&amp;amp;", "&amp;"},                  // decoded once only
        {"AT&T & co; &unknown; &#; &#0; &#xZZ; &#99999999;", "AT&T & co; &unknown; &#; &#0; &#xZZ; &#99999999;"},
        {"trailing &", "trailing &"},
        {"&&lt;", "&<"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeReferences(c.text), c.decoded) << c.text;
    }
    // In an entry's values, not in the auditor's own block (sent unescaped).
    std::string body = "<upload>\n<auditor>\n" + value(4, "a&amp;b") + "</auditor>\n<entry>\n" +
                       value(42, "x&#10;y") + value(40, "s") + value(14, "e") + value(32, "c&lt;") +
                       "</entry>\n";
    // This body has no entries tag around its entry, and the entry is still read.
    UploadDocument document;
    parseUpload(body, testMarkup(), document);
    EXPECT_EQ(document.broadcasterId, "a&amp;b");
    ASSERT_EQ(document.entries.size(), 1u);
    EXPECT_EQ(document.entries[0].presentation, "x\ny");
    EXPECT_EQ(document.entries[0].clientId, "c<");
    EXPECT_FALSE(document.entries[0].damaged);
}

// Bodies that are empty, blank, cut off or full of control and zero bytes must parse without
// failing and yield no file id. The last body is built with an explicit length of 10, so its
// embedded zero bytes are kept.
TEST(UploadDocumentTest, SurvivesDocumentsThatAreNotDocuments) {
    const std::string bodies[] = {"", "\n\n\n", "<upload>\n<auditor>\n", "<entry>\n<s42>x",
                                  std::string("\0\xff<entry>\0", 10)};
    for (const std::string& body : bodies) {
        UploadDocument document;
        parseUpload(body, testMarkup(), document);
        EXPECT_TRUE(document.fileIds.empty());
    }
    UploadDocument unfinished;
    // An entry cut off in the middle of its first value is still reported: damaged, with the text
    // read so far and all of its raw bytes.
    parseUpload("<entry>\n<s42>x", testMarkup(), unfinished);
    ASSERT_EQ(unfinished.entries.size(), 1u);
    EXPECT_EQ(unfinished.entries[0].presentation, "x");
    EXPECT_TRUE(unfinished.entries[0].damaged);
    EXPECT_EQ(unfinished.entries[0].raw, "<entry>\n<s42>x");
}

// A body read in pieces of any size gives the document read whole.
TEST(UploadDocumentTest, PiecesOfAnySizeGiveTheSameDocument) {
    // The body mixes several things, so every piece size splits some tag, value or line across two
    // feeds. It holds a password, a whole entry, a stray line, an entry still open when the
    // entries close, and an entry after the file.
    std::string body = "<upload>\n<auditor>\n" + value(4, "b") + value(28, "pw") + "</auditor>\n<s10>\n" +
                       value(12, "f") + "</s10>\n<entries>\n<entry>\n" + value(42, "p") + value(40, "s") +
                       value(14, "e") + "</entry>\nstray\n<entry>\n" + value(42, "q") + "</entries>\n" +
                       "<entry>\nafter the file\n</upload>";
    UploadDocument whole;
    PasswordField wholePassword;
    parseUpload(body, testMarkup(), whole, &wholePassword);
    ASSERT_EQ(whole.entries.size(), 3u);
    const Markup markup = testMarkup();
    // Sizes run from single bytes to chunks longer than most lines. Each feed must report every
    // byte as used, since this reading does not pause at the sender.
    for (std::size_t piece : {1u, 2u, 7u, 64u}) {
        UploadDocument document;
        PasswordField password;
        UploadParser parser(markup, document, &password);
        for (std::size_t at = 0; at < body.size(); at += piece) {
            ASSERT_EQ(parser.feed(body.data() + at, std::min(piece, body.size() - at)),
                      std::min(piece, body.size() - at));
        }
        // finish is called once after the last feed; the body ends without a newline, so its last
        // line has no line end before that call.
        parser.finish();
        EXPECT_EQ(document.entries, whole.entries) << piece;
        EXPECT_EQ(document.fileIds, whole.fileIds) << piece;
        // fileBegin and fileEnd are byte offsets into the fed body, and the text between them must
        // equal the fileText that parseUpload stored.
        EXPECT_EQ(body.substr(document.fileBegin, document.fileEnd - document.fileBegin), whole.fileText) << piece;
        EXPECT_EQ(password.offset, wholePassword.offset) << piece;
        EXPECT_EQ(document.damagedEntries, whole.damagedEntries) << piece;
    }
}

// Nothing an auditor writes is longer than a chunk of its log file: longer
// lines, entries and runs of stray text are kept whole, in damaged entries
// of bounded size, so that reading them needs bounded memory.
TEST(UploadDocumentTest, LongTextIsKeptInBoundedPieces) {
    const std::string head = "<upload>\n<auditor>\n</auditor>\n<entries>\n";
    const std::string strayLine = std::string(1000, 'x') + "\n";
    std::string run;
    while (run.size() < 3 * kLongestEntry) run += strayLine;
    // A single line of 3 * kLongestLine + 5 bytes, longer than the line limit, with no newline
    // until a case adds one.
    const std::string longLine(3 * kLongestLine + 5, 'y');
    const struct {
        const char* what;
        std::string text;  // between head and the entries' close
    } cases[] = {
        {"a run of stray lines", run},
        {"an entry that never ends", "<entry>\n" + value(42, "p") + run},
        {"one line without an end", longLine + "\n"},
        {"one long line in an entry", "<entry>\n" + longLine + "\n</entry>\n"},
    };
    for (const auto& c : cases) {
        UploadDocument document;
        parseUpload(head + c.text + "</entries>\n", testMarkup(), document);
        std::string kept;
        // Every entry must be damaged, with at most kLongestEntry bytes of raw text. Joined in
        // order, their raw texts must give back the case's text exactly, even where the text
        // begins with a proper entry open and value.
        for (const UploadEntry& entry : document.entries) {
            EXPECT_TRUE(entry.damaged) << c.what;
            EXPECT_LE(entry.raw.size(), kLongestEntry) << c.what;
            kept += entry.raw;
        }
        EXPECT_GT(document.entries.size(), 1u) << c.what;
        EXPECT_TRUE(kept == c.text) << c.what << ": every byte is kept, in order";
    }
}

// The auditor block comes first: the parser says when it is over, before
// any entry, and can stop there; entries past the limit stop the reading.
TEST(UploadDocumentTest, TheSenderIsKnownBeforeAnyEntryAndEntriesHaveALimit) {
    // The auditor block holds a broadcaster value and a password value; ten entry opens, each on
    // its own line, are placed after it or before it.
    const std::string block = "<upload>\n<auditor>\n" + value(4, "b") + value(28, "pw") + "</auditor>\n";
    std::string entries;
    for (int i = 0; i < 10; ++i) entries += "<entry>\n";
    const struct {
        const char* what;
        std::string body;
        UploadParser::Sender sender;
        std::size_t paused;  // where a reading that pauses at the sender stops
    } cases[] = {
        {"the block first", block + entries, UploadParser::Sender::Read, block.size()},
        {"a block never closed", "<auditor>\n" + value(4, "b") + entries, UploadParser::Sender::Read,
         std::string("<auditor>\n" + value(4, "b") + "<entry>\n").size()},
        {"entries first", entries + block, UploadParser::Sender::Absent, 0},
        {"a block not over yet", block.substr(0, block.size() - 11), UploadParser::Sender::Pending,
         block.size() - 11},
    };
    const Markup markup = testMarkup();
    for (const auto& c : cases) {
        UploadDocument document;
        // The null pointer leaves the password uncollected, and the last argument is an entry
        // limit of 5, as the later assertions show. feed's third argument makes the reading pause
        // once the sender is settled.
        UploadParser parser(markup, document, nullptr, 5);
        // used is how many bytes the paused reading took. A normally closed block gives the whole
        // block, and a block never closed gives the block plus the entry line that ended it. A
        // block missing its 11-byte "</auditor>\n" close gives everything. When entries come
        // first, used is not checked.
        std::size_t used = parser.feed(c.body.data(), c.body.size(), true);
        EXPECT_EQ(parser.sender(), c.sender) << c.what;
        if (c.sender != UploadParser::Sender::Absent) {
            EXPECT_EQ(used, c.paused) << c.what;
        }
        if (c.sender == UploadParser::Sender::Read) {
            EXPECT_EQ(document.broadcasterId, "b") << c.what;
            EXPECT_LE(document.entries.size(), 1u) << c.what << ": no entry read but the one that ended the block";
            // Feeding the rest without a pause reads on into the ten entry opens, and reading
            // stops at the limit with exactly five entries and tooManyEntries set.
            parser.feed(c.body.data() + used, c.body.size() - used);
            EXPECT_TRUE(parser.tooManyEntries()) << c.what;
            EXPECT_EQ(document.entries.size(), 5u) << c.what;
        }
    }
}

// Only the auditor block's password can be cut out of a kept document: the
// parser counts every password line, wherever it is.
TEST(UploadDocumentTest, EveryPasswordLineIsCounted) {
    // found is true only when the password line is inside the auditor block. fields counts every
    // line holding the password value, including one inside an entry and one after the block
    // behind leading blanks.
    const struct {
        std::string body;
        bool found;
        int fields;
    } cases[] = {
        {"<auditor>\n" + value(28, "a") + "</auditor>\n", true, 1},
        {"<auditor>\n" + value(28, "a") + value(28, "b") + "</auditor>\n", true, 2},
        {"<auditor>\n</auditor>\n<entry>\n" + value(28, "a") + "</entry>\n", false, 1},
        {"<auditor>\n" + value(28, "a") + "</auditor>\n  " + value(28, "b"), true, 2},
    };
    for (const auto& c : cases) {
        UploadDocument document;
        PasswordField password;
        parseUpload(c.body, testMarkup(), document, &password);
        EXPECT_EQ(password.found, c.found) << c.body;
        EXPECT_EQ(password.fields, c.fields) << c.body;
    }
}

// A heartbeat is wrapped in the slot 30 pair. Its values use slots 4, 6, 20, 0, 2 and 38 for
// broadcasterId, address, host, kind, version and os.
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

// Checks the built-in table: it has kSlotCount slots and none is empty. For each ordered pair of
// distinct listed open slots, neither open text starts with the other, so matching a line by its
// opening text cannot pick the wrong slot.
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
                // compare(0, b.size(), b) compares the first b.size() bytes of slot a with slot b,
                // so a result of 0 means a starts with b.
                EXPECT_NE(markup.slots[a].compare(0, markup.slots[b].size(), markup.slots[b]), 0)
                    << a << " starts with " << b;
            }
        }
    }
}

}  // namespace
