/*
 * Checks the inertial models as they stand after construction, before any propagation: matrix
 * sizes, noise values, and which model the factory returns for given parameters. Some tests build
 * a model directly, others go through the whole filter to confirm that it makes the same choice.
 * The last one expects the process to die on an inertial size that has no instantiation.
 */
#include "odometry/ekf_inertial.hpp"

#include <gtest/gtest.h>

#include "odometry/ekf.hpp"
#include "odometry/ekf_test_support.hpp"

namespace {

using odometry_test::filterParameters;

TEST(EkfInertial, FixedSizeNoiseCovariance) {
    const odometry::Parameters p;
    const Eigen::MatrixXd P = Eigen::MatrixXd::Identity(157, 157);
    const odometry::EKFInertialImpl<17> model(p, P);
    Eigen::Matrix<double, 12, 1> diagonal;
    // Noise times noiseScale comes to 1.5 and 0.085 with the default parameters; squared, that is
    // 2.25 and 0.007225.
    diagonal << 2.25, 2.25, 2.25, 0.007225, 0.007225, 0.007225, 0, 0, 0, 0, 0, 0;
    EXPECT_LT((model.noiseCovariance().diagonal() - diagonal).cwiseAbs().maxCoeff(), 1e-15);
    // Rebuilding the matrix from its own diagonal and comparing exactly proves that the
    // off-diagonal entries are zero.
    EXPECT_EQ(Eigen::MatrixXd(model.noiseCovariance().diagonal().asDiagonal()), Eigen::MatrixXd(model.noiseCovariance()));
    EXPECT_TRUE(model.transitionJacobian().isZero(0.0));
    EXPECT_TRUE(model.noiseJacobian().isZero(0.0));
    EXPECT_EQ(model.stateSize(), 157);
}

TEST(EkfInertial, TransitionMatrixBeforeThePropagation) {
    const struct {
        bool transform, shift;
        // The time shift adds one entry and the accelerometer transform three to the basic 16, so
        // both together give 20.
        int size;
    } cases[] = {{false, false, 16}, {false, true, 17}, {true, false, 19}, {true, true, 20}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        const odometry::Parameters p = filterParameters(3, 1, c.transform, c.shift);
        const auto filter = odometry::EKF::build(p);
        const int n = filter->stateSize();
        // Three trail poses take 7 entries each (position 3, quaternion 4) and one extra point
        // takes 3: 20 + 21 + 3 = 44 in the largest case.
        ASSERT_EQ(n, c.size + 21 + 3);
        Eigen::MatrixXd expected = Eigen::MatrixXd::Identity(n, n);
        // The Jacobian is still zero before the first propagation, so the inertial block is zero
        // rather than identity.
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
    // Six noise entries extend the 157 states to 163, and two sigma points per augmented dimension
    // give 326 columns.
    EXPECT_EQ(ukf->augmentedSize(), 163);
    EXPECT_EQ(ukf->sigmaPoints().rows(), 157);
    EXPECT_EQ(ukf->sigmaPoints().cols(), 326);
    EXPECT_EQ(ukf->augmentedMean().size(), 163);
    EXPECT_TRUE(ukf->augmentedMean().isZero(0.0));
    Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(163, 163);
    expected.bottomRightCorner<6, 6>().diagonal() << 2.25, 2.25, 2.25, 0.007225, 0.007225, 0.007225;
    EXPECT_LT((ukf->augmentedCovariance() - expected).cwiseAbs().maxCoeff(), 1e-15);
    EXPECT_EQ(ukf->gravityVector(), Eigen::Vector3d(0, 0, -9.819));
    EXPECT_EQ(model->transitionMatrix().size(), 0);
}

TEST(EkfInertial, ModelChoice) {
    for (bool transform : {false, true}) {
        odometry::Parameters p = filterParameters(2, 0, transform, true);
        const Eigen::MatrixXd P = Eigen::MatrixXd::Identity(40, 40);
        // The time shift is on in both rounds, so the sizes are 17 and 20, never 16 or 19.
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

TEST(EkfInertialDeathTest, UnsupportedInertialSize) {
    // The default parameters must leave useUnscentedPropagation off, otherwise the factory returns
    // before it looks at the size and nothing dies.
    const odometry::Parameters p;
    EXPECT_DEATH(odometry::buildInertialModel(p, Eigen::MatrixXd::Identity(30, 30), 18),
                 "Lumorix ERROR: EKFInertial support not compiled for size 18\\.");
}

}  // namespace
