/*
 * Exercises the fusion of SLAM results into the odometry filter. A scene is built from the
 * fixture's ground truth, the filter is pushed off that truth, and the fusion should pull it back,
 * snap it, seed its points or leave it alone, depending on the coupling mode. Where an exact
 * outcome matters, a twin filter gets the equivalent update by another route and the two states
 * are compared. The random generator is passed in by the caller, so tests also check how many
 * numbers the fusion drew.
 */
#include "odometry/tracks/slam_result_fusion.hpp"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/tracks/fusion_test_support.hpp"
#include "odometry/tracks/visual_update.hpp"
#include "tracker/records/debug_api.hpp"

namespace {

using fusion_test::Fixture;
using Result = slam::Slam::Result;

/// Key frames of store frames 1, 2, 3 (trail poses 0, 1, 2), the newest first
/// as SLAM lists them, and map points seen by all of them with their true
/// normalized observations.
struct SlamScene {
    Result result;
    std::vector<odometry::SlamKeyFrameMatch> list;

    // Key frames have to exist before points are added, because addPoint projects through them by
    // index. A pointCount of 0 gives a scene with key frames only, which tests then fill with
    // their own points.
    SlamScene(const Fixture &f, int pointCount, std::uint64_t seed) {
        result.localized = true;
        for (int k = 0; k < 3; ++k) {
            Result::KeyFrame keyFrame;
            keyFrame.frameNumber = 10 - k;
            keyFrame.worldToCamera = f.truthWorldToCamera(k);
            result.keyFrames.push_back(keyFrame);
            // The list entry and the key frame must describe the same k: for k = 2 the entry is
            // {3, 2, 8}, and its last number equals that key frame's frameNumber.
            list.push_back(odometry::SlamKeyFrameMatch{k + 1, std::uint64_t(k), 10 - k});
        }
        for (const Eigen::Vector3d &X : f.pointsInView(1, pointCount, seed)) addPoint(X, -1, {0, 1, 2});
    }

