// Stereo filter initialisation: its state machine and the accuracy of the
// pose it pins the filter to, on synthetic stereo frames.

#include "odometry/session/ekf_init.hpp"

#include <gtest/gtest.h>

#include "odometry/session/tracker_control.hpp"
#include "odometry/session/vio_test_support.hpp"
#include "tracker/records/debug_api.hpp"

namespace {

using odometry::EKF;
using odometry_test::angleDegrees;

/// Camera 0's world-from-camera transform of filter pose i (-1 current).
Eigen::Matrix4d filterCamera(const EKF &ekf, int i, const Eigen::Matrix4d &imuToCamera) {
    return util::poseTimesInverse(ekf.poseTrailPosition(i), ekf.poseTrailOrientation(i), imuToCamera);
}

/// Stereo frames of landmarks 0.8-2.5 m ahead, spread over the view, while the device moves 2 cm and
/// turns 0.3 degrees per frame. The filter's current pose is advanced by the
/// true motion plus a drift of 5 mm and 0.2 degrees per frame, the way an
/// inertial prediction with a slightly wrong state would, and the session
/// order follows: intake, step, new store entry, trail augmentation.
class InitWorld {
public:
    explicit InitWorld(const odometry::Parameters &parameters, int overlapMode = 2, int landmarkCount = 200,
                       double pixelNoise = 0.5)
        : p(parameters),
          ekf(EKF::build(p)),
          store(p),
          init(odometry::EkfInit::build(p)),
          rigModel(odometry_test::stereoRig()),
          rig(rigModel, overlapMode),
          noise(7),
          pixelNoise(pixelNoise) {
        synthetic::Random random(11);
        for (int i = 0; i < landmarkCount; ++i) {
            const double depth = random.uniform(0.8, 2.5);
            // z before y, in a statement of its own, so that every compiler places the same landmarks.
            const double z = depth * random.uniform(-0.5, 0.5);
            landmarks.emplace_back(depth, depth * random.uniform(-0.7, 0.7), z);
            ids.push_back(i);
        }
        ekf->predict(0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819));
        const double s = p.odometry.noiseScale * p.odometry.noiseScale;
        ekf->setCovariance(1e-8 * s * Eigen::MatrixXd::Identity(ekf->stateSize(), ekf->stateSize()));
        setFilterPose(truePosition(0), trueImuToWorld(0));
    }

    Eigen::Vector3d truePosition(int k) const { return Eigen::Vector3d(0.02 * k, 0.01 * k, 0.002 * k); }
    Eigen::Matrix3d trueImuToWorld(int k) const {
        return Eigen::AngleAxisd(0.3 * M_PI / 180.0 * k, Eigen::Vector3d(0.2, 0.1, 1.0).normalized())
            .toRotationMatrix();
    }
    /// World-from-camera-0 transform of the truth at frame k.
    Eigen::Matrix4d trueCamera(int k) const {
        Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
        imuToWorld.topLeftCorner<3, 3>() = trueImuToWorld(k);
        imuToWorld.topRightCorner<3, 1>() = truePosition(k);
        return imuToWorld * util::inverseTransform(imuToCamera());
    }
    Eigen::Matrix4d imuToCamera() const { return rigModel.cameras[0].imuToCamera; }

    void setFilterPose(const Eigen::Vector3d &position, const Eigen::Matrix3d &imuToWorld) {
        Eigen::VectorXd x = ekf->state();
        const odometry::EkfStateLayout &layout = ekf->stateLayout();
        x.segment<3>(layout.trailPositionIndex(-1)) = position;
        synthetic::TrajectoryState s;
        s.imuToWorld = imuToWorld;
        x.segment<4>(layout.trailOrientationIndex(-1)) = s.orientation();
        ekf->setState(x);
    }

