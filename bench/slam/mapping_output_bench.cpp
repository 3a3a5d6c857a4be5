// Warm depth alignment and undistortion of 640 x 480 mapping frames (the
// per-camera aligner and undistorter already built), beside cv::remap of an
// image of the same size and type with precomputed float maps; heap
// allocations per call.

#include <cmath>
#include <memory>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "bench/malloc_counter.hpp"
#include "api/public_mapping.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/public_camera.hpp"

namespace {

using lumorix::mapping::Frame;

// Cameras, bitmaps and the cv::remap matrices share this size, so the timings compare equal pixel
// counts.
constexpr int kW = 640, kH = 480;

std::shared_ptr<const lumorix::Camera> pinhole(double f, double cx, double cy) {
    return lumorix::Camera::buildPinhole({{{f, 0, cx}, {0, f, cy}, {0, 0, 1}}}, kW, kH);
}

std::shared_ptr<Frame> frame(std::shared_ptr<const lumorix::Camera> camera, double x, lumorix::ColorFormat format,
                             double depthScale) {
    auto f = std::make_shared<Frame>();
    f->cameraPose.camera = std::move(camera);
    // Orientation is the same for every frame, so two frames made here differ in pose by their x
    // offset alone.
    f->cameraPose.pose.position = {x, 0, 0};
    f->cameraPose.pose.orientation = {0, 0, 0, 1};
    // release() gives up the created bitmap and the shared_ptr takes over its ownership.
    f->image = std::shared_ptr<lumorix::Bitmap>(lumorix::Bitmap::create(kW, kH, format).release());
    cv::Mat m = f->image->asOpenCV();
    // The upper bound of cv::randu is exclusive for integer pixels, so depth values run from 800
    // to 3999. With the scale of 0.001 that BM_AlignedDepthFrame passes, this is 0.8 to 3.999,
    // with no zero pixels.
    cv::randu(m, format == lumorix::ColorFormat::GRAY16 ? 800 : 0, format == lumorix::ColorFormat::GRAY16 ? 4000 : 255);
    f->depthScale = depthScale;
    return f;
}

std::shared_ptr<const lumorix::Camera> fisheye() {
    api::CameraIntrinsics k;
    k.model = 1;
    k.focalLengthX = 330.0;
    k.focalLengthY = 331.0;
    k.principalPointX = 323.0;
    k.principalPointY = 238.0;
    k.distortionCoefficients = {0.05, -0.01, 0.002, -0.0005};
    k.fieldOfView = 150.0f;
    return std::make_shared<tracker::PublicCamera>(
        std::shared_ptr<const tracker::Camera>(tracker::Camera::build(k, kW, kH)));
}

api::FrameSetWrapper frameSet() {
    // Fresh caches on every call mean that no benchmark inherits what another has built, so each
    // has to make its own warm call before timing.
    return api::FrameSetWrapper(false, std::make_shared<api::AlignerCache>(), std::make_shared<api::UndistorterCache>());
}

void BM_AlignedDepthFrame(benchmark::State &state) {
    api::FrameSetWrapper set = frameSet();
    set.depthFrame = frame(pinhole(500, 318, 242), 0.05, lumorix::ColorFormat::GRAY16, 0.001);
    const auto target = frame(pinhole(520, 320, 240), 0.0, lumorix::ColorFormat::RGB, -1.0);
    // This untimed call comes before the allocation counter exists, which keeps first-use work out
    // of both the time and the allocation figure.
    set.getAlignedDepthFrame(target);
    {
        bench::AllocationCounter allocations(state);
        for (auto _ : state) benchmark::DoNotOptimize(set.getAlignedDepthFrame(target));
    }
}
BENCHMARK(BM_AlignedDepthFrame)->Unit(benchmark::kMillisecond);

void BM_UndistortedFrame(benchmark::State &state) {
    api::FrameSetWrapper set = frameSet();
    // The source frame is made once and reused, so the timed calls repeat the request of the warm
    // call below.
    const auto source = frame(fisheye(), 0.0, lumorix::ColorFormat::GRAY, -1.0);
    set.getUndistortedFrame(source);
    {
        bench::AllocationCounter allocations(state);
        for (auto _ : state) benchmark::DoNotOptimize(set.getUndistortedFrame(source));
    }
}
BENCHMARK(BM_UndistortedFrame)->Unit(benchmark::kMillisecond);

void BM_CvRemapSameSize(benchmark::State &state) {
    cv::Mat src(kH, kW, CV_8UC1), dst;
    cv::randu(src, 0, 255);
    cv::Mat mapX(kH, kW, CV_32FC1), mapY(kH, kW, CV_32FC1);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            // The map shrinks coordinates by 0.9 about (320, 240): x = 0 reads from column 32 and
            // x = 639 from 607.1, each shifted by at most 0.3, while y stays within 24 to 455.1.
            // Every sample therefore lies inside the source and border handling plays no part. The
            // fractional positions give INTER_LINEAR real blending to do.
            mapX.at<float>(y, x) = float(320 + (x - 320) * 0.9 + 0.3 * std::sin(y));
            mapY.at<float>(y, x) = float(240 + (y - 240) * 0.9);
        }
    }
    for (auto _ : state) {
        cv::remap(src, dst, mapX, mapY, cv::INTER_LINEAR);
        benchmark::DoNotOptimize(dst.data);
    }
}
BENCHMARK(BM_CvRemapSameSize)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
