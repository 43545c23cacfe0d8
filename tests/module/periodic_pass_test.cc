// The real module's periodic pass while server threads close and reopen the
// very sessions it cuts: every visit is logged as one chain of pieces, each
// ending where the next begins, none written twice and none lost.
#include <gtest/gtest.h>
#include <qvplatform/clock.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plugin/media_server_interfaces.h"
#include "tests/module/module_host.h"
#include "tools/qvhost/media_host.h"

namespace {

const int64_t kEpoch = 1000000000;  // the heartbeat passes every 900 s from here
const uint32_t kUsers = 3000;
const int kThreads = 4;

// A visit's event; each user requests /pass/<user>.
ScenarioCommand visit(int32_t kind, uint32_t user)
{
    std::string name = "/pass/" + std::to_string(user);
    return clientEvent(kind, user, std::u16string(name.begin(), name.end()));
}

// "MM/DD/YYYY hh:mm:ss" in UTC, as seconds after kEpoch.
int64_t secondsAfterEpoch(const std::string& text)
{
    struct tm t = {};
    if (std::sscanf(text.c_str(), "%d/%d/%d %d:%d:%d", &t.tm_mon, &t.tm_mday, &t.tm_year, &t.tm_hour,
                    &t.tm_min, &t.tm_sec) != 6)
        return -1;
    t.tm_mon -= 1;
    t.tm_year -= 1900;
    return static_cast<int64_t>(timegm(&t)) - kEpoch;
}

std::string between(const std::string& text, size_t& at, const std::string& open, const std::string& close)
{
    size_t begin = text.find(open, at);
    if (begin == std::string::npos)
        return std::string();
    begin += open.size();
    size_t end = text.find(close, begin);
    at = end + close.size();
    return text.substr(begin, end - begin);
}

// Each user's pieces, [start, end] in seconds after kEpoch, sorted.
using Pieces = std::vector<std::pair<int64_t, int64_t>>;
std::map<uint32_t, Pieces> piecesByUser(const std::string& text)
{
    std::map<uint32_t, Pieces> out;
    size_t at = 0;
    for (;;) {
        std::string name = between(text, at, "<presentation>/pass/", "</presentation>");
        if (name.empty())
            break;
        int64_t start = secondsAfterEpoch(between(text, at, "<start>", "</start>"));
        int64_t end = secondsAfterEpoch(between(text, at, "<end>", "</end>"));
        out[static_cast<uint32_t>(std::stoul(name))].push_back({start, end});
    }
    for (auto& item : out)
        std::sort(item.second.begin(), item.second.end());
    return out;
}

// Users u % 3 == 0 stay; 1 close and open again; 2 close. The closes and
// opens arrive on four server threads while the pass at +3600 runs.
void passAmidOpensAndCloses()
{
    setenv("TZ", "UTC0", 1);
    tzset();
    ModuleSandbox box;
    hostModule(box, kEpoch, "maxrecords=50\n");
    MediaHost host(box.serverDir());
    ASSERT_NO_FATAL_FAILURE(startUp(host));
    IPluginEvents* plugin = host.plugins().at(0).events;

    auto deliver = [plugin](int32_t kind, uint32_t user, EventContext& u, EventContext& p) {
        fillContexts(visit(kind, user), u, p);
        ServerEventDescriptor event = {sizeof event, kind, {0, 0}};
        plugin->OnEvent(&event, &u, &p, nullptr);
    };
    auto onServerThreads = [&](const std::function<void(int)>& body) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back(body, t);
        return threads;
    };
    std::vector<std::thread> opens = onServerThreads([&](int t) {
        EventContext u, p;
        for (uint32_t user = 1 + static_cast<uint32_t>(t); user <= kUsers; user += kThreads)
            deliver(4, user, u, p);
    });
    for (std::thread& t : opens)
        t.join();
    qvclock::advanceBy(3599);  // the passes until here cut nothing

    std::atomic<int> ready{0};
    std::vector<std::thread> traffic = onServerThreads([&](int t) {
        EventContext u, p;
        ++ready;
        while (ready.load() < kThreads + 1) {
        }
        for (uint32_t user = 1 + static_cast<uint32_t>(t); user <= kUsers; user += kThreads) {
            if (user % 3 == 0)
                continue;
            deliver(5, user, u, p);
            if (user % 3 == 1)
                deliver(4, user, u, p);
        }
    });
    while (ready.load() < kThreads) {
    }
    ++ready;
    qvclock::advanceBy(1);  // the pass that cuts every session, amid the traffic
    for (std::thread& t : traffic)
        t.join();
    qvclock::advanceBy(3600 + 900);  // the pass at +7200 cuts what is open; +8100 finishes its files

    EXPECT_TRUE(box.logFiles(".new").empty());
    EXPECT_EQ(std::string::npos, box.errorLog().find("Unhandled exception"));
    std::map<uint32_t, Pieces> pieces = piecesByUser(box.finishedText());
    ASSERT_EQ(pieces.size(), static_cast<size_t>(kUsers));
    for (uint32_t user = 1; user <= kUsers; ++user) {
        const Pieces& p = pieces[user];
        SCOPED_TRACE("user " + std::to_string(user));
        ASSERT_FALSE(p.empty());
        // No piece overlaps or repeats another; a visit's pieces meet end to
        // start (only a reopen may leave the second between them).
        for (size_t i = 1; i < p.size(); ++i) {
            EXPECT_GE(p[i].first, p[i - 1].second);
            if (user % 3 != 1) {
                EXPECT_EQ(p[i].first, p[i - 1].second);
            }
        }
        EXPECT_EQ(p.front().first, 0);
        switch (user % 3) {
        case 0:  // cut at +3600 and +7200
            EXPECT_EQ(p, (Pieces{{0, 3600}, {3600, 7200}}));
            break;
        case 1:  // the first visit once, up to its close; the second from its open,
                 // cut by the first pass whose cut-off is past that open
            ASSERT_EQ(p.size(), 2u);
            EXPECT_GE(p[0].second, 3599);
            EXPECT_LE(p[1].first, 3600);
            EXPECT_EQ(p[1].second, p[1].first < 3600 ? 6300 : 7200);
            break;
        case 2:  // by the pass or by the close, once, up to the close
            EXPECT_EQ(p.size(), 1u);
            EXPECT_GE(p.back().second, 3599);
            EXPECT_LE(p.back().second, 3600);
            break;
        }
    }
}

TEST(ModuleInHost, PeriodicPassAmidOpensAndClosesOfTheSameSessions)
{
    EXPECT_EQ(0, inChildProcess(passAmidOpensAndCloses));
}

}  // namespace