    /// Advances the filter's current pose by the true motion from frame k - 1
    /// to k and the drift.
    void predict(int k) {
        const Eigen::Matrix3d R0 = util::quaternionToRotation(ekf->orientation()).transpose();
        const Eigen::Vector3d p0 = ekf->position();
        const Eigen::Matrix3d dR = trueImuToWorld(k - 1).transpose() * trueImuToWorld(k);
        const Eigen::Vector3d dp = trueImuToWorld(k - 1).transpose() * (truePosition(k) - truePosition(k - 1));
        const Eigen::Matrix3d driftR =
            Eigen::AngleAxisd(0.2 * M_PI / 180.0, Eigen::Vector3d(0.3, -0.5, 1.0).normalized()).toRotationMatrix();
        const Eigen::Vector3d driftP(0.003, -0.004, 0.0);
        setFilterPose(p0 + R0 * (dp + driftP), R0 * dR * driftR);
        // The prediction's uncertainty: without it the current pose would stay
        // fully correlated with the anchor's, and no correction could change
        // their relative pose.
        Eigen::MatrixXd P = ekf->covariance();
        const odometry::EkfStateLayout &layout = ekf->stateLayout();
        const double s = p.odometry.noiseScale * p.odometry.noiseScale;
        P.block<3, 3>(layout.trailPositionIndex(-1), layout.trailPositionIndex(-1)) += 1e-4 * s * Eigen::Matrix3d::Identity();
        P.block<4, 4>(layout.trailOrientationIndex(-1), layout.trailOrientationIndex(-1)) +=
            1e-4 * s * Eigen::Matrix4d::Identity();
        ekf->setCovariance(P);
    }

    /// Features of frame k: the listed landmarks with their stereo views.
    /// `firstCamera1` landmarks have their first view in camera 1.
    std::vector<tracker::Feature> features(int k, const std::vector<int> &which,
                                           const std::vector<int> &firstCamera1 = {}) {
        std::vector<tracker::Feature> out;
        const Eigen::Matrix4d worldFromImu = [&] {
            Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
            m.topLeftCorner<3, 3>() = trueImuToWorld(k);
            m.topRightCorner<3, 1>() = truePosition(k);
            return m;
        }();
        for (int i : which) {
            Eigen::Vector2d pixel[2];
            bool visible = true;
            for (int c = 0; c < 2; ++c) {
                const Eigen::Matrix4d cameraFromWorld =
                    rigModel.cameras[std::size_t(c)].imuToCamera * util::inverseTransform(worldFromImu);
                const Eigen::Vector3d xc = (cameraFromWorld * landmarks[std::size_t(i)].homogeneous()).head<3>();
                const tracker::Camera &camera = *rigModel.cameras[std::size_t(c)].camera;
                visible = visible && xc.z() > 0.1 && camera.rayToPixel(xc, pixel[c]) && camera.isValidPixel(pixel[c]);
            }
            if (!visible) continue;
            tracker::Feature f;
            f.id = ids[std::size_t(i)];
            const bool swapped = std::find(firstCamera1.begin(), firstCamera1.end(), i) != firstCamera1.end();
            for (int v = 0; v < 2; ++v) {
                const int c = swapped ? 1 - v : v;
                f.cameraIndex[v] = c;
                f.status[v] = tracker::TRACKED;
                f.point[v] = {float(pixel[c].x() + pixelNoise * noise.normal()),
                              float(pixel[c].y() + pixelNoise * noise.normal())};
            }
            out.push_back(f);
        }
        std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.id < b.id; });
        return out;
    }

    std::vector<int> range(int from, int to) const {
        std::vector<int> r;
        for (int i = from; i < to; ++i) r.push_back(i);
        return r;
    }

    /// One frame in the session's order; returns the step's result.
    bool frame(int k, const std::vector<int> &which, const std::vector<int> &firstCamera1 = {}) {
        if (k > 0) predict(k);
        trackerOutput.clear();
        trackerOutput.features = features(k, which, firstCamera1);
        store.setNewestFrame(k, 0.1 * k);
        odometry::TrackStore::addTracks(store, trackerOutput, output, candidates, rig.frames, p, nullptr);
        rig.set.frameNumber = k;
        const bool corrected = init->step(*ekf, store, *rig.frames[0]->camera, trackerOutput.features, rig.frames,
                                          rig.set);
        const int r = store.addFrame(k, 0.1 * k);
        ekf->augmentPoseTrail(r - 1);
        return corrected;
    }

    const odometry::Parameters p;
    std::unique_ptr<EKF> ekf;
    odometry::TrackStore store;
    std::unique_ptr<odometry::EkfInit> init;
    synthetic::Rig rigModel;
    odometry_test::RigFrames rig;
    synthetic::Random noise;
    double pixelNoise;
    std::vector<Eigen::Vector3d> landmarks;
    std::vector<int> ids;
    odometry::TrackerControl::Output trackerOutput;
    odometry::Output output;
    std::vector<std::size_t> candidates;
};

