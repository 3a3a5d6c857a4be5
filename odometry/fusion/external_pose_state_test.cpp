#include "odometry/fusion/external_pose_state.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/filter/ekf.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/tracks/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "testing/world.hpp"
#include "tracker/camera/frame.hpp"
#include "util/transform.hpp"

namespace {

using PoseSample = odometry::ExternalPoseSample;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Eigen::Vector4d normalized(const Eigen::Vector4d &q) { return q / q.norm(); }

PoseSample pose(double time, const Eigen::Vector3d &position, double variance = 1.0) {
    PoseSample s;
    s.time = time;
    s.position = position;
    s.orientation = normalized(Eigen::Vector4d(0.9, 0.1, -0.2, 0.3));
    s.positionCovariance = variance * Eigen::Matrix3d::Identity();
    s.orientationVariance = 0.01;
    return s;
}

/// Filter with a short trail, driven by a few stationary IMU samples and
/// frames so that the store and the trail hold `frames` entries.
struct FilterFixture {
    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> ekf;
    std::unique_ptr<odometry::TrackStore> store;

    explicit FilterFixture(int frames = 5, int trailLength = 5) {
        parameters.odometry.cameraTrailLength = trailLength;
        ekf = odometry::EKF::build(parameters);
        store = std::make_unique<odometry::TrackStore>(parameters);
        const Eigen::Vector3d gravity(0, 0, parameters.odometry.gravity);
        ekf->initializeOrientation(gravity);
        for (int i = 0; i < frames; ++i) {
            const double t = 0.1 * i;
            ekf->predict(t, Eigen::Vector3d::Zero(), gravity);
            store->setNewestFrame(i, t);
            const int r = store->addFrame(i, t);
            ekf->augmentPoseTrail(r - 1);
        }
        // The pose for the next frame.
        ekf->predict(0.1 * frames, Eigen::Vector3d::Zero(), gravity);
        store->setNewestFrame(frames, 0.1 * frames);
        // Tilt the filter so that roll and pitch are not trivial.
        Eigen::VectorXd x = ekf->state();
        x.segment<4>(6) = normalized(Eigen::Vector4d(0.98, 0.1, 0.05, 0.2));
        ekf->setState(x);
    }
};

/// The direction of world z in IMU coordinates: roll and pitch.
Eigen::Vector3d up(const Eigen::Vector4d &q) { return util::quaternionToRotation(q) * Eigen::Vector3d::UnitZ(); }
/// Heading of the IMU's x axis in the world.
double heading(const Eigen::Vector4d &q) {
    const Eigen::Vector3d x = util::quaternionToRotation(q).transpose() * Eigen::Vector3d::UnitX();
    return std::atan2(x.y(), x.x());
}
Eigen::Vector4d conjugate(const Eigen::Vector4d &q) { return Eigen::Vector4d(q[0], -q[1], -q[2], -q[3]); }

TEST(ExternalPoseState, GatesQueueAndClosest) {
    struct Case {
        const char *name;
        PoseSample sample;
        bool queued;
    };
    PoseSample nanPosition = pose(5.0, {kNaN, 0, 0});
    PoseSample nanOrientation = pose(5.0, {1, 0, 0});
    nanOrientation.orientation[2] = kNaN;
    PoseSample nanCovariance = pose(5.0, {1, 0, 0});
    nanCovariance.positionCovariance(1, 2) = kNaN;
    PoseSample nanVariance = pose(5.0, {1, 0, 0});
    nanVariance.orientationVariance = kNaN;
    PoseSample nanTime = pose(kNaN, {1, 0, 0});
    const Case cases[] = {
        {"accuracy 8.3 m", pose(5.0, {1, 0, 0}, 49.0), false},
        {"accuracy 5.9 m", pose(5.0, {1, 0, 0}, 24.0), true},
        {"older", pose(0.5, {1, 0, 0}), false},
        {"equal time", pose(1.0, {1, 0, 0}), true},
        {"position", nanPosition, false},
        {"orientation", nanOrientation, false},
        {"covariance", nanCovariance, false},
        // No orientation information; the position is kept.
        {"variance", nanVariance, true},
        {"time", nanTime, false},
    };
    const odometry::Parameters p;
    for (const Case &c : cases) {
        auto state = odometry::ExternalPoseState::build(p);
        state->addSample(pose(1.0, {0, 0, 0}), nullptr, nullptr);
        state->addSample(c.sample, nullptr, nullptr);
        // The case's sample is at x = 1 and is the later one when queued.
        EXPECT_EQ(state->takeClosest(5.0)->position.x(), c.queued ? 1.0 : 0.0) << c.name;
    }

    auto state = odometry::ExternalPoseState::build(p);
    for (int i = 0; i < 11; ++i) state->addSample(pose(double(i), {double(i), 0, 0}), nullptr, nullptr);
    EXPECT_EQ(state->takeClosest(-1.0)->time, 1.0);
    state->reset();
    EXPECT_FALSE(state->takeClosest(0.0));

    struct Closest {
        double t, taken, next;
    };
    for (const Closest c : {Closest{2.4, 2.0, 3.0}, Closest{2.5, 3.0, -1.0}, Closest{10.0, 3.0, -1.0}}) {
        auto q = odometry::ExternalPoseState::build(p);
        for (double t : {1.0, 2.0, 3.0}) q->addSample(pose(t, {t, 0, 0}), nullptr, nullptr);
        EXPECT_EQ(q->takeClosest(c.t)->time, c.taken) << c.t;
        auto rest = q->takeClosest(c.t);
        EXPECT_EQ(rest ? rest->time : -1.0, c.next) << c.t;
    }
    // Distances are compared in single precision: 2 + 1e-9 and 3 - 1e-9
    // around 2.5 tie, so the later sample wins.
    auto q = odometry::ExternalPoseState::build(p);
    q->addSample(pose(2.0 + 1e-9, {0, 0, 0}), nullptr, nullptr);
    q->addSample(pose(3.0 - 1e-8, {0, 0, 0}), nullptr, nullptr);
    EXPECT_EQ(q->takeClosest(2.5)->time, 3.0 - 1e-8);
}

TEST(ExternalPoseState, FirstSampleAlignsLaterOnesUpdateThePosition) {
    FilterFixture f;
    FilterFixture twin;
    auto state = odometry::ExternalPoseState::build(f.parameters);
    const Eigen::Vector4d before = f.ekf->orientation();
    const Eigen::Vector4d trailBefore = f.ekf->poseTrailOrientation(0);
    const PoseSample first = pose(0.5, {4, -2, 1});
    state->addSample(first, f.ekf.get(), f.store.get());
    ASSERT_TRUE(state->isLocked());
    // Time 0.5 is the newest frame: the current pose takes the sample's
    // position and heading and keeps its roll and pitch.
    EXPECT_LT((f.ekf->position() - first.position).norm(), 1e-9);
    const Eigen::Vector4d after = f.ekf->orientation();
    EXPECT_LT((up(after) - up(before)).norm(), 1e-9);
    // Its heading is the sample's (the filter's quaternion is the conjugate of the public one).
    EXPECT_LT((after - util::yawAlign(conjugate(first.orientation), before)).norm(), 1e-9);
    EXPECT_NEAR(std::remainder(heading(after) - heading(conjugate(first.orientation)), 2 * M_PI), 0.0, 0.1);
    // The rest of the state moved rigidly with it.
    EXPECT_NEAR(std::remainder(
                    heading(f.ekf->poseTrailOrientation(0)) - heading(trailBefore) - (heading(after) - heading(before)),
                    2 * M_PI),
                0.0, 1e-9);

    // The second sample is a position update with the covariance times 0.01²
    // (float).
    const PoseSample second = pose(0.5, {4.5, -2, 1}, 2.0);
    twin.ekf->setState(f.ekf->state());
    twin.ekf->setCovariance(f.ekf->covariance());
    state->addSample(second, f.ekf.get(), f.store.get());
    const float s = 0.01f;
    twin.ekf->updatePosition(second.position, double(s * s) * second.positionCovariance, -1);
    EXPECT_EQ(f.ekf->state(), twin.ekf->state());
    // A covariance of zeros is an exact position: the pose goes onto it.
    const PoseSample exact = pose(0.5, {4.2, -2.1, 1.3}, 0.0);
    state->addSample(exact, f.ekf.get(), f.store.get());
    EXPECT_LT((f.ekf->position() - exact.position).norm(), 1e-9);

    // Align-only: later samples are ignored while locked, not even queued.
    f.parameters.odometry.externalPoseAlignOnly = true;
    const Eigen::VectorXd locked = f.ekf->state();
    state->addSample(pose(0.5, {9, 9, 9}), f.ekf.get(), f.store.get());
    EXPECT_EQ(f.ekf->state(), locked);
    EXPECT_EQ(state->takeClosest(0.5)->position, exact.position);
    state->reset();
    EXPECT_FALSE(state->isLocked());
    state->addSample(pose(0.5, {9, 9, 9}), f.ekf.get(), f.store.get());
    EXPECT_LT((f.ekf->position() - Eigen::Vector3d(9, 9, 9)).norm(), 1e-9);
}

TEST(ExternalPoseState, TrailPosesRealignAndOutOfTrailSamples) {
    // Trail of 5 with 6 stored frames (times 0.5 down to 0): the store's
    // oldest index 5 equals the trail length and is refused.
    FilterFixture f;
    ASSERT_EQ(f.store->frameCount(), 6u);
    auto state = odometry::ExternalPoseState::build(f.parameters);
    const Eigen::VectorXd before = f.ekf->state();
    state->addSample(pose(0.0, {1, 1, 1}), f.ekf.get(), f.store.get());
    EXPECT_EQ(f.ekf->state(), before);
    EXPECT_FALSE(state->isLocked());
    EXPECT_FALSE(state->takeClosest(0.0));

    // Time 0.1 is store entry 4, trail pose 3.
    state->addSample(pose(0.1, {1, 2, 3}), f.ekf.get(), f.store.get());
    EXPECT_LT((f.ekf->poseTrailPosition(3) - Eigen::Vector3d(1, 2, 3)).norm(), 1e-9);
    // Always-realign moves the filter again instead of updating it.
    f.parameters.odometry.externalPoseAlwaysRealign = true;
    state->addSample(pose(0.2, {-1, 5, 0}), f.ekf.get(), f.store.get());
    EXPECT_LT((f.ekf->poseTrailPosition(2) - Eigen::Vector3d(-1, 5, 0)).norm(), 1e-9);

    // Without fuseExternalPose samples are only queued.
    f.parameters.odometry.fuseExternalPose = false;
    const Eigen::VectorXd queuedOnly = f.ekf->state();
    state->addSample(pose(0.3, {7, 7, 7}), f.ekf.get(), f.store.get());
    EXPECT_EQ(f.ekf->state(), queuedOnly);
    EXPECT_EQ(state->takeClosest(0.3)->time, 0.3);
}

/// A trail of known poses behind the adapter's interface.
class TrailAdapter : public odometry::VioAdapter {
public:
    std::vector<Eigen::Vector3d> positions;     // index i + 1 for trail pose i
    std::vector<Eigen::Vector4d> orientations;  // same
    std::vector<double> times;                  // same
    /// Trail poses reported; -1: all of them.
    int reportedSize = -1;