    // Links point and key frames in both directions by index. `keyFrames` holds positions in
    // result.keyFrames, not frame numbers, and each must already exist there because the access is
    // unchecked.
    void addPoint(const Eigen::Vector3d &X, int trackId, const std::vector<std::size_t> &keyFrames) {
        Result::MapPoint point;
        // Ids start at 1 while mapPointIndex starts at 0, so the first point has id 1 and index 0;
        // the two are not interchangeable.
        point.id = int(result.mapPoints.size()) + 1;
        point.trackId = trackId;
        point.position = X;
        for (std::size_t k : keyFrames) {
            Result::KeyFrame &keyFrame = result.keyFrames[k];
            const Eigen::Vector3d pc = (keyFrame.worldToCamera * X.homogeneous()).head<3>();
            Result::KeyFrame::Observation o;
            // The point is appended only after the loop, so the current size is the index it will
            // get.
            o.mapPointIndex = result.mapPoints.size();
            // The projection divides by depth without checking its sign, so a point behind the
            // camera still gets an observation: (0.2, 0.1, -5) yields x = -0.04.
            o.x = float(pc.x() / pc.z());
            o.y = float(pc.y() / pc.z());
            // Must come before the push to the key frame's list: its size at this moment is the
            // index of the observation about to be appended.
            point.observations.push_back({k, keyFrame.observations.size()});
            keyFrame.observations.push_back(o);
        }
        result.mapPoints.push_back(point);
    }
};

// The scratch is new on every call, so no result can depend on work areas left by an earlier
// fusion. `rng` is taken by reference and comes back advanced by whatever was drawn.
void fuse(Fixture &f, const SlamScene &scene, std::mt19937 &rng, odometry::DebugHooks *hooks = nullptr) {
    odometry::SlamFusionScratch scratch;
    odometry::updateTrackPoints(*f.ekf, *f.store, f.frames(), scene.result, scene.list, f.parameters, rng, hooks,
                                scratch);
}

/// Mean distance of trail poses 0 .. 2 from the truth.
double keyFrameError(const Fixture &f) {
    double sum = 0.0;
    for (int i = 0; i < 3; ++i) sum += (f.ekf->poseTrailPosition(i) - f.truthPosition(i)).norm();
    return sum / 3.0;
}

/// Five stored frames in coupling mode `mode`, every pose off by `offset`,
/// positions known to 3 cm.
struct OffsetFilter : Fixture {
    // The mode goes in through the configuration callback, so it is set while the base fixture is
    // constructed; poses and covariance are overwritten afterwards.
    OffsetFilter(int mode, const Eigen::Vector3d &offset)
        : Fixture(5, 0.0, [&](odometry::Parameters &p) { p.slam.slamVioCouplingMode = mode; }) {
        setPoses(offset, 0.0);
        setPoseCovariance(0.03, 0.002);
    }
};

TEST(SlamResultFusion, MapPointUpdatesRemoveAKeyFrameOffset) {
    for (int mode : {1, 2}) {
        OffsetFilter f(mode, Eigen::Vector3d(0.012, -0.01, 0.012));
        const double before = keyFrameError(f);
        // The offset has length sqrt(0.012² + 0.01² + 0.012²) ≈ 0.0197, within 1e-3 of 0.02. This
        // guards the relative bound below, which would mean little if the filter had started near
        // the truth.
        ASSERT_NEAR(before, 0.02, 1e-3);
        SlamScene scene(f, 30, 11);
        std::mt19937 rng(4);
        // Copied before the fusion, which advances `rng`.
        const std::mt19937 start = rng;
        fuse(f, scene, rng);
        EXPECT_LT(keyFrameError(f), 0.2 * before) << "mode " << mode;
        RecordProperty("mode" + std::to_string(mode) + "RemainingOffset", std::to_string(keyFrameError(f)));
        EXPECT_TRUE(f.ekf->isPositiveSemiDefinite());
        // The visiting order came from 29 draws of the generator.
        std::mt19937 expected = start;
        // 29 is one less than the 30 map points. Generators compare by their whole internal state,
        // so a single extra or missing draw fails the check.
        expected.discard(29);
        EXPECT_EQ(rng, expected) << "mode " << mode;
    }
}

TEST(SlamResultFusion, PointUpdatesStopAtTheLimitInShuffledOrder) {
    // With a limit of one, exactly the first map point of the shuffled order
    // acts: the same as a result holding that point alone.
    OffsetFilter f(2, Eigen::Vector3d(0.012, -0.01, 0.012));
    OffsetFilter twin(2, Eigen::Vector3d(0.012, -0.01, 0.012));
    f.parameters.slam.maxSlamPointUpdates = 1;
    SlamScene scene(f, 30, 21);
    std::mt19937 rng(9);
    // The replay must be copied before `fuse` and start from the order 0 .. 29; otherwise its
    // shuffle would not reproduce the one inside the fusion.
    std::mt19937 replay = rng;
    std::vector<std::size_t> order(30);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    odometry::shuffleCandidates(order, replay);
    fuse(f, scene, rng);

    // Built without points, so the one added next is the only candidate and its generator cannot
    // influence the order.
    SlamScene single(twin, 0, 21);
    single.addPoint(scene.result.mapPoints[order[0]].position, -1, {0, 1, 2});
    std::mt19937 unused(1);
    fuse(twin, single, unused);
    // Exact equality is intended: both filters start identical and should go through the same
    // arithmetic for the same point.
    EXPECT_EQ(f.ekf->state(), twin.ekf->state());
    EXPECT_LT(keyFrameError(twin), 0.02);
}

/// The filter's trail pose 0 with a little extra roll, far from the SLAM pose.
struct SnapCase {
    OffsetFilter f{2, Eigen::Vector3d(0.3, -0.3, 0.3)};
    Eigen::Vector4d orientationBefore;

    // Writes the roll through a copy of the whole state, then reads the orientation back from the
    // filter, so later comparisons use the value it really holds. The 0.05 rad is about 2.9
    // degrees, enough to tell a kept tilt from one taken over from SLAM.
    SnapCase() {
        Eigen::VectorXd x = f.ekf->state();
        const int i = f.ekf->stateLayout().trailOrientationIndex(0);
        const Eigen::Matrix3d R = util::quaternionToRotation(x.segment<4>(i)) *
                                  Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitX()).toRotationMatrix();
        x.segment<4>(i) = fusion_test::quaternionOf(R);
        f.ekf->setState(x);
        orientationBefore = f.ekf->poseTrailOrientation(0);
    }

