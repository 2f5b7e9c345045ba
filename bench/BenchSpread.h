#pragma once

// The spread of a benchmark's repetitions: with --benchmark_repetitions=N (best with
// --benchmark_enable_random_interleaving=true on a shared machine) Google Benchmark prints the
// mean, median and standard deviation of the N runs; Spread adds their minimum and maximum, so
// that every figure can be quoted as min / median / max.

#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

namespace BenchSupport
{
    inline void Spread(benchmark::internal::Benchmark* b)
    {
        b->ComputeStatistics("min",
                                [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
            ->ComputeStatistics("max",
                                [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
    }
}  // namespace BenchSupport