    bool isReady() const override { return true; }
    Eigen::Matrix4d cameraToWorld(const Eigen::Matrix4d &) const override { return {}; }
    Eigen::Matrix4d trailCameraToWorld(const Eigen::Matrix4d &) const override { return {}; }
    Eigen::Matrix4d worldToCamera(const Eigen::Matrix4d &) const override { return {}; }
    Eigen::Matrix4d trailWorldToCamera(const Eigen::Matrix4d &) const override { return {}; }
    bool triangulateTrack(int, bool, double, double, double, Eigen::Vector3d *) const override { return false; }
    int trailSize() const override { return reportedSize >= 0 ? reportedSize : int(positions.size()) - 1; }
    Eigen::Vector3d trailPosition(int i) const override { return positions.at(std::size_t(i + 1)); }
    Eigen::Vector4d trailOrientation(int i) const override { return orientations.at(std::size_t(i + 1)); }
    double trailTime(int i) const override { return times.at(std::size_t(i + 1)); }
    int trailFrameNumber(int i) const override { return i; }
    int nearestTrailIndex(double t) const override {
        std::size_t best = 0;
        for (std::size_t k = 1; k < times.size(); ++k)
            if (std::abs(times[k] - t) < std::abs(times[best] - t)) best = k;
        return int(best) - 1;
    }
};

struct PriorFixture {
    TrailAdapter vio;
    tracker::FrameCameraInfo info;
    std::unique_ptr<tracker::Frame> frame = tracker::Frame::create();
    std::vector<tracker::Frame *> frames;
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();