    // A snap takes position and heading from SLAM but keeps the filter's own tilt, since gravity
    // direction is not SLAM's to change. The up vector must therefore match the old orientation,
    // and the heading the true one.
    void expectSnapped() const {
        EXPECT_LT((f.ekf->poseTrailPosition(0) - f.truthPosition(0)).norm(), 1e-9);
        const Eigen::Vector4d q = f.ekf->poseTrailOrientation(0);
        EXPECT_LT((fusion_test::upInImu(q) - fusion_test::upInImu(orientationBefore)).norm(), 1e-9);
        // Compares quaternion components directly, so the sign has to agree too: -q is the same
        // rotation but would fail.
        EXPECT_LT((q - util::yawAlign(f.truthOrientation(0), orientationBefore)).norm(), 1e-9);
        // The remainder wraps the difference into [-π, π]: headings of 3.14 and -3.14 differ by
        // 6.28, which becomes about -0.003. The looser 0.01 leaves room for the tilt's small
        // effect on heading.
        EXPECT_NEAR(std::remainder(fusion_test::heading(q) - fusion_test::heading(f.truthOrientation(0)), 2 * M_PI),
                    0.0, 0.01);
    }
};

TEST(SlamResultFusion, NothingUsableSnapsTheFirstKeyFrameOntoSlam) {
    {
        // Half a metre off: every map point fails the gate.
        SnapCase c;
        SlamScene scene(c.f, 30, 12);
        std::mt19937 rng(1);
        fuse(c.f, scene, rng);
        c.expectSnapped();
    }
    for (int mode : {1, 2}) {
        // Points that mode 2 cannot use: tracker-track points, points seen
        // only by a key frame outside the list, and (both modes) a point
        // behind the cameras.
        SnapCase c;
        c.f.parameters.slam.slamVioCouplingMode = mode;
        // Only 1 mm off, so the points must be turned down for what they are and not for the large
        // error used in the block above.
        c.f.setPoses(Eigen::Vector3d(0.001, 0.0, 0.0), 0.0);
        Eigen::VectorXd x = c.f.ekf->state();
        // Puts the rolled orientation back after setPoses, because expectSnapped measures the tilt
        // against orientationBefore.
        x.segment<4>(c.f.ekf->stateLayout().trailOrientationIndex(0)) = c.orientationBefore;
        c.f.ekf->setState(x);
        SlamScene scene(c.f, 0, 13);
        Result::KeyFrame extra;
        extra.worldToCamera = c.f.truthWorldToCamera(3);
        // Becomes key frame index 3 in the result but gets no entry in scene.list, so a point seen
        // only from it has no listed observer.
        scene.result.keyFrames.push_back(extra);
        const std::vector<Eigen::Vector3d> points = c.f.pointsInView(1, 3, 14);
        // Mode 1 reprojects through the listed key frames whatever the point's observations.
        if (mode == 2) scene.addPoint(points[1], -1, {3});
        // Five units behind the camera of key frame 1, carried into world coordinates by the
        // inverse pose.
        const Eigen::Vector3d behind =
            (c.f.truthWorldToCamera(1).inverse() * Eigen::Vector4d(0.2, 0.1, -5.0, 1.0)).head<3>();
        scene.addPoint(behind, -1, {0, 1, 2});
        if (mode == 2) scene.addPoint(points[0], 7, {0, 1, 2});
        std::mt19937 rng(1);
        fuse(c.f, scene, rng);
        c.expectSnapped();
    }
}

TEST(SlamResultFusion, SeedsFilterPointsOneSlotPerTrack) {
    Fixture f(5, 0.0, [](odometry::Parameters &p) {
        p.slam.slamVioCouplingMode = 4;
        p.odometry.extraPointCount = 3;
    });
    SlamScene scene(f, 0, 15);
    const std::vector<Eigen::Vector3d> points = f.pointsInView(1, 6, 16);
    // Also sets up the test: track 7 owns slot 0 before the fusion runs, so its map point must
    // reuse that slot.
    ASSERT_EQ(f.store->allocateSlot(7), 0);
    // Tracks arrive as 5, -1, 7, 9, 11, 13. Track 5 takes slot 1, -1 has no track and is skipped,
    // 7 goes to its existing slot 0, 9 takes slot 2, and 11 and 13 find all three slots occupied.
    for (int k : {0, 1, 2, 3, 4, 5})
        scene.addPoint(points[std::size_t(k)], std::vector<int>{5, -1, 7, 9, 11, 13}[std::size_t(k)], {0});
    const Eigen::VectorXd before = f.ekf->state();
    std::mt19937 rng(1);
    fuse(f, scene, rng);
    EXPECT_EQ(f.store->pointSlots(), (std::vector<int>{7, 5, 9}));
    EXPECT_EQ(f.ekf->extraPoint(0), points[2]);
    EXPECT_EQ(f.ekf->extraPoint(1), points[0]);
    EXPECT_EQ(f.ekf->extraPoint(2), points[3]);
    // Only the extra blocks changed; no draw from the generator.
    const int extra = f.ekf->extraPointIndex(0);
    EXPECT_EQ(f.ekf->state().head(extra), before.head(extra));
    EXPECT_EQ(rng, std::mt19937(1));
}

