// The dense reconstruction: one mesh update (the worker rebuilds from scratch
// for every update) over 10, 50 and 200 key frames of about 20k points each,
// the key-frame count at which an update passes one second, the extraction
// alone in triangles per second, and the heap allocations of a repeated call.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>

#include <benchmark/benchmark.h>

#include "bench/bench_support.hpp"
#include "bench/malloc_counter.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/sync_reconstruction_impl.hpp"
#include "reconstruction/test_support.hpp"

namespace {

using reconstruction::Mesh;
using reconstruction::SyncReconstructionImpl;

// Key frames of the room: 640 x 480 depth, every fourth pixel (about 19k
// points), along a 20 s handheld path; `count` of them spread evenly over a
// set of 400 rendered once (4 in a smoke run).
std::vector<reconstruction::KeyFrameInput> keyFrames(int count) {
    static std::unique_ptr<reconstructionTest::RoomKeyFrames> all;
    const int total = bench::smokeRun() ? 4 : 400;
    if (!all) {
        reconstructionTest::RoomOptions options;
        options.width = 640;
        options.height = 480;
        options.focalLength = 480;
        options.interval = 20.0 / total;
        all = reconstructionTest::renderRoom(options);
        all->observations.clear();
        all->observations.shrink_to_fit();
    }
    count = std::min(count, total);
    std::vector<reconstruction::KeyFrameInput> out;
    for (int i = 0; i < count; ++i) out.push_back(all->keyFrames[std::size_t(i) * total / count]);
    return out;
}

double peakRssMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

void BM_Reconstruct(benchmark::State &state) {
    const int count = bench::smokeRun() ? 2 : int(state.range(0));
    const auto frames = keyFrames(count);
    odometry::SlamParameters parameters;
    SyncReconstructionImpl reconstruction(parameters);
    Mesh mesh;
    // Warm: tables and lists at size (two calls: some lists take turns with a
    // partner list).
    for (int i = 0; i < 2; ++i) reconstruction.reconstruct(frames, mesh);
    {
        bench::AllocationCounter allocations(state);
        for (auto _ : state) {
            reconstruction.reconstruct(frames, mesh);
            benchmark::DoNotOptimize(mesh.vertices.data());
        }
    }
    std::size_t points = 0;
    for (const auto &k : frames) points += k.pointCloud->size();
    state.counters["points_per_key_frame"] = double(points) / double(frames.size());
    state.counters["samples"] = double(reconstruction.samples().size());
    state.counters["cells"] = double(reconstruction.octree().nodes().size());
    state.counters["triangles"] = double(mesh.faceCount());
    // The process's peak holds the 400 rendered key frames as well; the
    // reconstruction's own tables are counted from their capacities.
    const auto &o = reconstruction.octree();
    const double tables = double(reconstruction.samples().capacity() * sizeof(reconstruction::SurfaceSample)) +
                          double(o.nodes().capacity()) *
                              double(sizeof(reconstruction::OctreeKey) + sizeof(reconstruction::OctreeNode) + 1) +
                          double(o.cornerDepths().capacity()) * (8.0 + 4.0 + 1.0) +
                          double(o.index().order.capacity() + o.index().codes.capacity() +
                                 o.index().sortedCodes.capacity()) * 8.0;
    state.counters["tables_mb"] = tables / (1024.0 * 1024.0);
    state.counters["peak_rss_mb"] = peakRssMb();
}
BENCHMARK(BM_Reconstruct)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(3);

// Grows the key-frame set until one update takes more than a second.
void BM_KeyFramesPerSecondOfUpdate(benchmark::State &state) {
    odometry::SlamParameters parameters;
    double count = 0;
    for (auto _ : state) {
        const int step = bench::smokeRun() ? 1 : 25;
        const int limit = bench::smokeRun() ? 2 : 400;
        for (int n = step; n <= limit; n += step) {
            const auto frames = keyFrames(n);
            SyncReconstructionImpl reconstruction(parameters);
            Mesh mesh;
            const auto start = std::chrono::steady_clock::now();
            reconstruction.reconstruct(frames, mesh);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            count = n;
            if (seconds > 1.0) break;
        }
    }
    state.counters["key_frames_at_1s"] = count;
}
BENCHMARK(BM_KeyFramesPerSecondOfUpdate)->Iterations(1)->Unit(benchmark::kMillisecond);

// Extraction alone: a sphere refined near its surface to depth 8.
class SphereTraverser : public isoOctree::Octree<float>::Traverser {
public:
    explicit SphereTraverser(int depth) { cube.maxDepth = depth; cube.width = 2.2f; }
    const isoOctree::RootCube &getRootCube() override { return cube; }
    bool shouldRefine(const isoOctree::NodeAddress &a, const float v[8]) override {
        const float diagonal = cube.width / float(1 << a.depth) * 1.7320508f;
        for (int k = 0; k < 8; ++k)
            if (std::fabs(v[k]) < diagonal) return true;
        return false;
    }
    float getValue(const float p[3]) override { return std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) - 0.8f; }
    isoOctree::RootCube cube;
};

void BM_ExtractSphere(benchmark::State &state) {
    SphereTraverser traverser(bench::smokeRun() ? 4 : int(state.range(0)));
    isoOctree::TriangleMesh mesh;
    std::size_t triangles = 0;
    for (auto _ : state) {
        isoOctree::Octree<float>::extractMesh(traverser, mesh);
        triangles += mesh.triangles.size();
    }
    state.counters["triangles"] = double(mesh.triangles.size());
    state.counters["triangles_per_s"] = benchmark::Counter(double(triangles), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExtractSphere)->Arg(7)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
