// Absolute measurements fused into the filter: a visual-positioning sample of
// 50 true matches, one SLAM result in coupling mode 2 with 100 map points seen
// by three key frames (at most `maxSlamPointUpdates` = 10 applied), and one
// GNSS fix with the ENU output of the aligned state. Filter: trail of 6
// poses. Each VPS and SLAM iteration first restores the filter's mean and
// covariance (included in the time; BM_Restore measures it alone).
//
// allocs_per_call counts every malloc of the process (operator new and Eigen
// both end there), after one warm-up call.

#include <atomic>
#include <cstdlib>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/malloc_counter.hpp"

#include "odometry/fusion/gnss_state.hpp"
#include "odometry/session/sample_sync.hpp"
#include "odometry/tracks/fusion_test_support.hpp"
#include "odometry/tracks/slam_result_fusion.hpp"
#include "odometry/tracks/vps_update.hpp"

namespace {

lumorix::Vector3d toPublic(const Eigen::Vector3d &v) { return lumorix::Vector3d{v.x(), v.y(), v.z()}; }

// Owns copies of the filter's mean and covariance, so later updates cannot alter the snapshot.
// Nothing else is captured: whatever other state the filter, the track store or the GNSS state
// keeps carries over from one iteration to the next.
struct Saved {
    Eigen::VectorXd mean;
    Eigen::MatrixXd covariance;
    explicit Saved(const odometry::EKF &ekf) : mean(ekf.state()), covariance(ekf.covariance()) {}
    void restore(odometry::EKF &ekf) const {
        ekf.setState(mean);
        ekf.setCovariance(covariance);
    }
};

void BM_Restore(benchmark::State &state) {
    fusion_test::Fixture f(7, 0.0);
    const Saved saved(*f.ekf);
    // Run once outside the count, so allocations made only by a first call are not charged to the
    // iterations.
    saved.restore(*f.ekf);
    bench::AllocationCounter counter(state);
    for (auto _ : state) saved.restore(*f.ekf);
}
BENCHMARK(BM_Restore);

void BM_VpsUpdate(benchmark::State &state) {
    fusion_test::Fixture f(7, 0.0);
    f.setPoses(Eigen::Vector3d(0.05, -0.03, 0.02), 0.01);
    f.setPoseCovariance(0.1, 0.01);
    odometry::VpsSample sample;
    sample.time = 0.01;
    for (const Eigen::Vector3d &X : f.pointsInView(-1, int(state.range(0)), 1)) {
        // The ray is the point in camera coordinates at the true pose, left unnormalised: a point
        // 4 units away gives a ray of length 4.
        const Eigen::Vector3d ray = (f.truthWorldToCamera(-1) * X.homogeneous()).head<3>();
        sample.matches.push_back(lumorix::CameraRayTo3DMatch{toPublic(ray), toPublic(X)});
    }
    const Saved saved(*f.ekf);
    odometry::VpsUpdateScratch scratch;
    // Sizes the scratch before counting. It may change the filter, which is why the snapshot is
    // taken above it and each iteration starts with a restore.
    odometry::vpsUpdate(*f.ekf, *f.store, f.frames(), sample, nullptr, f.parameters, scratch);
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        saved.restore(*f.ekf);
        benchmark::DoNotOptimize(
            odometry::vpsUpdate(*f.ekf, *f.store, f.frames(), sample, nullptr, f.parameters, scratch));
    }
}
BENCHMARK(BM_VpsUpdate)->Arg(50)->ArgName("matches");

