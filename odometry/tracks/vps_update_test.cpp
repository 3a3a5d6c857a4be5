/*
 * Checks VPS fusion on a synthetic fixture whose true poses are known. Matches are built from the
 * true poses, wrapped into a sample and passed to vpsUpdate; return codes, filter state, warnings
 * and per-match flags are then compared with what the sample should give. Updates change the
 * fixture's filter in place, so a test that repeats trials from one starting point has to save and
 * restore state and covariance. Pose index -1 is the current pose.
 */
#include "odometry/tracks/vps_update.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/records/sensor_samples.hpp"
#include "odometry/tracks/fusion_test_support.hpp"
#include "odometry/tracks/visual_update.hpp"
#include "tracker/records/frame_visualization.hpp"

namespace {

using fusion_test::Fixture;

lumorix::Vector3d toPublic(const Eigen::Vector3d &v) { return lumorix::Vector3d{v.x(), v.y(), v.z()}; }

/// A true match of world point X seen by camera c of pose i, its ray turned
/// by `angle` radians about an axis across it.
lumorix::CameraRayTo3DMatch match(const Fixture &f, int i, const Eigen::Vector3d &X, double angle = 0.0, int c = 0) {
    Eigen::Vector3d ray = (f.truthWorldToCamera(i, c) * X.homogeneous()).head<3>().normalized();
    if (angle != 0.0) {
        // The cross product is perpendicular to the ray, so the turn moves it by the full angle. A
        // ray to a point in view has z > 0 and cannot be parallel to (0.3, 1, 0), which would
        // leave no axis.
        const Eigen::Vector3d axis = ray.cross(Eigen::Vector3d(0.3, 1.0, 0.0)).normalized();
        ray = Eigen::AngleAxisd(angle, axis) * ray;
    }
    return lumorix::CameraRayTo3DMatch{toPublic(ray), toPublic(X)};
}

odometry::VpsSample sampleOf(double time, std::vector<lumorix::CameraRayTo3DMatch> matches) {
    odometry::VpsSample s;
    s.time = time;
    s.matches = std::move(matches);
    return s;
}

int run(Fixture &f, const odometry::VpsSample &s, odometry::FrameVisualization *v = nullptr) {
    // The scratch lives as long as the thread, so its buffers and warned flag carry over between
    // calls and tests. Tests that depend on the scratch's own state pass a separate one.
    static thread_local odometry::VpsUpdateScratch scratch;
    return odometry::vpsUpdate(*f.ekf, *f.store, f.frames(), s, v, f.parameters, scratch);
}

TEST(VpsUpdate, InvalidCameraWarnsOnceAndDisablesFusion) {
    Fixture f(4, 0.0, [](odometry::Parameters &p) { p.odometry.vpsCameraIndex = 2; });
    odometry::VpsUpdateScratch scratch;
    const odometry::VpsSample s = sampleOf(0.0, {match(f, -1, f.pointsInView(-1, 1, 1)[0])});
    const Eigen::VectorXd before = f.ekf->state();
    testing::internal::CaptureStderr();
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(odometry::vpsUpdate(*f.ekf, *f.store, f.frames(), s, nullptr, f.parameters, scratch), 3);
    // Comparing the whole captured text shows that three calls warned once.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Lumorix WARN: -vpsCameraIndex is not valid, VPS fusion is disabled.\n");
    EXPECT_EQ(f.ekf->state(), before);
    f.parameters.odometry.vpsCameraIndex = -1;
    // A negative index is refused too. The first scratch has already warned and would stay silent,
    // so a new one is needed.
    odometry::VpsUpdateScratch fresh;
    testing::internal::CaptureStderr();
    EXPECT_EQ(odometry::vpsUpdate(*f.ekf, *f.store, f.frames(), s, nullptr, f.parameters, fresh), 3);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

TEST(VpsUpdate, TimeWindowEmptySamplesAndWarnings) {
    // Stored frames at -0.75, -0.5, -0.25 and 0 (the newest).
    Fixture f;
    f.setPoseCovariance(0.05, 0.01);
    const Eigen::Vector3d X = f.pointsInView(-1, 1, 2)[0];
    struct Case {
        double time;
        bool empty;
        int result;
        const char *warning;
    };
    // Age is the newest frame's time minus the sample's, but the window is measured to the nearest
    // frame. For -0.4 the age is 0.40 s and the nearest frame, at -0.5, is 0.1 s away; for -1.0
    // the nearest is -0.75, and 0.25 s is outside the window. NaN must be refused although NaN >
    // 0.2 is false; its null warning leaves the text unchecked.
    const Case cases[] = {
        {0.2, false, 0, ""},  // exactly 0.2 s from the newest frame
        {0.2000001, false, 2,
         "Lumorix WARN: Discarding too old VPS sample (age -0.20s, diff to frame "
         "0.20000s).\n"},
        {-1.0, false, 2,
         "Lumorix WARN: Discarding too old VPS sample (age 1.00s, diff to frame "
         "0.25000s).\n"},
        {-0.4, true, 0,
         "Lumorix WARN: Discarding VPS sample that has no points (age 0.40s, "
         "diff to frame 0.10000s).\n"},
        {std::numeric_limits<double>::quiet_NaN(), false, 2, nullptr},
    };
    for (const Case &c : cases) {
        // The cases share one filter and a fused sample may move it, so the reference state is
        // taken anew each time. They share the scratch too, and two discarded samples in a row
        // both warn: this warning is not once-only.
        const Eigen::VectorXd before = f.ekf->state();
        odometry::VpsSample s = sampleOf(c.time, {});
        if (!c.empty) s.matches.push_back(match(f, -1, X));
        testing::internal::CaptureStderr();
        EXPECT_EQ(run(f, s), c.result) << c.time;
        const std::string warning = testing::internal::GetCapturedStderr();
        if (c.warning) {
            EXPECT_EQ(warning, c.warning) << c.time;
        }
        // Result 0 stands for a fused sample as well as an empty one, so the empty case is named
        // separately to require an unchanged state.
        if (c.result != 0 || c.empty) {
            EXPECT_EQ(f.ekf->state(), before) << c.time;
        }
    }
}

TEST(VpsUpdate, DisplacedFilterIsCorrectedAndOutliersRejected) {
    Fixture f;
    // The filter is off by 1 m and 5° of yaw; its covariance covers that.
    f.setPoses(Eigen::Vector3d(0.6, -0.5, 0.6), 5.0 * M_PI / 180.0);
    f.setPoseCovariance(1.0, 0.05);
    const double before = (f.ekf->position() - f.truthPosition(-1)).norm();
    ASSERT_GT(before, 0.9);

    // 40 true matches of frame 0 (the current pose), then 10 outliers whose
    // rays are 20° to 40° off.
    std::vector<lumorix::CameraRayTo3DMatch> matches;
    const std::vector<Eigen::Vector3d> points = f.pointsInView(-1, 50, 3);
    synthetic::Random random(5);
    // The true matches come first and pull the filter into place before the outliers are gated.
    // With the outliers first, ten rejections would already have widened the gate by 1.03^10,
    // about 1.34.
    for (int k = 0; k < 50; ++k) {
        const double angle = k < 40 ? 0.0 : random.uniform(20.0, 40.0) * M_PI / 180.0;
        matches.push_back(match(f, -1, points[std::size_t(k)], angle));
    }
    odometry::FrameVisualization v;
    EXPECT_EQ(run(f, sampleOf(0.01, matches), &v), 0);
    const double after = (f.ekf->position() - f.truthPosition(-1)).norm();
    EXPECT_LT(after, 0.05) << "from " << before;
    RecordProperty("positionErrorAfter", std::to_string(after));
    // The remainder folds the difference into -180° to 180°, so headings of 179.9° and -179.9°
    // count as 0.2° apart, not 359.8°.
    const double yaw = std::abs(std::remainder(
        fusion_test::heading(f.ekf->orientation()) - fusion_test::heading(f.truthOrientation(-1)), 2 * M_PI));
    EXPECT_LT(yaw, 0.2 * M_PI / 180.0);
    ASSERT_EQ(v.vpsFlags.size(), 50u);
    for (int k = 40; k < 50; ++k) EXPECT_EQ(v.vpsFlags[std::size_t(k)], odometry::VPS_REJECTED) << k;
    int applied = 0;
    for (int k = 0; k < 40; ++k) applied += v.vpsFlags[std::size_t(k)] == odometry::VPS_APPLIED;
    EXPECT_GE(applied, 35);
    EXPECT_TRUE(f.ekf->isPositiveSemiDefinite());

    // Visualization: measured pixels, and the projections before and after.
    ASSERT_EQ(v.vpsPoints.size(), 50u);
    ASSERT_EQ(v.vpsProjectionsA.size(), 50u);
    ASSERT_EQ(v.vpsProjectionsB.size(), 50u);
    EXPECT_EQ(v.vpsCamera, 0u);
    double errorBefore = 0.0, errorAfter = 0.0;
    // Outliers stay out of the averages: their measured pixels are wrong by design and would hide
    // the improvement.
    for (int k = 0; k < 40; ++k) {
        errorBefore += (v.vpsProjectionsA[std::size_t(k)] - v.vpsPoints[std::size_t(k)]).norm();
        errorAfter += (v.vpsProjectionsB[std::size_t(k)] - v.vpsPoints[std::size_t(k)]).norm();
    }
    EXPECT_GT(errorBefore / 40, 20.0);
    EXPECT_LT(errorAfter / 40, 2.0);
}

TEST(VpsUpdate, UnusableMatchesAreSkippedAndFlagged) {
    Fixture f;
    f.setPoseCovariance(0.05, 0.01);
    const std::vector<Eigen::Vector3d> points = f.pointsInView(-1, 3, 4);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<lumorix::CameraRayTo3DMatch> matches;
    // Each match breaks one rule, and its position is the index checked below: 0 has ray z = 0, 1
    // a ray pointing backwards, 2 a NaN in the ray, 3 an infinite point, 4 a point behind the
    // camera.
    matches.push_back(match(f, -1, points[0]));
    matches.back().ray.z = 0.0;
    matches.push_back(match(f, -1, points[1]));
    matches.back().ray = lumorix::Vector3d{-0.1, 0.2, -1.0};
    matches.push_back(match(f, -1, points[2]));
    matches.back().ray.x = nan;
    matches.push_back(match(f, -1, points[2]));
    matches.back().point.y = std::numeric_limits<double>::infinity();
    // A point behind the camera: its projection fails.
    const Eigen::Matrix4d cameraToWorld = f.truthWorldToCamera(-1).inverse();
    const Eigen::Vector3d behind = (cameraToWorld * Eigen::Vector4d(0.1, 0.1, -4.0, 1.0)).head<3>();
    // The ray itself is valid, so only the failed projection can cause the skip. That is why entry
    // 4 is checked for its prediction and entry 2, with the NaN ray, for its measured pixel.
    matches.push_back(lumorix::CameraRayTo3DMatch{lumorix::Vector3d{0.0, 0.0, 1.0}, toPublic(behind)});

    const Eigen::VectorXd before = f.ekf->state();
    odometry::FrameVisualization v;
    EXPECT_EQ(run(f, sampleOf(0.0, matches), &v), 1);
    EXPECT_EQ(f.ekf->state(), before);
    EXPECT_EQ(v.vpsFlags, std::vector<int>(5, odometry::VPS_SKIPPED));
    ASSERT_EQ(v.vpsPoints.size(), 5u);
    EXPECT_EQ(v.vpsPoints[2], Eigen::Vector2f(-1, -1));
    EXPECT_EQ(v.vpsProjectionsA[4], Eigen::Vector2f(-1, -1));
}

TEST(VpsUpdate, GateWidensByTheGrowthFactorPerRejection) {
    Fixture f;
    f.setPoseCovariance(0.05, 0.01);
    const std::vector<Eigen::Vector3d> points = f.pointsInView(-1, 3, 6);
    // Kept so that each trial starts from the same filter; an applied match changes the estimate
    // and covariance, and with them the angle at which the gate opens.
    const Eigen::VectorXd state = f.ekf->state();
    const Eigen::MatrixXd covariance = f.ekf->covariance();
    auto restore = [&] {
        f.ekf->setState(state);
        f.ekf->setCovariance(covariance);
    };
    // Whether one match turned by `angle` passes the gate of sigma `sigma`.
    auto passes = [&](double angle, double sigma) {
        restore();
        odometry::VpsUpdateScratch scratch;
        odometry::Parameters p = f.parameters;
        p.odometry.vpsTestSigma = sigma;
        odometry::FrameVisualization v;
        odometry::vpsUpdate(*f.ekf, *f.store, f.frames(), sampleOf(0.0, {match(f, -1, points[2], angle)}), &v, p,
                            scratch);
        return v.vpsFlags.at(0) == odometry::VPS_APPLIED;
    };
    // The angle at which the gate of sigma 20 · 1.03^1.5 just opens.
    const double sigma = f.parameters.odometry.vpsTestSigma;
    // Bisection: lo is an angle that passes, starting from a perfect match, and hi one that fails.
    // Failing at sigma * 1.2 implies failing at the smaller target, since 1.03^1.5 is about 1.045.
    // Fifty halvings shrink the 0.2 rad interval to about 2e-16.
    double lo = 0.0, hi = 0.2;
    ASSERT_FALSE(passes(hi, sigma * 1.2));
    for (int k = 0; k < 50; ++k) {
        const double mid = 0.5 * (lo + hi);
        (passes(mid, sigma * std::pow(1.03, 1.5)) ? lo : hi) = mid;
    }
    const double borderline = lo;
    // The target lies between the gates after one and two rejections, 1.03 and 1.0609, so rounding
    // cannot decide the outcome on either side.
    ASSERT_FALSE(passes(borderline, sigma * 1.03));
    ASSERT_TRUE(passes(borderline, sigma * 1.03 * 1.03));

    // Two rejections before it: the gate has grown to 1.03², the match passes;
    // after one rejection it is still refused.
    const double far = 30.0 * M_PI / 180.0;
    struct Case {
        int rejections;
        int status;
    };
    for (const Case c : {Case{2, odometry::VPS_APPLIED}, Case{1, odometry::VPS_REJECTED}}) {
        restore();
        std::vector<lumorix::CameraRayTo3DMatch> matches;
        // The borderline angle was found from the restored state, so it holds here only because
        // rejected matches leave the filter as it was.
        for (int k = 0; k < c.rejections; ++k) matches.push_back(match(f, -1, points[std::size_t(k)], far));
        matches.push_back(match(f, -1, points[2], borderline));
        odometry::FrameVisualization v;
        odometry::VpsUpdateScratch scratch;
        odometry::vpsUpdate(*f.ekf, *f.store, f.frames(), sampleOf(0.0, matches), &v, f.parameters, scratch);
        ASSERT_EQ(v.vpsFlags.size(), std::size_t(c.rejections + 1));
        for (int k = 0; k < c.rejections; ++k) EXPECT_EQ(v.vpsFlags[std::size_t(k)], odometry::VPS_REJECTED);
        EXPECT_EQ(v.vpsFlags.back(), c.status) << c.rejections;
    }
    // The widening lasts for one sample only.
    restore();
    // Both samples share this scratch, and no restore is needed between them as the first should
    // only be rejected. Had its factor of 1.0609 survived, the borderline match would pass and the
    // second call would return 0.
    odometry::VpsUpdateScratch scratch;
    odometry::FrameVisualization v;
    odometry::vpsUpdate(*f.ekf, *f.store, f.frames(),
                        sampleOf(0.0, {match(f, -1, points[0], far), match(f, -1, points[1], far)}), &v, f.parameters,
                        scratch);
    EXPECT_EQ(odometry::vpsUpdate(*f.ekf, *f.store, f.frames(), sampleOf(0.0, {match(f, -1, points[2], borderline)}),
                                  &v, f.parameters, scratch),
              1);
}

TEST(VpsUpdate, OlderFramesUseTheirTrailPoseAndTheVisualUpdateForwards) {
    Fixture f;
    f.setPoses(Eigen::Vector3d(0.1, 0.0, 0.0), 0.0);
    f.setPoseCovariance(0.2, 0.01);
    // Matches of the frame at -0.5 (trail pose 1) correct that pose.
    std::vector<lumorix::CameraRayTo3DMatch> matches;
    for (const Eigen::Vector3d &X : f.pointsInView(1, 20, 8)) matches.push_back(match(f, 1, X));
    auto visualUpdate = odometry::VisualUpdate::build(f.parameters);
    // The sample is 0.05 s from the frame at -0.5 and 0.2 s from the one at -0.25, so the older
    // frame is the nearest.
    EXPECT_EQ(visualUpdate->vpsUpdate(*f.ekf, *f.store, f.frames(), sampleOf(-0.45, matches), nullptr), 0);
    EXPECT_LT((f.ekf->poseTrailPosition(1) - f.truthPosition(1)).norm(), 0.01);

    // Matches of the second camera.
    f.parameters.odometry.vpsCameraIndex = 1;
    f.setPoses(Eigen::Vector3d(0.0, 0.1, 0.0), 0.0);
    matches.clear();
    // The rays are in the second camera's coordinates, so the position converges only if the
    // fusion uses that camera's pose as well.
    for (const Eigen::Vector3d &X : f.pointsInView(-1, 20, 9)) matches.push_back(match(f, -1, X, 0.0, 1));
    EXPECT_EQ(run(f, sampleOf(0.0, matches)), 0);
    EXPECT_LT((f.ekf->position() - f.truthPosition(-1)).norm(), 0.01);
}

}  // namespace
