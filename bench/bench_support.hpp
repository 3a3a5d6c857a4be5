#ifndef LUMORIX_BENCH_BENCH_SUPPORT_HPP
#define LUMORIX_BENCH_BENCH_SUPPORT_HPP

// Helpers shared by the benchmark programs.

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "util/profiler.hpp"

namespace bench {

/// True when the program runs as the test suite's smoke test (CTest sets
/// LUMORIX_BENCHMARK_SMOKE): a benchmark with a fixed iteration count then runs
/// a single iteration, the others run with --benchmark_min_time=0.
inline bool smokeRun() { return std::getenv("LUMORIX_BENCHMARK_SMOKE") != nullptr; }

/// The value at fraction `q` of unsorted figures (util::percentile); 0 for none.
inline double percentile(std::vector<double> values, double q) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return util::percentile(values, q);
}

}  // namespace bench

#endif
