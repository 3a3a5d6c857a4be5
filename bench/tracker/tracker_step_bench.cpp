// The tracker's whole frame step (tracker::Tracker::track) on a rendered
// 640 x 480 stereo sequence, one core (OpenCV limited to one thread), target
// 200 tracks, both input roads: data images (pyramids built when the images
// are made, outside the step) and camera bitmaps (pyramids built inside the
// step). Sixteen prebuilt frame sets are walked back and forth; each step
// rebuilds the bitmaps' pyramids. Beside it the outlier-rejection pipeline
// alone on the same 200 stereo tracks, the image pyramid alone, and the
// optical flow alone (against OpenCV's on the same pyramids).
// Counters: median and p99 ms per step; heap allocations per step after
// warm-up (operator new; OpenCV's matrix buffers use malloc and are not
// counted).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "bench/bench_support.hpp"
#include "parameters/parameters.hpp"
#include "testing/world.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/image.hpp"
#include "tracker/image_factory.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"
#include "tracker/ransac_pipeline.hpp"
#include "tracker/tracker.hpp"
#include "tracker/tracker_test_support.hpp"
#include "util/counting_new.hpp"


namespace {

constexpr int kSets = 16;

odometry::Parameters benchParameters() {
    cv::setNumThreads(1);
    return {};
}

struct Sequence : tracker::test::RenderedStereoSequence {
    Sequence() : RenderedStereoSequence(kSets, benchParameters()) {}
};

/// A prediction that keeps every point where it is.
tracker::PredictFunction passThrough() {
    return [](const std::vector<tracker::Feature::Point> &points, const std::vector<int> &, const tracker::Frame *,
              const tracker::Frame *, int, int, std::vector<tracker::Feature::Point> &predicted) { predicted = points; };
}

Sequence &sequence() {
    static Sequence s;
    return s;
}

void runSteps(benchmark::State &state, bool bitmaps) {
    Sequence &s = sequence();
    auto &sets = bitmaps ? s.multiSets : s.legacySets;
    auto tracker = tracker::Tracker::build(s.parameters);
    const tracker::PredictFunction predict = passThrough();
    std::vector<tracker::Feature> out;
    tracker::Tracker::Input input;
    input.overlaps = &s.overlaps;
    input.predict = &predict;
    std::size_t k = 0;
    auto step = [&] {
        input.frames = sets[s.at(long(k++))];
        input.frames->frameNumber = int(k);
        input.frames->time = double(k) / 30.0;
        // The step builds the pyramids of bitmap frames it has not seen.
        for (auto &frame : input.frames->frames) frame->pyramid.reset();
        tracker->track(input, out);
    };
    for (int i = 0; i < 60; ++i) step();  // warm-up: the track count settles near the target
    std::vector<double> milliseconds;
    std::size_t tracks = 0;
    const std::size_t allocationsBefore = util_test::allocationsOnThisThread();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        step();
        milliseconds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        tracks += out.size();
    }
    const double steps = double(state.iterations());
    std::sort(milliseconds.begin(), milliseconds.end());
    state.counters["median_ms"] = milliseconds[milliseconds.size() / 2];
    state.counters["p99_ms"] = milliseconds[std::min(milliseconds.size() - 1, milliseconds.size() * 99 / 100)];
    state.counters["tracks"] = double(tracks) / steps;
    state.counters["allocs_per_step"] = double(util_test::allocationsOnThisThread() - allocationsBefore) / steps;
}

void BM_TrackerStepStereoImages(benchmark::State &state) { runSteps(state, false); }
void BM_TrackerStepStereoBitmaps(benchmark::State &state) { runSteps(state, true); }

/// The outlier rejection alone: the tracks of one step of the bitmap road,
/// rerun on the same pair of frame sets.
void BM_RansacPipelineStereo200(benchmark::State &state) {
    Sequence &s = sequence();
    auto tracker = tracker::Tracker::build(s.parameters);
    const tracker::PredictFunction predict = passThrough();
    std::vector<tracker::Feature> out, before;
    tracker::Tracker::Input input;
    input.overlaps = &s.overlaps;
    input.predict = &predict;
    for (std::size_t k = 0; k < 40; ++k) {
        input.frames = s.multiSets[s.at(long(k))];
        before = out;
        tracker->track(input, out);
    }
    // Records present in both lists, index-aligned.
    std::vector<tracker::Feature> previousTracks, currentTracks;
    for (const tracker::Feature &f : out) {
        for (const tracker::Feature &b : before) {
            if (b.id == f.id) {
                previousTracks.push_back(b);
                currentTracks.push_back(f);
            }
        }
    }
    std::vector<tracker::Frame *> a, b;
    s.multiSets[s.at(38)]->getTrackerFrames(a);
    s.multiSets[s.at(39)]->getTrackerFrames(b);
    const std::vector<const tracker::Frame *> previousFrames(a.begin(), a.end()), currentFrames(b.begin(), b.end());
    auto pipeline = tracker::RansacPipeline::build(s.parameters);
    std::vector<tracker::Feature> work = currentTracks;
    pipeline->run(previousTracks, work, previousFrames, currentFrames, &s.overlaps, nullptr);
    const std::size_t allocationsBefore = util_test::allocationsOnThisThread();
    for (auto _ : state) {
        work = currentTracks;
        pipeline->run(previousTracks, work, previousFrames, currentFrames, &s.overlaps, nullptr);
        benchmark::DoNotOptimize(work.data());
    }
    state.counters["tracks"] = double(currentTracks.size());
    state.counters["method"] = pipeline->lastResult().method;
    state.counters["allocs_per_call"] = double(util_test::allocationsOnThisThread() - allocationsBefore) / double(state.iterations());
}

