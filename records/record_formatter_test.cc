/*
 * Tests RecordFormatter: the exact lines of an entry, the escape applied to presentation names,
 * which sessions are dropped, the shortening of entries too long for one cipher chunk, and the
 * disk-space switch. A final test has a SessionTable feed the formatter and checks that sessions
 * closed on several threads while the periodic pass cuts them are each logged once. Every test
 * runs in the fixture, which puts it on a simulated UTC clock with hooks cleared and logging
 * enabled. Each test writes encrypted files into its own temporary directory and reads them back
 * decrypted through loggedEntries.
 */
#include "records/record_formatter.h"

#include "comm/log_cipher.h"
#include "comm/scrambled_text_table.h"
#include "records/block_list.h"
#include "records/records_test_support.h"

#include <qvplatform/hooks.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

// The epoch second that the expected entries print as their start; the UTC set up in SetUp keeps
// that text the same on any machine.
const __time32_t k20010423_130509 = 988031109;

// Defaults fill every field an entry shows, so a test only overrides the name, the client id or
// the times it is about.
SessionEntry session(__time32_t start, __time32_t end, const std::string& name = "news/evening.wmv",
                     const std::string& clientId = "wmt-12345678-9ABC-DEF0-1234-56789ABCDEF0") {
    SessionEntry e;
    e.clientId = clientId;
    e.clientAddress = "10.1.2.3";
    e.presentationName = name;
    e.start = start;
    e.end = end;
    e.controlProtocol = "RTSP";
    return e;
}

class RecordFormatterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock stands two hours after the sessions' start, so the concurrency test's "now" is
        // the constant plus 7200.
        useSimulatedUtcClock(k20010423_130509 + 7200);
        qvhooks::clearAll();
        // The logging switch is process-wide, not per formatter, so it is set on at both ends;
        // otherwise the low-disk test would leave later tests logging nothing.
        LogFileWriter::setLoggingEnabled(true);
    }
    void TearDown() override {
        qvhooks::clearAll();
        LogFileWriter::setLoggingEnabled(true);
    }
    // Low-disk test: 1000 KiB is the threshold the simulated free space of 999 and 1000 KiB falls
    // either side of. One record per file lets the tests count one file per logged session.
    LogFileWriter::Options options(int maxRecords = 1) {
        LogFileWriter::Options o;
        o.logDirectory = dir.path();
        o.maxRecords = maxRecords;
        o.minimumDiskSpaceKb = 1000;
        return o;
    }
    // Every finished file's entries, in name order, without their headers.
    std::vector<std::string> loggedEntries() {
        std::vector<std::string> entries;
        for (const std::string& name : dir.names()) {
            std::string text = decryptedFile(dir.file(name));
            // Ten is the length of the marker; a file without it is kept whole so that a mismatch
            // shows the full text.
            size_t body = text.find("<entries>\n");
            entries.push_back(body == std::string::npos ? text : text.substr(body + 10));
        }
        return entries;
    }
    TempDir dir;
    ReportSink reports;
};

TEST_F(RecordFormatterTest, EntriesAreBuiltLineByLine) {
    RecordFormatter formatter(options(), true, LogCipher::instance(), ScrambledTextTable::instance(),
                              reports.reporter());
    // Only the presentation name is escaped: the extra text and client address below keep their &
    // and angle brackets as given.
    SessionEntry full = session(k20010423_130509, k20010423_130509 + 3600, "Tom & Jerry's <\"best\">");
    full.extraText = "a&b";
    // An empty client id drops the clientId line altogether, while an empty extra text still gives
    // an empty extra line; the control protocol never appears.
    SessionEntry anonymous = session(k20010423_130509, k20010423_130509 + 2, "clip", "");
    anonymous.clientAddress = "<addr>";
    std::string text;
    formatter.buildEntry(full, text);
    EXPECT_EQ(text,
              "<entry>\n"
              "<presentation>Tom &amp; Jerry&apos;s &lt;&quot;best&quot;&gt;</presentation>\n"
              "<start>04/23/2001 13:05:09</start>\n"
              "<end>04/23/2001 14:05:09</end>\n"
              "<clientId>wmt-12345678-9ABC-DEF0-1234-56789ABCDEF0</clientId>\n"
              "<clientAddress>10.1.2.3</clientAddress>\n"
              "<extra>a&b</extra>\n"
              "</entry>\n");
    formatter.buildEntry(anonymous, text);
    EXPECT_EQ(text,
              "<entry>\n"
              "<presentation>clip</presentation>\n"
              "<start>04/23/2001 13:05:09</start>\n"
              "<end>04/23/2001 13:05:11</end>\n"
              "<clientAddress><addr></clientAddress>\n"
              "<extra></extra>\n"
              "</entry>\n");
    EXPECT_TRUE(reports.lines().empty());
}

