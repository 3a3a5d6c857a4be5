// The visual update's track memory per frame: the track intake of 200 stereo
// features on a rolling-shutter stereo rig (with the frame bookkeeping of the
// session), the selection and collection of a 21-frame track's observations,
// and the projection Jacobian of a 20-observation (40-row) track against the
// default filter state (n = 157).
//
// allocs_per_call counts every malloc of the process (operator new and Eigen
// both end there), after a warm-up that sizes the store's maps.

#include <atomic>
#include <cstdlib>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/malloc_counter.hpp"

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/trail_camera_poses.hpp"
#include "odometry/session/tracker_control.hpp"
#include "odometry/tracks/output.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/filter/frames_test_support.hpp"
#include "parameters/parameters.hpp"
#include "testing/rig.hpp"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFeatures = 200;
constexpr int kCycle = 60;

synthetic::Rig benchRig() {
    auto camera = synthetic::makeCamera(synthetic::pinholeIntrinsics(kWidth, kHeight, 400.0), kWidth, kHeight);
    synthetic::Rig rig = synthetic::Rig::stereo(camera, camera, 0.1);
    rig.cameras[0].readoutTime = rig.cameras[1].readoutTime = 0.02;
    return rig;
}

/// kCycle frames of 200 stereo features drifting across the image; each track
/// lives 20 frames, the tracks staggered so that a few end and start every frame.
std::vector<std::vector<tracker::Feature>> featureFrames() {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(-1.0, 1.0), depth(2.0, 12.0);
    std::vector<Eigen::Vector3d> points(kFeatures);
    for (Eigen::Vector3d &p : points) {
        const double z = depth(rng);
        // y drawn before x, in separate statements, so that every compiler builds the same points.
        const double y = u(rng), x = u(rng);
        p = Eigen::Vector3d(0.6 * x * z, 0.45 * y * z, z);
    }
    std::vector<std::vector<tracker::Feature>> frames(kCycle);
    for (int f = 0; f < kCycle; ++f) {
        for (int s = 0; s < kFeatures; ++s) {
            const Eigen::Vector3d P = points[std::size_t(s)] + Eigen::Vector3d(0.004 * f, 0.001 * f, -0.01 * f);
            tracker::Feature feature;
            feature.id = s + 1000 * ((f + s) / 20);
            feature.cameraIndex[0] = 0;
            feature.cameraIndex[1] = 1;
            feature.status[0] = feature.status[1] = tracker::TRACKED;
            feature.point[0] = {float(400.0 * P.x() / P.z() + 319.5), float(400.0 * P.y() / P.z() + 239.5)};
            feature.point[1] = {float(400.0 * (P.x() - 0.1) / P.z() + 319.5), feature.point[0].y};
            frames[std::size_t(f)].push_back(feature);
        }
    }
    return frames;
}

void BM_TrackIntake200Stereo(benchmark::State &state) {
    const odometry::Parameters p;
    odometry::TrackStore store(p);
    const auto frames = odometry_test::TestFrames::fromRig(benchRig());
    const auto input = featureFrames();
    odometry::TrackerControl::Output trackerOutput;
    trackerOutput.features.reserve(kFeatures);
    odometry::Output output;
    std::vector<std::size_t> candidates;
    candidates.reserve(kFeatures);
    int frame = 0;
    auto step = [&] {
        const int k = frame % kCycle;
        store.setNewestFrame(frame, frame / 30.0);
        trackerOutput.features.assign(input[std::size_t(k)].begin(), input[std::size_t(k)].end());
        odometry::TrackStore::addTracks(store, trackerOutput, output, candidates, frames->frames, p, nullptr);
        store.addFrame(frame + 1, frame / 30.0);
        ++frame;
    };
    for (int i = 0; i < 3 * kCycle; ++i) step();  // warm-up: every map at its working size
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        step();
        benchmark::DoNotOptimize(candidates.data());
    }
}
BENCHMARK(BM_TrackIntake200Stereo)->Unit(benchmark::kMicrosecond);

