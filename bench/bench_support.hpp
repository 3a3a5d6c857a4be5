#ifndef LUMORIX_BENCH_BENCH_SUPPORT_HPP
#define LUMORIX_BENCH_BENCH_SUPPORT_HPP

// Helpers shared by the benchmark programs.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <vector>

namespace bench {

/// True when the program runs as the test suite's smoke test (CTest sets
/// LUMORIX_BENCHMARK_SMOKE): a benchmark with a fixed iteration count then runs
/// a single iteration, the others run with --benchmark_min_time=0.
inline bool smokeRun() { return std::getenv("LUMORIX_BENCHMARK_SMOKE") != nullptr; }

/// The q-quantile of `values` (q in [0, 1]) by nearest rank: the value at
/// index floor(q n) of the sorted values, the largest for q = 1; 0 when empty.
inline double percentile(std::vector<double> values, double q) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(q * double(values.size())))];
}

}  // namespace bench

#endif