    PriorFixture() {
        std::mt19937 rng(3);
        std::normal_distribution<double> normal;
        for (int k = 0; k < 5; ++k) {
            // Components drawn last to first, in a fixed order, so that every compiler makes the same poses.
            const double z = normal(rng), y = normal(rng), x = normal(rng);
            vio.positions.push_back(Eigen::Vector3d(x, y, z));
            const double qz = 0.3 * normal(rng), qy = 0.3 * normal(rng), qx = 0.3 * normal(rng);
            vio.orientations.push_back(normalized(Eigen::Vector4d(1.0, qx, qy, qz)));
            vio.times.push_back(10.0 - 0.1 * k);
        }
        imuToCamera.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()).matrix();
        imuToCamera.topRightCorner<3, 1>() = Eigen::Vector3d(0.05, -0.02, 0.01);
        info.imuToCamera = imuToCamera;
        frame->setCameraInfo(&info);
        frames.push_back(frame.get());
    }

    /// C · T₀⁻¹ · T_b by explicit rotations and translations.
    Eigen::Matrix4d expected(int b) const {
        auto bodyToWorld = [&](int i) {
            Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
            const Eigen::Vector4d &q = vio.orientations[std::size_t(i + 1)];
            // The filter's quaternion rotates world into body; its conjugate body
            // into world.
            T.topLeftCorner<3, 3>() = Eigen::Quaterniond(q[0], -q[1], -q[2], -q[3]).normalized().matrix();
            T.topRightCorner<3, 1>() = vio.positions[std::size_t(i + 1)];
            return T;
        };
        return imuToCamera * bodyToWorld(0).inverse() * bodyToWorld(b);
    }
};