void BM_SlamMapPointUpdate(benchmark::State &state) {
    fusion_test::Fixture f(7, 0.0, [](odometry::Parameters &p) { p.slam.slamVioCouplingMode = 2; });
    f.setPoses(Eigen::Vector3d(0.01, -0.01, 0.01), 0.0);
    f.setPoseCovariance(0.03, 0.002);
    slam::Slam::Result result;
    result.localized = true;
    std::vector<odometry::SlamKeyFrameMatch> list;
    for (int k = 0; k < 3; ++k) {
        slam::Slam::Result::KeyFrame keyFrame;
        keyFrame.worldToCamera = f.truthWorldToCamera(k);
        result.keyFrames.push_back(keyFrame);
        list.push_back(odometry::SlamKeyFrameMatch{k + 1, std::uint64_t(k), k});
    }
    // Links points and key frames by index in both directions, so the order of the pushes matters.
    // For the fifth point, `mapPoints.size()` is still 4 and each key frame's new observation
    // lands in slot 4, so the point stores {0, 4}, {1, 4} and {2, 4}. Adding the point before the
    // inner loop would shift the stored point index by one.
    for (const Eigen::Vector3d &X : f.pointsInView(1, int(state.range(0)), 2)) {
        slam::Slam::Result::MapPoint point;
        point.position = X;
        for (std::uint64_t k = 0; k < 3; ++k) {
            auto &keyFrame = result.keyFrames[k];
            // Dividing by depth gives normalised image coordinates, not pixels: (1, 2, 4) becomes
            // (0.25, 0.5).
            const Eigen::Vector3d pc = (keyFrame.worldToCamera * X.homogeneous()).head<3>();
            keyFrame.observations.push_back({result.mapPoints.size(), float(pc.x() / pc.z()), float(pc.y() / pc.z())});
            point.observations.push_back({k, keyFrame.observations.size() - 1});
        }
        result.mapPoints.push_back(point);
    }
    const Saved saved(*f.ekf);
    // Seeded once for the whole run; restoring the filter does not rewind it.
    std::mt19937 rng(1);
    odometry::SlamFusionScratch scratch;
    odometry::updateTrackPoints(*f.ekf, *f.store, f.frames(), result, list, f.parameters, rng, nullptr, scratch);
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        saved.restore(*f.ekf);
        odometry::updateTrackPoints(*f.ekf, *f.store, f.frames(), result, list, f.parameters, rng, nullptr, scratch);
    }
}
BENCHMARK(BM_SlamMapPointUpdate)->Arg(100)->ArgName("mapPoints");

void BM_GnssSampleAndOutput(benchmark::State &state) {
    odometry::Parameters p;
    p.odometry.cameraTrailLength = 6;
    p.imuToGnss = Eigen::Vector3d(0.1, 0.0, 0.5);
    auto ekf = odometry::EKF::build(p);
    auto gnss = odometry::GnssState::build(p);
    odometry::GnssSample fix;
    fix.covariance = Eigen::Matrix3d::Identity();
    Eigen::VectorXd x = ekf->state();
    gnss->addSample(fix, ekf.get());
    // Only the first three entries change, but `setState` writes the whole vector, so the mean
    // from before the first fix comes back with them. (40, 10) and (10, 40) are both about 41.2
    // from the origin and about 62 degrees apart in direction.
    x.head<3>() = Eigen::Vector3d(40, 10, 0);
    ekf->setState(x);
    fix.position = Eigen::Vector3d(10, 40, 0);
    gnss->addSample(fix, ekf.get());
    const Saved saved(*ekf);
    double t = 1.0;
    gnss->computeOutput(*ekf);
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        // Time advances 0.1 per iteration, the first timed fix being at 1.1, while position and
        // covariance stay the same.
        fix.time = (t += 0.1);
        gnss->addSample(fix, ekf.get());
        benchmark::DoNotOptimize(gnss->computeOutput(*ekf));
        // Resets the filter about once per 1000 iterations, first near t = 100 (some 990
        // iterations in), so the cost of the copy is spread thin. Neither `t` nor the GNSS state
        // is rewound.
        if (int(t * 10) % 1000 == 0) saved.restore(*ekf);
    }
}
BENCHMARK(BM_GnssSampleAndOutput);

}  // namespace

// Defines `main`, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