TEST(EkfInit, TenCorrectionsPinTheAnchorRelativeMotion) {
    InitWorld w((odometry::Parameters()));
    const std::vector<int> all = w.range(0, 200);
    ASSERT_GE(w.features(0, all).size(), 100u);
    EXPECT_FALSE(w.frame(0, all));  // anchors
    int corrections = 0;
    for (int k = 1; k <= 10; ++k) {
        EXPECT_FALSE(w.init->isDone());
        corrections += w.frame(k, all);
    }
    EXPECT_EQ(corrections, 10);
    EXPECT_TRUE(w.init->isDone());

    // The corrected camera (now trail pose 0) relative to the filter's anchor
    // frame (trail pose 10) against the true motion since frame 0. Without
    // the corrections the drift alone would be 5 cm and 2 degrees.
    const Eigen::Matrix4d C = w.imuToCamera();
    const Eigen::Matrix4d estimated = util::inverseTransform(filterCamera(*w.ekf, 10, C)) * filterCamera(*w.ekf, 0, C);
    const Eigen::Matrix4d truth = util::inverseTransform(w.trueCamera(0)) * w.trueCamera(10);
    const Eigen::Matrix4d error = util::inverseTransform(truth) * estimated;
    std::printf("relative pose error after ten corrections: %.3f mm, %.4f deg\n",
                1e3 * error.col(3).head<3>().norm(), angleDegrees(error.topLeftCorner<3, 3>()));
    EXPECT_LT(error.col(3).head<3>().norm(), 0.002);
    EXPECT_LT(angleDegrees(error.topLeftCorner<3, 3>()), 0.1);
}

TEST(EkfInit, WithoutNoiseTheCorrectionMovesTheFilterOntoTheMeasuredPose) {
    // Exact stereo points: the measured pose is the truth relative to the
    // filter's anchor estimate, and the tiny update variance puts the filter on it.
    InitWorld w(odometry::Parameters(), 2, 200, 0.0);
    const std::vector<int> all = w.range(0, 200);
    w.frame(0, all);
    ASSERT_TRUE(w.frame(1, all));
    const Eigen::Matrix4d C = w.imuToCamera();
    const Eigen::Matrix4d relative = util::inverseTransform(filterCamera(*w.ekf, 1, C)) * filterCamera(*w.ekf, 0, C);
    const Eigen::Matrix4d truth = util::inverseTransform(w.trueCamera(0)) * w.trueCamera(1);
    const Eigen::Matrix4d error = util::inverseTransform(truth) * relative;
    EXPECT_LT(error.col(3).head<3>().norm(), 1e-4);
    EXPECT_LT(angleDegrees(error.topLeftCorner<3, 3>()), 0.01);
}

TEST(EkfInit, ARigWithoutOverlappingCamerasGivesUpAtOnce) {
    InitWorld w(odometry::Parameters(), 1);
    const Eigen::VectorXd before = w.ekf->state();
    EXPECT_TRUE(w.frame(0, w.range(0, 200)));
    EXPECT_TRUE(w.init->isDone());
    EXPECT_TRUE((w.ekf->state().array() == before.array()).all());
}

TEST(EkfInit, TwentyStereoPointsOfCameraZeroAnchorNineteenDoNot) {
    // Nineteen points plus ten whose first view is camera 1: no anchor, so the
    // next frame cannot correct.
    InitWorld w((odometry::Parameters()));
    const std::vector<int> nineteen = w.range(0, 19);
    std::vector<int> withCamera1 = w.range(0, 29);
    ASSERT_EQ(w.features(0, nineteen).size(), 19u);
    EXPECT_FALSE(w.frame(0, withCamera1, w.range(19, 29)));
    EXPECT_FALSE(w.frame(1, nineteen));
    EXPECT_FALSE(w.frame(2, w.range(0, 20)));  // anchors
    EXPECT_TRUE(w.frame(3, w.range(0, 20)));
}

