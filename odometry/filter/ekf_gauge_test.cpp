// The filter's unobservable directions: that they are the generators of a
// world translation and a turn about the vertical (against transformPose,
// which moves the whole state), that the prediction carries them along with
// the mean, and that an update blind along them leaves the variance along
// them as it was, carried to the new mean.

#include <memory>
#include <random>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_test_support.hpp"
#include "util/transform.hpp"

namespace {

using odometry::EKF;

Eigen::Vector4d toWxyz(const Eigen::Quaterniond &q) { return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()); }

/// A filter with a random mean (unit quaternions) and covariance; with
/// `extraPoints` two extra points.
std::unique_ptr<EKF> randomFilter(std::mt19937 &rng, bool extraPoints = true) {
    static const odometry::Parameters withPoints = odometry_test::filterParameters(4, 2, true, true);
    static const odometry::Parameters withoutPoints = odometry_test::filterParameters(4, 0, true, true);
    std::unique_ptr<EKF> ekf = EKF::build(extraPoints ? withPoints : withoutPoints);
    ekf->setState(odometry_test::randomState(*ekf, rng));
    ekf->setCovariance(odometry_test::randomSpd(ekf->stateSize(), rng, 1e-2));
    return ekf;
}

// transformPose moves every pose, the velocity with them, by one rigid motion
// of the world: a small one along each generator moves the mean by ε times it.
// (It leaves the extra points where they are, so the filter here has none;
// theirs are the next test's.)
TEST(EkfUnobservableDirections, AreTheGeneratorsOfAWorldTranslationAndTurn) {
    std::mt19937 rng(5);
    const double eps = 1e-6;
    for (int g = 0; g < 4; ++g) {
        SCOPED_TRACE(g);
        std::unique_ptr<EKF> ekf = randomFilter(rng, false);
        const Eigen::VectorXd x0 = ekf->state();
        const Eigen::MatrixXd N = ekf->unobservableDirections();
        // The world motion X ↦ M·X + t as a pose target for the current pose.
        Eigen::Matrix3d M = Eigen::Matrix3d::Identity();
        Eigen::Vector3d t = Eigen::Vector3d::Zero();
        if (g < 3) t[g] = eps;
        else M = Eigen::AngleAxisd(eps, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        // R(q) maps world to IMU: the moved pose's R is R(q)·Mᵀ.
        const Eigen::Matrix3d R = util::quaternionToRotation(ekf->orientation()) * M.transpose();
        Eigen::Vector4d q = toWxyz(Eigen::Quaterniond(R));
        if (q.dot(ekf->orientation()) < 0.0) q = -q;
        ekf->transformPose(M * ekf->position() + t, q, -1);
        const Eigen::VectorXd step = (ekf->state() - x0) / eps;
        // Biases, time shift and extra points do not move with the world.
        for (int i = 0; i < ekf->stateSize(); ++i) {
            if (N(i, g) == 0.0 && std::abs(step[i]) < 1e-12) continue;
            EXPECT_NEAR(step[i], N(i, g), 1e-5 * (1.0 + std::abs(N(i, g)))) << "entry " << i;
        }
    }
}

// An extra point is a world point: it moves as the world does.
TEST(EkfUnobservableDirections, ExtraPointsMoveWithTheWorld) {
    std::mt19937 rng(4);
    std::unique_ptr<EKF> ekf = randomFilter(rng);
    const Eigen::MatrixXd N = ekf->unobservableDirections();
    for (int i = 0; i < 2; ++i) {
        const int e = ekf->extraPointIndex(i);
        const Eigen::Matrix3d translation = N.block(e, 0, 3, 3);
        const Eigen::Vector3d turn = N.block(e, 3, 3, 1);
        EXPECT_TRUE(translation.isIdentity());
        EXPECT_TRUE(turn.isApprox(Eigen::Vector3d::UnitZ().cross(ekf->extraPoint(i))));
    }
}

// The prediction's Jacobian F carries N(x) onto N(f(x)): P = N·Nᵀ predicts to
// F·N·Nᵀ·Fᵀ plus the process noise, the same with P = 0 gives the noise alone.
TEST(EkfUnobservableDirections, ThePredictionCarriesThemWithTheMean) {
    std::mt19937 rng(6);
    std::unique_ptr<EKF> a = randomFilter(rng);
    a->normalizeQuaternions(false);
    a->predict(0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d(0.0, 0.0, 9.8));
    std::unique_ptr<EKF> b = randomFilter(rng);
    b->setState(a->state());
    b->predict(0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d(0.0, 0.0, 9.8));
    const Eigen::MatrixXd N0 = a->unobservableDirections();
    const int n = a->stateSize();
    a->setCovariance(N0 * N0.transpose());
    b->setCovariance(Eigen::MatrixXd::Zero(n, n));
    for (int k = 1; k <= 20; ++k) {
        const Eigen::Vector3d w(0.3, -0.5, 0.8), f(0.4, 1.0, 9.5);
        a->predict(0.005 * k, w, f);
        a->normalizeQuaternions(true);
        b->predict(0.005 * k, w, f);
        b->normalizeQuaternions(true);
    }
    ASSERT_TRUE(a->state().isApprox(b->state()));
    const Eigen::MatrixXd N1 = a->unobservableDirections();
    const Eigen::MatrixXd carried = a->covariance() - b->covariance();
    EXPECT_LT((carried - N1 * N1.transpose()).norm(), 1e-9 * (N1 * N1.transpose()).norm());
}

// An update whose Jacobian is blind along N(x⁻) (as every visual track's is):
// variance added along N before it comes out along N(x⁺) after it, however far
// the update moves the mean, and the rest of P is what it would have been.
TEST(EkfUnobservableDirections, AnUpdateBlindToThemCarriesTheirVarianceToTheNewMean) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE(trial);
        std::unique_ptr<EKF> a = randomFilter(rng);
        a->normalizeQuaternions(false);
        std::unique_ptr<EKF> b = randomFilter(rng);
        b->setState(a->state());
        b->setCovariance(a->covariance());
        const int n = a->stateSize();
        const Eigen::MatrixXd N0 = a->unobservableDirections();
        const double alpha = 0.7;
        b->setCovariance(b->covariance() + alpha * N0 * N0.transpose());

        // Rows projected away from N(x⁻), and a residual that moves the mean by a few centimetres.
        const int m = 12;
        Eigen::MatrixXd H(m, n);
        for (int i = 0; i < H.size(); ++i) H.data()[i] = std::normal_distribution<double>()(rng);
        H -= H * N0 * (N0.transpose() * N0).inverse() * N0.transpose();
        const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(m);
        const Eigen::VectorXd measured = odometry_test::randomVector(m, rng, 0.5);
        // P is in scaled units already: this noise is comparable to it.
        a->update(H, predicted, measured, 1e-4);
        b->update(H, predicted, measured, 1e-4);
        ASSERT_LT((a->state() - b->state()).norm(), 1e-9);
        const Eigen::MatrixXd N1 = a->unobservableDirections();
        ASSERT_GT((N1 - N0).norm(), 1e-2) << "the update must move the mean";
        const Eigen::MatrixXd carried = b->covariance() - a->covariance();
        EXPECT_LT((carried - alpha * N1 * N1.transpose()).norm(), 1e-8 * (N1 * N1.transpose()).norm());
    }
}