struct HookCounter : odometry::DebugHooks {
    int starts = 0;
    std::vector<std::array<float, 16>> poses;
    void slamPoseUpdateStart() override { ++starts; }
    void slamKeyFramePose(const std::array<float, 16> &cameraToWorld) override { poses.push_back(cameraToWorld); }
};

/// The filter pose (position, quaternion) behind a world-to-camera matrix.
odometry::EKF::PoseMeasurement imuPose(const Eigen::Matrix4d &worldToCamera, const Eigen::Matrix4d &imuToCamera,
                                       int index) {
    // Going from IMU to camera and then to world gives the IMU pose, whose translation is the
    // position. The rotation is transposed because the filter's quaternion describes world-to-IMU.
    const Eigen::Matrix4d imuToWorld = worldToCamera.inverse() * imuToCamera;
    odometry::EKF::PoseMeasurement m;
    m.position = imuToWorld.topRightCorner<3, 1>();
    m.orientation = fusion_test::quaternionOf(imuToWorld.topLeftCorner<3, 3>().transpose());
    m.poseIndex = index;
    return m;
}

TEST(SlamResultFusion, KeyFramePosesActAsPoseUpdates) {
    struct Case {
        int mode;
        bool anchored;
        bool absolute;
        int used;
    };
    // Mode 5 uses all three key frames, mode 6 only the two newest. The reference therefore is key
    // frame 2 or key frame 1.
    for (const Case c : {Case{5, true, false, 3}, Case{5, false, true, 3}, Case{5, true, true, 3},
                         Case{6, true, false, 2}, Case{6, false, false, 2}}) {
        auto configure = [&](odometry::Parameters &p) {
            p.slam.slamVioCouplingMode = c.mode;
            p.slam.slamPoseAnchorToFilter = c.anchored;
            p.slam.slamAbsolutePoseUpdates = c.absolute;
            p.slam.icpEnabled = true;
        };
        Fixture f(5, 0.0, configure), twin(5, 0.0, configure);
        f.setPoses(Eigen::Vector3d(0.01, 0.0, -0.01), 0.01);
        f.setPoseCovariance(0.03, 0.005, 0.5);
        // The twin must share state and covariance exactly, since both determine the gain of the
        // update being compared.
        twin.ekf->setState(f.ekf->state());
        twin.ekf->setCovariance(f.ekf->covariance());
        SlamScene scene(f, 0, 17);
        // SLAM moved the older key frames a little against the newest.
        scene.result.keyFrames[1].worldToCamera.col(3).head<3>() += Eigen::Vector3d(0.004, 0.0, 0.0);
        scene.result.keyFrames[2].worldToCamera.col(3).head<3>() += Eigen::Vector3d(0.0, -0.006, 0.002);
        // Mode 6 does nothing unless this flag and icpEnabled are both set, which NoOpCases
        // checks.
        scene.result.icpRefined = true;

        // The pose list, built independently: the last used key frame is the
        // reference.
        const Eigen::Matrix4d T = f.imuToCamera();
        const int last = c.used - 1;
        const Eigen::Matrix4d &KR = scene.result.keyFrames[std::size_t(last)].worldToCamera;
        // When anchored, D is the filter's own camera pose at the reference; otherwise it is the
        // SLAM pose unchanged.
        const Eigen::Matrix4d D = c.anchored ? util::matrixTimesInversePose(f.ekf->poseTrailPosition(last),
                                                                            f.ekf->poseTrailOrientation(last), T)
                                             : KR;
        std::vector<odometry::EKF::PoseMeasurement> expected;
        for (int k = 0; k < c.used; ++k) {
            const Eigen::Matrix4d &K = scene.result.keyFrames[std::size_t(k)].worldToCamera;
            // K * KR⁻¹ is the SLAM motion from the reference to key frame k, applied on top of D.
            // This keeps SLAM's relative motion but drops its global placement; for k = last the
            // product reduces to D.
            expected.push_back(imuPose(c.anchored ? Eigen::Matrix4d(K * KR.inverse() * D) : K, T, k));
        }
        // The reference measurement is the filter's own pose, copied directly so that no rounding
        // from the trip through matrices enters.
        if (c.anchored) {
            expected.back().position = f.ekf->poseTrailPosition(last);
            expected.back().orientation = f.ekf->poseTrailOrientation(last);
        }
        const double variance = double(f.parameters.slam.slamPoseVariance);
        if (c.absolute)
            twin.ekf->updatePoses(expected, variance, true);
        else
            twin.ekf->updateRelativePoses(expected, variance, true);

        HookCounter hooks;
        std::mt19937 rng(1);
        const Eigen::VectorXd before = f.ekf->state();
        fuse(f, scene, rng, &hooks);
        const double scale = f.ekf->state().cwiseAbs().maxCoeff();
        EXPECT_LT((f.ekf->state() - twin.ekf->state()).cwiseAbs().maxCoeff(), 1e-9 * scale)
            << c.mode << c.anchored << c.absolute;
        // Shows that the update really moved the filter; otherwise two updates without effect
        // would also agree.
        EXPECT_GT((f.ekf->state() - before).norm(), 1e-4) << c.mode << c.anchored << c.absolute;
        EXPECT_EQ(hooks.starts, 1);
        ASSERT_EQ(hooks.poses.size(), std::size_t(c.used));
        // The first pose heard is the reference's camera-to-world pose.
        Eigen::Matrix4f heard = Eigen::Map<const Eigen::Matrix4f>(hooks.poses[0].data());
        // The hook delivers floats in column-major order, hence the coarser tolerance than for the
        // state.
        EXPECT_LT((heard.cast<double>() - D.inverse()).norm(), 1e-5);
    }
}

