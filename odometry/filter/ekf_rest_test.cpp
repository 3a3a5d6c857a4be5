// The filter on a device at rest: the orientation covariance has no variance
// along the quaternion's norm, so the zero-velocity and stationarity updates
// never turn the heading; the start at rest from the opening's mean readings;
// the opening-standstill detector.

#include <array>
#include <cmath>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_test_support.hpp"
#include "odometry/filter/opening_standstill.hpp"
#include "parameters/parameters.hpp"
#include "testing/random.hpp"
#include "util/transform.hpp"

namespace {

using odometry::EKF;
using odometry::OpeningStandstill;

/// Three standard normal variates, drawn z first, in a fixed order: the order
/// these readings have always had, the same for every compiler.
Eigen::Vector3d restNoise(synthetic::Random &noise) {
    const double z = noise.normal(), y = noise.normal();
    return Eigen::Vector3d(noise.normal(), y, z);
}

/// Heading (rad) of the IMU-to-world rotation of quaternion q.
double heading(const Eigen::Vector4d &q) {
    const Eigen::Matrix3d m = util::quaternionToRotation(q).transpose();
    return std::atan2(m(1, 0) - m(0, 1), m(0, 0) + m(1, 1));
}

/// Largest |uᵀ·P_ori·u| / trace over every pose's orientation block, with u the pose's unit quaternion.
double normVarianceRatio(const EKF &ekf) {
    const odometry::EkfStateLayout &layout = ekf.stateLayout();
    double worst = 0.0;
    for (int j = -1; j < ekf.poseTrailLength(); ++j) {
        const int o = layout.trailOrientationIndex(j);
        const Eigen::Vector4d u = ekf.state().segment<4>(o).normalized();
        const Eigen::Matrix4d P = ekf.covariance().block<4, 4>(o, o);
        if (P.trace() <= 0.0) continue;
        worst = std::max(worst, std::abs(u.dot(P * u)) / P.trace());
    }
    return worst;
}

enum class RestUpdates { INITIAL_PRIOR, VISUAL_STATIONARITY, IMU_STATIONARITY };

// Static device, no visual update. The IMU's gravity is 0.045 m/s² below the
// configured one and a 0.0115 rad/s gyroscope bias lies in the horizontal
// plane; the accelerometer bias's prior is tight, so the gravity mismatch can
// only go into the orientation. Whatever update holds the device at rest, the
// heading must stay put: neither the tilt nor the gravity magnitude tells it.
TEST(EkfAtRest, RestUpdatesNeverTurnTheHeading) {
    const odometry::Parameters defaults;
    const double gravity = defaults.odometry.gravity - 0.045;
    // Tilted by 5 and 3 degrees, so that the tilt error has a horizontal lever.
    const Eigen::Matrix3d imuToWorld = (Eigen::AngleAxisd(0.087, Eigen::Vector3d::UnitX()) *
                                        Eigen::AngleAxisd(0.052, Eigen::Vector3d::UnitY()))
                                           .toRotationMatrix();
    const Eigen::Vector3d accelerometer = imuToWorld.transpose() * Eigen::Vector3d(0.0, 0.0, gravity);
    const Eigen::Vector3d gyroscopeBias = imuToWorld.transpose() * Eigen::Vector3d(0.0115 * 0.6, 0.0115 * 0.8, 0.0);

    for (RestUpdates updates :
         {RestUpdates::INITIAL_PRIOR, RestUpdates::VISUAL_STATIONARITY, RestUpdates::IMU_STATIONARITY}) {
        SCOPED_TRACE(int(updates));
        odometry::Parameters p;
        p.odometry.initialAccelerometerBiasUncertainty = 1e-6;
        std::unique_ptr<EKF> ekf = EKF::build(p);
        ekf->initializeOrientation(accelerometer);
        const double start = heading(ekf->orientation());
        double worst = 0.0;
        synthetic::Random noise(7);
        for (int k = 0; k <= 800; ++k) {
            const double t = k / 200.0;
            const Eigen::Vector3d g = gyroscopeBias + 1e-3 * restNoise(noise);
            const Eigen::Vector3d a = accelerometer + 1e-2 * restNoise(noise);
            if (updates == RestUpdates::IMU_STATIONARITY) ekf->setStationary((k / 100) % 2 == 1);
            ekf->predict(t, g, a);
            ekf->normalizeQuaternions(true);
            ekf->applyInitialZeroVelocityPrior();
            if (updates == RestUpdates::VISUAL_STATIONARITY && k % 10 == 0 && k > 0) {
                ekf->updateZeroVelocity(20.0 * p.odometry.visualStationarityVelocityVariance);
                ekf->updateGyroscopeBias(g, 20.0 * p.odometry.visualStationarityGyroBiasVariance);
                ekf->normalizeQuaternions(false);
            }
            worst = std::max(worst, std::abs(heading(ekf->orientation()) - start));
        }
        EXPECT_LT(worst * 180.0 / M_PI, 0.05);
        EXPECT_LT(normVarianceRatio(*ekf), 1e-9);
    }
}

// Every normalisation carries the covariance to the tangent space of the
// unit quaternions: a covariance with a variance along the norm loses it, and
// the other directions are kept (to first order in the norm's deviation).
TEST(EkfAtRest, NormalisationLeavesNoVarianceAlongTheNorm) {
    std::mt19937 rng(3);
    const odometry::Parameters p = odometry_test::filterParameters(4, 1, true, true);
    std::unique_ptr<EKF> ekf = EKF::build(p);
    const int n = ekf->stateSize();
    Eigen::VectorXd x = odometry_test::randomVector(n, rng);
    const odometry::EkfStateLayout &layout = ekf->stateLayout();
    for (int j = -1; j < 4; ++j) x.segment<4>(layout.trailOrientationIndex(j)) = odometry_test::randomUnitQuaternion(rng);
    ekf->setState(x);
    const Eigen::MatrixXd P = odometry_test::randomSpd(n, rng);
    ekf->setCovariance(P);
    ekf->normalizeQuaternions(true);
    const int ori = layout.index(odometry::EkfVariable::ORI);
    const Eigen::Vector4d u = x.segment<4>(ori);
    const Eigen::Matrix4d J = Eigen::Matrix4d::Identity() - u * u.transpose();
    EXPECT_LT(std::abs(u.dot(ekf->covariance().block<4, 4>(ori, ori) * u)), 1e-12);
    EXPECT_TRUE((ekf->covariance().block<4, 4>(ori, ori).isApprox(J * P.block<4, 4>(ori, ori) * J, 1e-12)));
    // Rows other than the quaternion's: the cross terms are projected, the rest untouched.
    const int pos = layout.index(odometry::EkfVariable::POS);
    EXPECT_TRUE((ekf->covariance().block<3, 4>(pos, ori).isApprox(P.block<3, 4>(pos, ori) * J, 1e-12)));
    EXPECT_TRUE((ekf->covariance().block<3, 3>(pos, pos).isApprox(P.block<3, 3>(pos, pos))));
    // The trail's quaternions only with the full normalisation.
    EXPECT_GT(normVarianceRatio(*ekf), 1e-3);
    ekf->normalizeQuaternions(false);
    EXPECT_LT(normVarianceRatio(*ekf), 1e-12);
    EXPECT_TRUE(ekf->covariance().isApprox(ekf->covariance().transpose()));
}

// The start at rest with the accelerometer bias pinned (the default prior)
// and with a real sensor's prior. The mean specific force reads 0.04 m/s² more
// than gravity and is tilted by 0.1 rad.
TEST(EkfAtRest, StartAtRestSetsThePoseTheBiasesAndTheTrail) {
    for (const double biasPrior : {1e-6, 0.1}) {
        SCOPED_TRACE(biasPrior);
        odometry::Parameters p = odometry_test::filterParameters(5, 0, false, false);
        p.odometry.initialAccelerometerBiasUncertainty = biasPrior;
        std::unique_ptr<EKF> ekf = EKF::build(p);
        const double g = p.odometry.gravity;
        const Eigen::Vector3d meanAcc = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()).toRotationMatrix() *
                                        Eigen::Vector3d(0.0, 0.0, g + 0.04);
        const Eigen::Vector3d meanGyro(0.08, -0.05, 0.07);
        ekf->initializeOrientation(Eigen::Vector3d(0.0, 0.0, 9.8));
        // Biased prediction moves the filter away from rest first.
        for (int k = 0; k < 50; ++k) ekf->predict(k / 200.0, meanGyro, meanAcc);
        for (int k = 0; k < 3; ++k) ekf->augmentPoseTrail(-1);
        const Eigen::Vector3d start(0.5, -1.0, 2.0);
        ekf->initializeAtRest(start, meanAcc, meanGyro, 4e-8);

        EXPECT_TRUE(ekf->position().isApprox(start));
        EXPECT_EQ(ekf->velocity(), Eigen::Vector3d::Zero());
        EXPECT_TRUE(ekf->gyroscopeBias().isApprox(meanGyro));
        // Levelled: R(q)·(0, 0, 1) along the mean specific force.
        const Eigen::Vector3d up = util::quaternionToRotation(ekf->orientation()) * Eigen::Vector3d::UnitZ();
        EXPECT_LT((up - meanAcc.normalized()).norm(), 1e-12);
        // The reading's excess over gravity goes to the accelerometer bias
        // along the vertical as far as its prior lets it (one sample's noise
        // against the prior), the horizontal axes keep none.
        const double a2 = p.odometry.accelerometerNoise * p.odometry.accelerometerNoise;
        const double b2 = biasPrior * biasPrior;
        const Eigen::Vector3d expectedBias = 0.04 * b2 / (b2 + a2) * meanAcc.normalized();
        EXPECT_LT((ekf->accelerometerBias() - expectedBias).norm(), 1e-6 * 0.04 + 1e-12);
        const double s = p.odometry.noiseScale * p.odometry.noiseScale;
        EXPECT_NEAR(ekf->gyroscopeBiasVariance()[2] / s, 4e-8, 1e-15);
        // The heading, which no rest measurement observes, is the world
        // frame's and gets no variance. The tilt gets what the mean specific
        // force leaves of the initial uncertainty: a tilt error reads as a
        // horizontal bias of g per radian, so its variance is about the
        // bias's and the reading's over g², where the reading in turn knows
        // tilt and bias together to the reading's noise.
        const Eigen::Vector4d q = ekf->orientation();
        const Eigen::Vector4d heading(-q[3], q[2], -q[1], q[0]);  // q ⊗ (0, 0, 0, 1)
        const Eigen::Vector4d tilt(-q[1], q[0], q[3], -q[2]);     // q ⊗ (0, 1, 0, 0)
        const int ori = ekf->stateLayout().index(odometry::EkfVariable::ORI);
        const int baa = ekf->stateLayout().index(odometry::EkfVariable::BAA);
        const Eigen::MatrixXd &P = ekf->covariance();
        const Eigen::Matrix4d orientationCovariance = P.block<4, 4>(ori, ori) / s;
        const double o = p.odometry.initialOrientationUncertainty;
        EXPECT_LT(std::abs(heading.dot(orientationCovariance * heading)), 1e-15);
        // Quaternion units: half an angle. The tilt about world x moves the IMU's +z reading along -y·g.
        const double tiltAngleVariance = 1.0 / (1.0 / (4.0 * o * o) + g * g / (b2 + a2));
        EXPECT_NEAR(tilt.dot(orientationCovariance * tilt), tiltAngleVariance / 4.0, 0.01 * tiltAngleVariance / 4.0);
        // The specific force's horizontal prediction, d(R(q)·g·z)/dq·δq + δb,
        // is known to the reading's noise.
        std::array<Eigen::Matrix3d, 4> dR;
        util::quaternionToRotationWithDerivatives(q, dR);
        Eigen::Matrix<double, 3, 7> J;
        for (int j = 0; j < 4; ++j) J.col(j) = g * dR[std::size_t(j)] * Eigen::Vector3d::UnitZ();
        J.rightCols<3>().setIdentity();
        Eigen::Matrix<double, 7, 7> block;
        block << P.block<4, 4>(ori, ori), P.block<4, 3>(ori, baa), P.block<3, 4>(baa, ori), P.block<3, 3>(baa, baa);
        const Eigen::Matrix3d predicted = J * (block / s) * J.transpose();
        const Eigen::Vector3d across = Eigen::Vector3d::UnitY().cross(meanAcc).normalized();
        EXPECT_LT(across.dot(predicted * across), a2);
        EXPECT_LT(Eigen::Vector3d::UnitY().dot(predicted * Eigen::Vector3d::UnitY()), a2);
        // Every trail pose is a copy of the current one, fully correlated with it.
        const odometry::EkfStateLayout &layout = ekf->stateLayout();
        for (int j = 0; j < 5; ++j) {
            EXPECT_TRUE(ekf->poseTrailPosition(j).isApprox(start));
            EXPECT_TRUE(ekf->poseTrailOrientation(j).isApprox(ekf->orientation()));
            const int tp = layout.trailPositionIndex(j);
            const Eigen::Matrix3d relative =
                P.block<3, 3>(tp, tp) - 2.0 * P.block<3, 3>(tp, 0) + P.block<3, 3>(0, 0);
            EXPECT_LT(relative.norm() / s, 1e-10);
            const int to = layout.trailOrientationIndex(j);
            const Eigen::Matrix4d turn = P.block<4, 4>(to, to) - 2.0 * P.block<4, 4>(to, ori) + P.block<4, 4>(ori, ori);
            EXPECT_LT(turn.norm() / s, 1e-10);
        }
        const Eigen::VectorXd eigenvalues = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(P).eigenvalues();
        EXPECT_GT(eigenvalues.minCoeff(), -1e-12 * eigenvalues.maxCoeff());
        EXPECT_LT(normVarianceRatio(*ekf), 1e-9);

        // Unusable input changes nothing.
        const Eigen::VectorXd before = ekf->state();
        ekf->initializeAtRest(start, Eigen::Vector3d::Zero(), meanGyro, 1e-8);
        ekf->initializeAtRest(start, meanAcc, Eigen::Vector3d(NAN, 0.0, 0.0), 1e-8);
        ekf->initializeAtRest(start, meanAcc, meanGyro, -1.0);
        EXPECT_EQ(ekf->state(), before);
    }
}

