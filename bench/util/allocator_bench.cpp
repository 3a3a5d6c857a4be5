// Object pool: cost of next() and heap allocations per call in steady state.

#include "util/allocator.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "util/counting_new.hpp"

namespace {

struct Frame {
    double values[16] = {};
};

// A pool of 100 objects of which `held` are kept by the caller (the scan has to
// skip them); each iteration takes one object and drops the one taken before.
void BM_AllocatorNext(benchmark::State &state) {
    const int held = int(state.range(0));
    util::Allocator<Frame> pool([] { return std::make_unique<Frame>(); }, "bench", 100, 5, 100);
    std::vector<std::shared_ptr<Frame>> kept;
    for (int i = 0; i < held; ++i) kept.push_back(pool.next());
    std::shared_ptr<Frame> current;
    const std::size_t before = util_test::allocationsOnThisThread();
    for (auto _ : state) {
        current = pool.next();
        benchmark::DoNotOptimize(current.get());
    }
    const double allocations = double(util_test::allocationsOnThisThread() - before);
    state.counters["allocs_per_call"] = benchmark::Counter(allocations / double(state.iterations()));
    state.counters["pool_size"] = double(pool.size());
}
BENCHMARK(BM_AllocatorNext)->Arg(0)->Arg(50)->Arg(98);

// Baseline: a fresh std::make_shared per frame, what the pool replaces.
void BM_MakeSharedPerFrame(benchmark::State &state) {
    std::shared_ptr<Frame> current;
    const std::size_t before = util_test::allocationsOnThisThread();
    for (auto _ : state) {
        current = std::make_shared<Frame>();
        benchmark::DoNotOptimize(current.get());
    }
    state.counters["allocs_per_call"] =
        benchmark::Counter(double(util_test::allocationsOnThisThread() - before) / double(state.iterations()));
}
BENCHMARK(BM_MakeSharedPerFrame);

}  // namespace
