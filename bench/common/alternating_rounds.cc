#include "bench/common/alternating_rounds.h"

#include <algorithm>
#include <map>
#include <vector>

namespace {

// The console report, plus each benchmark's real times by its name without
// the "/round<N>" and what the library appends after it.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
                std::string name = run.benchmark_name();
                name = name.substr(0, name.rfind("/round"));
                seconds[name].push_back(run.GetAdjustedRealTime());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::vector<double>> seconds;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

RoundMedians runAlternatingRounds(int rounds, const std::string& oursName,
                                  void (*ours)(benchmark::State&), const std::string& floorName,
                                  void (*floor)(benchmark::State&), int iterations) {
    for (int round = 0; round < rounds; ++round) {
        std::string suffix = "/round" + std::to_string(round);
        benchmark::internal::Benchmark* pair[] = {
            benchmark::RegisterBenchmark((oursName + suffix).c_str(), ours),
            benchmark::RegisterBenchmark((floorName + suffix).c_str(), floor)};
        for (benchmark::internal::Benchmark* registered : pair) {
            registered->Unit(benchmark::kMillisecond)->UseRealTime();
            if (iterations > 0) registered->Iterations(iterations);
        }
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    RoundMedians medians;
    medians.ours = median(reporter.seconds[oursName]);
    medians.floor = median(reporter.seconds[floorName]);
    return medians;
}