TEST(SlamResultFusion, NoOpCases) {
    struct Case {
        const char *name;
        int mode;
        bool icpEnabled;
        bool icpRefined;
        bool localized;
        std::size_t listSize;
        std::uint64_t firstIndex;
    };
    // Each row withholds a condition that its mode needs, or picks a mode that does no fusion
    // here.
    const Case cases[] = {
        {"mode 5 one key frame", 5, false, false, true, 1, 0},
        {"mode 6 without ICP", 6, false, true, true, 3, 0},
        {"mode 6 not refined", 6, true, false, true, 3, 0},
        {"mode 6 first entry index 1", 6, true, true, true, 3, 1},
        {"not localized", 2, false, false, false, 3, 0},
        {"mode 0", 0, false, false, true, 3, 0},
        {"mode 3", 3, false, false, true, 3, 0},
    };
    for (const Case &c : cases) {
        Fixture f(5, 0.0, [&](odometry::Parameters &p) {
            p.slam.slamVioCouplingMode = c.mode;
            p.slam.icpEnabled = c.icpEnabled;
        });
        // A 0.3 offset leaves plenty to correct, so any update that slipped through would show in
        // the state.
        f.setPoses(Eigen::Vector3d(0.3, 0.0, 0.0), 0.1);
        f.setPoseCovariance(0.03, 0.005);
        SlamScene scene(f, 5, 18);
        scene.result.icpRefined = c.icpRefined;
        scene.result.localized = c.localized;
        scene.list.resize(c.listSize);
        // Two entries remain, as many as mode 6 uses, so it is the absent index 0 and not the list
        // length that stops the fusion.
        if (c.firstIndex == 1) scene.list.erase(scene.list.begin());
        HookCounter hooks;
        const Eigen::VectorXd before = f.ekf->state();
        std::mt19937 rng(1);
        fuse(f, scene, rng, &hooks);
        EXPECT_EQ(f.ekf->state(), before) << c.name;
        EXPECT_EQ(rng, std::mt19937(1)) << c.name;
    }
}

// The statement runs in a child process that must abort with a matching message. The scene has
// three map points, so the abort cannot be put down to a lack of candidates.
TEST(SlamResultFusionDeathTest, FewerThanOnePointUpdateIsFatal) {
    Fixture f(5, 0.0, [](odometry::Parameters &p) { p.slam.maxSlamPointUpdates = 0; });
    SlamScene scene(f, 3, 19);
    std::mt19937 rng(1);
    EXPECT_DEATH(fuse(f, scene, rng), "Lumorix ERROR: x:[0-9]+");
}

TEST(SlamResultFusion, VisualUpdateForwardsToTheFusion) {
    OffsetFilter f(2, Eigen::Vector3d(0.012, -0.01, 0.012));
    const double before = keyFrameError(f);
    SlamScene scene(f, 30, 20);
    // The object is built from the parameters and called without a generator or scratch, so the
    // visiting order is outside the test's control. Hence the check is the error bound of the
    // direct test, not an exact state.
    auto visualUpdate = odometry::VisualUpdate::build(f.parameters);
    visualUpdate->updateTrackPoints(*f.ekf, *f.store, f.frames(), scene.result, scene.list);
    EXPECT_LT(keyFrameError(f), 0.2 * before);
}

}  // namespace
