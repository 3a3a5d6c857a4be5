/*
 * Checks the extended and the unscented propagation models, first as freshly built objects and
 * then running inside a filter. The construction tests call buildInertialModel, a model
 * constructor or EKF::build and compare sizes, noise blocks and transition matrices with
 * hand-computed values. The behaviour tests drive a filter through predict with time-stamped IMU
 * samples, starting from a given mean and covariance. Where the two models are compared, ModelPair
 * feeds both the same start and the same samples, so that a difference can only come from the
 * propagation. Covariances handed to a filter must already carry the factor noiseScale².
 */
#include "odometry/filter/ekf_inertial.hpp"

#include <algorithm>
#include <random>
#include <vector>

#include <Eigen/Eigenvalues>

#include <gtest/gtest.h>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_test_support.hpp"
#include "testing/world.hpp"

namespace {

using odometry_test::filterParameters;

// A stored variance is (standard deviation · noiseScale)². At a scale of 500, 2.25 = 1.5² stands
// for 0.003 m/s² and 0.007225 = 0.085² for 0.00017 rad/s. The six bias channels are still zero,
// because propagation fills them.
TEST(EkfInertial, FixedSizeNoiseCovariance) {
    const odometry::Parameters p;
    const Eigen::MatrixXd P = Eigen::MatrixXd::Identity(157, 157);
    const odometry::EKFInertialImpl<17> model(p, P);
    Eigen::Matrix<double, 12, 1> diagonal;
    diagonal << 2.25, 2.25, 2.25, 0.007225, 0.007225, 0.007225, 0, 0, 0, 0, 0, 0;
    EXPECT_LT((model.noiseCovariance().diagonal() - diagonal).cwiseAbs().maxCoeff(), 1e-15);
    // Rebuilding the matrix from its own diagonal and comparing exactly shows that all
    // off-diagonal entries are zero, which the check of the diagonal cannot see.
    EXPECT_EQ(Eigen::MatrixXd(model.noiseCovariance().diagonal().asDiagonal()), Eigen::MatrixXd(model.noiseCovariance()));
    EXPECT_TRUE(model.transitionJacobian().isZero(0.0));
    EXPECT_TRUE(model.noiseJacobian().isZero(0.0));
    EXPECT_EQ(model.stateSize(), 157);
}

TEST(EkfInertial, TransitionMatrixBeforeThePropagation) {
    const struct {
        bool transform, shift;
        int size;
    } cases[] = {{false, false, 16}, {false, true, 17}, {true, false, 19}, {true, true, 20}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        const odometry::Parameters p = filterParameters(3, 1, c.transform, c.shift);
        const auto filter = odometry::EKF::build(p);
        const int n = filter->stateSize();
        // Three trail poses of 7 entries (position 3, orientation 4) give 21, and one extra point
        // gives 3. Without transform and shift, n = 16 + 21 + 3 = 40.
        ASSERT_EQ(n, c.size + 21 + 3);
        Eigen::MatrixXd expected = Eigen::MatrixXd::Identity(n, n);
        // No F has been computed yet, so the inertial block is zero while the trail and the extra
        // point already have their identity.
        expected.topLeftCorner(c.size, c.size).setZero();
        EXPECT_EQ(filter->inertialTransitionMatrix(), expected);
    }
}

TEST(EkfInertial, UnscentedModelSizesAndNoise) {
    odometry::Parameters p;
    p.odometry.useUnscentedPropagation = true;
    const Eigen::MatrixXd P = Eigen::MatrixXd::Identity(157, 157);
    const auto model = odometry::buildInertialModel(p, P, 17);
    const auto *ukf = dynamic_cast<const odometry::UKFInertialImpl *>(model.get());
    ASSERT_NE(ukf, nullptr);
    EXPECT_EQ(ukf->stateSize(), 157);
    EXPECT_EQ(ukf->augmentedSize(), 163);
    EXPECT_EQ(ukf->sigmaPoints().rows(), 157);
    // L = 157 + 6 = 163, and the symmetric transform has two sigma points per augmented dimension,
    // hence 326 columns.
    EXPECT_EQ(ukf->sigmaPoints().cols(), 326);
    EXPECT_EQ(ukf->augmentedMean().size(), 163);
    EXPECT_TRUE(ukf->augmentedMean().isZero(0.0));
    // The state block is expected to be zero although P is the identity: construction fills in
    // only the IMU noise, not the filter's covariance.
    Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(163, 163);
    expected.bottomRightCorner<6, 6>().diagonal() << 2.25, 2.25, 2.25, 0.007225, 0.007225, 0.007225;
    EXPECT_LT((ukf->augmentedCovariance() - expected).cwiseAbs().maxCoeff(), 1e-15);
    EXPECT_EQ(ukf->gravityVector(), Eigen::Vector3d(0, 0, -9.819));
    EXPECT_EQ(model->transitionMatrix().size(), 0);
}

TEST(EkfInertial, ModelChoice) {
    for (bool transform : {false, true}) {
        odometry::Parameters p = filterParameters(2, 0, transform, true);
        // The models are only built here, not propagated, so the 40 x 40 covariance need not match
        // the layout that p describes.
        const Eigen::MatrixXd P = Eigen::MatrixXd::Identity(40, 40);
        const int size = transform ? 20 : 17;
        const auto fixed = odometry::buildInertialModel(p, P, size);
        EXPECT_TRUE(transform ? dynamic_cast<odometry::EKFInertialImpl<20> *>(fixed.get()) != nullptr
                              : dynamic_cast<odometry::EKFInertialImpl<17> *>(fixed.get()) != nullptr);
        p.odometry.useUnscentedPropagation = true;
        const auto unscented = odometry::buildInertialModel(p, P, size);
        EXPECT_NE(dynamic_cast<odometry::UKFInertialImpl *>(unscented.get()), nullptr);
        // The filter makes the same choice: the unscented model reports no transition matrix.
        EXPECT_EQ(odometry::EKF::build(p)->inertialTransitionMatrix().size(), 0);
    }
}

// Two filters of one configuration, the second with the unscented model, both
// started from the same mean and covariance.
struct ModelPair {
    // Members are destroyed in reverse order, so the records declared here outlive the filters
    // below. Holding them on the heap also keeps their addresses fixed.
    std::unique_ptr<odometry::Parameters> extended, unscented;
    std::unique_ptr<odometry::EKF> ekf, ukf;
    ModelPair(const odometry::Parameters &p, const Eigen::VectorXd &x, const Eigen::MatrixXd &P)
        : extended(std::make_unique<odometry::Parameters>(p)), unscented(std::make_unique<odometry::Parameters>(p)) {
        // The parameter records must outlive the filters: the pair keeps them.
        unscented->odometry.useUnscentedPropagation = true;
        ekf = odometry::EKF::build(*extended);
        ukf = odometry::EKF::build(*unscented);
        for (auto *f : {ekf.get(), ukf.get()}) {
            f->setState(x);
            f->setCovariance(P);
            // predict takes a time stamp, not a step, so this call at time 0 gives both filters a
            // common time from which the next dt is counted.
            f->predict(0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
        }
    }
    void predict(double t, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc, bool stationary = false) {
        for (auto *f : {ekf.get(), ukf.get()}) {
            f->setStationary(stationary);
            f->predict(t, gyro, acc);
        }
    }
};

// With zero covariance and zero IMU noise all 2L sigma points coincide, so their average must
// equal the propagated mean. The zero matrix has no Cholesky factor, so this also runs the
// LDLᵀ-based root.
TEST(UnscentedPropagation, WithoutUncertaintyItIsTheMeanPrediction) {
    const struct {
        bool transform, shift;
    } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.transform << c.shift);
        odometry::Parameters p = filterParameters(2, 1, c.transform, c.shift);
        // The bias random walks may keep their values: they enter only the extended covariance,
        // which is not compared here.
        p.odometry.accelerometerNoise = 0.0;
        p.odometry.gyroscopeNoise = 0.0;
        const auto probe = odometry::EKF::build(p);
        const int n = probe->stateSize();
        std::mt19937 rng(3);
        Eigen::VectorXd x = odometry_test::randomState(*probe, rng);
        const odometry::EkfStateLayout &layout = probe->stateLayout();
        // The unscented model passes biases through without decay. Starting them at zero keeps a
        // decay in the extended model from separating the two means.
        x.segment<3>(layout.index(odometry::EkfVariable::BGA)).setZero();
        x.segment<3>(layout.index(odometry::EkfVariable::BAA)).setZero();
        if (c.transform) x.segment<3>(layout.index(odometry::EkfVariable::BAT)) = Eigen::Vector3d(1.01, 0.98, 1.0);
        ModelPair pair(p, x, Eigen::MatrixXd::Zero(n, n));
        for (int k = 1; k <= 5; ++k) pair.predict(0.01 * k, Eigen::Vector3d(0.3, -0.5, 0.8), Eigen::Vector3d(0.2, 0.1, 9.9));
        EXPECT_LT((pair.ukf->state() - pair.ekf->state()).cwiseAbs().maxCoeff(), 1e-12);
        // Every sigma point is the mean: the covariance stays zero up to the rounding of the average.
        EXPECT_LT(pair.ukf->covariance().cwiseAbs().maxCoeff(), 1e-20);
    }
}

