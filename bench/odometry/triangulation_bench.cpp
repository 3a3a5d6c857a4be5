// Track triangulation per track: the iterative inverse-depth refinement with
// 10, 20 and 42 observations (with and without Jacobians), the stereo-point
// fusion of 10 pairs, the linear triangulation and the two-pose triangulation,
// the last beside OpenCV's cv::triangulatePoints (DLT) for the same point.
//
// allocs_per_call counts every malloc of the process (Eigen and OpenCV
// allocate through malloc, not operator new). glibc's own allocator is
// reached through __libc_malloc.

#include <atomic>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "bench/malloc_counter.hpp"
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "odometry/tracks/track_triangulator.hpp"
#include "odometry/tracks/two_pose_triangulation.hpp"
#include "parameters/parameters.hpp"
#include "testing/world.hpp"
#include "util/transform.hpp"

namespace {

// One track over a handheld trajectory seen by a stereo rig, frames 0.15 s
// apart, the point 3 m ahead, 1e-3 normalized units of noise.
struct BenchTrack {
    // Element i of poses, rays and velocities and observation i of input describe the same view,
    // so the four have to grow together in the same order.
    std::vector<odometry::TrailCameraPose> poses;
    std::vector<Eigen::Vector2d> rays, velocities;
    // Refers to the three vectors above by address, set at the end of makeTrack, so they have to
    // stay alive and in place while input is used.
    odometry::TriangulationInput input;
};

// Builds the track view by view: the frames of the first camera come first, then those of the
// second. With 42 stereo observations, indices 0 to 20 are the 21 frames of view 0 and 21 to 41
// the same frames of view 1. With 10 mono observations, index 9 is the last frame. The division
// drops a remainder, so a stereo count should be even.
BenchTrack makeTrack(int observations, bool stereo, bool stereoPoints) {
    const auto camera = synthetic::makeCamera(synthetic::pinholeIntrinsics(640, 480, 400), 640, 480);
    const synthetic::Rig rig = synthetic::Rig::stereo(camera, camera, 0.1, Eigen::Matrix3d::Identity(),
                                                      synthetic::Rig::forwardImuToCamera(Eigen::Vector3d(0.05, 0, 0.02)));
    const synthetic::Trajectory motion = synthetic::Trajectory::handheld(3);
    synthetic::Random random(5);
    BenchTrack track;
    const int views = stereo ? 2 : 1;
    const int frames = observations / views;
    for (int view = 0; view < views; ++view) {
        for (int f = 0; f < frames; ++f) {
            // Ten frames span 0.3 s to 1.65 s of the trajectory, 21 frames reach 3.3 s.
            const synthetic::TrajectoryState state = motion.at(0.3 + 0.15 * f);
            std::array<Eigen::Matrix3d, 4> dR;
            const Eigen::Matrix3d R = util::quaternionToRotationWithDerivatives(state.orientation(), dR);
            const Eigen::Matrix4d &imuToCamera = rig.cameras[view].imuToCamera;
            const Eigen::Matrix3d Rc = imuToCamera.topLeftCorner<3, 3>();
            odometry::TrailCameraPose pose;
            pose.rotation = Rc * R;
            // Rc does not depend on the orientation, so the derivative of Rc * R by quaternion
            // component k is just Rc * dR[k].
            for (int k = 0; k < 4; ++k) pose.rotationDerivatives[k] = Rc * dR[k];
            pose.cameraTranslation = imuToCamera.topRightCorner<3, 1>();
            // A world point maps to rotation * (X - position) + cameraTranslation. Writing that as
            // rotation * (X - center) gives this center, the form used for the projection below.
            pose.center = state.position - pose.rotation.transpose() * pose.cameraTranslation;
            track.poses.push_back(pose);
            // The pair is frame index and camera index, so a stereo track holds each f twice, once
            // per view.
            track.input.observations.push_back({f, std::uint64_t(view)});
        }
    }
    const odometry::TrailCameraPose &first = track.poses[0];
    // The point is fixed in the frame of the first camera, so before noise the first ray is (0.3 /
    // 3, -0.2 / 3), about (0.1, -0.067).
    const Eigen::Vector3d X = first.center + first.rotation.transpose() * Eigen::Vector3d(0.3, -0.2, 3.0);
    // A second pass is needed because X depends on the first pose; it follows the order of poses,
    // which keeps the indices aligned.
    for (odometry::TrailCameraPose &pose : track.poses) {
        const Eigen::Vector3d x = pose.rotation * (X - pose.center);
        // Noise drawn y first, in separate statements, so that every compiler builds the same rays.
        const double ny = random.normal(), nx = random.normal();
        track.rays.push_back(x.head<2>() / x.z() + 1e-3 * Eigen::Vector2d(nx, ny));
        // The same constant for each view, not derived from the trajectory, so time-shift
        // derivatives computed from it do not describe the real motion.
        track.velocities.push_back(Eigen::Vector2d(0.05, -0.02));
        if (stereoPoints) {
            pose.hasStereoPoint = true;
            // Stored as normalized x, normalized y and inverse depth, taken from the exact point
            // without the ray noise. In the first view this is about (0.1, -0.067, 0.333).
            pose.stereoPoint = Eigen::Vector3d(x.x() / x.z(), x.y() / x.z(), 1.0 / x.z());
            // A standard deviation of 0.01 on each of the three coordinates, without correlation.
            // Neither this nor the Jacobian below varies with depth or pose.
            pose.stereoPointCovariance = 1e-4 * Eigen::Matrix3d::Identity();
            pose.stereoPointJacobian = Eigen::Matrix<double, 3, 4>::Constant(0.5);
        }
    }
    track.input.rays = &track.rays;
    track.input.velocities = &track.velocities;
    track.input.poses = &track.poses;
    track.input.selectionKind = stereo ? odometry::kStereoSelection : 0;
    track.input.allObservationsHaveStereoPoint = stereoPoints;
    track.input.computeTimeShiftJacobian = true;
    return track;
}

// Argument 0 is the number of observations over both cameras, argument 1 switches the Jacobians
// on. The triangulator, the track and the result are made once and reused, so the loop times
// repeated calls on identical input.
void BM_Iterative(benchmark::State &state) {
    const odometry::Parameters parameters;
    odometry::TrackTriangulator triangulator(parameters.odometry);
    BenchTrack track = makeTrack(int(state.range(0)), true, false);
    track.input.computeJacobians = state.range(1) != 0;
    odometry::TriangulationResult result;
    // A trial call before timing: a failing track would take a different path and give a
    // meaningless time. After SkipWithError the loop below runs no iterations, so no return is
    // needed.
    if (triangulator.triangulateTrack(track.input, result, nullptr) != odometry::TriangulationStatus::SUCCESS)
        state.SkipWithError("triangulation failed");
    // Constructed after the set-up and the trial call, so their allocations come before it.
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        // Both the status and the point are handed to DoNotOptimize so that the compiler cannot
        // drop the call as unused work.
        benchmark::DoNotOptimize(triangulator.triangulateTrack(track.input, result, nullptr));
        benchmark::DoNotOptimize(result.point.data());
    }
}
// Six cases; 10, 20 and 42 observations mean 5, 10 and 21 stereo frames.
BENCHMARK(BM_Iterative)->ArgNames({"observations", "jacobians"})->ArgsProduct({{10, 20, 42}, {0, 1}});