/// A full store (21 entries) holding 200 stereo tracks seen in every frame,
/// every fourth observation already used.
struct FullStore {
    FullStore() : store(parameters) {
        for (int f = 0; f < 21; ++f) {
            store.setNewestFrame(f, f / 30.0);
            for (int id = 0; id < kFeatures; ++id) {
                odometry::TrackObservation obs;
                obs.cameraIndex[0] = 0;
                obs.cameraIndex[1] = 1;
                obs.views[0].normalized = obs.views[0].rawNormalized = Eigen::Vector2d(0.001 * id, 0.01 * f);
                obs.views[1].normalized = obs.views[1].rawNormalized = Eigen::Vector2d(0.001 * id - 0.02, 0.01 * f);
                obs.used = (f + id) % 4 == 0 && f > 0;
                store.newestTracks()[id] = obs;
            }
            if (f < 20) store.addFrame(f + 1, f / 30.0);
        }
    }
    odometry::Parameters parameters;
    odometry::TrackStore store;
};

void BM_SelectAndCollect21Frames(benchmark::State &state) {
    FullStore full;
    const int mode = int(state.range(0));
    std::mt19937 rng(0);
    std::vector<odometry::FrameCameraPair> pairs;
    std::vector<Eigen::Vector2d> rays, velocities;
    Eigen::VectorXd z;
    pairs.reserve(64);
    rays.reserve(64);
    velocities.reserve(64);
    z.resize(128);
    std::size_t count = 0;
    int id = 0;
    auto step = [&] {
        full.store.selectFrames(id, pairs, mode, rng, true, count);
        full.store.collectObservations(id, pairs, rays, velocities, z);
        id = (id + 1) % kFeatures;
    };
    for (int i = 0; i < kFeatures; ++i) step();
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        step();
        benchmark::DoNotOptimize(z.data());
    }
    state.counters["observations"] = double(pairs.size());
}
BENCHMARK(BM_SelectAndCollect21Frames)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_ProjectionJacobian40Rows(benchmark::State &state) {
    const bool truncate = state.range(0) != 0;
    const odometry::Parameters p;
    auto filter = odometry::EKF::build(p);
    const auto frames = odometry_test::TestFrames::fromRig(benchRig());
    std::vector<odometry::FrameCameraPair> pairs;
    for (int f = 0; f < 10; ++f) pairs.push_back({2 * f, 0});
    for (int f = 0; f < 10; ++f) pairs.push_back({2 * f, 1});
    std::vector<odometry::TrailCameraPose> poses;
    poses.reserve(pairs.size());
    odometry::trailCameraPoses(*filter, frames->frames, pairs, poses);
    odometry::TriangulationResult point;
    point.point = Eigen::Vector3d(4.0, 0.3, 0.2);  // in front of the forward-looking cameras
    point.positionJacobians.assign(pairs.size(), 0.01 * Eigen::Matrix3d::Ones());
    point.orientationJacobians.assign(pairs.size(), 0.01 * Eigen::Matrix<double, 3, 4>::Ones());
    point.timeShiftJacobian = Eigen::Vector3d(0.1, 0.0, 0.0);
    const std::vector<Eigen::Vector2d> velocities(pairs.size(), Eigen::Vector2d(0.1, 0.05));
    odometry::ProjectionJacobianInput in;
    in.point = &point;
    in.velocities = &velocities;
    in.poses = &poses;
    in.observations = &pairs;
    in.stateSize = filter->stateSize();
    in.truncateColumns = truncate;
    in.useTimeShift = true;
    Eigen::MatrixXd H;
    Eigen::VectorXd predicted;
    if (odometry::projectionJacobian(in, H, predicted, filter->stateLayout()) != 0) {
        state.SkipWithError("point behind a camera");
        return;
    }
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        odometry::trailCameraPoses(*filter, frames->frames, pairs, poses);
        benchmark::DoNotOptimize(odometry::projectionJacobian(in, H, predicted, filter->stateLayout()));
    }
    state.counters["columns"] = double(H.cols());
}
BENCHMARK(BM_ProjectionJacobian40Rows)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
