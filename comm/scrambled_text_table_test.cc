/*
 * Checks the scrambled text table from three sides. Each stored form, and the stored passphrase,
 * must unscramble to its clear text from scrambled_text_clear.inc, stay within 36 bytes and avoid
 * four bytes. Empty, null and out-of-range inputs must give empty text, and long input must keep
 * its length. The table's tag texts, wrapped around sample values, must build upload and heartbeat
 * documents that a strict XML checker accepts, and that checker is first shown to reject eight
 * malformed inputs.
 */
#include "comm/scrambled_text_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "scrambled_text_clear.inc"

namespace {

using T = ScrambledTextTable;

TEST(ScrambledTextTable, EveryStoredFormUnscramblesToItsClearTextAndAvoidsTheForbiddenBytes) {
    const ScrambledTextTable& table = T::instance();
    std::vector<std::pair<const char*, const char*>> pairs;
    // Slot i of the table pairs with kClearTexts[i], and the passphrase is appended last, so
    // indices below kSlotCount are table slots and the final pair is not.
    for (int slot = 0; slot < T::kSlotCount; ++slot) pairs.emplace_back(T::storedText(slot), kClearTexts[slot]);
    pairs.emplace_back(T::storedPassphrase(), kClearPassphrase);
    for (size_t i = 0; i < pairs.size(); ++i) {
        SCOPED_TRACE(i);
        std::string stored = pairs[i].first, clear = pairs[i].second;
        ASSERT_FALSE(clear.empty());
        EXPECT_LE(stored.size(), 36u);
        // The stored form may hold none of these four bytes: line feed, carriage return, 0x1A and
        // a double quote.
        EXPECT_EQ(stored.find_first_of(std::string("\n\r\x1a\"")), std::string::npos);
        EXPECT_NE(stored, clear) << "stored form carries its clear text";
        std::unique_ptr<char[]> back = unscramble(stored.c_str());
        // Unscrambling keeps the length exactly, and the clear text holds no zero byte, since
        // strlen must reach the full stored size.
        EXPECT_EQ(std::strlen(back.get()), stored.size());
        EXPECT_EQ(std::string(back.get()), clear);
        // Only slots are reachable through operator[], so the passphrase pair is checked through
        // unscramble alone.
        if (i < static_cast<size_t>(T::kSlotCount)) {
            EXPECT_STREQ(table[static_cast<int>(i)], clear.c_str());
        }
    }
}

TEST(ScrambledTextTable, EmptyNullAndOutOfRangeInputs) {
    EXPECT_STREQ(unscramble("").get(), "");
    EXPECT_STREQ(unscramble(nullptr).get(), "");
    EXPECT_STREQ(T::instance()[-1], "");
    EXPECT_STREQ(T::instance()[T::kSlotCount], "");
    // Longer than the key allows: no key byte beyond its end is read, the
    // length is kept.
    for (size_t size : {size_t(200), size_t(65536 + 5)}) {
        std::string longText(size, 'x');
        // The whole text must come back equal, not only its length, both for 200 bytes and for a
        // size just past 65536.
        EXPECT_EQ(std::string(unscramble(longText.c_str()).get()), longText);
    }
}

// A strict check of the XML the documents must be: one root element, tags
// that nest and match, valid names, text without a bare '<' or '&', only the
// five predefined entities and numeric references, no control characters
// other than tab and line feed, and CDATA sections.
bool wellFormed(const std::string& doc, std::string& why) {
    // Names of elements opened and not yet closed, innermost last; a closing tag must equal the
    // last name.
    std::vector<std::string> open;
    // Set by the first start tag, so a start tag that comes once open is empty again counts as a
    // second root.
    bool rootSeen = false;
    auto nameOk = [](const std::string& n) {
        // The whole text between the brackets is taken as the name, so attributes such as '<a
        // x="1">', self-closing '<a/>', declarations and comments all fail this check.
        if (n.empty() || !(std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_')) return false;
        for (char c : n)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
        return true;
    };
    for (size_t i = 0; i < doc.size();) {
        unsigned char c = static_cast<unsigned char>(doc[i]);
        if (c == '<') {
            // CDATA is skipped whole up to its ']]>', so any '<' or '&' inside it goes unchecked;
            // it is allowed only within an element.
            if (doc.compare(i, 9, "<![CDATA[") == 0) {
                if (open.empty()) return why = "CDATA outside the root", false;
                size_t end = doc.find("]]>", i + 9);
                if (end == std::string::npos) return why = "unterminated CDATA", false;
                i = end + 3;
                continue;
            }
            size_t end = doc.find('>', i);
            if (end == std::string::npos) return why = "unterminated tag", false;
            std::string tag = doc.substr(i + 1, end - i - 1);
            if (!tag.empty() && tag[0] == '/') {
                if (open.empty() || open.back() != tag.substr(1)) return why = "mismatched </" + tag.substr(1) + ">", false;
                open.pop_back();
            } else {
                if (!nameOk(tag)) return why = "bad tag <" + tag + ">", false;
                if (open.empty() && rootSeen) return why = "second root <" + tag + ">", false;
                rootSeen = true;
                open.push_back(tag);
            }
            i = end + 1;
            continue;
        }
        // Only whitespace may stand outside the root.
        if (open.empty() && !(c == ' ' || c == '\n' || c == '\t' || c == '\r'))
            return why = "text outside the root", false;
        // Carriage return passes the outside-root check above but fails here, so a document with
        // "\r\n" line ends is rejected.
        if (c < 0x20 && c != '\t' && c != '\n') return why = "control character", false;
        if (c >= 0x80) return why = "byte above 0x7F (not UTF-8 safe)", false;
        if (c == '>' && i >= 2 && doc.compare(i - 2, 3, "]]>") == 0) return why = "]]> in text", false;
        // An entity runs to the next ';'. '&#233;' passes as numeric and '&amp;' as one of five
        // names, but '&#x41;' fails because hex is not accepted, and "& y" with no ';' after it is
        // a bare '&'.
        if (c == '&') {
            size_t semi = doc.find(';', i);
            if (semi == std::string::npos) return why = "bare &", false;
            std::string ref = doc.substr(i + 1, semi - i - 1);
            bool numeric = ref.size() > 1 && ref[0] == '#' &&
                           ref.find_first_not_of("0123456789", 1) == std::string::npos;
            if (!numeric && ref != "amp" && ref != "lt" && ref != "gt" && ref != "apos" && ref != "quot")
                return why = "unknown entity &" + ref + ";", false;
            i = semi + 1;
            continue;
        }
        ++i;
    }
    // An empty or whitespace-only document has no root, and any element still open is named in
    // why.
    if (!rootSeen) return why = "no root", false;
    if (!open.empty()) return why = "unclosed <" + open.back() + ">", false;
    return true;
}

TEST(ScrambledTextTable, TheCheckerRejectsWhatIsNotWellFormed) {
    std::string why;
    // One rule broken per input: crossed nesting, bare '&', two roots, unclosed element, text
    // outside the root, control byte, unterminated CDATA and a name starting with a digit.
    for (const char* bad : {"<a><b></a></b>", "<a>x & y</a>", "<a></a><b></b>", "<a>", "text",
                            "<a>\x01</a>", "<a><![CDATA[x</a>", "<1a></1a>"})
        EXPECT_FALSE(wellFormed(bad, why)) << bad;
    // The accepted sample uses nesting, both entity kinds and CDATA holding '<&'.
    EXPECT_TRUE(wellFormed("<a>\n<b>x &amp; &#233;</b>\n<c><![CDATA[<&]]></c>\n</a>\n", why)) << why;
}

// Values go in verbatim, so they must already be escaped, as 'Tom &amp; Jerry&apos;s' is.
std::string line(int open, const std::string& value, int close) {
    const ScrambledTextTable& t = T::instance();
    return std::string(t[open]) + value + t[close] + "\n";
}

std::string line(int slot) { return std::string(T::instance()[slot]) + "\n"; }

TEST(ScrambledTextTable, UploadAndHeartbeatDocumentsAreWellFormed) {
    const ScrambledTextTable& t = T::instance();
    std::string header = line(T::kHeaderFirst) + line(T::kFileIdOpen, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", T::kFileIdClose) +
                         line(T::kHeaderThird) + line(T::kEntriesOpen);
    std::string entry = line(T::kEntryOpen) + line(T::kPresentationOpen, "Tom &amp; Jerry&apos;s", T::kPresentationClose) +
                        line(T::kStartOpen, "04/23/2001 13:05:09", T::kStartClose) +
                        line(T::kEndOpen, "04/23/2001 14:05:09", T::kEndClose) +
                        line(T::kClientIdOpen, "wmt-12345678-9ABC-DEF0-1234-56789ABCDEF0", T::kClientIdClose) +
                        line(T::kClientAddressOpen, "10.1.2.3", T::kClientAddressClose) +
                        line(T::kExtraOpen, "", T::kExtraClose) + line(T::kEntryClose);
    // The raw chunk 'a<b&c' goes in unescaped, and the checker lets a bare '<' or '&' through only
    // within a CDATA section.
    std::string substitute = std::string(t[T::kEntryOpen]) + "\n\t" + t[T::kRawChunkOpen] + "a<b&c" +
                             t[T::kRawChunkClose] + "\n" + t[T::kEntryClose] + "\n";
    // The upload's auditor block precedes the header, entries and tail that the cases append.
    std::string upload = line(T::kUploadFirst) + line(T::kAuditorOpen) +
                         line(T::kBroadcasterOpen, "bc1", T::kBroadcasterClose) +
                         line(T::kPasswordOpen, "secret", T::kPasswordClose) +
                         line(T::kUploadTimeOpen, "04/23/2001 13:05:09", T::kUploadTimeClose) +
                         line(T::kLocalAddressOpen, "10.0.0.5", T::kLocalAddressClose) +
                         line(T::kHostNameOpen, "media1", T::kHostNameClose) +
                         line(T::kVersionOpen, "1.2.0.4.2", T::kVersionClose) + line(T::kAuditorClose);
    std::string tail = line(T::kEntriesClose) + line(T::kUploadLast);
    // The heartbeat stands alone as its own document, with an empty broadcaster value.
    std::string ping = line(T::kPingFirst) + line(T::kBroadcasterOpen, "", T::kBroadcasterClose) +
                       line(T::kLocalAddressOpen, "10.0.0.5", T::kLocalAddressClose) +
                       line(T::kHostNameOpen, "media1", T::kHostNameClose) +
                       line(T::kKindOpen, "wmt", T::kKindClose) + line(T::kVersionOpen, "1.2.0.4.2", T::kVersionClose) +
                       line(T::kOsVersionOpen, "WinNT 5.0.2195 Service Pack 4", T::kOsVersionClose) +
                       line(T::kPingLast);
    struct Case {
        const char* name;
        std::string document;
    } cases[] = {
        {"header only", upload + header + tail},
        {"entries", upload + header + entry + entry + tail},
        {"damaged chunk", upload + header + entry + substitute + tail},
        {"heartbeat", ping},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_TRUE(wellFormed(c.document, why)) << c.name << ": " << why << "\n" << c.document;
    }
}

}  // namespace
