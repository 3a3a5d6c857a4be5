// Loop-closure optimisation (slam::LoopClosureOptimizer::optimizeLoopClosure)
// of a drifted chain of 3, 10 and 50 key frames against the fixed old side,
// with descriptor matches, without writing back (apply false, so every
// iteration starts from the same map).

#include <memory>

#include <benchmark/benchmark.h>

#include "slam/loop/loop_test_support.hpp"
#include "slam/loop/loop_closure.hpp"
#include "slam/map/map_maintenance.hpp"

namespace {

void optimizeLoopClosure(benchmark::State &state) {
    slam_test::LoopFixture fixture(1.0, 3.0, int(state.range(0)));
    auto deduplicator = slam::Deduplicator::create(fixture.parameters.slam);
    auto optimizer = slam::LoopClosureOptimizer::create(*deduplicator, fixture.parameters, nullptr);
    slam::DebugPublisher::CurrentLoopClosureStats stats;
    slam::KeyFrame &current = fixture.map->keyFrame(fixture.ids.back());
    const slam::KeyFrame &target = fixture.map->keyFrame(fixture.ids.front());
    bool ok = true;
    for (auto _ : state) {
        ok = optimizer->optimizeLoopClosure(*fixture.map, current, target, nullptr, fixture.matches, false, 0, stats) && ok;
    }
    if (!ok) state.SkipWithError("the loop did not close");
}
BENCHMARK(optimizeLoopClosure)->ArgName("chain")->Arg(3)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