// Only position, velocity and orientation (entries 0 to 9) move. For the rest the model is the
// identity, which the symmetric transform reproduces up to rounding. Here n = 20 + 21 + 3 = 44 and
// L = 50: each root column gives two points at ±√50 times the column with weight 1/100, and 2 · 50
// / 100 = 1 restores P.
TEST(UnscentedPropagation, PassThroughBlocksKeepMeanAndCovariance) {
    odometry::Parameters p = filterParameters(3, 1, true, true);
    p.odometry.noiseScale = 1.0;
    p.odometry.useUnscentedPropagation = true;
    const auto filter = odometry::EKF::build(p);
    const int n = filter->stateSize(), N = 20;
    std::mt19937 rng(5);
    const Eigen::VectorXd x = odometry_test::randomState(*filter, rng);
    const Eigen::MatrixXd P = odometry_test::randomSpd(n, rng, 1e-3);
    filter->setState(x);
    filter->setCovariance(P);
    filter->predict(0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
    filter->predict(0.01, Eigen::Vector3d(0.3, -0.5, 0.8), Eigen::Vector3d(0.2, 0.1, 9.9));
    // Biases, BAT, SFT, the trail and the extra point pass through.
    EXPECT_LT((filter->state().tail(n - 10) - x.tail(n - 10)).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((filter->covariance().bottomRightCorner(n - 10, n - 10) - P.bottomRightCorner(n - 10, n - 10))
                  .cwiseAbs()
                  .maxCoeff(),
              1e-12 * P.cwiseAbs().maxCoeff());
    (void)N;

    // The stationary flag does not freeze this model: after the updates on
    // entering the stationary state, the mean keeps moving.
    filter->setStationary(true);
    filter->predict(0.02, Eigen::Vector3d(0.3, -0.5, 0.8), Eigen::Vector3d(0.2, 0.1, 9.9));
    // Taken after the first stationary step, because the updates on entry change the state by
    // themselves. A comparison with an earlier state could pass even if the propagation were
    // frozen.
    const Eigen::VectorXd entered = filter->state();
    filter->predict(0.03, Eigen::Vector3d(0.3, -0.5, 0.8), Eigen::Vector3d(0.2, 0.1, 9.9));
    EXPECT_NE(filter->state(), entered);
}

// Covariance of the unscented and the extended propagation over 1 s of a figure
// eight at 200 Hz, from the true start with a moderate initial uncertainty;
// returns the largest relative difference of the position, velocity and
// orientation blocks.
double unscentedVersusExtended(double noiseScale) {
    odometry::Parameters p = filterParameters(2, 0, false, true);
    p.odometry.noiseScale = noiseScale;
    // The unscented model has no bias random walk, so both are switched off. Otherwise the
    // extended covariance would grow by a term the other lacks.
    p.odometry.accelerometerBiasRandomWalk = 0.0;
    p.odometry.gyroscopeBiasRandomWalk = 0.0;
    p.odometry.accelerometerNoise = 0.02;
    p.odometry.gyroscopeNoise = 0.002;
    const auto probe = odometry::EKF::build(p);
    const int n = probe->stateSize();
    const synthetic::Trajectory motion = synthetic::Trajectory::figureEight();
    const synthetic::TrajectoryState start = motion.at(0.0);
    Eigen::VectorXd x = probe->state();
    x.segment<3>(0) = start.position;
    x.segment<3>(3) = start.velocity;
    x.segment<4>(6) = start.orientation();
    // The filter stores variances times noiseScale²: at 500, the position variance 1e-4 enters P
    // as 25.
    const double s = noiseScale * noiseScale;
    Eigen::VectorXd variances = Eigen::VectorXd::Zero(n);
    variances.segment<3>(0).setConstant(1e-4);
    variances.segment<3>(3).setConstant(1e-4);
    variances.segment<4>(6).setConstant(1e-6);
    variances.segment<3>(10).setConstant(1e-8);
    variances.segment<3>(13).setConstant(1e-6);
    // The trail starts at entry 17. Entry 16 keeps variance zero, so the initial P is singular and
    // the first unscented step needs the semi-definite root.
    variances.tail(n - 17).setConstant(1e-4);
    Eigen::MatrixXd P = s * Eigen::MatrixXd(variances.asDiagonal());
    ModelPair pair(p, x, P);
    for (const synthetic::ImuSample &sample : synthetic::simulateImu(motion, 0.005, 1.0, 200.0)) {
        pair.predict(sample.time, sample.gyroscope, sample.accelerometer);
        // An average of unit quaternions is generally shorter than one. Both filters are
        // normalised after every sample, so that the same correction acts on both covariances.
        pair.ekf->normalizeQuaternions(true);
        pair.ukf->normalizeQuaternions(true);
    }
    double worst = 0.0;
    for (int block : {0, 3, 6}) {
        const int size = block == 6 ? 4 : 3;
        const Eigen::MatrixXd e = pair.ekf->covariance().block(block, block, size, size);
        const Eigen::MatrixXd u = pair.ukf->covariance().block(block, block, size, size);
        // The factor noiseScale² appears in both norms and cancels, which makes results at
        // different scales comparable.
        worst = std::max(worst, (u - e).norm() / e.norm());
    }
    return worst;
}

TEST(UnscentedPropagation, AgreesWithTheExtendedModelOnAGentleTrajectory) {
    const double unit = unscentedVersusExtended(1.0);
    EXPECT_LT(unit, 0.01);
    // At the default variance scale the sigma points are drawn in unscaled units.
    const double scaled = unscentedVersusExtended(500.0);
    // Here n = 31 and L = 37. The initial orientation deviation of 1e-3 puts sigma points √37 ·
    // 1e-3 ≈ 0.006 from the mean. Drawn from the scaled covariance they would lie 500 times
    // further out, at about 3, where a unit quaternion has no meaning.
    EXPECT_LT(scaled, 0.05);
    // Records the measured values in the test report, so that a drift towards the limits is
    // visible while the test still passes.
    RecordProperty("relative_differences", testing::PrintToString(std::vector<double>{unit, scaled}));
}

TEST(UnscentedPropagation, SingularCovarianceStaysFinite) {
    odometry::Parameters p = filterParameters(3, 2, false, true);
    p.odometry.useUnscentedPropagation = true;
    const auto filter = odometry::EKF::build(p);
    // Frozen biases, an empty trail slot and empty extra points: P is only semi-definite.
    filter->freezeBiases();
    // augmentPoseTrail asserts that the filter has a time, since it stamps the new slot with it.
    filter->resetTime(0.0);
    filter->augmentPoseTrail(-1);
    // Adding a pose and removing it again leaves the last of the three slots zero in mean and
    // covariance. The addition is needed because removal requires a stamped pose.
    filter->removeNewestPose();
    // Confirms the premise: if plain Cholesky succeeded on P, the steps below would not reach the
    // semi-definite root.
    ASSERT_FALSE(filter->covariance().llt().info() == Eigen::Success);
    for (int k = 1; k <= 10; ++k) {
        filter->predict(0.005 * k, Eigen::Vector3d(0.1, 0.2, -0.1), Eigen::Vector3d(0.1, 0.0, 9.8));
        filter->normalizeQuaternions(true);
    }
    EXPECT_TRUE(filter->state().allFinite());
    EXPECT_TRUE(filter->covariance().allFinite());
    const Eigen::MatrixXd &P = filter->covariance();
    // Rounding may push a zero eigenvalue slightly below zero, so the bound is relative to the
    // largest entry of P.
    EXPECT_GT(Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(P).eigenvalues().minCoeff(), -1e-9 * P.cwiseAbs().maxCoeff());
    // The frozen bias blocks stay exactly zero: they pass through.
    EXPECT_LT(P.block(10, 0, 6, P.cols()).cwiseAbs().maxCoeff(), 1e-12 * P.cwiseAbs().maxCoeff());
}

// 18 lies between the supported sizes 17 and 19, so it must end in the fatal message and not fall
// back to a neighbour. EXPECT_DEATH runs the call in a child process and matches its error output
// as a regular expression, hence the escaped full stop.
TEST(EkfInertialDeathTest, UnsupportedInertialSize) {
    const odometry::Parameters p;
    EXPECT_DEATH(odometry::buildInertialModel(p, Eigen::MatrixXd::Identity(30, 30), 18),
                 "Lumorix ERROR: EKFInertial support not compiled for size 18\\.");
}

}  // namespace
