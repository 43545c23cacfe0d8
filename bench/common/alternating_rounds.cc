/*
 * Runs benchmark pieces in alternating rounds and gives each piece the median of its rounds' real
 * times. Each piece is registered once per round as "<name>/round<N>". A reporter files each
 * iteration run's time under the name before "/round" while still printing to the console.
 */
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
            // Errored runs and aggregate rows are skipped, so only real rounds count.
            if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
                std::string name = run.benchmark_name();
                // Cuts at the last "/round"; a name without it is kept whole.
                name = name.substr(0, name.rfind("/round"));
                // The time is in the unit set at registration, milliseconds.
                seconds[name].push_back(run.GetAdjustedRealTime());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::vector<double>> seconds;
};

// Upper middle for an even count, 0 when empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

std::vector<double> runAlternatingRounds(int rounds, const std::vector<RoundPiece>& pieces, int iterations) {
    for (int round = 0; round < rounds; ++round) {
        std::string suffix = "/round" + std::to_string(round);
        for (const RoundPiece& piece : pieces) {
            benchmark::internal::Benchmark* registered =
                benchmark::RegisterBenchmark((piece.name + suffix).c_str(), piece.run);
            registered->Unit(benchmark::kMillisecond)->UseRealTime();
            if (iterations > 0) registered->Iterations(iterations);
        }
    }
    RatioReporter reporter;
    // Runs every registered benchmark, including ones registered elsewhere; their times are filed
    // but not returned.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::vector<double> medians;
    // A piece with no counted rounds finds an empty list and gets 0.
    for (const RoundPiece& piece : pieces) medians.push_back(median(reporter.seconds[piece.name]));
    return medians;
}

RoundMedians runAlternatingRounds(int rounds, const std::string& oursName, void (*ours)(benchmark::State&),
                                  const std::string& floorName, void (*floor)(benchmark::State&), int iterations) {
    std::vector<double> both = runAlternatingRounds(rounds, {{oursName, ours}, {floorName, floor}}, iterations);
    RoundMedians medians;
    medians.ours = both[0];
    medians.floor = both[1];
    return medians;
}
