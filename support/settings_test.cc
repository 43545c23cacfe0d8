/*
 * Exercises Settings through its Environment constructor. Each test writes a settings file into a
 * temporary module directory and loads a fresh object whose reporter collects notices into
 * reported_ and whose host-fact functions the test may replace. It then checks fields, flags and
 * the exact notices. Cases cover parsing rules, range corrections and their order, lines that stop
 * the reading, log-directory fallback through the platform hook that makes file creation fail,
 * masking of the password, failing reports, CR LF files and host-fact failures.
 */
#include "support/settings.h"

#include "support/qv_exception.h"
#include "support/test_support.h"

#include <qvplatform/hooks.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

namespace {

// The smallest content that passes both identity checks; the table-driven tests append the line
// under test to it.
const char kValid[] = "broadcasterid=station\npassword=pw\n";

class SettingsTest : public ::testing::Test {
protected:
    // Each test starts with these three directories present, so a missing directory in the probe
    // cases is a path under root_ that is never created.
    SettingsTest() {
        std::filesystem::create_directory(moduleDir_);
        std::filesystem::create_directory(defaultLogDir_);
        std::filesystem::create_directory(otherLogDir_);
    }

    // The lambdas call hostName_ and localAddress_ at lookup time, so a test may replace those
    // members before loading and the new functions are used.
    Settings::Environment environment() {
        Settings::Environment env;
        env.report = [this](const std::string& text) { reported_.push_back(text); };
        env.hostName = [this] { return hostName_(); };
        env.localAddress = [this] { return localAddress_(); };
        return env;
    }

    // Writes the settings file (unless content is null) and loads it.
    Settings& load(const char* content, size_t length = std::string::npos) {
        // An explicit length keeps embedded NUL bytes, which std::string(content) would cut off.
        if (content) writeFile(cfgPath_, length == std::string::npos ? std::string(content) : std::string(content, length));
        // Each call replaces the previous object, so a reference returned earlier is valid only
        // until the next call.
        settings_.reset(new Settings(cfgPath_, defaultLogDir_, environment()));
        settings_->load();
        return *settings_;
    }