/// One 640 x 480 pyramid as the bitmap road builds it per camera and step
/// (argument 0: grey levels and the coarsest level's derivatives), or
/// OpenCV's with every derivative image (1: what OpenCV's flow reads).
void BM_Pyramid640x480(benchmark::State &state) {
    Sequence &s = sequence();
    const odometry::TrackerParameters &p = s.parameters.tracker;
    auto factory = tracker::ImagePyramid::Factory::build(p);
    const util::Bitmap &bitmap = *s.multiSets[0]->frames[0]->bitmap;
    const bool openCv = state.range(0) != 0;
    std::vector<cv::Mat> levels;
    for (auto _ : state) {
        if (openCv) {
            cv::buildOpticalFlowPyramid(bitmap.getMat(), levels, cv::Size(p.opticalFlowWindowSize, p.opticalFlowWindowSize),
                                        p.opticalFlowPyramidLevels, true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT,
                                        true);
            benchmark::DoNotOptimize(levels.data());
        } else {
            std::shared_ptr<tracker::ImagePyramid> pyramid = factory->buildFromBitmap(bitmap);
            benchmark::DoNotOptimize(pyramid);
        }
    }
}

/// Flow of 200 corners between two consecutive 640 x 480 frames of the
/// sequence with the tracker's settings: the tracker's flow (argument 0,
/// grey levels only) or OpenCV's pyramidal Lucas-Kanade on OpenCV's
/// pyramids of the same images (1, which also reads the source's derivative
/// images; they are computed before timing).
void BM_OpticalFlow200(benchmark::State &state) {
    Sequence &s = sequence();
    const odometry::TrackerParameters &p = s.parameters.tracker;
    auto factory = tracker::ImagePyramid::Factory::build(p);
    auto flow = tracker::OpticalFlow::build(p);
    const auto before = factory->buildFromBitmap(*s.multiSets[0]->frames[0]->bitmap);
    const auto after = factory->buildFromBitmap(*s.multiSets[1]->frames[0]->bitmap);
    std::vector<cv::Point2f> corners;
    cv::goodFeaturesToTrack(before->levels()[0], corners, 200, 0.01, 15.0);
    const cv::Size window(p.opticalFlowWindowSize, p.opticalFlowWindowSize);
    std::vector<cv::Mat> openCvBefore, openCvAfter;
    cv::buildOpticalFlowPyramid(before->levels()[0], openCvBefore, window, p.opticalFlowPyramidLevels, true,
                                cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
    cv::buildOpticalFlowPyramid(after->levels()[0], openCvAfter, window, p.opticalFlowPyramidLevels, false,
                                cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
    std::vector<cv::Point2f> points;
    std::vector<int> statuses;
    std::vector<std::uint8_t> found;
    std::vector<float> errors;
    const bool openCv = state.range(0) != 0;
    for (auto _ : state) {
        if (openCv) {
            cv::calcOpticalFlowPyrLK(openCvBefore, openCvAfter, corners, points, found, errors, window,
                                     p.opticalFlowPyramidLevels,
                                     cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS,
                                                      p.opticalFlowMaxIterations, p.opticalFlowEpsilon),
                                     0, p.opticalFlowMinEigenThreshold);
        } else {
            flow->flow(*before, *after, corners, points, statuses, false, 0);
        }
        benchmark::DoNotOptimize(points.data());
    }
    state.counters["points"] = double(corners.size());
}

// The suite's smoke run times one step after the warm-up, whose 60 steps
// already walk the sixteen frame sets back and forth.
int stepIterations() { return bench::smokeRun() ? 1 : 600; }
BENCHMARK(BM_TrackerStepStereoImages)->Unit(benchmark::kMillisecond)->Iterations(stepIterations());
BENCHMARK(BM_TrackerStepStereoBitmaps)->Unit(benchmark::kMillisecond)->Iterations(stepIterations());
BENCHMARK(BM_RansacPipelineStereo200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pyramid640x480)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpticalFlow200)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