void BM_StereoPointFusion(benchmark::State &state) {
    const odometry::Parameters parameters;
    odometry::TrackTriangulator triangulator(parameters.odometry);
    // The argument counts stereo pairs while makeTrack counts observations, so 10 pairs become 20
    // observations. computeJacobians is left at the default of TriangulationInput.
    const BenchTrack track = makeTrack(2 * int(state.range(0)), true, true);
    odometry::TriangulationResult result;
    if (triangulator.triangulateTrack(track.input, result, nullptr) != odometry::TriangulationStatus::SUCCESS)
        state.SkipWithError("fusion failed");
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(triangulator.triangulateTrack(track.input, result, nullptr));
        benchmark::DoNotOptimize(result.point.data());
    }
}
BENCHMARK(BM_StereoPointFusion)->ArgName("pairs")->Arg(10);

// Same track and trial call as BM_Iterative, but the linear solver is a free function that needs
// neither parameters nor a triangulator object.
void BM_Linear(benchmark::State &state) {
    BenchTrack track = makeTrack(int(state.range(0)), true, false);
    track.input.computeJacobians = state.range(1) != 0;
    odometry::TriangulationResult result;
    if (odometry::triangulateLinear(track.input, result) != odometry::TriangulationStatus::SUCCESS)
        state.SkipWithError("triangulation failed");
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(odometry::triangulateLinear(track.input, result));
        benchmark::DoNotOptimize(result.point.data());
    }
}
BENCHMARK(BM_Linear)->ArgNames({"observations", "jacobians"})->ArgsProduct({{10, 42}, {0, 1}});

