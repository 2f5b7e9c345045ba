#pragma once

// The spread of a benchmark's repetitions: with --benchmark_repetitions=N (best with
// --benchmark_enable_random_interleaving=true on a shared machine) Google Benchmark prints the
// mean, median and standard deviation of the N runs; Spread adds their minimum and maximum, so
// that every figure can be quoted as min / median / max. The benches that time their own rounds
// use MinMedianMaxOf and Percentile for the same.

#include <algorithm>
#include <cstddef>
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

    struct MinMedianMax
    {
        double m_min = 0;
        double m_median = 0;
        double m_max = 0;
    };

    // The median of an even count is the mean of the middle two; no values give zeros.
    inline MinMedianMax MinMedianMaxOf(std::vector<double> values)
    {
        if (values.empty())
        {
            return {};
        }
        std::sort(values.begin(), values.end());
        const std::size_t n = values.size();
        const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
        return MinMedianMax{values.front(), median, values.back()};
    }

    // The value at rank q (0..1) of the sorted values, the nearest rank; no values give 0.
    inline double Percentile(std::vector<double> values, double q)
    {
        if (values.empty())
        {
            return 0;
        }
        const std::size_t at =
            std::min(static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5), values.size() - 1);
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
        return values[at];
    }
}  // namespace BenchSupport
