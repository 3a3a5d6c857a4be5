// The map store's key-frame cycle and the covisibility query: time and heap
// allocations per call in steady state.
//
// The key frame of the cycle observes 500 map points: 200 stored points of its
// predecessors and 300 new ones. Commit and removal are timed alone (manual
// time); building the pending key frame is not part of either figure.

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/malloc_counter.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"

namespace {

using Clock = std::chrono::steady_clock;

/// Stored key frames 1..n; each sees 60 new points and about 40% of the 300
/// points made before them, so near key frames share many points.
void buildMap(slam::Map &map, int n, int &nextPoint) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<int> pool;
    for (int k = 1; k <= n; ++k) {
        map.beginKeyFrame(k);
        if (k > 1) {
            map.setPreviousKeyFrame(k, k - 1);
            map.odometryLink(k - 1, k).type = 1;
        }
        const std::size_t window = std::min<std::size_t>(pool.size(), 300);
        for (std::size_t i = pool.size() - window; i < pool.size(); ++i) {
            if (u(rng) < 0.4) map.addObservation(k, pool[i]).depth = 2.0f;
        }
        for (int i = 0; i < 60; ++i) {
            const int m = nextPoint++;
            map.addPendingMapPoint(m).position = Eigen::Vector3d(m, 1, 2);
            map.addObservation(k, m).keyPoints.push_back({0, Eigen::Vector2f(1, 2)});
            pool.push_back(m);
        }
        map.commitPendingKeyFrame();
    }
}

/// The pending key frame `id` after the newest stored key frame, observing 200
/// stored points and 300 new pending points, each with a descriptor.
void buildPendingKeyFrame(slam::Map &map, int id, int &nextPoint, const std::vector<int> &storedPoints) {
    slam::DescriptorObservationImpl<32> descriptor;
    const int previous = map.keyFramesReversed().begin()->id;
    map.beginKeyFrame(id);
    map.setPreviousKeyFrame(id, previous);
    map.odometryLink(previous, id).type = 1;
    for (int m : storedPoints) map.addObservation(id, m).keyPoints.push_back({0, Eigen::Vector2f(3, 4)});
    for (int i = 0; i < 300; ++i) {
        const int m = nextPoint++;
        map.addPendingMapPoint(m).position = Eigen::Vector3d(m, 3, 4);
        map.addObservation(id, m).keyPoints.push_back({0, Eigen::Vector2f(5, 6)});
        map.addDescriptor(m, descriptor, 32);
    }
}

struct CycleFixture {
    std::unique_ptr<slam::Map> map = slam::Map::create();
    int nextPoint = 1;
    int nextKeyFrame = 21;
    std::vector<int> storedPoints;

    CycleFixture() {
        buildMap(*map, 20, nextPoint);
        for (const slam::MapPoint &p : map->mapPoints()) {
            if (storedPoints.size() == 200) break;
            storedPoints.push_back(p.id);
        }
    }
};

void BM_CommitKeyFrame(benchmark::State &state) {
    CycleFixture f;
    std::size_t allocations = 0;
    for (auto _ : state) {
        const int id = f.nextKeyFrame++;
        buildPendingKeyFrame(*f.map, id, f.nextPoint, f.storedPoints);
        const std::size_t before = bench::mallocCalls();
        const auto start = Clock::now();
        benchmark::DoNotOptimize(&f.map->commitPendingKeyFrame());
        const auto end = Clock::now();
        allocations += bench::mallocCalls() - before;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        f.map->removeKeyFrame(id, false);
    }
    state.counters["allocs_per_call"] = benchmark::Counter(double(allocations) / double(state.iterations()));
}
BENCHMARK(BM_CommitKeyFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

// What the pipeline pays per key frame: begin, 500 observations with a key
// point each, 300 new points with a descriptor each, the odometry link and the
// commit (the key frame is removed again outside the timed part).
void BM_BuildAndCommitKeyFrame(benchmark::State &state) {
    CycleFixture f;
    std::size_t allocations = 0;
    for (auto _ : state) {
        const int id = f.nextKeyFrame++;
        const std::size_t before = bench::mallocCalls();
        const auto start = Clock::now();
        buildPendingKeyFrame(*f.map, id, f.nextPoint, f.storedPoints);
        benchmark::DoNotOptimize(&f.map->commitPendingKeyFrame());
        const auto end = Clock::now();
        allocations += bench::mallocCalls() - before;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        f.map->removeKeyFrame(id, false);
    }
    state.counters["allocs_per_call"] = benchmark::Counter(double(allocations) / double(state.iterations()));
}
BENCHMARK(BM_BuildAndCommitKeyFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RemoveKeyFrame(benchmark::State &state) {
    CycleFixture f;
    std::size_t allocations = 0;
    for (auto _ : state) {
        const int id = f.nextKeyFrame++;
        buildPendingKeyFrame(*f.map, id, f.nextPoint, f.storedPoints);
        f.map->commitPendingKeyFrame();
        const std::size_t before = bench::mallocCalls();
        const auto start = Clock::now();
        f.map->removeKeyFrame(id, false);
        const auto end = Clock::now();
        allocations += bench::mallocCalls() - before;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["allocs_per_call"] = benchmark::Counter(double(allocations) / double(state.iterations()));
}
BENCHMARK(BM_RemoveKeyFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Second-neighbour map points of key frame 100 of 200, threshold as argument.
void BM_FindSecondNeighborMapPoints(benchmark::State &state) {
    auto map = slam::Map::create();
    int nextPoint = 1;
    buildMap(*map, 200, nextPoint);
    auto search = slam::MapSearch::create();
    const slam::KeyFrame &query = map->keyFrame(100);
    std::size_t reported = 0;
    const slam::MapSearch::Callback count = [&reported](int) { ++reported; };
    const int minShared = int(state.range(0));
    search->findSecondNeighborMapPoints(*map, query, count, false, minShared);  // warm-up
    {
        bench::AllocationCounter counter(state);
        for (auto _ : state) {
            reported = 0;
            search->findSecondNeighborMapPoints(*map, query, count, false, minShared);
            benchmark::DoNotOptimize(reported);
        }
    }
    state.counters["map_points"] = double(reported);
}
BENCHMARK(BM_FindSecondNeighborMapPoints)->Arg(1)->Arg(15)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