struct StandstillCase {
    const char *name;
    double gyroscopeNoise;
    double accelerometerNoise;
    double rotationRate;  ///< a constant turn, rad/s
    double accelerometerJolt;  ///< one sample's jump, m/s²
    double acceleration;  ///< a push starting, m/s² along x
    bool movingFrame;
    OpeningStandstill::State expected;
};

// Rest is judged by the mean: a vibrating mount (per-sample spreads of 0.1
// rad/s and 1.5 m/s²) rests, while a turn or a push starting, a jolt, moving
// rays or a shaking beyond any rest do not.
TEST(OpeningStandstill, TellsRestFromMotion) {
    const StandstillCase cases[] = {
        {"noisy rest", 2.4e-3, 0.03, 0.0, 0.0, 0.0, false, OpeningStandstill::State::STILL},
        {"vibrating mount", 0.1, 1.5, 0.0, 0.0, 0.0, false, OpeningStandstill::State::STILL},
        {"shaking", 0.3, 1.5, 0.0, 0.0, 0.0, false, OpeningStandstill::State::MOVING},
        {"a turn starting", 2.4e-3, 0.03, 0.5, 0.0, 0.0, false, OpeningStandstill::State::MOVING},
        {"a slow turn on a vibrating mount", 0.1, 1.5, 0.15, 0.0, 0.0, false, OpeningStandstill::State::MOVING},
        {"a push on a vibrating mount", 0.1, 1.5, 0.0, 0.0, 2.0, false, OpeningStandstill::State::MOVING},
        {"a jolt", 2.4e-3, 0.03, 0.0, 3.0, 0.0, false, OpeningStandstill::State::MOVING},
        {"rays moved", 2.4e-3, 0.03, 0.0, 0.0, 0.0, true, OpeningStandstill::State::MOVING},
    };
    const Eigen::Vector3d bias(0.08, -0.06, 0.09);
    for (const StandstillCase &c : cases) {
        SCOPED_TRACE(c.name);
        OpeningStandstill standstill;
        synthetic::Random noise(11);
        standstill.addFrame(true);  // the first frame has nothing to compare with
        for (int k = 0; k <= 200 && standstill.state() == OpeningStandstill::State::COLLECTING; ++k) {
            const double t = 3.0 + k / 200.0;
            Eigen::Vector3d g = bias + c.gyroscopeNoise * restNoise(noise);
            if (t > 3.3) g.z() += c.rotationRate;
            Eigen::Vector3d a(0.1, 0.2, 9.8);
            a += c.accelerometerNoise * restNoise(noise);
            if (k == 60) a.x() += c.accelerometerJolt;
            if (t > 3.3) a.x() += c.acceleration;
            standstill.addImu(t, g, a);
            if (k % 10 == 5) standstill.addFrame(c.movingFrame && k > 90);
        }
        EXPECT_EQ(standstill.state(), c.expected);
        if (c.expected != OpeningStandstill::State::STILL) continue;
        // 0.5 s at 200 Hz.
        EXPECT_EQ(standstill.sampleCount(), 101);
        EXPECT_LT((standstill.meanGyroscope() - bias).cwiseAbs().maxCoeff(), 4.0 * c.gyroscopeNoise / std::sqrt(101.0));
        const double expectedVariance = c.gyroscopeNoise * c.gyroscopeNoise / 101.0;
        EXPECT_NEAR(standstill.gyroscopeMeanVariance(), expectedVariance, 0.6 * expectedVariance);
        // The spreads are the IMU's noise on its mount.
        EXPECT_NEAR(standstill.gyroscopeSpread(), c.gyroscopeNoise, 0.3 * c.gyroscopeNoise);
        EXPECT_NEAR(standstill.accelerometerSpread(), c.accelerometerNoise, 0.3 * c.accelerometerNoise);
        // Decided: later samples change nothing.
        const Eigen::Vector3d mean = standstill.meanGyroscope();
        standstill.addImu(4.0, Eigen::Vector3d(5.0, 5.0, 5.0), Eigen::Vector3d::Zero());
        EXPECT_EQ(standstill.meanGyroscope(), mean);
    }
}

}  // namespace
