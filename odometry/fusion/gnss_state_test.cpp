#include "odometry/fusion/gnss_state.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/filter/ekf.hpp"
#include "parameters/parameters.hpp"
#include "testing/world.hpp"
#include "util/transform.hpp"

namespace {

using odometry::GnssSample;

constexpr double kPi = 3.14159265358979323846;

odometry::Parameters smallFilterParameters() {
    odometry::Parameters p;
    p.odometry.cameraTrailLength = 2;
    return p;
}

GnssSample fix(double time, const Eigen::Vector3d &position, double variance = 1.0) {
    GnssSample s;
    s.time = time;
    s.position = position;
    s.covariance = variance * Eigen::Matrix3d::Identity();
    return s;
}

/// Writes the filter's current position, velocity and orientation (w, x, y, z).
void setPose(odometry::EKF &ekf, const Eigen::Vector3d &p, const Eigen::Vector4d &q,
             const Eigen::Vector3d &v = Eigen::Vector3d::Zero()) {
    Eigen::VectorXd x = ekf.state();
    const odometry::EkfStateLayout &layout = ekf.stateLayout();
    x.segment<3>(layout.index(odometry::EkfVariable::POS)) = p;
    x.segment<3>(layout.index(odometry::EkfVariable::VEL)) = v;
    x.segment<4>(layout.index(odometry::EkfVariable::ORI)) = q;
    ekf.setState(x);
}

const Eigen::Vector4d kIdentity(1, 0, 0, 0);

/// Filter quaternion (w, x, y, z) of an IMU-to-world rotation.
Eigen::Vector4d filterQuaternion(const Eigen::Matrix3d &imuToWorld) {
    const Eigen::Quaterniond q(Eigen::Matrix3d(imuToWorld.transpose()));
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

TEST(GnssState, AccuracyGateFiniteCheckQueueAndClosest) {
    const odometry::Parameters p;
    auto state = odometry::GnssState::build(p);
    // Accuracy sqrt(30·√2) = 6.5 m is refused, sqrt(20·√2) = 5.3 m accepted.
    state->addSample(fix(1.0, {1, 0, 0}, 30.0), nullptr);
    state->addSample(fix(2.0, {2, 0, 0}, 20.0), nullptr);
    GnssSample bad = fix(3.0, {3, 0, 0});
    bad.position.y() = std::numeric_limits<double>::quiet_NaN();
    state->addSample(bad, nullptr);
    bad = fix(std::numeric_limits<double>::infinity(), {3, 0, 0});
    state->addSample(bad, nullptr);
    bad = fix(3.0, {3, 0, 0});
    bad.covariance(2, 2) = std::numeric_limits<double>::quiet_NaN();
    state->addSample(bad, nullptr);
    auto taken = state->takeClosest(0.0);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->time, 2.0);
    EXPECT_FALSE(state->takeClosest(0.0));

    // A non-positive limit turns the gate off.
    odometry::Parameters open;
    open.odometry.gnssMaxHorizontalAccuracy = 0.0;
    auto ungated = odometry::GnssState::build(open);
    ungated->addSample(fix(1.0, {1, 0, 0}, 1e6), nullptr);
    EXPECT_TRUE(ungated->takeClosest(1.0));

    // Eleven fixes keep the ten newest.
    for (int i = 0; i < 11; ++i) state->addSample(fix(double(i), {double(i), 0, 0}), nullptr);
    EXPECT_EQ(state->takeClosest(-5.0)->time, 1.0);

    // Ties go to the later fix; later fixes stay queued.
    struct Case {
        double t;
        double taken;
        double next;
    };
    for (const Case c : {Case{2.4, 2.0, 3.0}, Case{2.5, 3.0, -1.0}, Case{0.0, 1.0, 2.0}}) {
        auto q = odometry::GnssState::build(p);
        for (double t : {1.0, 2.0, 3.0}) q->addSample(fix(t, {t, 0, 0}), nullptr);
        EXPECT_EQ(q->takeClosest(c.t)->time, c.taken) << c.t;
        auto rest = q->takeClosest(c.t);
        if (c.next < 0) {
            EXPECT_FALSE(rest) << c.t;
        } else {
            ASSERT_TRUE(rest);
            EXPECT_EQ(rest->time, c.next) << c.t;
        }
    }
}

TEST(GnssState, AlignsBeyondTheDistanceNorthAgainstX) {
    const odometry::Parameters p = smallFilterParameters();
    auto ekf = odometry::EKF::build(p);
    auto state = odometry::GnssState::build(p);
    EXPECT_FALSE(state->computeOutput(*ekf));

    setPose(*ekf, {0, 0, 0}, kIdentity);
    state->addSample(fix(0.0, {5, 7, 1}), ekf.get());
    // The device moves north in ENU while the odometry says +x.
    setPose(*ekf, {29, 0, 0}, kIdentity);
    state->addSample(fix(1.0, {5, 36, 1}), ekf.get());
    EXPECT_FALSE(state->isAligned());
    EXPECT_FALSE(state->computeOutput(*ekf));

    setPose(*ekf, {30.5, 0, 0}, kIdentity, {1, 0, 0});
    const Eigen::VectorXd before = ekf->state();
    const Eigen::MatrixXd covarianceBefore = ekf->covariance();
    state->addSample(fix(2.0, {5, 37.5, 1}), ekf.get());
    ASSERT_TRUE(state->isAligned());
    // No update for the aligning fix.
    EXPECT_EQ(ekf->state(), before);
    EXPECT_EQ(ekf->covariance(), covarianceBefore);

    const Eigen::Matrix4d M = state->enuFromOdometry();
    const Eigen::Matrix3d yaw90 = Eigen::AngleAxisd(kPi / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    EXPECT_LT((M.topLeftCorner<3, 3>() - yaw90).norm(), 1e-12);
    EXPECT_LT((M.topRightCorner<3, 1>() - Eigen::Vector3d(5, 7, 1)).norm(), 1e-12);

    const auto out = state->computeOutput(*ekf);
    ASSERT_TRUE(out);
    EXPECT_LT((out->position - Eigen::Vector3d(5, 37.5, 1)).norm(), 1e-12);
    EXPECT_LT((out->velocity - Eigen::Vector3d(0, 1, 0)).norm(), 1e-12);
    // The IMU's x axis points north in ENU; R(q) maps ENU to IMU.
    const Eigen::Vector4d q(out->orientation.w(), out->orientation.x(), out->orientation.y(), out->orientation.z());
    EXPECT_LT((util::quaternionToRotation(q).transpose() * Eigen::Vector3d::UnitX() - Eigen::Vector3d::UnitY()).norm(),
              1e-12);
    const Eigen::Matrix3d Pp = ekf->positionCovariance(), Pv = ekf->velocityCovariance();
    EXPECT_TRUE(out->positionCovariance.isApprox(yaw90 * Pp * yaw90.transpose(), 1e-12));
    EXPECT_TRUE(out->velocityCovariance.isApprox(yaw90 * Pv * yaw90.transpose(), 1e-12));
}

TEST(GnssState, LeverArmUpdateTakesTheAntennaOffTheFix) {
    odometry::Parameters p = smallFilterParameters();
    p.imuToGnss = Eigen::Vector3d(0, 0, 1);
    auto ekf = odometry::EKF::build(p);
    auto state = odometry::GnssState::build(p);
    // Antenna predictions at the first and aligning fixes: (0, 0, 1), (40, 0, 1):
    // no yaw, no offset.
    setPose(*ekf, {0, 0, 0}, kIdentity);
    state->addSample(fix(0.0, {0, 0, 1}), ekf.get());
    setPose(*ekf, {40, 0, 0}, kIdentity);
    state->addSample(fix(1.0, {40, 0, 1}), ekf.get());
    ASSERT_TRUE(state->isAligned());
    EXPECT_TRUE(state->enuFromOdometry().isApprox(Eigen::Matrix4d::Identity(), 1e-12));

    // A loose position prior lets the update land on its measurement.
    Eigen::MatrixXd P = ekf->covariance();
    P.topLeftCorner<3, 3>() = 1e8 * Eigen::Matrix3d::Identity();
    ekf->setCovariance(P);
    state->addSample(fix(2.0, {40, 0, 10}, 1e-6), ekf.get());
    EXPECT_NEAR(ekf->position().z(), 9.0, 1e-4);
    EXPECT_NEAR(ekf->position().x(), 40.0, 1e-4);

    // Without fuseGnss the fix is only queued.
    p.odometry.fuseGnss = false;
    const Eigen::VectorXd before = ekf->state();
    state->addSample(fix(3.0, {40, 0, 20}, 1e-6), ekf.get());
    EXPECT_EQ(ekf->state(), before);
}

TEST(GnssState, VerticalMotionNeverAlignsLevelMotionDoes) {
    const odometry::Parameters p = smallFilterParameters();
    auto ekf = odometry::EKF::build(p);
    auto state = odometry::GnssState::build(p);
    // A lift: 60 m up with a little horizontal jitter.
    for (int i = 0; i <= 60; ++i) {
        const double z = double(i);
        const double jitter = 0.5 * std::sin(0.7 * i);
        setPose(*ekf, {jitter, 0, z}, kIdentity);
        state->addSample(fix(double(i), {0.3 * jitter, -jitter, z}), ekf.get());
        EXPECT_FALSE(state->isAligned()) << i;
    }
    // Moving 14 m level (62 m in all from the first fix) is not enough
    // horizontally; 31 m level is, with a displacement due east against +y.
    setPose(*ekf, {0, 14, 60}, kIdentity);
    state->addSample(fix(61.0, {14, 0, 60}), ekf.get());
    EXPECT_FALSE(state->isAligned());
    setPose(*ekf, {0, 31, 60}, kIdentity);
    state->addSample(fix(62.0, {31, 0, 60}), ekf.get());
    ASSERT_TRUE(state->isAligned());
    const Eigen::Matrix3d expected = Eigen::AngleAxisd(-kPi / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    EXPECT_LT((state->enuFromOdometry().topLeftCorner<3, 3>() - expected).norm(), 1e-12);
}

TEST(GnssStateDeathTest, HoldingMoreThanAHundredOutputsIsFatal) {
    const odometry::Parameters p = smallFilterParameters();
    auto ekf = odometry::EKF::build(p);
    auto state = odometry::GnssState::build(p);
    setPose(*ekf, {0, 0, 0}, kIdentity);
    state->addSample(fix(0.0, {0, 0, 0}), ekf.get());
    setPose(*ekf, {40, 0, 0}, kIdentity);
    state->addSample(fix(1.0, {40, 0, 0}), ekf.get());
    std::vector<std::shared_ptr<odometry::EnuVioOutput>> held;
    for (int i = 0; i < 100; ++i) held.push_back(state->computeOutput(*ekf));
    // Released outputs are reused.
    held.pop_back();
    held.push_back(state->computeOutput(*ekf));
    EXPECT_DEATH(state->computeOutput(*ekf), "Lumorix ERROR: Allocator `GNSS output` reached max capacity: 100\\.");
}

/// A 500 m drive on a level road in ENU, fixes once a second; the odometry
/// runs the filter on an ideal IMU in a world frame yawed by 37° against ENU.
struct DriveResult {
    double yawErrorDegrees = 0.0;
    double rmsPositionError = 0.0;
    int outputs = 0;
};

DriveResult drive(double fixNoise, std::uint64_t seed) {
    using synthetic::Curve;
    // About 10 m/s with gentle turns, heading following the velocity.
    const synthetic::Trajectory road({Curve::sinusoids(0, 9.0, {{30.0, 0.01, 0.0}}),
                                      Curve::sinusoids(0, 4.0, {{25.0, 0.015, 1.0}}), Curve::constant(2.0)},
                                     {Curve::constant(0.0), Curve::constant(0.0), Curve::constant(0.0)},
                                     Eigen::Matrix3d::Identity(), true);
    const double yaw = 37.0 * kPi / 180.0;
    // Odometry world = rotation by -37° of ENU (so ENU = R(37°) · odometry).
    const Eigen::Matrix3d odometryFromEnu = Eigen::AngleAxisd(-yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();

    odometry::Parameters p = smallFilterParameters();
    p.imuToGnss = Eigen::Vector3d(0.5, 0.0, 1.2);
    // The ideal IMU has no bias, and the filter is told so: with priors
    // wide enough for a real part's biases, fixes with 30 cm of noise and
    // nothing else to hold the biases would move them instead.
    p.odometry.initialGyroscopeBiasUncertainty = 1e-4;
    p.odometry.initialAccelerometerBiasUncertainty = 1e-6;
    auto ekf = odometry::EKF::build(p);
    auto state = odometry::GnssState::build(p);
    const synthetic::TrajectoryState start = road.at(0.0);
    setPose(*ekf, odometryFromEnu * start.position, filterQuaternion(odometryFromEnu * start.imuToWorld),
            odometryFromEnu * start.velocity);
    // Velocity and orientation known to 1 cm/s and about a degree.
    const double s2 = p.odometry.noiseScale * p.odometry.noiseScale;
    Eigen::MatrixXd P = ekf->covariance();
    P.block<3, 3>(3, 3) = 1e-4 * s2 * Eigen::Matrix3d::Identity();
    P.block<4, 4>(6, 6) = 1e-4 * s2 * Eigen::Matrix4d::Identity();
    ekf->setCovariance(P);

    synthetic::Random random(seed);
    DriveResult result;
    double squared = 0.0;
    const double rate = 100.0;
    bool aligned = false;
    for (int k = 0; k <= 50 * int(rate); ++k) {
        const double t = k / rate;
        const synthetic::TrajectoryState s = road.at(t);
        ekf->predict(t, s.gyroscope(), s.accelerometer());
        ekf->normalizeQuaternions(true);
        if (k % int(rate) != 0) continue;
        GnssSample g;
        g.time = t;
        g.position = s.position + s.imuToWorld * p.imuToGnss;
        for (int i = 0; i < 3; ++i) g.position[i] += fixNoise * random.normal();
        const double sigma = std::max(fixNoise, 0.05);
        g.covariance = sigma * sigma * Eigen::Matrix3d::Identity();
        state->addSample(g, ekf.get());
        if (state->isAligned() && !aligned) {
            aligned = true;
            const Eigen::Matrix3d R = state->enuFromOdometry().topLeftCorner<3, 3>();
            const double found = std::atan2(R(1, 0), R(0, 0));
            result.yawErrorDegrees = std::abs(std::remainder(found - yaw, 2 * kPi)) * 180.0 / kPi;
        }
        if (const auto out = state->computeOutput(*ekf)) {
            squared += (out->position - s.position).squaredNorm();
            ++result.outputs;
        }
    }
    result.rmsPositionError = std::sqrt(squared / std::max(result.outputs, 1));
    return result;
}

TEST(GnssState, LevelDriveRecoversTheYawAndGivesEnuOutput) {
    const DriveResult clean = drive(0.0, 1);
    RecordProperty("cleanYawErrorDegrees", std::to_string(clean.yawErrorDegrees));
    RecordProperty("cleanRmsPositionError", std::to_string(clean.rmsPositionError));
    EXPECT_GT(clean.outputs, 40);
    EXPECT_LT(clean.yawErrorDegrees, 0.5);
    EXPECT_LT(clean.rmsPositionError, 1.0);

    const DriveResult noisy = drive(0.3, 7);
    RecordProperty("noisyYawErrorDegrees", std::to_string(noisy.yawErrorDegrees));
    RecordProperty("noisyRmsPositionError", std::to_string(noisy.rmsPositionError));
    EXPECT_GT(noisy.outputs, 40);
    EXPECT_LT(noisy.yawErrorDegrees, 2.0);
    EXPECT_LT(noisy.rmsPositionError, 1.0);
}

}  // namespace