TEST_F(RecordFormatterTest, EscapingKeepsOneLinePerValueAndOnlyTheFiveEntitiesBelow127) {
    RecordFormatter formatter(options(), true, LogCipher::instance(), ScrambledTextTable::instance());
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Tom & Jerry's", "Tom &amp; Jerry&apos;s"},
        {"<\">", "&lt;&quot;&gt;"},
        {"caf\xe9 \x7f\xff", "caf&#233; &#127;&#255;"},
        {"tab\there ~", "tab\there ~"},
        {"", ""},
        // A line break would split the value; other control codes are not
        // allowed in XML at all.
        {"two\nlines\r\nhere", "two&#10;lines&#13;&#10;here"},
        {std::string("a\x01\x08\x0b\x0c\x1b\x1f\0z", 9), "a???????z"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatter.escapeText(c.in), c.out) << c.in;
}

// Two seconds is the shortest duration logged; an end before the start gives a negative duration
// and is dropped like one second.
TEST_F(RecordFormatterTest, ShortSessionsAndUnreadySettingsAreDroppedSilently) {
    const __time32_t t = k20010423_130509;
    struct Case {
        const char* name;
        bool ready;
        __time32_t start, end;
        bool logged;
    } cases[] = {
        {"one second", true, t, t + 1, false},
        {"two seconds", true, t, t + 2, true},
        {"end before start", true, t + 10, t, false},
        {"settings not ready", false, t, t + 600, false},
    };
    for (const Case& c : cases) {
        // A directory per case, so each count of files sees only that case's write.
        TempDir caseDir;
        LogFileWriter::Options o = options();
        o.logDirectory = caseDir.path();
        RecordFormatter formatter(o, c.ready, LogCipher::instance(), ScrambledTextTable::instance(),
                                  reports.reporter());
        formatter.writeSession(session(c.start, c.end));
        EXPECT_EQ(caseDir.names().size(), c.logged ? 1u : 0u) << c.name;
    }
    EXPECT_TRUE(reports.lines().empty());
}

TEST_F(RecordFormatterTest, AnEntryTooLongForOneChunkIsShortenedInTheNameAndStaysWellFramed) {
    RecordFormatter formatter(options(), true, LogCipher::instance(), ScrambledTextTable::instance(),
                              reports.reporter());
    // 'x' then '&' repeated: the cut may land inside an entity.
    for (size_t size : {size_t(65400), size_t(70000), size_t(200000)}) {
        std::string name;
        while (name.size() < size) name += (name.size() % 7 == 3) ? '&' : 'x';
        std::string text;
        formatter.buildEntry(session(1000, 2000, name), text);
        EXPECT_LE(text.size(), LogCipher::kMaxChunkText) << size;
        // Fourteen is the length of "<presentation>".
        size_t open = text.find("<presentation>") + 14, close = text.find("</presentation>\n");
        ASSERT_NE(close, std::string::npos);
        std::string kept = text.substr(open, close - open);
        EXPECT_EQ(kept, formatter.escapeText(name).substr(0, kept.size())) << "not a prefix";
        // A whole "&amp;" is five characters, so an '&' among the last four kept characters would
        // mean an entity cut short.
        EXPECT_EQ(kept.find('&', kept.size() >= 5 ? kept.size() - 4 : 0), std::string::npos) << "entity cut";
        // Nine is the length of "</entry>\n": the shortening keeps the closing line.
        EXPECT_EQ(text.substr(text.size() - 9), "</entry>\n");
    }
    // One report per shortened entry, one for each of the three sizes.
    EXPECT_EQ(reports.lines(), std::vector<std::string>(3, RecordFormatter::kShortenedMessage));

    // Written through the writer, it reads back whole.
    std::string name(70000, 'n');
    formatter.writeSession(session(1000, 2000, name));
    std::vector<std::string> entries = loggedEntries();
    ASSERT_EQ(entries.size(), 1u);
    std::string expected;
    formatter.buildEntry(session(1000, 2000, name), expected);
    EXPECT_EQ(entries[0], expected);
}

