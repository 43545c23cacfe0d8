// The periodic pass against the event path, on the real clock.
//
// Hosts the real module as qvhost does (the simulated process clock only
// decides when the heartbeat thread runs its pass; every duration printed is
// real time). It opens SESSIONS sessions that the first cutting pass will
// cut, then lets THREADS server threads close and reopen sessions of other
// clients as fast as they can (each close writes one entry) while the clock
// is advanced to the pass, and again for as long without a pass. Prints, one
// "key value" pair per word:
//   pass_s <seconds the advance to the pass took>
//   <run>_<p50|p99|p999|max>_us, <run>_over1ms, <run>_over10ms (events that
//   took longer) for run = pass (events that overlapped the pass), outside
//   (events of the same run that did not), nopass (the run without a pass)
// With THREADS 0 it only opens the sessions and times the pass alone.
#include <windows.h>
#include <objbase.h>
#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <qvplatform/clock.h>

#include "tools/qvhost/host_clock.h"
#include "tools/qvhost/media_host.h"
#include "tools/qvhost/scenario.h"
#include "tools/qvhost/server_objects.h"
#include "tools/qvhost/synthetic_client.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
    Clock::time_point begin;
    Clock::time_point end;
};

// One server thread's reused contexts and what it measured.
struct Worker {
    SyntheticClient client;
    std::vector<Sample> samples;
    uint32_t next = 0;  // the next session of the thread's pool to close and reopen
    uint64_t wrapped = 0;
};

void deliver(MediaHost& host, Worker& worker, LONG kind, uint32_t user, bool measure)
{
    static const std::u16string name = u"/live/channel07/stream.wmv";
    static const std::u16string rtsp = u"RTSP";
    worker.client.fill(kind, user, user, rtsp, name);
    ServerEventDescriptor descriptor = {sizeof(ServerEventDescriptor), kind, {0, 0}};
    for (const LoadedPlugin& plugin : host.plugins()) {
        Sample sample;
        sample.begin = Clock::now();
        plugin.events->OnEvent(&descriptor, &worker.client.user, &worker.client.presentation, nullptr);
        sample.end = Clock::now();
        if (measure)
            worker.samples.push_back(sample);
    }
}

// Runs body(t) on every server thread and waits for all.
template <class Body>
void onEveryThread(MediaHost& host, int threads, Body body)
{
    for (int t = 0; t < threads; ++t)
        host.serverThread(t + 1).post([&body, t] { body(t); });
    for (int t = 0; t < threads; ++t)
        host.serverThread(t + 1).wait();
}

struct Figures {
    double p50 = 0, p99 = 0, p999 = 0, max = 0;
    size_t count = 0;
    size_t over1ms = 0, over10ms = 0;
};

Figures figures(std::vector<double>& us)
{
    Figures f;
    f.count = us.size();
    if (us.empty())
        return f;
    std::sort(us.begin(), us.end());
    auto at = [&us](double fraction) { return us[static_cast<size_t>(fraction * static_cast<double>(us.size() - 1))]; };
    f.p50 = at(0.50);
    f.p99 = at(0.99);
    f.p999 = at(0.999);
    f.max = us.back();
    f.over1ms = static_cast<size_t>(us.end() - std::upper_bound(us.begin(), us.end(), 1000.0));
    f.over10ms = static_cast<size_t>(us.end() - std::upper_bound(us.begin(), us.end(), 10000.0));
    return f;
}

void print(const char* run, const Figures& f)
{
    std::printf("%s_events %zu %s_p50_us %.2f %s_p99_us %.2f %s_p999_us %.2f %s_max_us %.2f "
                "%s_over1ms %zu %s_over10ms %zu\n",
                run, f.count, run, f.p50, run, f.p99, run, f.p999, run, f.max, run, f.over1ms, run, f.over10ms);
}

double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

