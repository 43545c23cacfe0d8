#include "comm/comm_test_support.h"
#include "comm/log_sender.h"
#include "comm/scrambled_text_table.h"
#include "comm/secure_channel.h"
#include "support/host_facts.h"
#include "support/qv_exception.h"

#include <filesystem>
#include <list>
#include <system_error>

namespace {

const char kRejected[] =
    "Quorvel data entry service failed to receive data files.  This process will automatically try again "
    "in a few minutes.";
const char kResumed[] = "LogSender's communication with Quorvel data receiver resumed.";

class LogSenderTest : public CommTest {
protected:
    // The failure's message, or "" when the cycle went through.
    static std::string runCycle(LogSender& sender, SecureChannel& channel) {
        try {
            sender.run(channel);
        } catch (const QVException& failure) {
            return failure.what();
        }
        return std::string();
    }

    static std::string headerValue(const std::string& request, const std::string& name) {
        std::string::size_type start = request.find("\n" + name + ": ");
        if (start == std::string::npos) return std::string();
        start += name.size() + 3;
        return request.substr(start, request.find('\n', start) - start);
    }
};

TEST_F(LogSenderTest, DeliversEveryFileInListingOrderAndDeletesIt) {
    auto settings = makeSettings();
    writeLogFile("Quorvel20210615100000.log", "id-a", {"a"});
    writeLogFile("Quorvel20210615100100.log", "id-b", {"b1", "b2"});
    writeLogFile("Quorvel20210615100200.log", "id-c", {"c"});
    writeLogFile("QuorvelLog.77.new", "id-working", {"w"});  // still being written
    std::list<std::string> listed;
    listFiles(logDir_, "Quorvel", ".log", listed);
    ASSERT_EQ(listed.size(), 3u);

    LogSender sender(*settings, reporter());
    SecureChannel channel;
    EXPECT_EQ(runCycle(sender, channel), "");

    std::vector<std::string> requests = server_->requests();
    ASSERT_EQ(requests.size(), 3u);
    auto name = listed.begin();
    for (const std::string& request : requests) {
        EXPECT_EQ(headerValue(request, "OriginalFilename"), *name);
        EXPECT_FALSE(exists(*name++));
    }
    EXPECT_TRUE(exists("QuorvelLog.77.new"));
    EXPECT_EQ(server_->stats().uploadsStored, 3u);
    EXPECT_EQ(server_->stats().resumed, 2u);  // one full handshake per channel, not per file
    std::vector<std::vector<std::string>> rows;
    std::string error;
    ASSERT_TRUE(server_->store().listSessions(rows, error));
    EXPECT_EQ(rows.size(), 4u);
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(sender.isHealthy());
}

TEST_F(LogSenderTest, ARejectedFileEndsTheCycleAndKeepsItAndTheRest) {
    auto settings = makeSettings();
    const char* names[] = {"Quorvel20210615100000.log", "Quorvel20210615100100.log", "Quorvel20210615100200.log"};
    for (const char* name : names) {
        writeLogFile(name, name, {"p"});
    }
    setFault("status:500", 2);
    LogSender sender(*settings, reporter());
    SecureChannel channel;
    EXPECT_EQ(runCycle(sender, channel), kRejected);
    EXPECT_FALSE(exists(names[0]));
    EXPECT_TRUE(exists(names[1]));
    EXPECT_TRUE(exists(names[2]));
    EXPECT_EQ(server_->requests().size(), 2u);
    EXPECT_FALSE(sender.isHealthy());
    EXPECT_TRUE(messages().empty());  // the communicator reports the failure, not the sender

    setFault("none");
    EXPECT_EQ(runCycle(sender, channel), "");
    EXPECT_FALSE(exists(names[1]));
    EXPECT_FALSE(exists(names[2]));
    EXPECT_EQ(runCycle(sender, channel), "");  // an empty directory: no request, no second message
    EXPECT_EQ(messages(), std::vector<std::string>{kResumed});
    EXPECT_EQ(server_->requests().size(), 4u);
}

TEST_F(LogSenderTest, AcceptsOnlyA2xxStatusAfterTheFirstSpace) {
    auto settings = makeSettings();
    struct Case {
        const char* fault;
        bool accepted;
    } cases[] = {
        {"status:204", true},
        {"reply:  HTTP/1.0 200 OK", true},
        {"reply:HTTP/1.0 299 Odd", true},
        {"reply:", false},  // empty
        {"close", false},   // empty, without a close alert
        {"status:500", false},
        {"status:301", false},
        {"reply:HTTP/1.0\t200 OK", false},
        {"reply:200", false},
        {"reply:   ", false},
        {"reply:HTTP/1.0 ", false},
        {"garbage", false},
    };
    LogSender sender(*settings, reporter());
    SecureChannel channel;
    for (const Case& c : cases) {
        writeLogFile("Quorvel20210615100000.log", c.fault, {"p"});
        setFault(c.fault);
        std::string failure = runCycle(sender, channel);
        EXPECT_EQ(failure, c.accepted ? "" : kRejected) << c.fault;
        EXPECT_EQ(exists("Quorvel20210615100000.log"), !c.accepted) << c.fault;
    }
    for (const char* reply : {"HTTP/1.0 200 OK", " HTTP/1.1 201 Created"}) {
        EXPECT_NO_THROW(sender.checkReply(reply)) << reply;
    }
    EXPECT_THROW(sender.checkReply(""), QVException);
}

TEST_F(LogSenderTest, AFileThatCannotBeReadHoldsBackNoOther) {
    auto settings = makeSettings();
    writeLogFile("Quorvel1.log", "one", {"p"});
    std::error_code error;
    ASSERT_TRUE(std::filesystem::create_directory(path("Quorvel2.log"), error)) << error.message();  // read fails
    std::filesystem::create_symlink("/nonexistent/target", path("Quorvel3.log"), error);  // open fails
    ASSERT_FALSE(error) << error.message();
    writeLogFile("Quorvel4.log", "four", {"p"});

    LogSender sender(*settings, reporter());
    SecureChannel channel;
    EXPECT_EQ(runCycle(sender, channel), "");
    EXPECT_FALSE(exists("Quorvel1.log"));
    EXPECT_TRUE(exists("Quorvel2.log"));
    EXPECT_TRUE(exists("Quorvel3.log"));
    EXPECT_FALSE(exists("Quorvel4.log"));
    std::vector<std::string> reported = messages();
    ASSERT_EQ(reported.size(), 2u);
    // The cipher names the read error; a size it cannot hold is reported here.
    EXPECT_TRUE(reported[0].compare(0, 27, "Failure reading log file : ") == 0 ||
                reported[0] == "Log file " + path("Quorvel2.log") + " could not be read!")
        << reported[0];
    EXPECT_EQ(reported[1], "Log file " + path("Quorvel3.log") + " could not be opened!");
    EXPECT_TRUE(sender.isHealthy());
}

TEST_F(LogSenderTest, TheRequestIsExactlyTheAgreedBytes) {
    auto settings = makeSettings();
    std::string plain = writeLogFile("Quorvel20210615100000.log", "6f9619ff-8b86-d011-b42d-00c04fc964ff",
                                     {"news & <weather>"});
    FILE* empty = fopen(path("Quorvel20210615100100.log").c_str(), "wb");
    ASSERT_NE(empty, nullptr);
    fclose(empty);

    LogSender sender(*settings, reporter());
    SecureChannel channel;
    EXPECT_EQ(runCycle(sender, channel), "");

    const ScrambledTextTable& t = ScrambledTextTable::instance();
    typedef ScrambledTextTable S;
    std::string block = std::string(t[S::kUploadFirst]) + "\n" + t[S::kAuditorOpen] + "\n" +
                        t[S::kBroadcasterOpen] + "station&<one>" + t[S::kBroadcasterClose] + "\n" +
                        t[S::kPasswordOpen] + "pa&ss<w>rd" + t[S::kPasswordClose] + "\n" + t[S::kUploadTimeOpen] +
                        kStartText + t[S::kUploadTimeClose] + "\n" + t[S::kLocalAddressOpen] + "10.1.2.3" +
                        t[S::kLocalAddressClose] + "\n" + t[S::kHostNameOpen] + "testhost" + t[S::kHostNameClose] +
                        "\n" + t[S::kVersionOpen] + "1.2.0.4.2" + t[S::kVersionClose] + "\n" + t[S::kAuditorClose] +
                        "\n";
    std::string ending = std::string(t[S::kEntriesClose]) + "\n" + t[S::kUploadLast] + "\n";
    auto request = [](const std::string& name, const std::string& body) {
        return "POST /log/receiver.html HTTP/1.0\nContent-Type: text/xml\n"
               "Authorization: Basic Tm9QbGFjZTpxdmF1\nBroadcasterId: station&<one>\nOriginalFilename: " +
               name + "\nAuditorVersion: 1.2.0.4.2\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    std::vector<std::string> requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], request("Quorvel20210615100000.log", block + plain + ending));
    EXPECT_EQ(requests[1], request("Quorvel20210615100100.log", block + ending));
}

}  // namespace
