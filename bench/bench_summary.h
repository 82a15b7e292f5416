// The closing table of every benchmark program: each figure beside its floor, measured in the
// same run, with the target it is held to. A figure is the best of its repetitions, so a noisy
// machine shows in the spread of the runs rather than in the ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

struct BenchTarget {
    std::string figure;    // benchmark name of the measured code
    std::string floor;     // benchmark name of its floor over the same input, or empty
    std::string unit;      // what one item is: "samples", "records", "entries", "MB"
    double      minRate;   // items per second the figure must reach (0: none)
    double      maxRatio;  // figure time over floor time must stay at or below (0: none)
    // The figure's rate over the floor's must reach this (0: none): for a floor that reads
    // another form of the same traffic, where times differ with the sizes.
    double minRateRatio = 0;
};

// Runs the registered benchmarks with the console reporter and prints the summary table.
// Returns 0; a missed target is reported, not failed, since speed depends on the machine.
int RunBenchmarks(int argc, char** argv, const std::vector<BenchTarget>& targets);