TEST(SlamPosePrior, ExternalAndGnssPriors) {
    PriorFixture f;
    odometry::Parameters p;
    p.imuToGnss = Eigen::Vector3d(0.1, 0.0, -0.05);
    p.odometry.gnssNoiseScale = 2.0;

    PoseSample sample = pose(9.79, {3, 4, 5}, 2.0);  // nearest trail pose 1
    const odometry::SlamPosePrior prior = odometry::buildExternalPosePrior(sample, f.vio, f.frames, p);
    ASSERT_TRUE(prior.valid);
    EXPECT_EQ(prior.time, 9.79);
    EXPECT_EQ(prior.position, sample.position);
    EXPECT_LT((prior.sampleToCamera.cast<double>() - f.expected(1)).norm(), 1e-6);
    const double s2 = double(0.01f * 0.01f);
    EXPECT_EQ(prior.positionCovariance, s2 * sample.positionCovariance);
    EXPECT_TRUE(prior.hasOrientation);
    EXPECT_EQ(prior.orientation.coeffs(), Eigen::Vector4d(sample.orientation[1], sample.orientation[2],
                                                          sample.orientation[3], sample.orientation[0]));
    EXPECT_EQ(prior.orientationCovariance, s2 * 0.01 * Eigen::Matrix3d::Identity());

    // The current pose (trail index -1) and the key frame's own pose.
    EXPECT_LT(
        (odometry::buildExternalPosePrior(pose(10.5, {0, 0, 0}), f.vio, f.frames, p).sampleToCamera.cast<double>() -
         f.expected(-1))
            .norm(),
        1e-6);
    EXPECT_LT(
        (odometry::buildExternalPosePrior(pose(9.9, {0, 0, 0}), f.vio, f.frames, p).sampleToCamera.cast<double>() -
         f.imuToCamera)
            .norm(),
        1e-6);

    // An orientation variance without information: zeros for one not
    // finite (the map's records stay finite), a negative one as it is (the
    // map weighs only positive variances).
    for (const double variance : {kNaN, std::numeric_limits<double>::infinity(), -1.0}) {
        PoseSample without = sample;
        without.orientationVariance = variance;
        const odometry::SlamPosePrior none = odometry::buildExternalPosePrior(without, f.vio, f.frames, p);
        ASSERT_TRUE(none.valid);
        EXPECT_TRUE(none.hasOrientation);
        EXPECT_EQ(none.positionCovariance, s2 * sample.positionCovariance);
        EXPECT_EQ(none.orientationCovariance,
                  std::isfinite(variance) ? Eigen::Matrix3d(-s2 * Eigen::Matrix3d::Identity())
                                          : Eigen::Matrix3d::Zero())
            << variance;
    }

    p.slam.slamPriorOrientation = false;
    const odometry::SlamPosePrior plain = odometry::buildExternalPosePrior(sample, f.vio, f.frames, p);
    EXPECT_FALSE(plain.hasOrientation);
    EXPECT_EQ(plain.orientation.coeffs(), Eigen::Vector4d(0, 0, 0, 1));
    EXPECT_EQ(plain.orientationCovariance, Eigen::Matrix3d::Zero());

    odometry::GnssSample gnss;
    gnss.time = 9.71;  // nearest trail pose 2
    gnss.position = Eigen::Vector3d(100, 200, 3);
    gnss.covariance = Eigen::Vector3d(1, 2, 3).asDiagonal();
    const odometry::SlamPosePrior g = odometry::buildGnssPosePrior(gnss, f.vio, f.frames, p);
    ASSERT_TRUE(g.valid);
    Eigen::Matrix4d antennaToImu = Eigen::Matrix4d::Identity();
    antennaToImu.topRightCorner<3, 1>() = Eigen::Vector3d(0.1, 0.0, -0.05);
    EXPECT_LT((g.sampleToCamera.cast<double>() - f.expected(2) * antennaToImu).norm(), 1e-6);
    // The antenna's origin lands where the lever arm puts it in the camera.
    const Eigen::Vector4d antennaInCamera = f.expected(2) * Eigen::Vector4d(0.1, 0.0, -0.05, 1.0);
    EXPECT_LT((g.sampleToCamera.cast<double>().col(3) - antennaInCamera).norm(), 1e-6);
    EXPECT_EQ(g.positionCovariance, 4.0 * gnss.covariance);
    EXPECT_FALSE(g.hasOrientation);
    EXPECT_EQ(g.orientation.coeffs(), Eigen::Vector4d(0, 0, 0, 1));

    // A sample nearest to a pose beyond the trail the adapter reports: the empty
    // record.
    f.vio.reportedSize = 2;
    for (const odometry::SlamPosePrior &empty :
         {odometry::buildExternalPosePrior(pose(9.72, {1, 1, 1}), f.vio, f.frames, p),
          odometry::buildGnssPosePrior(
              [&] {
                  odometry::GnssSample old = gnss;
                  old.time = 9.6;
                  return old;
              }(),
              f.vio, f.frames, p)}) {
        EXPECT_FALSE(empty.valid);
        EXPECT_EQ(empty.time, 0.0);
        EXPECT_EQ(empty.position, Eigen::Vector3d::Zero());
        EXPECT_EQ(empty.positionCovariance, Eigen::Matrix3d::Zero());
        EXPECT_FALSE(empty.hasOrientation);
        EXPECT_EQ(empty.orientation.coeffs(), Eigen::Vector4d::Zero());
        EXPECT_EQ(empty.orientationCovariance, Eigen::Matrix3d::Zero());
        EXPECT_EQ(empty.sampleToCamera, Eigen::Matrix4f::Zero());
    }
}

}  // namespace
