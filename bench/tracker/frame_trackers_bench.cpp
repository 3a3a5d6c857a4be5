// The two frame trackers on a rendered 640 x 480 stereo sequence, one core
// (OpenCV limited to one thread), about 200 tracks: one frame step is the
// tracking of the previous set's tracks (temporal flow, stereo or overlap
// matching, epipolar check) plus detection of new corners and their stereo
// matches, plus adoption as the frame loop would do it. Beside them OpenCV's
// calcOpticalFlowPyrLK on the same 200 points with the same window and
// pyramid depth, temporal and stereo (pyramids prebuilt, as the trackers'
// are). The frame sets are prebuilt and walked back and forth so that the
// motion stays smooth; the prediction passes the points through.
// Counters: heap allocations per frame step after warm-up (operator new;
// OpenCV's matrix buffers use malloc and are not counted).

#include <cstddef>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/video/tracking.hpp>

#include "parameters/parameters.hpp"
#include "testing/world.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/frame_trackers.hpp"
#include "tracker/image.hpp"
#include "tracker/image_factory.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/stereo_consistency.hpp"
#include "tracker/tracker_test_support.hpp"
#include "util/counting_new.hpp"


namespace {

constexpr int kSets = 16, kTracks = 200, kSpacing = 20;

odometry::Parameters benchParameters() {
    cv::setNumThreads(1);
    odometry::Parameters parameters;
    parameters.tracker.targetFeatureCount = kTracks;
    return parameters;
}

struct Sequence : tracker::test::RenderedStereoSequence {
    Sequence() : RenderedStereoSequence(kSets, benchParameters()) {
        predict = [](const std::vector<tracker::Feature::Point> &points, const std::vector<int> &,
                     const tracker::Frame *, const tracker::Frame *, int, int,
                     std::vector<tracker::Feature::Point> &out) { out = points; };
    }

    tracker::PredictFunction predict;
};

Sequence &sequence() {
    static Sequence s;
    return s;
}

/// The multi-camera tracker's candidates come unmatched: every one is
/// matched here, as the legacy tracker's are.
void matchAll(tracker::TrackerLegacy &, const tracker::Tracker::Input &, std::vector<tracker::Feature> &) {}
void matchAll(tracker::TrackerMulti &frameTracker, const tracker::Tracker::Input &input,
              std::vector<tracker::Feature> &candidates) {
    frameTracker.matchCandidates(input, candidates, 0, candidates.size());
}

/// Tracks, as the frame loop keeps them, and one frame step.
template <class FrameTracker, class Previous>
struct Loop {
    std::vector<tracker::Feature> tracks, before, candidates;
    int nextId = 1;

