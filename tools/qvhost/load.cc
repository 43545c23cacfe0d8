/*
 * Generates synthetic open and close traffic against the loaded plug-ins and times each OnEvent
 * call. runLoad steps the clock one second at a time and works out which client indices open and
 * which close in that second. It posts one task per server thread and waits for all of them before
 * moving to the next second. Each Worker is used only by the task for its own thread index, so
 * latencies need no locking; after the run they are merged into percentiles and a maximum.
 */
#include "tools/qvhost/load.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "tools/qvhost/host_clock.h"
#include "tools/qvhost/media_host.h"
#include "tools/qvhost/synthetic_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// What one server thread keeps between seconds: its reused maps and the
// latencies it measured.
struct Worker {
    // Reused for every event of this thread; its user and presentation contexts are what OnEvent
    // receives.
    SyntheticClient client;
    // One entry in microseconds for each plug-in call this thread made.
    std::vector<float> latencies;
};

const int kChannels = 50;

const std::u16string& channelName(uint64_t client)
{
    // Built once, on first use: the two digits at positions 13 and 14 are the channel index, so
    // client 123 gets 123 % 50 = 23 and "/live/channel23/stream.wmv".
    static const std::vector<std::u16string> names = [] {
        std::vector<std::u16string> made;
        for (int i = 0; i < kChannels; ++i) {
            std::u16string name = u"/live/channel00/stream.wmv";
            name[13] = static_cast<char16_t>(u'0' + i / 10);
            name[14] = static_cast<char16_t>(u'0' + i % 10);
            made.push_back(name);
        }
        return made;
    }();
    return names[client % kChannels];
}

void deliver(MediaHost& host, Worker& worker, LONG kind, uint64_t client)
{
    static const std::u16string rtsp = u"RTSP";
    static const std::u16string http = u"HTTP";
    // The user id is the client index plus 1; odd clients use RTSP, even ones HTTP.
    worker.client.fill(kind, static_cast<uint32_t>(client + 1), client, client % 2 ? rtsp : http,
                       channelName(client));
    ServerEventDescriptor descriptor = {sizeof(ServerEventDescriptor), kind, {0, 0}};
    // Each plug-in that asked for the kind is timed on its own; a result other than S_OK is
    // recorded on the host.
    for (const LoadedPlugin& plugin : host.plugins()) {
        if (!plugin.wants(kind))
            continue;
        Clock::time_point before = Clock::now();
        HRESULT hr = plugin.events->OnEvent(&descriptor, &worker.client.user, &worker.client.presentation, nullptr);
        std::chrono::duration<float, std::micro> took = Clock::now() - before;
        worker.latencies.push_back(took.count());
        if (hr != S_OK)
            host.noteResult("OnEvent", 0, hr);
    }
}

// The first client that opens at or after second s.
uint64_t firstOpening(const LoadOptions& o, int64_t s)
{
    if (s <= 0)
        return 0;
    uint64_t secs = static_cast<uint64_t>(o.seconds);
    // Ceiling of s * N / S. With N = 10 and S = 4, s = 1 gives (10 + 3) / 4 = 3, so clients 0 to 2
    // open in second 0, since floor(i * 4 / 10) is 0 for them and 1 for client 3.
    return (static_cast<uint64_t>(s) * o.clients + secs - 1) / secs;
}

double percentile(std::vector<float>& values, double fraction)
{
    if (values.empty())
        return 0;
    // Takes the rank floor(fraction * (n - 1)); with 101 values, 0.99 picks index 99. nth_element
    // reorders the vector in place.
    size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

}  // namespace

void runLoad(MediaHost& host, const LoadOptions& o, int64_t start, LoadResult& result)
{
    host.deliver(startUpEvent());

    std::vector<Worker> workers(static_cast<size_t>(o.threads));
    for (Worker& worker : workers)
        worker.latencies.reserve(static_cast<size_t>(2 * o.clients / workers.size() + 16));
    const uint64_t threads = static_cast<uint64_t>(o.threads);

    Clock::time_point began = Clock::now();
    // Runs through second S + H inclusive, so the closes of clients that opened in the last second
    // S - 1 still fall inside the loop.
    for (int64_t s = 0; s <= o.seconds + o.hold; ++s) {
        hostclock::advanceTo(start + s);
        // From second S onward both bounds equal N, so the range of opens is empty.
        uint64_t opensFrom = s < o.seconds ? firstOpening(o, s) : o.clients;
        uint64_t opensTo = s < o.seconds ? firstOpening(o, s + 1) : o.clients;
        int64_t opened = s - o.hold;
        // Closes go to the clients that opened H seconds earlier; outside the open window the
        // range is 0 to 0, which is empty.
        uint64_t closesFrom = opened >= 0 && opened < o.seconds ? firstOpening(o, opened) : 0;
        uint64_t closesTo = opened >= 0 && opened < o.seconds ? firstOpening(o, opened + 1) : 0;
        for (uint64_t t = 0; t < threads; ++t) {
            Worker& worker = workers[t];
            host.serverThread(static_cast<int>(t + 1)).post([&, t] {
                auto first = [t, threads](uint64_t from) {
                    // Gives the smallest index at or after from that this thread owns, meaning
                    // index % T == t. With T = 4, t = 1 and from = 6: 6 + (1 + 4 - 2) % 4 = 9, and
                    // 9 % 4 is 1.
                    return from + (t + threads - from % threads) % threads;
                };
                if (o.hold > 0)
                    for (uint64_t i = first(closesFrom); i < closesTo; i += threads)
                        deliver(host, worker, 5, i);
                for (uint64_t i = first(opensFrom); i < opensTo; i += threads)
                    deliver(host, worker, 4, i);
                // With no hold, each client's close follows in the same second, after all of this
                // thread's opens.
                if (o.hold == 0)
                    for (uint64_t i = first(opensFrom); i < opensTo; i += threads)
                        deliver(host, worker, 5, i);
            });
        }
        // All threads must finish before the clock moves, so no event of a second is delivered
        // after its second has passed.
        for (uint64_t t = 0; t < threads; ++t)
            host.serverThread(static_cast<int>(t + 1)).wait();
    }
    std::chrono::duration<double> elapsed = Clock::now() - began;

    std::vector<float> all;
    for (Worker& worker : workers)
        all.insert(all.end(), worker.latencies.begin(), worker.latencies.end());
    result.events = all.size();
    result.elapsedSeconds = elapsed.count();
    result.p50Microseconds = percentile(all, 0.50);
    result.p99Microseconds = percentile(all, 0.99);
    result.maxMicroseconds = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
}