TEST_F(RecordFormatterTest, LowDiskSpaceStopsLoggingUntilSpaceComesBack) {
    RecordFormatter formatter(options(), true, LogCipher::instance(), ScrambledTextTable::instance(),
                              reports.reporter());
    const __time32_t t = k20010423_130509;
    // Set through the hook, in bytes, while the formatter's minimum is in KiB.
    qvhooks::setFreeDiskSpace(999 * 1024);  // below the 1000 KiB minimum
    formatter.writeSession(session(t, t + 10, "a"));  // finished; the check switches logging off
    EXPECT_EQ(reports.lines(), std::vector<std::string>{"Disk space getting low, no longer logging client information"});
    EXPECT_FALSE(LogFileWriter::loggingEnabled());
    // Both are dropped while logging is off, and the low-space message is not repeated.
    formatter.writeSession(session(t, t + 10, "b"));
    formatter.writeSession(session(t, t + 10, "c"));
    EXPECT_EQ(reports.lines().size(), 1u);

    // Exactly the minimum counts as enough space again.
    qvhooks::setFreeDiskSpace(1000 * 1024);
    formatter.writeSession(session(t, t + 10, "d"));
    EXPECT_EQ(reports.lines().back(), "Disk space freed up, will resume logging client information");
    EXPECT_EQ(reports.lines().size(), 2u);
    std::vector<std::string> entries = loggedEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].find("<presentation>a<"), std::string::npos);
    EXPECT_NE(entries[1].find("<presentation>d<"), std::string::npos);
}

}  // namespace

namespace {

// Closes on several threads while the periodic pass cuts and finishes: every
// closed session lands in exactly one finished file.
TEST_F(RecordFormatterTest, SessionsClosedWhileThePeriodicPassRunsAreAllLogged) {
    const __time32_t now = k20010423_130509 + 7200;
    // Fifty records per file, so one decrypted file holds many entries, and the loop below scans
    // each file for every presentation in it.
    RecordFormatter formatter(options(50), true, LogCipher::instance(), ScrambledTextTable::instance(),
                              reports.reporter());
    // The block list is read from a file that does not exist, so no presentation is blocked, as
    // the final count needs.
    BlockList blocks(dir.file("absent.cfg"));
    // With an interval of 15, the cut-off is now + 900 - 3600 = now - 2700; opens at now - 5000
    // lie before it, so any pass that finds a session open cuts it.
    SessionTable table(formatter, blocks, 15, reports.reporter());
    const int threads = 3, perThread = 60;
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // Ids t*1000+i stay distinct across threads, since i stays below 60.
                AuditRecord open(static_cast<uint32_t>(t * 1000 + i));
                open.kind = AuditRecord::kOpen;
                open.time = now - 5000;  // old enough to be cut
                open.clientAddress = "10.0.0." + std::to_string(t);
                open.presentationName = "user" + std::to_string(t * 1000 + i);
                table.submit(open);
                AuditRecord close(open.userId);
                close.kind = AuditRecord::kClose;
                close.time = now + 100;
                table.submit(close);
            }
        });
    }
    // Passes and finishAll calls run while the clients open and close, so cuts race with closes
    // and with files being finished.
    std::thread heartbeat([&] {
        for (int i = 0; i < 30; ++i) {
            table.splitLongSessions();
            formatter.logFileWriter().finishAll();
        }
    });
    for (auto& c : clients) c.join();
    heartbeat.join();
    formatter.logFileWriter().finishAll();
    formatter.logFileWriter().finishAll();
    std::multiset<std::string> closed;
    for (const std::string& entry : loggedEntries()) {
        for (size_t at = entry.find("<presentation>"); at != std::string::npos; at = entry.find("<presentation>", at + 1)) {
            // The names here contain no escapable characters, so the text up to the next '<' is
            // the name itself.
            std::string name = entry.substr(at + 14, entry.find('<', at + 14) - at - 14);
            size_t end = entry.find("<end>", at);
            // Only entries ending at the close time, now + 100, count; pieces cut by a pass end at
            // now, so each session contributes exactly one counted entry. Nineteen is the length
            // of that time text.
            if (entry.compare(end + 5, 19, "04/23/2001 15:06:49") == 0) closed.insert(name);
        }
    }
    EXPECT_EQ(closed.size(), static_cast<size_t>(threads * perThread));
    // No name twice: no close was logged more than once.
    EXPECT_EQ(std::set<std::string>(closed.begin(), closed.end()).size(), closed.size());
    EXPECT_EQ(table.size(), 0u);
    EXPECT_TRUE(reports.lines().empty());
}

}  // namespace
