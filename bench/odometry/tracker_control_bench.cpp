// The tracker control's frame step (odometry::TrackerControl::apply) on a
// rendered 640 x 480 stereo sequence, one core (OpenCV limited to one
// thread), target 200 tracks, prediction from a VIO adapter answering from
// the true poses; beside it the bare tracker step with a pass-through
// prediction on the same sets. Then the prediction alone through the filter's
// adapter (a filter and track store holding 20 frames of 200 tracks), and the
// accelerometer stationarity detector per sample.
// Counters: median and p99 ms per step; heap allocations per step after
// warm-up (operator new; OpenCV's matrix buffers use malloc and are not
// counted).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "bench/bench_support.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/stationarity_detector.hpp"
#include "odometry/session/tracker_control.hpp"
#include "odometry/tracks/ekf_vio_adapter.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/tracks/vio_adapter_test_support.hpp"
#include "parameters/parameters.hpp"
#include "testing/world.hpp"
#include "tracker/camera/frame_set.hpp"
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
    /// The sequence's motion (RenderedStereoSequence renders handheld(2) at 30 fps).
    const synthetic::Trajectory motion = synthetic::Trajectory::handheld(2);
};

Sequence &sequence() {
    static Sequence s;
    return s;
}

struct Timing {
    std::vector<double> milliseconds;
    void report(benchmark::State &state) {
        std::sort(milliseconds.begin(), milliseconds.end());
        state.counters["median_ms"] = milliseconds[milliseconds.size() / 2];
        state.counters["p99_ms"] = milliseconds[std::min(milliseconds.size() - 1, milliseconds.size() * 99 / 100)];
    }
};

void runSteps(benchmark::State &state, bool bitmaps, bool control) {
    Sequence &s = sequence();
    auto &sets = bitmaps ? s.multiSets : s.legacySets;
    auto trackerControl = odometry::TrackerControl::build(s.parameters);
    auto bareTracker = tracker::Tracker::build(s.parameters);
    const tracker::PredictFunction passThrough =
        [](const std::vector<tracker::Feature::Point> &points, const std::vector<int> &, const tracker::Frame *,
           const tracker::Frame *, int, int, std::vector<tracker::Feature::Point> &predicted) { predicted = points; };
    odometry_test::TruthAdapter adapter;
    odometry::TrackerControl::Output out;
    tracker::Tracker::Input input;
    input.overlaps = &s.overlaps;
    input.predict = &passThrough;
    std::size_t k = 0;
    auto step = [&] {
        const std::size_t previous = s.at(long(k) - 1 < 0 ? 0 : long(k) - 1), current = s.at(long(k));
        auto set = sets[current];
        ++k;
        set->frameNumber = int(k);
        set->time = double(k) / 30.0;
        for (auto &frame : set->frames) frame->pyramid.reset();
        if (control) {
            adapter.setPoses(s.motion.at(double(previous) / 30.0), s.motion.at(double(current) / 30.0));
            trackerControl->apply(adapter, set, out);
        } else {
            input.frames = set;
            bareTracker->track(input, out.features);
        }
    };
    for (int i = 0; i < (bench::smokeRun() ? 2 : 60); ++i) step();  // warm-up: the track count settles near the target
    Timing timing;
    std::size_t tracks = 0;
    const std::size_t allocationsBefore = util_test::allocationsOnThisThread();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        step();
        timing.milliseconds.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        tracks += out.features.size();
    }
    const double steps = double(state.iterations());
    timing.report(state);
    state.counters["tracks"] = double(tracks) / steps;
    state.counters["allocs_per_step"] = double(util_test::allocationsOnThisThread() - allocationsBefore) / steps;
}

void BM_TrackerControlStepStereoImages(benchmark::State &state) { runSteps(state, false, true); }
void BM_TrackerControlStepStereoBitmaps(benchmark::State &state) { runSteps(state, true, true); }
void BM_BareTrackerStepStereoImages(benchmark::State &state) { runSteps(state, false, false); }
void BM_BareTrackerStepStereoBitmaps(benchmark::State &state) { runSteps(state, true, false); }

/// A filter and track store holding 20 frames of the handheld motion with 200
/// tracks seen by camera 0 in every frame (mono observations).
struct FilterScene {
    static constexpr int kFrames = 20, kTracks = 200;

