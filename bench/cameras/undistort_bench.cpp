// Undistorting a 1280 x 800 grey fisheye image into a pinhole image: the
// undistorter's table remap beside OpenCV's remap with the maps of
// cv::fisheye::initUndistortRectifyMap (float maps and fixed-point maps).

#include <cmath>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "tracker/camera/test_support.hpp"
#include "tracker/camera/undistorter.hpp"

namespace {

using tracker::test::kKb4;

// The camera, maps, textures and output buffer below all use this one size, so the benchmarks
// compare remaps of the same 1,024,000 pixels.
constexpr int kWidth = 1280, kHeight = 800;

api::CameraIntrinsics fisheye() { return tracker::test::intrinsics(1, 401.5, 400.25, 641.3, 399.7, kKb4); }

std::unique_ptr<util::Bitmap> texture() { return tracker::test::smoothTexture(kWidth, kHeight); }

odometry::TrackerParameters parameters() {
    odometry::TrackerParameters p;
    p.useRectification = true;
    p.undistortedFocalLengthScale = 0.6f;
    return p;
}

// The warm-up call before the loop has to go to the same undistorter as the calls inside it, so
// that the iterations time remapping with a finished table.
void BM_UndistorterRemap(benchmark::State &state) {
    std::shared_ptr<const tracker::Camera> source = tracker::Camera::build(fisheye(), kWidth, kHeight);
    const auto undistorter = tracker::Undistorter::build(kWidth, kHeight, float(source->getFocalLength()), parameters());
    const auto image = texture();
    undistorter->undistort(*image, source);  // builds the table
    for (auto _ : state) {
        auto result = undistorter->undistort(*image, source);
        benchmark::DoNotOptimize(result.bitmap->getMat().data);
    }
}
BENCHMARK(BM_UndistorterRemap)->Unit(benchmark::kMillisecond);

void BM_UndistorterTableBuild(benchmark::State &state) {
    std::shared_ptr<const tracker::Camera> source = tracker::Camera::build(fisheye(), kWidth, kHeight);
    const auto image = texture();
    for (auto _ : state) {
        // A fresh undistorter has no table yet, so an iteration pays for construction, the table
        // and one remap; subtracting the time of BM_UndistorterRemap leaves roughly the cost of
        // the build.
        const auto undistorter =
            tracker::Undistorter::build(kWidth, kHeight, float(source->getFocalLength()), parameters());
        auto result = undistorter->undistort(*image, source);
        benchmark::DoNotOptimize(result.bitmap->getMat().data);
    }
}
BENCHMARK(BM_UndistorterTableBuild)->Unit(benchmark::kMillisecond);

// state.range(0): 0 float maps, 1 fixed-point maps; state.range(1): OpenCV threads (0 = default).
void BM_OpenCvRemap(benchmark::State &state) {
    // OpenCV's thread count is global to the process: it is kept here and put back after the loop,
    // or a one-thread run would also limit the benchmarks that follow.
    const int previousThreads = cv::getNumThreads();
    if (state.range(1) > 0) cv::setNumThreads(int(state.range(1)));
    std::shared_ptr<const tracker::Camera> source = tracker::Camera::build(fisheye(), kWidth, kHeight);
    const auto undistorter = tracker::Undistorter::build(kWidth, kHeight, float(source->getFocalLength()), parameters());
    // P is filled from the target camera the undistorter chose, not recomputed from the 0.6 scale,
    // so that OpenCV produces the same pinhole view.
    const api::CameraIntrinsics t = undistorter->getTargetCamera()->getParameters();
    const api::CameraIntrinsics in = fisheye();
    const cv::Matx33d K(in.focalLengthX, 0, in.principalPointX, 0, in.focalLengthY, in.principalPointY, 0, 0, 1);
    const cv::Matx33d P(t.focalLengthX, 0, t.principalPointX, 0, t.focalLengthY, t.principalPointY, 0, 0, 1);
    cv::Mat map1, map2;
    // CV_32FC1 gives map1 the x and map2 the y coordinates as floats; CV_16SC2 gives map1 integer
    // pixel pairs and map2 indices into the interpolation table. Both are built outside the timed
    // loop.
    cv::fisheye::initUndistortRectifyMap(K, cv::Vec4d(kKb4[0], kKb4[1], kKb4[2], kKb4[3]), cv::Matx33d::eye(), P,
                                         cv::Size(kWidth, kHeight), state.range(0) ? CV_16SC2 : CV_32FC1, map1, map2);
    const auto image = texture();
    cv::Mat output(kHeight, kWidth, CV_8UC1);
    for (auto _ : state) {
        cv::remap(image->getMat(), output, map1, map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
        benchmark::DoNotOptimize(output.data);
    }
    cv::setNumThreads(previousThreads);
}
BENCHMARK(BM_OpenCvRemap)
    ->ArgNames({"fixedPointMaps", "threads"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