    TempDir root_;
    std::string moduleDir_ = root_ / "module";
    std::string defaultLogDir_ = root_ / "logs";
    std::string otherLogDir_ = root_ / "other";
    std::string cfgPath_ = moduleDir_ + "/qvaudit.cfg";
    std::vector<std::string> reported_;
    // Default host facts; tests replace them to make a lookup throw or return zero.
    std::function<std::string()> hostName_ = [] { return std::string("testhost"); };
    std::function<uint32_t()> localAddress_ = [] { return address(10, 1, 2, 3); };
    std::unique_ptr<Settings> settings_;
};

// Rebuilds the exact text of applyNumber's notice, so the message comparisons catch any change of
// wording.
std::string tooLow(const char* field, int value) {
    return std::string("Error in qvaudit.cfg.  Field ") + field + " is set too low, using " +
           std::to_string(value) + " instead.";
}

std::string tooHigh(const char* field, int value) {
    return std::string("Error in qvaudit.cfg.  Field ") + field + " is set too high, using " +
           std::to_string(value) + " instead.";
}

// Only the two required keys, in mixed case; every other field must show its constructor default,
// with the domain suffix appended to the default label.
TEST_F(SettingsTest, IdentityAndPasswordAloneGiveEveryDefault) {
    Settings& s = load("BroadcasterID=station\nPassWord=pw\n");
    EXPECT_TRUE(reported_.empty()) << reported_.front();
    EXPECT_TRUE(s.ready());
    EXPECT_TRUE(s.settingsLoaded());
    EXPECT_TRUE(s.logDirectoryUsable());
    EXPECT_EQ(s.BroadcasterId, "station");
    EXPECT_EQ(s.BroadcasterPassword, "pw");
    EXPECT_EQ(s.LogDir, defaultLogDir_);
    EXPECT_EQ(s.LogServerName, "auditlog.quorvel.net");
    EXPECT_EQ(s.LogServerPort, "443");
    EXPECT_EQ(s.MaxRecords, 200);
    EXPECT_EQ(s.MinimumDiskSpace, 2000);
    EXPECT_EQ(s.ServerUpdateInterval, 15);
    EXPECT_FALSE(s.VerboseErrors);
    EXPECT_EQ(s.CaFile, "");
    EXPECT_EQ(s.NetworkTimeout, 60);
    EXPECT_EQ(s.HostName, "testhost");
    EXPECT_EQ(s.LocalAddress, "10.1.2.3");
    // probe() must delete qv.tmp after its check.
    EXPECT_FALSE(std::filesystem::exists(defaultLogDir_ + "/qv.tmp")) << "the probe file must be removed";
}

// Covers blanks before #, spaces and tabs around key and value, a value holding = and #, a blank
// line, an unknown key and a repeated key.
TEST_F(SettingsTest, EveryKeyIsApplied) {
    std::string cfg = "  # every key, in mixed case\n"
                      "LOGDIR = " + otherLogDir_ + "\n"
                      "broadcasterid =  my station  \n"
                      "\tpassword\t=\tp=w#1 \n"
                      "\n"
                      "logservername=receiver.example.org\n"
                      "LogServerPort= 8443\n"
                      "maxrecords=1000\n"
                      "minimumdiskspace=1000\n"
                      "serverupdateinterval=60\n"
                      "verboseerrors=true\n"
                      "cafile=/etc/qv/ca.pem\n"
                      "networktimeout=600\n"
                      "unknownkey=ignored\n"
                      "maxrecords=7\n";
    Settings& s = load(cfg.c_str());
    EXPECT_TRUE(reported_.empty()) << reported_.front();
    EXPECT_TRUE(s.ready());
    EXPECT_EQ(s.LogDir, otherLogDir_);
    EXPECT_EQ(s.BroadcasterId, "my station");
    EXPECT_EQ(s.BroadcasterPassword, "p=w#1");
    EXPECT_EQ(s.LogServerName, "receiver.example.org");
    EXPECT_EQ(s.LogServerPort, "8443");
    EXPECT_EQ(s.MaxRecords, 7) << "a key given again replaces the earlier value";
    EXPECT_EQ(s.MinimumDiskSpace, 1000);
    EXPECT_EQ(s.ServerUpdateInterval, 60);
    EXPECT_TRUE(s.VerboseErrors);
    EXPECT_EQ(s.CaFile, "/etc/qv/ca.pem");
    EXPECT_EQ(s.NetworkTimeout, 600);
}

// Cases include the -1 sentinel, which gives no notice, and 4294967496, which would wrap to 200 in
// 32 bits but is held at INT32_MAX and so reported as too high. A value with dots gets no domain
// suffix, and only lowercase true enables verbose errors.
TEST_F(SettingsTest, ValuesOfSingleKeys) {
    struct Case {
        std::string line;
        std::function<void(const Settings&)> check;
        std::vector<std::string> messages;
    } cases[] = {
        {"logservername=receiver", [](const Settings& s) { EXPECT_EQ(s.LogServerName, "receiver.quorvel.net"); }, {}},
        {"logservername=10.0.0.5", [](const Settings& s) { EXPECT_EQ(s.LogServerName, "10.0.0.5"); }, {}},
        {"logservername=a.quorvel.net", [](const Settings& s) { EXPECT_EQ(s.LogServerName, "a.quorvel.net"); }, {}},
        {"logservername=", [](const Settings& s) { EXPECT_EQ(s.LogServerName, "auditlog.quorvel.net"); }, {}},
        {"logserverport=", [](const Settings& s) { EXPECT_EQ(s.LogServerPort, "443"); }, {}},
        {"logserverport=not a port", [](const Settings& s) { EXPECT_EQ(s.LogServerPort, "not a port"); }, {}},
        {"verboseerrors=True", [](const Settings& s) { EXPECT_FALSE(s.VerboseErrors); }, {}},
        {"verboseerrors=TRUE", [](const Settings& s) { EXPECT_FALSE(s.VerboseErrors); }, {}},
        {"verboseerrors=  true  ", [](const Settings& s) { EXPECT_TRUE(s.VerboseErrors); }, {}},
        {"maxrecords=0", [](const Settings& s) { EXPECT_EQ(s.MaxRecords, 200); }, {tooLow("MaxRecords", 200)}},
        {"maxrecords=5000", [](const Settings& s) { EXPECT_EQ(s.MaxRecords, 1000); }, {tooHigh("MaxRecords", 1000)}},
        {"maxrecords=-1", [](const Settings& s) { EXPECT_EQ(s.MaxRecords, 200); }, {}},
        {"maxrecords=-2", [](const Settings& s) { EXPECT_EQ(s.MaxRecords, 200); }, {tooLow("MaxRecords", 200)}},
        {"maxrecords=1", [](const Settings& s) { EXPECT_EQ(s.MaxRecords, 1); }, {}},
        {"maxrecords=12abc", [](const Settings& s) { EXPECT_EQ(s.MaxRecords, 12); }, {}},
        {"maxrecords=99999999999", [](const Settings& s) { EXPECT_EQ(s.MaxRecords, 1000); }, {tooHigh("MaxRecords", 1000)}},
        {"maxrecords=4294967496", [](const Settings& s) { EXPECT_EQ(s.MaxRecords, 1000); }, {tooHigh("MaxRecords", 1000)}},
        {"minimumdiskspace=999", [](const Settings& s) { EXPECT_EQ(s.MinimumDiskSpace, 2000); }, {tooLow("MinimumDiskSpace", 2000)}},
        {"minimumdiskspace=500001", [](const Settings& s) { EXPECT_EQ(s.MinimumDiskSpace, 500000); }, {tooHigh("MinimumDiskSpace", 500000)}},
        {"minimumdiskspace=500000", [](const Settings& s) { EXPECT_EQ(s.MinimumDiskSpace, 500000); }, {}},
        {"serverupdateinterval=abc", [](const Settings& s) { EXPECT_EQ(s.ServerUpdateInterval, 15); }, {tooLow("ServerUpdateInterval", 15)}},
        {"serverupdateinterval=61", [](const Settings& s) { EXPECT_EQ(s.ServerUpdateInterval, 60); }, {tooHigh("ServerUpdateInterval", 60)}},
        {"networktimeout=0", [](const Settings& s) { EXPECT_EQ(s.NetworkTimeout, 60); }, {tooLow("NetworkTimeout", 60)}},
        {"networktimeout=601", [](const Settings& s) { EXPECT_EQ(s.NetworkTimeout, 600); }, {tooHigh("NetworkTimeout", 600)}},
        {"networktimeout=1", [](const Settings& s) { EXPECT_EQ(s.NetworkTimeout, 1); }, {}},
        {"cafile=", [](const Settings& s) { EXPECT_EQ(s.CaFile, ""); }, {}},
        {"#maxrecords=5", [](const Settings& s) { EXPECT_EQ(s.MaxRecords, 200); }, {}},
        {"  \t# logservername = x", [](const Settings& s) { EXPECT_EQ(s.LogServerName, "auditlog.quorvel.net"); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        reported_.clear();
        // Appending to kValid keeps every file loadable, so only the one line's effect and notices
        // differ between cases.
        Settings& s = load((std::string(kValid) + c.line + "\n").c_str());
        EXPECT_TRUE(s.ready());
        // Exact equality also checks that valid lines report nothing.
        EXPECT_EQ(reported_, c.messages);
        c.check(s);
    }
}

// The numeric lines are in the reverse of apply order; the notices must follow applyNumber's call
// order in readFile, not the order of the file.
TEST_F(SettingsTest, RangeMessagesComeInFieldOrder) {
    load("serverupdateinterval=0\nminimumdiskspace=1\nmaxrecords=0\nnetworktimeout=1000\n"
         "broadcasterid=s\npassword=p\n");
    EXPECT_EQ(reported_, (std::vector<std::string>{tooLow("MaxRecords", 200), tooLow("MinimumDiskSpace", 2000),
                                                   tooLow("ServerUpdateInterval", 15),
                                                   tooHigh("NetworkTimeout", 600)}));
}

// Each case must stop readFile before settingsLoaded_ is set and leave later values unapplied,
// while host facts are still looked up.
TEST_F(SettingsTest, FilesThatStopTheReading) {
    const std::string longValue(586, 'x');  // "broadcasterid=" + 586 = 600 characters
    // With the 512-byte buffer the long line is read as 511 characters, whose value is gathered,
    // then 89 x's and a newline, which hold no = and stop the reading with that chunk quoted.
    struct Case {
        const char* name;
        std::string content;
        std::string message;
        bool logDirectoryUsable;
    } cases[] = {
        {"key without =", "maxrecords=5\njunk line\nbroadcasterid=s\npassword=p\n",
         "Error reading cfg line: junk line\n", false},
        {"empty key", "maxrecords=5\n   = value\nbroadcasterid=s\npassword=p\n",
         "Error reading cfg line:    = value\n", false},
        {"600-character line is read as two", "broadcasterid=" + longValue + "\npassword=p\n",
         "Error reading cfg line: " + std::string(89, 'x') + "\n", false},
        {"binary file", std::string("\x7f" "ELF\x02\x01\x01\0\0\xff\xfe\n\x01\x02", 14),
         "Error reading cfg line: \x7f" "ELF\x02\x01\x01", false},
        {"empty file", "", "Error in qvaudit.cfg.  Field BroadcasterId is not set", true},
        {"identity of 129 characters", "maxrecords=5\nbroadcasterid=" + std::string(129, 'i') + "\npassword=p\n",
         "Error in qvaudit.cfg.  Field BroadcasterId is not set", true},
        {"identity with a tab", "broadcasterid=a\tb\npassword=p\nmaxrecords=5\n",
         "Error in qvaudit.cfg.  Field BroadcasterId is not set", true},
        {"identity above 0x7E", "broadcasterid=caf\xe9\npassword=p\nmaxrecords=5\n",
         "Error in qvaudit.cfg.  Field BroadcasterId is not set", true},
        {"password of 129 characters", "broadcasterid=s\npassword=" + std::string(129, 'p') + "\nmaxrecords=5\n",
         "Error in qvaudit.cfg.  Field BroadcasterPassword is not set", true},
        {"password with DEL", "broadcasterid=s\npassword=a\x7f" "b\nmaxrecords=5\n",
         "Error in qvaudit.cfg.  Field BroadcasterPassword is not set", true},
        {"password missing", "broadcasterid=s\nmaxrecords=5\n",
         "Error in qvaudit.cfg.  Field BroadcasterPassword is not set", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reported_.clear();
        // The length is passed so the binary case's NUL bytes reach the file; the quoted text
        // still ends at the first NUL because each line is handled as a C string.
        Settings& s = load(c.content.c_str(), c.content.size());
        EXPECT_EQ(reported_, std::vector<std::string>{c.message});
        EXPECT_FALSE(s.settingsLoaded());
        EXPECT_FALSE(s.ready());
        // Failures inside the reading loop come before applyLogDir, so the flag stays false;
        // identity failures come after the probe, so it is true.
        EXPECT_EQ(s.logDirectoryUsable(), c.logDirectoryUsable);
        EXPECT_EQ(s.MaxRecords, 200) << "values after the failure must not be applied";
        // A name without the suffix shows that the suffix step never ran.
        EXPECT_EQ(s.LogServerName, "auditlog") << "values after the failure must not be applied";
        EXPECT_EQ(s.HostName, "testhost") << "host facts are looked up whatever the file held";
    }
}

// 128 tildes sit on the length limit and at the top of the allowed range; the password trims to
// "!", just above space.
TEST_F(SettingsTest, IdentityBoundsAccepted) {
    std::string cfg = "broadcasterid=" + std::string(128, '~') + "\npassword= !\n";
    Settings& s = load(cfg.c_str());
    EXPECT_TRUE(s.ready());
    EXPECT_EQ(s.BroadcasterId, std::string(128, '~'));
    EXPECT_EQ(s.BroadcasterPassword, "!");
}

// nullptr skips writing and no fixture step creates cfgPath_, so opening fails and the log
// directory is never probed.
TEST_F(SettingsTest, MissingFileLeavesDefaultsAndNotReady) {
    Settings& s = load(nullptr);
    EXPECT_EQ(reported_, std::vector<std::string>{"Could not open configuration file " + cfgPath_});
    EXPECT_FALSE(s.ready());
    EXPECT_FALSE(s.logDirectoryUsable());
    EXPECT_EQ(s.LogDir, defaultLogDir_);
    EXPECT_EQ(s.HostName, "testhost");
}

TEST_F(SettingsTest, LogDirectoryProbe) {
    const std::string missing = root_ / "missing";
    struct Case {
        const char* name;
        std::string logdirLine;
        std::string defaultDir;
        std::string expectedLogDir;
        std::vector<std::string> messages;
        bool usable;
        std::string failCreate = "";  // file creation fails below paths holding this text
    } cases[] = {
        {"configured and writable", "logdir=" + otherLogDir_, defaultLogDir_, otherLogDir_, {}, true},
        {"configured missing, default used", "logdir=" + missing, defaultLogDir_, defaultLogDir_,
         {"Log directory " + missing + " does not exist, using " + defaultLogDir_ + " instead."}, true},
        {"default missing, nothing configured", "", missing, missing, {"Unable to write to log directory"}, false},
        {"both missing", "logdir=" + missing + "/a", missing, missing, {"Unable to write to log directory"}, false},
        {"empty default is never the root", "", "", "", {"Unable to write to log directory"}, false},
        {"configured exists but refuses files", "logdir=" + otherLogDir_, defaultLogDir_, defaultLogDir_,
         {"Log directory " + otherLogDir_ + " does not exist, using " + defaultLogDir_ + " instead."}, true,
         otherLogDir_ + "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reported_.clear();
        // Set for every case, so one case's failure path never carries over to the next.
        qvhooks::setFailCreate(c.failCreate);
        writeFile(cfgPath_, std::string(kValid) + c.logdirLine + "\n");
        // Built directly rather than through load() because the default directory differs per
        // case.
        Settings s(cfgPath_, c.defaultDir, environment());
        s.load();
        EXPECT_EQ(reported_, c.messages);
        // When both probes fail, LogDir keeps the default passed in, although it is not usable.
        EXPECT_EQ(s.LogDir, c.expectedLogDir);
        EXPECT_EQ(s.logDirectoryUsable(), c.usable);
        EXPECT_EQ(s.ready(), c.usable);
        EXPECT_EQ(s.BroadcasterId, c.usable ? "station" : "") << "a failed probe stops the reading";
        for (const std::string& dir : {defaultLogDir_, otherLogDir_})
            EXPECT_FALSE(std::filesystem::exists(dir + "/qv.tmp"));
    }
    // Clears the hook so that later tests create files normally.
    qvhooks::clearFailCreate();
}

// Each content makes at least one notice: a password line without =, the same in upper case after
// blanks, a password split across buffer chunks, a password refused for its tab, and notices
// raised after a password was read.
TEST_F(SettingsTest, PasswordNeverAppearsInAMessage) {
    const std::string secret = "S3cretPw";
    const std::string longSecret(600, 'Q');
    const std::string contents[] = {
        "broadcasterid=s\npassword " + secret + "\n",
        "broadcasterid=s\n  PASSWORD " + secret + "\n",
        "broadcasterid=s\npassword=" + longSecret + "\n",
        "broadcasterid=s\npassword=" + secret + "\t" + secret + "\nmaxrecords=0\n",
        "broadcasterid=s\npassword=" + secret + "\nmaxrecords=0\nlogdir=" + root_ / "missing" + "\nbad line\n",
        "broadcasterid=s\npassword=" + secret + "\nlogdir=" + root_ / "missing" + "\nmaxrecords=0\n",
    };
    for (const std::string& content : contents) {
        reported_.clear();
        load(content.c_str());
        EXPECT_FALSE(reported_.empty()) << content;
        for (const std::string& message : reported_) {
            EXPECT_EQ(message.find(secret), std::string::npos) << message;
            // Four Q's catch any piece of the 600-character password, such as its continuation
            // chunk.
            EXPECT_EQ(message.find("QQQQ"), std::string::npos) << message;
        }
    }
}

// The error log raises std::bad_alloc when it cannot open its file. A notice
// lost that way must leave the settings exactly as a written one does.
TEST_F(SettingsTest, AReportThatFailsChangesNothing) {
    const std::string missing = root_ / "missing";
    struct Case {
        const char* name;
        std::string content;
        bool hostLookupFails;
    } cases[] = {
        {"range message", std::string(kValid) + "maxrecords=5000\nserverupdateinterval=0\n", false},
        {"log directory fallback", "logdir=" + missing + "\n" + kValid + "maxrecords=7\n", false},
        {"host lookup failure", std::string(kValid) + "maxrecords=9\n", true},
        {"identity missing", "password=pw\nmaxrecords=9\n", false},
        {"bad line", std::string(kValid) + "junk\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set per case before either object loads, so both objects see the same host-name
        // behaviour.
        hostName_ = [&c]() -> std::string {
            if (c.hostLookupFails) throw QVException("Unable to determine host name");
            return "testhost";
        };
        writeFile(cfgPath_, c.content);
        reported_.clear();
        Settings written(cfgPath_, defaultLogDir_, environment());
        written.load();
        // Without a report, the second object would never call its failing reporter.
        ASSERT_FALSE(reported_.empty()) << "each case makes a report";

        Settings::Environment failing = environment();
        int attempts = 0;
        // Throws on every report, as the error log does when it cannot open its file.
        failing.report = [&attempts](const std::string&) {
            ++attempts;
            throw std::bad_alloc();
        };
        Settings lost(cfgPath_, defaultLogDir_, failing);
        // notice() swallows the failure, so load() must return normally.
        ASSERT_NO_THROW(lost.load());
        // An equal number of attempts shows that no notice was skipped and that reading went on
        // past each failed one.
        EXPECT_EQ(attempts, static_cast<int>(reported_.size()));
        EXPECT_EQ(lost.ready(), written.ready());
        EXPECT_EQ(lost.settingsLoaded(), written.settingsLoaded());
        EXPECT_EQ(lost.BroadcasterId, written.BroadcasterId);
        EXPECT_EQ(lost.LogDir, written.LogDir);
        EXPECT_EQ(lost.MaxRecords, written.MaxRecords);
        EXPECT_EQ(lost.ServerUpdateInterval, written.ServerUpdateInterval);
        EXPECT_EQ(lost.LogServerName, written.LogServerName);
        EXPECT_EQ(lost.HostName, written.HostName);
        EXPECT_EQ(lost.LocalAddress, written.LocalAddress);
    }
}

// Settings written on Windows end their lines with CR LF.
TEST_F(SettingsTest, CarriageReturnLineEndsReadAsPlainOnes) {
    // The CR before each newline must be removed by trimming keys and values, and the final \r\n
    // line must count as blank.
    const std::string content = "# written on Windows\r\nBroadcasterId=station\r\nPassword=pw\r\n"
                                "LogDir=" + otherLogDir_ + "\r\nLogServerName=receiver.example.org\r\n"
                                "LogServerPort=8443\r\nMaxRecords=5\r\nVerboseErrors=true\r\n\r\n";
    Settings& s = load(content.c_str());
    EXPECT_TRUE(reported_.empty()) << reported_.front();
    EXPECT_TRUE(s.ready());
    EXPECT_EQ(s.BroadcasterId, "station");
    EXPECT_EQ(s.BroadcasterPassword, "pw");
    EXPECT_EQ(s.LogDir, otherLogDir_);
    EXPECT_EQ(s.LogServerName, "receiver.example.org");
    EXPECT_EQ(s.LogServerPort, "8443");
    EXPECT_EQ(s.MaxRecords, 5);
    EXPECT_TRUE(s.VerboseErrors);
}

// Three runs: the name lookup throws, the address lookup throws, and the address is zero, which is
// a value rather than a failure.
TEST_F(SettingsTest, HostFactFailuresAreReportedAndLeaveFieldsEmpty) {
    hostName_ = []() -> std::string { throw QVException("Unable to determine host name"); };
    Settings& s = load(kValid);
    EXPECT_EQ(reported_, std::vector<std::string>{"Unable to determine host name"});
    EXPECT_TRUE(s.ready());
    // LocalAddress is empty too, because the address lookup is skipped once the name lookup
    // throws.
    EXPECT_EQ(s.HostName, "");
    EXPECT_EQ(s.LocalAddress, "");

    reported_.clear();
    hostName_ = [] { return std::string("testhost"); };
    localAddress_ = []() -> uint32_t { throw QVException("Unable to do local host name lookup"); };
    Settings& t = load(kValid);
    EXPECT_EQ(reported_, std::vector<std::string>{"Unable to do local host name lookup"});
    EXPECT_EQ(t.HostName, "testhost");
    EXPECT_EQ(t.LocalAddress, "");

    reported_.clear();
    localAddress_ = [] { return 0u; };
    // Zero is formatted like any other address, and nothing is reported.
    EXPECT_EQ(load(kValid).LocalAddress, "0.0.0.0");
    EXPECT_TRUE(reported_.empty());
}

}  // namespace