    FilterScene() {
        auto camera = synthetic::makeCamera(synthetic::pinholeIntrinsics(640, 480, 400), 640, 480);
        rig = synthetic::Rig::stereo(camera, camera, 0.1);
        tracker::test::prepareRigFrames(set, rig);
        tracker::test::configureRigSet(set, rig, parameters);
        frames = {set.frames[0].get(), set.frames[1].get()};
        const synthetic::Trajectory motion = synthetic::Trajectory::handheld(2);
        std::mt19937 rng(1);
        std::uniform_real_distribution<double> u(20.0, 620.0), v(20.0, 460.0), depth(1.0, 6.0);
        const synthetic::TrajectoryState last = motion.at((kFrames - 1) / 30.0);
        for (int i = 0; i < kTracks; ++i) {
            Eigen::Vector3d ray;
            // Row drawn before column, in separate statements, so that every
            // compiler builds the same scene (the braced pixel below is drawn in order).
            const double row = v(rng), column = u(rng);
            camera->pixelToRay(Eigen::Vector2d(column, row), ray);
            points.push_back(rig.cameraToWorld(last, 0) * Eigen::Vector3d(ray * (depth(rng) / ray.z())));
            pixels.push_back({float(u(rng)), float(v(rng))});
            ids.push_back(i);
        }
        ekf = odometry::EKF::build(parameters);
        store = std::make_unique<odometry::TrackStore>(parameters);
        for (int k = 0; k < kFrames; ++k) {
            const double t = k / 30.0;
            if (k == 0) {
                store->setNewestFrame(0, t);
            } else {
                ekf->augmentPoseTrail(store->addFrame(k, t) - 1);
            }
            ekf->predict(t, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819));
            const synthetic::TrajectoryState state = motion.at(t);
            Eigen::VectorXd x = ekf->state();
            x.segment<3>(ekf->stateLayout().trailPositionIndex(-1)) = state.position;
            x.segment<4>(ekf->stateLayout().trailOrientationIndex(-1)) = state.orientation();
            ekf->setState(x);
            const util::SE3 worldToCamera = rig.cameraToWorld(state, 0).inverse();
            for (int i = 0; i < kTracks; ++i) {
                const Eigen::Vector3d pc = worldToCamera * points[std::size_t(i)];
                odometry::TrackObservation o;
                o.cameraIndex[0] = 0;
                o.views[0].normalized = pc.head<2>() / pc.z();
                store->newestTracks()[i] = o;
            }
        }
        adapter = odometry::EKFVioAdapter::build(ekf.get(), store.get(), parameters);
        adapter->refresh(frames);
    }

    odometry::Parameters parameters;
    synthetic::Rig rig;
    tracker::FrameSet set;
    std::vector<tracker::Frame *> frames;
    std::vector<Eigen::Vector3d> points;
    std::vector<tracker::Feature::Point> pixels;
    std::vector<int> ids;
    std::unique_ptr<odometry::EKF> ekf;
    std::unique_ptr<odometry::TrackStore> store;
    std::unique_ptr<odometry::EKFVioAdapter> adapter;
};

/// Previous camera 0 to current camera 0, 200 points: through the tracks'
/// two-pose triangulation (useStereo off), or through rays at predictionDepth
/// (useStereo on: stored points only, none here).
void runPrediction(benchmark::State &state, bool useStereo) {
    static FilterScene scene;
    odometry::Parameters parameters = scene.parameters;
    parameters.tracker.useStereo = useStereo;
    std::vector<tracker::Feature::Point> predicted;
    predicted.reserve(scene.pixels.size());
    // Every point must have gone through the filter's poses.
    odometry::TrackerControl::predictPoints(*scene.adapter, parameters, scene.pixels, scene.ids, scene.frames[0],
                                            scene.frames[0], 1, 0, predicted);
    std::size_t moved = 0;
    for (std::size_t i = 0; i < predicted.size(); ++i) {
        moved += predicted[i].x != scene.pixels[i].x || predicted[i].y != scene.pixels[i].y;
    }
    if (moved != predicted.size()) state.SkipWithError("points not predicted");
    const std::size_t allocationsBefore = util_test::allocationsOnThisThread();
    for (auto _ : state) {
        odometry::TrackerControl::predictPoints(*scene.adapter, parameters, scene.pixels, scene.ids, scene.frames[0],
                                                scene.frames[0], 1, 0, predicted);
        benchmark::DoNotOptimize(predicted.data());
    }
    const double calls = double(state.iterations());
    state.counters["ns_per_point"] = benchmark::Counter(calls * double(scene.pixels.size()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_call"] = double(util_test::allocationsOnThisThread() - allocationsBefore) / calls;
}

void BM_PredictPointsTwoPose200(benchmark::State &state) { runPrediction(state, false); }
void BM_PredictPointsRay200(benchmark::State &state) { runPrediction(state, true); }

/// One accelerometer sample into the detector and its answer, at standstill
/// with 0.01 m/s² noise (every window full and refitted).
void BM_StationarityDetectorSample(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.odometry.useImuStationarityDetector = true;
    odometry::StationarityDetector detector(parameters);
    synthetic::ImuNoise noise;
    noise.accelerometerNoise = 0.01;
    const auto samples = synthetic::simulateImu(synthetic::Trajectory::standstill(), 0.0, 10.0, 200.0, noise);
    for (std::size_t i = 0; i < 100; ++i) detector.addSample(samples[i].accelerometer);
    std::size_t i = 0, still = 0;
    const std::size_t allocationsBefore = util_test::allocationsOnThisThread();
    for (auto _ : state) {
        detector.addSample(samples[i].accelerometer);
        still += detector.isStationary();
        if (++i == samples.size()) i = 0;
    }
    benchmark::DoNotOptimize(still);
    state.counters["allocs_per_sample"] =
        double(util_test::allocationsOnThisThread() - allocationsBefore) / double(state.iterations());
}

BENCHMARK(BM_TrackerControlStepStereoImages)->Unit(benchmark::kMillisecond)->Iterations(bench::smokeRun() ? 1 : 600);
BENCHMARK(BM_TrackerControlStepStereoBitmaps)->Unit(benchmark::kMillisecond)->Iterations(bench::smokeRun() ? 1 : 600);
BENCHMARK(BM_BareTrackerStepStereoImages)->Unit(benchmark::kMillisecond)->Iterations(bench::smokeRun() ? 1 : 600);
BENCHMARK(BM_BareTrackerStepStereoBitmaps)->Unit(benchmark::kMillisecond)->Iterations(bench::smokeRun() ? 1 : 600);
BENCHMARK(BM_PredictPointsTwoPose200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PredictPointsRay200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StationarityDetectorSample)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
