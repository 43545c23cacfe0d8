// A measured piece and its floor, run in alternating rounds in one program run
// so that a busy moment of the machine falls on both; each is judged by the
// median of its rounds.
#ifndef QV_BENCH_COMMON_ALTERNATING_ROUNDS_H
#define QV_BENCH_COMMON_ALTERNATING_ROUNDS_H

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

struct RoundMedians {
    double ours = 0;   // the piece's median real time in ms; 0 when no round of it ran
    double floor = 0;  // the floor's, likewise
};

// Registers `rounds` rounds of ours and then floor, named "<name>/round<N>",
// with real time in milliseconds (`iterations` per round when not 0, else as
// the library decides), runs them with the console reporter and returns the
// medians. Rounds that fail (SkipWithError) do not count. Call after
// benchmark::Initialize.
RoundMedians runAlternatingRounds(int rounds, const std::string& oursName,
                                  void (*ours)(benchmark::State&), const std::string& floorName,
                                  void (*floor)(benchmark::State&), int iterations = 0);

// Several pieces, each given one round in turn: rounds of pieces[0],
// pieces[1], ..., then again. Returns each piece's median real time in ms
// (0 when no round of it ran), in the order of pieces.
struct RoundPiece {
    std::string name;
    void (*run)(benchmark::State&);
};
std::vector<double> runAlternatingRounds(int rounds, const std::vector<RoundPiece>& pieces, int iterations = 0);

#endif
