// ICP registration on rendered depth scans (160 x 120 rays per key frame,
// exact normals; bench/slam/icp_scene.hpp), in the test room (~7k reference
// points) and in a hall (~30k reference points after the 0.1 m octree):
//  - RefineVio/<layout>: refineVioTransform per key frame against the merged
//    cloud of 10 key frames (0.1 m octree), the current key frame's pose off
//    by 5 cm / 2 degrees; ms per call, allocations per call (clouds come from
//    the cache after the first call);
//  - Chain/<layout>: the point-matcher loop alone on the same clouds, chain
//    iterations per second, allocations per run and per chain iteration;
//  - KdSearch, Octree, Normals: points per second of the building blocks.

#include <cmath>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/malloc_counter.hpp"
#include "bench/slam/icp_scene.hpp"
#include "parameters/parameters.hpp"
#include "slam/icp/icp.hpp"
#include "slam/icp/icp_clouds.hpp"
#include "slam/icp/icp_registration.hpp"
#include "slam/icp/icp_test_support.hpp"
#include "slam/map/map_search.hpp"

namespace {

using bench::IcpLayout;
using Scene = bench::IcpScene;

void RefineVio(benchmark::State &state, IcpLayout layout) {
    Scene scene(layout);
    auto icp = slam::ICP::create(scene.parameters, scene.search.get());
    const slam::KeyFrame &previous = scene.map->keyFrame(10), &current = scene.map->keyFrame(11);
    if (!icp->refineVioTransform(*scene.map, previous, current).success) state.SkipWithError("registration failed");
    bench::AllocationCounter allocations(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(icp->refineVioTransform(*scene.map, previous, current));
    }
}
BENCHMARK_CAPTURE(RefineVio, room, IcpLayout::room)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RefineVio, hall, IcpLayout::hall)->Unit(benchmark::kMillisecond);

/// malloc calls of one registration run on the clouds with the chain made
/// to take exactly `iterations` iterations (no early stop, no bound), after
/// a first run that sizes the buffers.
std::size_t runAllocations(const Scene &scene, int iterations, const pm::DataPoints &reference,
                           const pm::DataPoints &reading) {
    odometry::Parameters p = scene.parameters;
    p.slam.icpMaxIterations = iterations;
    p.slam.icpMinRotationChange = 0.0f;
    p.slam.icpMinTranslationChange = 0.0f;
    p.slam.icpMaxTranslation = 100.0f;
    p.slam.icpMaxRotation = 3.14f;
    slam::IcpModules modules(p.slam);
    slam::IcpClouds clouds(p.slam, modules, scene.search.get());
    slam::IcpRegistration registration(p.slam, modules, clouds);
    util::SE3 t;
    registration.run(reference, reading, t, 0.0f, 0.0f, true, "bench");
    const std::size_t before = bench::mallocCalls();
    registration.run(reference, reading, t, 0.0f, 0.0f, true, "bench");
    return bench::mallocCalls() - before;
}

void Chain(benchmark::State &state, IcpLayout layout) {
    Scene scene(layout);
    slam::IcpModules modules(scene.parameters.slam);
    slam::IcpClouds clouds(scene.parameters.slam, modules, scene.search.get());
    slam::IcpRegistration registration(scene.parameters.slam, modules, clouds);
    const slam::KeyFrame &previous = scene.map->keyFrame(10), &current = scene.map->keyFrame(11);
    const pm::DataPoints reference = clouds.buildCloud(previous, previous.pose, 10, scene.map.get());
    const pm::DataPoints reading = clouds.cachedCloud(current, current.pose);
    util::SE3 t;
    std::size_t iterations = 0;
    registration.run(reference, reading, t, 0.3f, 0.1f, true, "bench");  // sizes the buffers
    {
        // Scoped to the timed loop: the runs below build modules of their own.
        bench::AllocationCounter allocations(state);
        for (auto _ : state) {
            registration.run(reference, reading, t, 0.3f, 0.1f, true, "bench");
            iterations += std::size_t(registration.chain().iterations());
        }
    }
    // Allocations of one chain iteration: runs of 11 and 1 iterations apart.
    state.counters["allocs_per_iteration"] =
        double(runAllocations(scene, 11, reference, reading) - runAllocations(scene, 1, reference, reading)) / 10.0;
    state.counters["reference_points"] = double(reference.size());
    state.counters["reading_points"] = double(reading.size());
    state.counters["iterations_per_run"] = double(iterations) / double(state.iterations());
    state.counters["iterations"] = benchmark::Counter(double(iterations), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(Chain, room, IcpLayout::room)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Chain, hall, IcpLayout::hall)->Unit(benchmark::kMillisecond);

pm::DataPoints mergedRaw(const Scene &scene) {
    pm::DataPoints out;
    for (int id = 1; id <= 10; ++id) {
        const slam::KeyFrame &kf = scene.map->keyFrame(id);
        pm::DataPoints piece(kf.pointCloud->size());
        piece.normals.resize(3, Eigen::Index(kf.pointCloud->size()));
        for (std::size_t i = 0; i < kf.pointCloud->size(); ++i) {
            piece.features.col(Eigen::Index(i)).head<3>() =
                (kf.pose * kf.pointCloud->positions[i].cast<double>()).cast<float>();
            piece.normals.col(Eigen::Index(i)) = kf.pointCloud->normals[i];
        }
        if (out.empty()) {
            out = piece;
        } else {
            out.concatenate(piece);
        }
    }
    return out;
}

/// The room's scene for the building blocks, which only read its key frames'
/// clouds: rendered once for the three of them.
const Scene &roomScene() {
    static const Scene scene;
    return scene;
}

void KdSearch(benchmark::State &state) {
    const pm::DataPoints cloud = mergedRaw(roomScene());
    pm::KDTreeMatcher matcher(pm::Parameters{{"maxDist", "0.15"}});
    matcher.init(cloud);
    pm::DataPoints queries = cloud;
    queries.features.row(0).array() += 0.01f;
    pm::Matches matches;
    for (auto _ : state) {
        matcher.findClosests(queries, matches);
        benchmark::DoNotOptimize(matches.ids.data());
    }
    state.counters["points"] = benchmark::Counter(double(queries.size()) * double(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(KdSearch)->Unit(benchmark::kMillisecond);

void Octree(benchmark::State &state) {
    const pm::DataPoints cloud = mergedRaw(roomScene());
    pm::OctreeGridFilter octree(pm::Parameters{{"maxSizeByNode", "0.1"}, {"buildParallel", "0"}});
    std::size_t kept = 0;
    for (auto _ : state) kept = octree.filter(cloud).size();
    state.counters["input_points"] = double(cloud.size());
    state.counters["kept_points"] = double(kept);
    state.counters["points"] = benchmark::Counter(double(cloud.size()) * double(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(Octree)->Unit(benchmark::kMillisecond);

void Normals(benchmark::State &state) {
    pm::OctreeGridFilter octree(pm::Parameters{{"maxSizeByNode", "0.05"}});
    const pm::DataPoints cloud = octree.filter(mergedRaw(roomScene()));
    pm::SurfaceNormalFilter normals(pm::Parameters{{"knn", "7"}, {"maxDist", "0.1"}});
    for (auto _ : state) benchmark::DoNotOptimize(normals.filter(cloud).normals.data());
    state.counters["points"] = benchmark::Counter(double(cloud.size()) * double(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(Normals)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