// Uses the first and last of ten mono frames, 9 * 0.15 = 1.35 s apart. The input only points into
// track, which therefore has to outlive the loop.
void BM_TwoPose(benchmark::State &state) {
    const BenchTrack track = makeTrack(10, false, false);
    odometry::TwoPoseTriangulationInput in;
    in.poseA = &track.poses[0];
    in.poseB = &track.poses[9];
    in.normalizedA = &track.rays[0];
    in.normalizedB = &track.rays[9];
    in.velocityA = &track.velocities[0];
    in.velocityB = &track.velocities[9];
    in.computeJacobians = state.range(0) != 0;
    // makeTrack leaves the time-shift Jacobian on for the other solvers; here it follows the
    // argument, so case 0 requests no derivatives at all.
    in.computeTimeShiftJacobian = in.computeJacobians;
    odometry::TwoPoseJacobian jacobian;
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(odometry::triangulateTwoPose(in, &jacobian));
        benchmark::DoNotOptimize(jacobian.data());
    }
}
BENCHMARK(BM_TwoPose)->ArgName("jacobians")->Arg(0)->Arg(1);

// The same two observations through OpenCV's linear (DLT) triangulation with
// normalized-camera projection matrices [A | -A c]; `points` per call.
void BM_CvTriangulatePoints(benchmark::State &state) {
    // The arguments match those of BM_TwoPose, which is what makes poses and rays 0 and 9 the same
    // pair.
    const BenchTrack track = makeTrack(10, false, false);
    const auto projection = [](const odometry::TrailCameraPose &pose) {
        cv::Mat P(3, 4, CV_64F);
        const Eigen::Vector3d t = -pose.rotation * pose.center;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) P.at<double>(r, c) = pose.rotation(r, c);
            P.at<double>(r, 3) = t[r];
        }
        return P;
    };
    const cv::Mat P1 = projection(track.poses[0]), P2 = projection(track.poses[9]);
    const int n = int(state.range(0));
    // One column per correspondence. The output columns are homogeneous and are not divided by
    // their fourth component, so that step is not in the measured time.
    cv::Mat points1(2, n, CV_64F), points2(2, n, CV_64F), points4(4, n, CV_64F);
    // All n columns repeat one correspondence, so n changes the amount of work but not the
    // geometry.
    for (int i = 0; i < n; ++i) {
        points1.at<double>(0, i) = track.rays[0].x(), points1.at<double>(1, i) = track.rays[0].y();
        points2.at<double>(0, i) = track.rays[9].x(), points2.at<double>(1, i) = track.rays[9].y();
    }
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        cv::triangulatePoints(P1, P2, points1, points2, points4);
        benchmark::DoNotOptimize(points4.data);
    }
    // The reported time is per call; divide it by this counter to get the time per point.
    state.counters["points_per_call"] = n;
}
// One point shows the full call overhead, comparable with BM_TwoPose; 1000 points spread it out.
BENCHMARK(BM_CvTriangulatePoints)->ArgName("points")->Arg(1)->Arg(1000);

}  // namespace
BENCHMARK_MAIN();