long long option(int argc, char** argv, const char* name, long long fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::atoll(argv[i + 1]);
    return fallback;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || std::strcmp(argv[1], "--server-dir") != 0) {
        std::fprintf(stderr,
                     "usage: stall_bench --server-dir DIR [--sessions N] [--threads T] [--pool P]\n"
                     "  (the module registered in QV_REGISTRY, with ServerUpdateInterval=15)\n");
        return 2;
    }
    const uint32_t sessions = static_cast<uint32_t>(option(argc, argv, "--sessions", 100000));
    const int threads = static_cast<int>(option(argc, argv, "--threads", 4));
    // Sessions per server thread, used in turn by both runs; a thread that
    // has used them all goes round again (counted as wrapped), closing
    // sessions too short to be written.
    const uint32_t pool = static_cast<uint32_t>(option(argc, argv, "--pool", 300000));
    const int64_t S = 1000000000;  // the clock's start; the heartbeat passes every 900 s from here

    hostclock::useSimulated(S);
    qvclock::setSettleBound(120000);
    WSADATA sockets;
    if (WSAStartup(MAKEWORD(2, 2), &sockets) != 0)
        return 1;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int status = 0;
    {
        MediaHost host(argv[2]);
        std::string error;
        if (!host.offerAdminControl(true, error) || !host.loadPlugins(error)) {
            std::fprintf(stderr, "stall_bench: %s\n", error.c_str());
            return 1;
        }
        host.deliver(startUpEvent());

        const int setupThreads = threads > 0 ? threads : 1;
        std::vector<Worker> workers(static_cast<size_t>(setupThreads));
        // The long sessions, opened at S: the pass at S + 3600 (cut-off
        // S + 900) is the first to cut them.
        onEveryThread(host, setupThreads, [&](int t) {
            for (uint32_t u = 1 + static_cast<uint32_t>(t); u <= sessions; u += static_cast<uint32_t>(setupThreads))
                deliver(host, workers[static_cast<size_t>(t)], 4, u, false);
        });
        hostclock::advanceTo(S + 3000);
        // A pool of other clients per thread, opened after that cut-off: the
        // pass leaves them alone, and each first close writes a 10-minute entry.
        auto poolUser = [&](int t, uint32_t i) { return 10000000u + static_cast<uint32_t>(t) * 10000000u + i; };
        if (threads > 0)
            onEveryThread(host, threads, [&](int t) {
                for (uint32_t i = 0; i < pool; ++i)
                    deliver(host, workers[static_cast<size_t>(t)], 4, poolUser(t, i), false);
            });
        hostclock::advanceTo(S + 3590);

        std::atomic<bool> stop{false};
        auto traffic = [&](int t) {
            Worker& w = workers[static_cast<size_t>(t)];
            while (!stop.load(std::memory_order_relaxed)) {
                deliver(host, w, 5, poolUser(t, w.next), true);
                deliver(host, w, 4, poolUser(t, w.next), true);
                if (++w.next == pool) {
                    w.next = 0;
                    ++w.wrapped;
                }
            }
        };

        // The run with the pass: traffic starts, the clock goes to the pass,
        // traffic stops when the heartbeat thread sleeps again.
        Clock::time_point passBegin, passEnd;
        {
            std::thread driver([&] {
                if (threads > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                passBegin = Clock::now();
                hostclock::advanceTo(S + 3600);
                passEnd = Clock::now();
                if (threads > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                stop = true;
            });
            if (threads > 0)
                onEveryThread(host, threads, traffic);
            driver.join();
        }
        double passSeconds = std::chrono::duration<double>(passEnd - passBegin).count();
        std::printf("sessions %u threads %d pass_s %.4f\n", sessions, threads, passSeconds);
        if (threads > 0) {
            std::vector<double> during, outside;
            uint64_t wrapped = 0;
            for (Worker& w : workers) {
                for (const Sample& s : w.samples)
                    (s.begin < passEnd && s.end > passBegin ? during : outside).push_back(micros(s.end - s.begin));
                w.samples.clear();
            }
            // The run without a pass, as long as the other one.
            stop = false;
            Clock::duration length = std::max<Clock::duration>(passEnd - passBegin + std::chrono::milliseconds(100),
                                                                std::chrono::milliseconds(300));
            std::thread timer([&] {
                std::this_thread::sleep_for(length);
                stop = true;
            });
            onEveryThread(host, threads, traffic);
            timer.join();
            std::vector<double> quiet;
            for (Worker& w : workers) {
                for (const Sample& s : w.samples)
                    quiet.push_back(micros(s.end - s.begin));
                wrapped += w.wrapped;
            }
            print("pass", figures(during));
            print("outside", figures(outside));
            print("nopass", figures(quiet));
            std::printf("wrapped %llu\n", static_cast<unsigned long long>(wrapped));
        }
        hostclock::settle();
        if (host.failedCallCount() > 0)
            status = 3;
    }
    CoUninitialize();
    WSACleanup();
    std::fflush(stdout);
    return status;
}
