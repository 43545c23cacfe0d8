// The real module in a host process when its start-ups fail part-way and when
// the server's objects fail under it: what the sessions and the error log
// show afterwards.
#include <gtest/gtest.h>
#include <qvplatform/clock.h>
#include <qvplatform/hooks.h>

#include <new>
#include <string>
#include <vector>

#include "plugin/media_server_interfaces.h"
#include "tests/module/module_host.h"
#include "tools/qvhost/media_host.h"

namespace {

const int64_t kEpoch = 1000000000;

// The messages of the error log's lines, without their prefixes.
std::vector<std::string> errorMessages(const ModuleSandbox& box)
{
    std::vector<std::string> messages;
    std::string text = box.errorLog();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        size_t at = line.find(" : ", 25);
        messages.push_back(at == std::string::npos ? line : line.substr(at + 3));
        start = end + 1;
    }
    return messages;
}

// When the last plug-in object goes and a new object's start-up fails, the
// Auditor and its session table live on: a close delivered then must still
// end its session, or the session is logged hour after hour for ever.
void closesReachTheSessionsAfterANewObjectsFailedStartUp()
{
    ModuleSandbox box;
    hostModule(box, kEpoch);
    MediaHost host(box.serverDir());
    ASSERT_NO_FATAL_FAILURE(startUp(host));

    host.deliver(clientEvent(4, 30, u"/open/across/objects"));
    host.releasePlugins();
    std::string error;
    ASSERT_TRUE(host.offerAdminControl(false, error)) << error;
    ASSERT_TRUE(host.loadPlugins(error)) << error;
    host.deliver(clientEvent(2, 0, u""));  // fails: no admin control
    qvclock::advanceBy(30);
    host.deliver(clientEvent(5, 30, u""));
    host.deliver(clientEvent(4, 31, u"/whole/visit/meanwhile"));
    qvclock::advanceBy(20);
    host.deliver(clientEvent(5, 31, u""));

    qvclock::advanceBy(3 * 3600);
    std::string text = box.finishedText();
    EXPECT_EQ(1u, countOf(text, "/open/across/objects"));
    EXPECT_EQ(1u, countOf(text, "/whole/visit/meanwhile"));
    // The failed start-up is reported; the receiver refuses every upload.
    for (const std::string& line : errorMessages(box))
        EXPECT_TRUE(line == "Unknown HRESULT error  HRESULT error condition : 0x80040154" ||
                    line == "Error sending data to Quorvel data receiver service.")
            << line;
    EXPECT_EQ(1u, countOf(box.errorLog(), "0x80040154"));
    host.releasePlugins();
}

TEST(ModuleLifecycle, ClosesReachTheSessionsAfterANewObjectsFailedStartUp)
{
    EXPECT_EQ(0, inChildProcess(closesReachTheSessionsAfterANewObjectsFailedStartUp));
}

// A start-up whose communicator thread cannot be created fails; the next one
// reuses the stored Auditor and starts the communicator.
void aFailedCommunicatorStartIsRepeatedByTheNextStartUp()
{
    ModuleSandbox box;
    hostModule(box, kEpoch);
    MediaHost host(box.serverDir());
    ASSERT_NO_FATAL_FAILURE(loadWithAdminControl(host));
    qvhooks::setFailThreadCreate(true);
    host.deliver(clientEvent(2, 0, u""));
    qvhooks::setFailThreadCreate(false);
    EXPECT_EQ(0u, qvclock::sleeperCount());
    EXPECT_EQ(std::vector<std::string>{"Unable to create new thread"}, errorMessages(box));

    host.deliver(clientEvent(2, 0, u""));
    EXPECT_TRUE(qvclock::waitForSleepers(2)) << "the heartbeat and the communicator";
    qvclock::advanceBy(60);
    EXPECT_EQ(2u, qvclock::sleeperCount());
    host.releasePlugins();
}

TEST(ModuleLifecycle, AFailedCommunicatorStartIsRepeatedByTheNextStartUp)
{
    EXPECT_EQ(0, inChildProcess(aFailedCommunicatorStartIsRepeatedByTheNextStartUp));
}

struct ServerFault {};

// A user map whose read of NSS_USER_ID fails in a chosen way.
class FailingUserMap : public EventContext {
public:
    enum Failure { Missing, RaisedHResult, RaisedOther, OutOfMemory };
    explicit FailingUserMap(Failure failure) : failure(failure) {}
    HRESULT STDMETHODCALLTYPE GetValue(LPCOLESTR name, VARIANT* value) override
    {
        if (std::u16string(reinterpret_cast<const char16_t*>(name)) != u"NSS_USER_ID")
            return EventContext::GetValue(name, value);
        switch (failure) {
        case Missing:
            return E_INVALIDARG;
        case RaisedHResult:
            throw static_cast<HRESULT>(E_ACCESSDENIED);
        case RaisedOther:
            throw ServerFault();
        case OutOfMemory:
            throw std::bad_alloc();
        }
        return E_FAIL;
    }

private:
    Failure failure;
};

// Each failure inside OnEvent ends as exactly the one line of its rung of the
// ladder, and the server sees S_OK.
void eachFailureEndsAsTheLineOfItsRung()
{
    ModuleSandbox box;
    hostModule(box, kEpoch);
    MediaHost host(box.serverDir());
    ASSERT_NO_FATAL_FAILURE(startUp(host));
    IPluginEvents* plugin = host.plugins().at(0).events;

    struct Row {
        const char* name;
        FailingUserMap::Failure failure;
        bool userMap;
        std::vector<std::string> lines;
    } rows[] = {
        {"an HRESULT", FailingUserMap::RaisedHResult, true,
         {"Unknown HRESULT error  HRESULT error condition : 0x80070005"}},
        {"an exception of no known kind", FailingUserMap::RaisedOther, true, {"Unhandled exception"}},
        {"low memory", FailingUserMap::OutOfMemory, true, {"Low memory!"}},
        {"a QVException", FailingUserMap::Missing, false,
         {"Media Server failed to provide the PropertyMap for the user  HRESULT error condition : "
          "0x80004002"}},
        // Only the read's own line: the ladder adds nothing for a missing value.
        {"a missing value", FailingUserMap::Missing, true,
         {"Failed to provide data for : NSS_USER_ID"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (LONG kind : {4, 5, 2}) {
            size_t before = errorMessages(box).size();
            host.serverThread(3).run([&] {
                FailingUserMap user(row.failure);
                user.refuseMap(!row.userMap);
                EventContext presentation;
                presentation.setText(EventContext::RequestName, u"/ladder");
                ServerEventDescriptor event = {sizeof event, kind, {0, 0}};
                EXPECT_EQ(S_OK, plugin->OnEvent(&event, &user, &presentation, nullptr));
                EXPECT_EQ(0, user.references());
                EXPECT_EQ(0, presentation.references());
            });
            std::vector<std::string> log = errorMessages(box);
            std::vector<std::string> added(log.begin() + static_cast<std::ptrdiff_t>(before), log.end());
            // The same failure again is counted, not written; the count is
            // written when the next row's line arrives.
            std::vector<std::string> expected;
            if (kind == 4 && &row != rows)
                expected.push_back("<previous error reported 3 times>");
            if (kind == 4)
                expected.insert(expected.end(), row.lines.begin(), row.lines.end());
            EXPECT_EQ(expected, added) << "kind " << kind;
        }
    }
    host.releasePlugins();
}

TEST(ModuleLifecycle, EachFailureEndsAsTheLineOfItsRung)
{
    EXPECT_EQ(0, inChildProcess(eachFailureEndsAsTheLineOfItsRung));
}

}  // namespace
