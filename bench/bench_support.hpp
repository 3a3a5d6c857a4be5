#ifndef LUMORIX_BENCH_BENCH_SUPPORT_HPP
#define LUMORIX_BENCH_BENCH_SUPPORT_HPP

// Helpers shared by the benchmark programs.

#include <cstdlib>

namespace bench {

/// True when the program runs as the test suite's smoke test (CTest sets
/// LUMORIX_BENCHMARK_SMOKE): a benchmark with a fixed iteration count then runs
/// a single iteration, the others run with --benchmark_min_time=0.
inline bool smokeRun() { return std::getenv("LUMORIX_BENCHMARK_SMOKE") != nullptr; }

}  // namespace bench

#endif
