// Mesh finishing, texturing and the reconstruction worker: per mesh update of
// 50 RGB-D key frames at 640 x 400 (about 16k points each), the finishing
// steps alone, the textured update with and without seam blending beside the
// untextured one, its heap allocations once warm, the atlas memory (one copy)
// and the number of atlas copies the renderer and the mesh hold, the
// process's peak RSS, and the latency of the calls SLAM makes on the worker
// while it builds.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.hpp"
#include "bench/malloc_counter.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/reconstruction.hpp"
#include "reconstruction/sync_reconstruction_impl.hpp"
#include "reconstruction/test_support.hpp"
#include "reconstruction/texture_renderer_impl.hpp"

namespace {

using reconstruction::Mesh;
using reconstruction::SyncReconstructionImpl;

constexpr int kWidth = 640, kHeight = 400;
constexpr double kFocal = 400.0;

/// 50 key frames (2 in a smoke run) with colour images along the room's 20 s path.
const std::vector<reconstruction::KeyFrameInput> &keyFrames() {
    static std::vector<reconstruction::KeyFrameInput> frames;
    if (!frames.empty()) return frames;
    const int count = bench::smokeRun() ? 2 : 50;
    reconstructionTest::RoomOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.focalLength = kFocal;
    options.interval = 20.0 / count;
    std::vector<cv::Mat> images;
    options.onFrame = [&](int, const util::SE3 &, const synthetic::RenderResult &r) { images.push_back(r.image.clone()); };
    auto room = reconstructionTest::renderRoom(options);
    for (std::size_t k = 0; k < room->keyFrames.size(); ++k) {
        auto &keyFrame = room->keyFrames[k];
        keyFrame.colorCamera =
            std::make_shared<reconstructionTest::PinholeCamera>(kFocal, 0.5 * (kWidth - 1), 0.5 * (kHeight - 1));
        keyFrame.colorImage = lumorix::Bitmap::create(kWidth, kHeight, lumorix::ColorFormat::RGB);
        images[k].copyTo(keyFrame.colorImage->asOpenCV());
    }
    frames = room->keyFrames;
    return frames;
}

double peakRssMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

/// Arg 0: untextured; 1: textured without blending; 2: textured with blending.
void BM_MeshUpdate(benchmark::State &state) {
    odometry::SlamParameters parameters;
    parameters.texturizeMesh = state.range(0) > 0;
    parameters.textureBlending = state.range(0) > 1;
    parameters.textureKeyFrameKeepRatio = 1.0f;  // every image stays: the same work per update
    SyncReconstructionImpl reconstruction(parameters);
    Mesh mesh;
    // Warm: tables and lists at size (two calls: some lists take turns with a
    // partner list).
    for (int i = 0; i < 2; ++i) reconstruction.reconstruct(keyFrames(), mesh);
    {
        bench::AllocationCounter allocations(state);
        for (auto _ : state) {
            reconstruction.reconstruct(keyFrames(), mesh);
            benchmark::DoNotOptimize(mesh.vertices.data());
        }
    }
    state.counters["faces"] = double(mesh.faceCount());
    if (!mesh.textures.empty()) {
        const cv::Mat &atlas = mesh.textures.back();
        state.counters["atlas_mb"] = double(atlas.total() * atlas.elemSize()) / (1024.0 * 1024.0);
        // Distinct atlas-sized buffers: the renderer's images, its texture and
        // the mesh's texture.
        const auto *renderer = dynamic_cast<const reconstruction::TextureRendererImpl *>(reconstruction.renderer());
        std::vector<const void *> buffers = {atlas.datastart};
        for (const cv::Mat *m : {&renderer->images(), &renderer->getTexture()})
            if (std::find(buffers.begin(), buffers.end(), m->datastart) == buffers.end()) buffers.push_back(m->datastart);
        state.counters["atlas_copies"] = double(buffers.size());
    }
    state.counters["peak_rss_mb"] = peakRssMb();
}
BENCHMARK(BM_MeshUpdate)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

/// The finishing steps alone (smoothing, vertex normals, weights and colours)
/// on the surface the update extracted.
void BM_Finishing(benchmark::State &state) {
    odometry::SlamParameters parameters;
    SyncReconstructionImpl reconstruction(parameters);
    Mesh mesh;
    reconstruction.reconstruct(keyFrames(), mesh);
    isoOctree::TriangleMesh raw;
    isoOctree::Octree<float>::extractMesh(reconstruction.octree(), raw);
    reconstruction::VertexAdjacency adjacency;
    isoOctree::TriangleMesh surface;
    std::vector<reconstruction::VertexInfo> infos;
    for (auto _ : state) {
        surface = raw;
        reconstruction::smoothVertices(reconstruction.octree(), surface, adjacency);
        infos.clear();
        for (const auto &v : surface.vertices)
            infos.push_back(reconstruction::computeVertexInfo(reconstruction.octree(), reconstruction.samples(),
                                                              parameters.meshVoxelSize, v.data()));
        benchmark::DoNotOptimize(infos.data());
    }
    state.counters["vertices"] = double(raw.vertices.size());
}
BENCHMARK(BM_Finishing)->Unit(benchmark::kMillisecond)->Iterations(3);

/// SLAM's calls on the worker (addKeyFrames with the 50-key-frame set,
/// getMesh, isBusy) while the worker builds textured meshes: p99 in us.
void BM_WorkerCalls(benchmark::State &state) {
    odometry::SlamParameters parameters;
    parameters.meshEnabled = true;
    parameters.texturizeMesh = true;
    reconstruction::KeyFrameBatch output;
    output.keyFrames = keyFrames();
    std::vector<double> add, get, busy;
    for (auto _ : state) {
        auto worker = reconstruction::Reconstruction::create(parameters);
        for (const auto &k : keyFrames()) worker->addImage(k);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(bench::smokeRun() ? 1 : 10);
        while (std::chrono::steady_clock::now() < end) {
            auto t0 = std::chrono::steady_clock::now();
            const bool b = worker->isBusy();
            auto t1 = std::chrono::steady_clock::now();
            if (!b) worker->addKeyFrames(output);
            auto t2 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(worker->getMesh());
            auto t3 = std::chrono::steady_clock::now();
            busy.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            if (!b) add.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
            get.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        worker->waitUntilIdle();
    }
    auto p99 = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, v.size() * 99 / 100)];
    };
    state.counters["addKeyFrames_p99_us"] = p99(add);
    state.counters["getMesh_p99_us"] = p99(get);
    state.counters["isBusy_p99_us"] = p99(busy);
    state.counters["sets_handed_over"] = double(add.size());
}
BENCHMARK(BM_WorkerCalls)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