// The transport on its own against the dense T·P·Tᵀ (and, with the
// normalisation, J·T·P·Tᵀ·Jᵀ with J = (I - u·uᵀ)/|q| per quaternion), to
// rounding, P symmetric to the last bit; a pose without an old quaternion is
// not transported, only normalised.
TEST(EkfUnobservableDirections, TransportEqualsTheDenseProduct) {
    struct Case {
        const char *name;
        bool normalize;
        bool zeroOldQuaternion;
    };
    for (const Case &c : {Case{"transport", false, false}, Case{"transport and normalisation", true, false},
                          Case{"a pose without an old quaternion", true, true}}) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(8);
        std::unique_ptr<EKF> ekf = randomFilter(rng);
        const odometry::EkfStateLayout &layout = ekf->stateLayout();
        const int n = ekf->stateSize();
        Eigen::VectorXd before = ekf->state();
        // Every entry moves, quaternions by a few per cent and off the unit sphere.
        Eigen::VectorXd after = before + odometry_test::randomVector(n, rng, 0.05);
        if (c.zeroOldQuaternion) before.segment<4>(layout.trailOrientationIndex(1)).setZero();
        const Eigen::MatrixXd P = ekf->covariance();
        ekf->setState(after);
        odometry::EkfTestAccess::transportUnobservable(static_cast<odometry::EKFImplementation &>(*ekf), before,
                                                       c.normalize);

        Eigen::MatrixXd T = odometry_test::unobservableTransport(*ekf, before, after);
        if (c.zeroOldQuaternion) {
            const int p = layout.trailPositionIndex(1);
            T.block<7, 7>(p, p).setIdentity();
        }
        Eigen::MatrixXd J = Eigen::MatrixXd::Identity(n, n);
        Eigen::VectorXd expectedMean = after;
        if (c.normalize) {
            for (int j = -1; j < ekf->poseTrailLength(); ++j) {
                const int o = layout.trailOrientationIndex(j);
                const Eigen::Vector4d q = after.segment<4>(o);
                const Eigen::Vector4d u = q.normalized();
                J.block<4, 4>(o, o) = (Eigen::Matrix4d::Identity() - u * u.transpose()) / q.norm();
                expectedMean.segment<4>(o) = u;
            }
        }
        const Eigen::MatrixXd expected = J * T * P * T.transpose() * J.transpose();
        const Eigen::MatrixXd &transported = ekf->covariance();
        EXPECT_LT((transported - expected).cwiseAbs().maxCoeff(), 1e-14 * expected.cwiseAbs().maxCoeff());
        EXPECT_TRUE(transported == transported.transpose());
        EXPECT_LT((ekf->state() - expectedMean).cwiseAbs().maxCoeff(), 1e-15);
    }
}

}  // namespace
