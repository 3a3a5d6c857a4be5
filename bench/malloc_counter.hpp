#ifndef LUMORIX_BENCH_MALLOC_COUNTER_HPP
#define LUMORIX_BENCH_MALLOC_COUNTER_HPP

// Counts every malloc of the program (operator new and Eigen's aligned
// allocations both end there; glibc's own allocator is reached through
// __libc_malloc). A benchmark program links the object library
// lumorix_bench_malloc_counter once and reports allocations per call with
//
//   bench::AllocationCounter counter(state);   // before the timed loop

#include <atomic>
#include <cstddef>

#include <benchmark/benchmark.h>

namespace bench {

/// malloc calls made so far by every thread of the program.
std::size_t mallocCalls();

/// From now on writes the call stack of every malloc to `fd` (raw addresses
/// as backtrace_symbols_fd prints them, each stack ended by a "--" line) until
/// called with -1. For finding allocation sites, not for timed runs.
void traceMallocs(int fd);

/// Writes "allocs_per_call" (mallocs between construction and destruction per
/// benchmark iteration) into the state's counters when it goes out of scope.
class AllocationCounter {
public:
    explicit AllocationCounter(benchmark::State &state) : state_(state), before_(mallocCalls()) {}
    ~AllocationCounter() {
        state_.counters["allocs_per_call"] =
            benchmark::Counter(double(mallocCalls() - before_) / double(state_.iterations()));
    }
    AllocationCounter(const AllocationCounter &) = delete;
    AllocationCounter &operator=(const AllocationCounter &) = delete;

private:
    benchmark::State &state_;
    std::size_t before_;
};

}  // namespace bench

#endif
