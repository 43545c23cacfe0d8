// Synthetic traffic for qvhost: T server threads deliver N client visits spread
// over S seconds of the process clock, each open followed by its close H
// seconds later, and measure OnEvent's latency.
#ifndef QV_TOOLS_QVHOST_LOAD_H
#define QV_TOOLS_QVHOST_LOAD_H

#include <cstdint>
#include <string>

class MediaHost;

struct LoadOptions {
    uint64_t clients = 0;
    int threads = 1;
    int64_t seconds = 1;
    int64_t hold = 0;
};

struct LoadResult {
    uint64_t events = 0;
    double elapsedSeconds = 0;  // real time, from the first event to the last
    double p50Microseconds = 0;
    double p99Microseconds = 0;
    double maxMicroseconds = 0;
};

// Starts the plug-ins (one kind-2 event), then delivers the visits, advancing
// the clock second by second from `start`. Client i (0-based) has user id i + 1
// and opens at start + floor(i * S / N) on server thread i mod T + 1.
void runLoad(MediaHost& host, const LoadOptions& options, int64_t start, LoadResult& result);

#endif
