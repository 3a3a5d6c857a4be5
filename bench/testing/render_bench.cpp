// Render time of the synthetic test world: one 640x480 frame of the default
// room from a handheld trajectory, through several camera models and outputs.

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "testing/test_support.hpp"
#include "testing/world.hpp"

namespace {

using synthetic::test::kHeight;
using synthetic::test::kWidth;
using synthetic::test::room;

std::shared_ptr<const tracker::Camera> camera(int model) {
    switch (model) {
    case 0:
        return synthetic::test::pinhole(400.0);
    case 1:
        return synthetic::makeCamera(
            synthetic::kannalaBrandtIntrinsics(kWidth, kHeight, 250.0, {0.02, -0.01, 0.003, -0.0005}), kWidth, kHeight);
    default:
        return nullptr;
    }
}

// state.range(0): camera model (0 pinhole, 1 Kannala-Brandt); range(1): outputs
// (0 grey, 1 RGB, 2 grey + depth + range + points, 3 grey with noise, 4 grey with
// a 20 ms rolling shutter).
void BM_Render(benchmark::State &state) {
    const synthetic::Trajectory trajectory = synthetic::Trajectory::handheld(3);
    const synthetic::Rig rig = synthetic::Rig::mono(camera(int(state.range(0))));
    synthetic::Renderer renderer(room(), rig.cameras[0].camera);
    synthetic::RenderOptions options;
    switch (state.range(1)) {
    case 1: options.colour = true; break;
    case 2: options.depth = options.range = options.points = true; break;
    case 3: options.noiseStd = 2.0; break;
    case 4: options.readoutTime = 0.02; break;
    default: break;
    }
    synthetic::RenderResult result;
    int frame = 0;
    for (auto _ : state) {
        const double t = 0.05 * (frame++ % 200);
        renderer.render(rig.poseAt(trajectory, 0, t), options, result);
        benchmark::DoNotOptimize(result.image.data);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Render)
    ->ArgsProduct({{0, 1}, {0}})
    ->Args({0, 1})
    ->Args({0, 2})
    ->Args({0, 3})
    ->Args({0, 4})
    ->Unit(benchmark::kMillisecond);

// Peer figure: OpenCV's perspective warp of one 640x480 frame (bilinear, one
// thread), the cost of texturing a single plane without any geometry.
void BM_WarpPerspectivePeer(benchmark::State &state) {
    cv::setNumThreads(1);
    const cv::Mat &texture = room().surfaces()[4].texture;
    const cv::Matx33d homography(0.9, 0.15, -40.0, -0.05, 0.8, -20.0, 0.0001, 0.0002, 1.0);
    cv::Mat out;
    for (auto _ : state) {
        cv::warpPerspective(texture, out, homography, cv::Size(kWidth, kHeight), cv::INTER_LINEAR);
        benchmark::DoNotOptimize(out.data);
    }
    cv::setNumThreads(-1);
}
BENCHMARK(BM_WarpPerspectivePeer)->Unit(benchmark::kMillisecond);

void BM_RoomConstruction(benchmark::State &state) {
    for (auto _ : state) {
        synthetic::Scene scene = synthetic::Scene::room();
        benchmark::DoNotOptimize(scene.surfaces().data());
    }
}
BENCHMARK(BM_RoomConstruction)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
