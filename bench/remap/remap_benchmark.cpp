// Table-driven undistortion (util::ImageRemap) beside cv::remap with fixed-point
// maps (CV_16SC2 + CV_16UC1, the fast path of OpenCV's bilinear remap), on a
// 1280x800 frame undistorted through cv::initUndistortRectifyMap.
//
// OpenCV runs its remap on its own thread pool; the *_1Thread variants pin it to
// one thread for a per-core comparison (ImageRemap always runs in the caller's
// thread). Reported time per iteration is one frame.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "util/image_remap.hpp"

namespace {

// Undistorts one synthetic frame with the same lens mapping in two ways. Setup builds the images
// and the float maps, from which both the fixed-point maps and the ImageRemap table are derived,
// so the contestants sample the same positions up to rounding. The two run functions hold the
// timed loops; the small wrappers choose image, interpolation and thread count.
constexpr int kWidth = 1280;
constexpr int kHeight = 800;

struct Setup {
    cv::Mat gray, color;
    cv::Mat mapX, mapY;          // float maps
    cv::Mat fixedXY, fixedFrac;  // fixed-point maps
    std::unique_ptr<util::ImageRemap> remap;

    Setup() {
        gray.create(kHeight, kWidth, CV_8UC1);
        std::mt19937 rng(1);
        std::uniform_int_distribution<int> byte(0, 255);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) gray.at<std::uint8_t>(y, x) = std::uint8_t(byte(rng));
        cv::GaussianBlur(gray, gray, cv::Size(0, 0), 1.0);
        cv::cvtColor(gray, color, cv::COLOR_GRAY2BGR);

        const cv::Matx33d K(700, 0, 640.3, 0, 705, 399.6, 0, 0, 1);
        // The focal lengths are 0.8 of those in K, so the output shows a wider view. On the row of
        // the principal point, output x = 1200.3 has normalised x = 1; the distortion scales it to
        // about 0.797, which lands near source x = 1198.
        const cv::Matx33d newK(560, 0, 640.3, 0, 564, 399.6, 0, 0, 1);
        const cv::Vec<double, 5> dist(-0.28, 0.09, 0.0007, -0.0004, -0.012);
        cv::initUndistortRectifyMap(K, dist, cv::noArray(), newK, cv::Size(kWidth, kHeight), CV_32FC1, mapX, mapY);
        cv::convertMaps(mapX, mapY, fixedXY, fixedFrac, CV_16SC2);
        // The callback gets x first, whereas cv::Mat::at takes the row first, hence the swap. The
        // float maps must be filled by now.
        remap = util::ImageRemap::create(kWidth, kHeight, kWidth, kHeight, [this](int x, int y) {
            return util::ImageRemap::Point{mapX.at<float>(y, x), mapY.at<float>(y, x)};
        });
    }
};

// Built on the first call, which the benchmarks make before their loops, so its cost stays outside
// the timing.
Setup &setup() {
    static Setup s;
    return s;
}

void runImageRemap(benchmark::State &state, const cv::Mat &src, bool bilinear) {
    Setup &s = setup();
    const int channels = src.channels();
    cv::Mat out(kHeight, kWidth, src.type());
    for (auto _ : state) {
        // No row stride is passed, so both images have to be continuous, as freshly allocated
        // cv::Mat buffers are.
        s.remap->remap(src.data, channels, 1, bilinear, out.data);
        benchmark::DoNotOptimize(out.data);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void ImageRemap_Gray(benchmark::State &state) { runImageRemap(state, setup().gray, true); }
void ImageRemap_Color(benchmark::State &state) { runImageRemap(state, setup().color, true); }
void ImageRemap_GrayNearest(benchmark::State &state) { runImageRemap(state, setup().gray, false); }

void runOpenCv(benchmark::State &state, const cv::Mat &src, int threads) {
    Setup &s = setup();
    const int previous = cv::getNumThreads();
    if (threads > 0) cv::setNumThreads(threads);
    cv::Mat out;
    // An untimed first call allocates out; later calls find the size and type unchanged and reuse
    // the buffer.
    cv::remap(src, out, s.fixedXY, s.fixedFrac, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    for (auto _ : state) {
        cv::remap(src, out, s.fixedXY, s.fixedFrac, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        benchmark::DoNotOptimize(out.data);
        benchmark::ClobberMemory();
    }
    // The thread count is global to OpenCV, so without this a one-thread run would affect the
    // benchmarks after it.
    cv::setNumThreads(previous);
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
    state.counters["threads"] = threads > 0 ? threads : previous;
}

void CvRemapFixed_Gray(benchmark::State &state) { runOpenCv(state, setup().gray, 0); }
void CvRemapFixed_Gray_1Thread(benchmark::State &state) { runOpenCv(state, setup().gray, 1); }
void CvRemapFixed_Color(benchmark::State &state) { runOpenCv(state, setup().color, 0); }
void CvRemapFixed_Color_1Thread(benchmark::State &state) { runOpenCv(state, setup().color, 1); }

BENCHMARK(ImageRemap_Gray)->Unit(benchmark::kMillisecond);
// Wall time, because the work is spread over OpenCV's pool, whose CPU time the benchmark thread's
// clock misses.
BENCHMARK(CvRemapFixed_Gray)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CvRemapFixed_Gray_1Thread)->Unit(benchmark::kMillisecond);
BENCHMARK(ImageRemap_GrayNearest)->Unit(benchmark::kMillisecond);
BENCHMARK(ImageRemap_Color)->Unit(benchmark::kMillisecond);
BENCHMARK(CvRemapFixed_Color)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CvRemapFixed_Color_1Thread)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
