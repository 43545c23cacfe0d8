/*
 * Tests log parsing and entity unescaping in process, then runs the built qvlog program through
 * the shell. The fixture encrypts a header, two entries and a torn final chunk with LogCipher into
 * a temporary file. runQvlog redirects the program's output streams to temporary files and returns
 * them with its exit status. Each program test then compares these against what LogCipher itself
 * decrypts from that file.
 */
#include "tools/qvlog/log_text.h"

#include "comm/log_cipher.h"
#include "comm/scrambled_text_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Carries named and numeric entities and a tab inside the extra value, to test unescaping and
// flattening.
const std::string kEntry =
    "<entry>\n<presentation>Tom &amp; Jerry&apos;s caf&#233;</presentation>\n"
    "<start>04/23/2001 13:05:09</start>\n<end>04/23/2001 14:05:09</end>\n"
    "<clientId>wmt-1</clientId>\n<clientAddress>10.1.2.3</clientAddress>\n<extra>x\ty</extra>\n</entry>\n";
// Has no clientId line, so that column must come out empty.
const std::string kShortEntry =
    "<entry>\n<presentation>clip</presentation>\n<start>s</start>\n<end>e</end>\n"
    "<clientAddress>10.0.0.9</clientAddress>\n<extra></extra>\n</entry>\n";
// Sits outside any entry, so it must produce no row.
const std::string kHeader = "<logHeader>\n<fileId>0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0</fileId>\n</logHeader>\n<entries>\n";

TEST(QvlogText, EntriesBecomeTabSeparatedRows) {
    const ScrambledTextTable& t = ScrambledTextTable::instance();
    // Four table texts around the bytes 0x01 0x02, which the parser is expected to turn into one
    // damaged row holding those bytes.
    std::string substitute = std::string(t[26]) + "\n\t" + t[8] + "\x01\x02" + t[9] + "\n" + t[27] + "\n";
    // An entry with no close that breaks off mid-value. The missing close makes the start
    // "04/23/20".
    std::string cut = "<entry>\n<presentation>half</presentation>\n<start>04/23/20";
    std::vector<LogRow> rows = parseLogText(kHeader + kEntry + kShortEntry + substitute + cut, t);
    // Three entries and the cut one; the header adds none.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rowLine(rows[0]),
              "Tom & Jerry's caf\xe9\t04/23/2001 13:05:09\t04/23/2001 14:05:09\twmt-1\t10.1.2.3\tx y\n");
    EXPECT_EQ(rowLine(rows[1]), "clip\ts\te\t\t10.0.0.9\t\n");
    EXPECT_TRUE(rows[2].damaged);
    EXPECT_EQ(rows[2].raw, "\x01\x02");
    // The cut row stops after start, so the four columns after it are empty.
    EXPECT_EQ(rowLine(rows[3]), "half\t04/23/20\t\t\t\t\n");
}

TEST(QvlogText, UnescapeResolvesOnlyWhatTheFormatterWrites) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"}, {"&#233;&#65;", "\xe9" "A"}, {"&#0;&#256;&#x41;", "&#0;&#256;&#x41;"},
        {"&amp", "&amp"}, {"a & b", "a & b"}, {"&#", "&#"},
    };
    for (const Case& c : cases) EXPECT_EQ(unescapeText(c.in), c.out) << c.in;
}

struct Outcome {
    int status;
    std::string out, err;
};

// environment: assignments placed before the program, e.g. "A=b ".
Outcome runQvlog(const std::string& args, const std::string& environment = std::string()) {
    // mkstemp creates each file under a unique name. It is closed at once, and only the name is
    // used for the shell redirections.
    char outPath[] = "/tmp/qvlog_out_XXXXXX", errPath[] = "/tmp/qvlog_err_XXXXXX";
    ::close(::mkstemp(outPath));
    ::close(::mkstemp(errPath));
    std::string command = environment + QVLOG_PATH + " " + args + " >" + outPath + " 2>" + errPath;
    int raw = std::system(command.c_str());
    auto slurp = [](const char* path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // The exit code if the shell exited normally, otherwise -1.
    Outcome r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(outPath), slurp(errPath)};
    std::remove(outPath);
    std::remove(errPath);
    return r;
}