TEST(EkfInit, AnchorIsKeptOnAFailedPoseAndDroppedWithResetBelowThreeMatches) {
    InitWorld w((odometry::Parameters()));
    const std::vector<int> anchor = w.range(0, 40);
    EXPECT_FALSE(w.frame(0, anchor));
    EXPECT_TRUE(w.frame(1, anchor));
    // Five anchored points and new ones: too few inliers for the pose finder;
    // the anchor stays, so the next full frame corrects at once.
    std::vector<int> few = w.range(0, 5);
    for (int i = 100; i < 130; ++i) few.push_back(i);
    EXPECT_FALSE(w.frame(2, few));
    EXPECT_TRUE(w.frame(3, anchor));
    // Two anchored points: the anchor goes and the count restarts.
    std::vector<int> two = {0, 1};
    for (int i = 100; i < 130; ++i) two.push_back(i);
    EXPECT_FALSE(w.frame(4, two));
    const std::vector<int> next = w.range(50, 90);
    EXPECT_FALSE(w.frame(5, next));  // anchors anew
    for (int k = 6; k < 15; ++k) EXPECT_TRUE(w.frame(k, next));
    EXPECT_FALSE(w.init->isDone());  // 9 since the reset (11 in all)
    EXPECT_TRUE(w.frame(15, next));
    EXPECT_TRUE(w.init->isDone());
}

TEST(EkfInit, AnchorFrameLeavingTheStoreDropsTheAnchorButKeepsTheCount) {
    odometry::Parameters p;
    p.odometry.cameraTrailLength = 6;
    p.odometry.trailSparseCount = 0;
    InitWorld w(p);
    const std::vector<int> anchor = w.range(0, 40);
    EXPECT_FALSE(w.frame(0, anchor));
    EXPECT_TRUE(w.frame(1, anchor));  // one of three
    // The pose finder fails while the anchor frame ages out of the store.
    std::vector<int> few = w.range(0, 5);
    for (int i = 100; i < 130; ++i) few.push_back(i);
    int k = 2;
    for (; k < 12; ++k) {
        EXPECT_FALSE(w.frame(k, few));
        if (w.store.findFrame(0) == -1) break;
    }
    ASSERT_LT(k, 12);
    ++k;
    // The pose is found again, but the anchor frame is gone: no correction,
    // the anchor is dropped; the next frame anchors anew, and two more
    // corrections finish because the count was kept.
    EXPECT_FALSE(w.frame(k++, anchor));
    EXPECT_FALSE(w.frame(k++, anchor));
    EXPECT_TRUE(w.frame(k++, anchor));
    EXPECT_FALSE(w.init->isDone());
    EXPECT_TRUE(w.frame(k++, anchor));
    EXPECT_TRUE(w.init->isDone());
}

struct InitHooks : odometry::DebugHooks {
    void stereoInitializationPose(const std::array<double, 16> &m) override {
        ++poses;
        last = m;
    }
    void stereoInitializationPoints(const std::vector<Eigen::Vector3f> &points) override {
        ++pointLists;
        pointCount = points.size();
    }
    int poses = 0, pointLists = 0;
    std::size_t pointCount = 0;
    std::array<double, 16> last{};
};

TEST(EkfInit, HooksReceiveTheMatchedPointsAndTheMeasuredPose) {
    InitWorld w(odometry::Parameters(), 2, 200, 0.0);
    InitHooks hooks;
    odometry::DebugAPI api;
    api.hooks = &hooks;
    w.init->connectDebugAPI(&api);
    const std::vector<int> all = w.range(0, 200);
    w.frame(0, all);
    EXPECT_EQ(hooks.poses, 0);
    ASSERT_TRUE(w.frame(1, all));
    ASSERT_TRUE(w.frame(2, all));
    EXPECT_EQ(hooks.poses, 2);
    EXPECT_EQ(hooks.pointLists, 2);
    EXPECT_GT(hooks.pointCount, 100u);
    // Row-major world-from-camera: its translation is the camera centre.
    const Eigen::Matrix4d camera = filterCamera(*w.ekf, 0, w.imuToCamera());
    EXPECT_NEAR(hooks.last[3], camera(0, 3), 1e-4);
    EXPECT_NEAR(hooks.last[7], camera(1, 3), 1e-4);
    EXPECT_NEAR(hooks.last[11], camera(2, 3), 1e-4);
}

TEST(EkfInit, BuiltOnlyWithStereoInitializationAndRefusedWithoutStereo) {
    odometry::Parameters p;
    p.odometry.stereoInitialization = false;
    EXPECT_EQ(odometry::EkfInit::build(p), nullptr);
    odometry::Parameters mono;
    mono.tracker.useStereo = false;
    EXPECT_DEATH(odometry::EkfInit::build(mono), "Lumorix ERROR: EkfInit requires -useStereo\\.");
}

}  // namespace
