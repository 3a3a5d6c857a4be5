// Thread pool and bounded queue: latency from enqueue to the start of the job,
// and the round trip enqueue + wait.

#include "util/processing_queue.hpp"
#include "util/thread_pool.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

// The worker sleeps on its condition variable between jobs, as in real use:
// this is the wake-up latency a producer pays per job.
void BM_ThreadPoolEnqueueToRun(benchmark::State &state) {
    auto pool = util::createThreadPool(1);
    for (auto _ : state) {
        Clock::time_point started;
        const Clock::time_point enqueued = Clock::now();
        util::Future f = pool->enqueue([&started] { started = Clock::now(); });
        f.wait();
        state.SetIterationTime(std::chrono::duration<double>(started - enqueued).count());
    }
}
BENCHMARK(BM_ThreadPoolEnqueueToRun)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ThreadPoolRoundTrip(benchmark::State &state) {
    auto pool = util::createThreadPool(1);
    for (auto _ : state) pool->enqueue([] {}).wait();
}
BENCHMARK(BM_ThreadPoolRoundTrip)->Unit(benchmark::kMicrosecond);

// Throughput when the producer runs ahead: many small jobs, one wait at the end.
void BM_ThreadPoolThroughput(benchmark::State &state) {
    auto pool = util::createThreadPool(1);
    constexpr int batch = 1000;
    for (auto _ : state) {
        util::Future last;
        for (int i = 0; i < batch; ++i) last = pool->enqueue([] {});
        last.wait();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ThreadPoolThroughput)->Unit(benchmark::kMicrosecond);

// A replay-style queue four jobs deep, fed without waiting.
void BM_BoundedQueueThroughput(benchmark::State &state) {
    util::BoundedProcessingQueue queue(4, "benchQueue");
    constexpr int batch = 1000;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) queue.enqueue([] {});
        queue.enqueue([] {}, true);
    }
    state.SetItemsProcessed(state.iterations() * (batch + 1));
}
BENCHMARK(BM_BoundedQueueThroughput)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