    void step(FrameTracker &frameTracker, const tracker::Tracker::Input &input, Previous previous, int k) {
        before = tracks;
        for (tracker::Feature &f : tracks) f.frameNumber = k;
        frameTracker.track(input, previous, before, tracks, nullptr);
        frameTracker.detect(input, tracks, candidates, kSpacing, nullptr);
        matchAll(frameTracker, input, candidates);
        tracker::test::adoptCandidates(tracks, candidates, nextId, kTracks, k);
    }
};

void report(benchmark::State &state, std::size_t before, std::size_t tracks) {
    state.counters["allocs/frame"] =
        benchmark::Counter(double(util_test::allocationsOnThisThread() - before) / double(state.iterations()));
    state.counters["tracks"] = double(tracks);
}

void BM_LegacyStereoTracker(benchmark::State &state) {
    Sequence &s = sequence();
    auto frameTracker = tracker::TrackerLegacy::build(2, s.parameters);
    Loop<tracker::TrackerLegacy, std::shared_ptr<tracker::FrameSet>> loop;
    tracker::Tracker::Input input;
    input.overlaps = &s.overlaps;
    input.predict = &s.predict;
    input.frames = s.legacySets[0];
    frameTracker->detect(input, {}, loop.candidates, kSpacing, nullptr);
    tracker::test::adoptCandidates(loop.tracks, loop.candidates, loop.nextId, kTracks, 0);
    long i = 1;
    for (; i < 4 * kSets; ++i) {  // warm-up: scratch capacity
        input.frames = s.legacySets[s.at(i)];
        loop.step(*frameTracker, input, s.legacySets[s.at(i - 1)], int(i));
    }
    const std::size_t before = util_test::allocationsOnThisThread();
    for (auto _ : state) {
        input.frames = s.legacySets[s.at(i)];
        loop.step(*frameTracker, input, s.legacySets[s.at(i - 1)], int(i));
        ++i;
    }
    report(state, before, loop.tracks.size());
}

void BM_MultiCameraTracker(benchmark::State &state) {
    Sequence &s = sequence();
    auto frameTracker = tracker::TrackerMulti::build(*s.multiSets[0], &s.overlaps, s.parameters);
    Loop<tracker::TrackerMulti, tracker::FrameSet &> loop;
    tracker::Tracker::Input input;
    input.overlaps = &s.overlaps;
    input.predict = &s.predict;
    input.frames = s.multiSets[0];
    // The first set's pyramids are made by the tracking step of later sets.
    for (auto &frame : s.multiSets[0]->frames) frame->pyramid.reset();
    long i = 1;
    for (; i < 4 * kSets; ++i) {
        input.frames = s.multiSets[s.at(i)];
        loop.step(*frameTracker, input, *s.multiSets[s.at(i - 1)], int(i));
    }
    const std::size_t before = util_test::allocationsOnThisThread();
    for (auto _ : state) {
        input.frames = s.multiSets[s.at(i)];
        loop.step(*frameTracker, input, *s.multiSets[s.at(i - 1)], int(i));
        ++i;
    }
    report(state, before, loop.tracks.size());
}

/// OpenCV alone: temporal flow of 200 points and their stereo flow, with the
/// trackers' window, pyramid depth and stopping rule, pyramids prebuilt.
void BM_OpenCvFlowTemporalAndStereo(benchmark::State &state) {
    Sequence &s = sequence();
    const odometry::TrackerParameters &t = s.parameters.tracker;
    const cv::Size window(t.opticalFlowWindowSize, t.opticalFlowWindowSize);
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, t.opticalFlowMaxIterations,
                                    t.opticalFlowEpsilon);
    std::vector<std::vector<cv::Mat>> pyramids[2];
    for (int c = 0; c < 2; ++c) {
        for (const cv::Mat &image : s.grey[c]) {
            pyramids[c].emplace_back();
            cv::buildOpticalFlowPyramid(image, pyramids[c].back(), window, t.opticalFlowPyramidLevels);
        }
    }
    auto detector = tracker::FeatureDetector::build(Sequence::kWidth, Sequence::kHeight, t, nullptr, 0);
    std::vector<cv::Point2f> corners, points, stereo;
    auto bitmap = synthetic::toBitmap(s.grey[0][0]);
    detector->detect(*bitmap, corners, {}, kSpacing, nullptr);
    corners.resize(std::min<std::size_t>(corners.size(), kTracks));
    std::vector<uchar> found;
    std::vector<float> errors;
    long i = 1;
    const std::size_t before = util_test::allocationsOnThisThread();
    for (auto _ : state) {
        const std::size_t from = s.at(i - 1), to = s.at(i);
        cv::calcOpticalFlowPyrLK(pyramids[0][from], pyramids[0][to], corners, points, found, errors, window,
                                 t.opticalFlowPyramidLevels, criteria, 0, t.opticalFlowMinEigenThreshold);
        cv::calcOpticalFlowPyrLK(pyramids[0][to], pyramids[1][to], points, stereo, found, errors, window,
                                 t.opticalFlowPyramidLevels, criteria, 0, t.opticalFlowMinEigenThreshold);
        ++i;
    }
    report(state, before, corners.size());
}

/// The epipolar check of 200 stereo matches alone.
void BM_StereoConsistencyCheck200(benchmark::State &state) {
    Sequence &s = sequence();
    const tracker::FrameSet &set = *s.legacySets[0];
    std::vector<cv::Point2f> first, second;
    for (int k = 0; k < kTracks; ++k) {
        first.emplace_back(20.0f + float(k % 20) * 30.0f, 20.0f + float(k / 20) * 45.0f);
        second.push_back(first.back() - cv::Point2f(15.0f, 0.0f));
    }
    std::vector<int> statusesA, statusesB;
    tracker::EpipolarCurve curve;
    tracker::stereoConsistencyCheck(first, second, *set.frames[0], *set.frames[1], statusesA, statusesB, curve,
                                    s.parameters, true, nullptr);
    const std::size_t before = util_test::allocationsOnThisThread();
    for (auto _ : state) {
        statusesA.assign(first.size(), tracker::TRACKED);
        statusesB.assign(first.size(), tracker::TRACKED);
        tracker::stereoConsistencyCheck(first, second, *set.frames[0], *set.frames[1], statusesA, statusesB, curve,
                                        s.parameters, true, nullptr);
        benchmark::DoNotOptimize(statusesB.data());
    }
    report(state, before, first.size());
}

}  // namespace

BENCHMARK(BM_StereoConsistencyCheck200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LegacyStereoTracker)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultiCameraTracker)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvFlowTemporalAndStereo)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