class QvlogProgram : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvlog_test_XXXXXX";
        dir = ::mkdtemp(pattern);
        std::string bytes;
        for (const std::string& text : {kHeader, kEntry, kShortEntry}) {
            std::string chunk;
            int length = 0;
            // Each text becomes its own encrypted chunk, appended in order.
            LogCipher::instance().encryptChunk(text, chunk, length);
            bytes += chunk;
        }
        // A torn last chunk: its head promises more than the file holds.
        std::string torn;
        int length = 0;
        LogCipher::instance().encryptChunk("<entry>\n<presentation>torn</presentation>\n", torn, length);
        // The file ends inside this chunk.
        bytes += torn.substr(0, 4 + 26);
        good = dir + "/Quorvel20010423130509.log";
        std::ofstream(good, std::ios::binary) << bytes;
        FILE* file = std::fopen(good.c_str(), "rb");
        // The expected text is LogCipher's own decryption of this file, torn chunk included.
        LogCipher::instance().decryptFile(file, expected);
        std::fclose(file);
    }
    void TearDown() override {
        std::remove(good.c_str());
        ::rmdir(dir.c_str());
    }
    std::string dir, good, expected;
};

TEST_F(QvlogProgram, DumpPrintsExactlyTheUploadedText) {
    Outcome r = runQvlog("dump " + good + " " + good);
    EXPECT_EQ(r.status, 0) << r.err;
    // The file is given twice, so its text must appear twice with nothing between.
    EXPECT_EQ(r.out, expected + expected);
    EXPECT_EQ(r.err, "");
    // The whole chunks come back exactly as they were encrypted.
    EXPECT_EQ(expected.substr(0, kHeader.size() + kEntry.size() + kShortEntry.size()), kHeader + kEntry + kShortEntry);
}

TEST_F(QvlogProgram, SessionsPrintsOneLinePerEntry) {
    Outcome r = runQvlog("sessions " + good);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Tom & Jerry's caf\xe9\t04/23/2001 13:05:09\t04/23/2001 14:05:09\twmt-1\t10.1.2.3\tx y\n"
              "clip\ts\te\t\t10.0.0.9\t\n"
              "torn\t\t\t\t\t\n");
}

TEST_F(QvlogProgram, UnreadableFilesAreNamedAndFailTheRun) {
    // The missing file comes first, and the readable one after it must still be printed.
    Outcome missing = runQvlog("dump " + dir + "/absent.log " + good);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find(dir + "/absent.log"), std::string::npos) << missing.err;
    EXPECT_EQ(missing.out, expected);  // the readable file is still printed

    Outcome directory = runQvlog("sessions " + dir);
    EXPECT_EQ(directory.status, 1);
    // The expected error is the decryption failure text, not an open error.
    EXPECT_NE(directory.err.find("Failure reading log file"), std::string::npos) << directory.err;

    // A cipher that cannot be set up reads nothing, rather than printing
    // every entry as a substitute and calling that a success.
    Outcome noCipher = runQvlog("dump " + good, "OPENSSL_MODULES=/nonexistent-qv-modules ");
    EXPECT_EQ(noCipher.status, 1);
    EXPECT_EQ(noCipher.out, "");
    EXPECT_NE(noCipher.err.find(good + ": Failure reading log file : "), std::string::npos) << noCipher.err;

    // No arguments and an unknown mode are both usage errors, with status 2.
    EXPECT_EQ(runQvlog("").status, 2);
    EXPECT_EQ(runQvlog("print " + good).status, 2);
}

}  // namespace
