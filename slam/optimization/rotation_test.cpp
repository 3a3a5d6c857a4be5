/*
 * Checks the rotation routines against values worked by hand, against Eigen's quaternion classes
 * and against central differences. Random quaternions and vectors feed the round trip of so3Exp
 * and so3Log, the analytic Jacobians and the product and matrix forms. numericJacobian steps the
 * four stored coordinates one by one without renormalising, so the analytic Jacobians must hold
 * off the unit sphere too.
 */
#include "slam/optimization/rotation.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include "testing/random.hpp"

namespace slam {
namespace optimization {
namespace {

// Draws are statements of their own, components last to first, so that every
// compiler tests the same rotations.
Quaternion4 randomUnitQuaternion(synthetic::Random &random) {
    // Declarators in one declaration are evaluated left to right, so the order is w, z, y. The
    // draw of x can stay inside the constructor call because it is the only one there.
    const double w = random.normal(), z = random.normal(), y = random.normal();
    Quaternion4 q(random.normal(), y, z, w);
    return q / q.norm();
}

Eigen::Vector3d randomNormalVector(synthetic::Random &random) {
    const double z = random.normal(), y = random.normal();
    return Eigen::Vector3d(random.normal(), y, z);
}

/// Central-difference Jacobian of f at x.
template <int M, int N, class F>
Eigen::Matrix<double, M, N> numericJacobian(F f, const Eigen::Matrix<double, N, 1> &x, double h = 1e-6) {
    Eigen::Matrix<double, M, N> j;
    for (int k = 0; k < N; ++k) {
        Eigen::Matrix<double, N, 1> a = x, b = x;
        a[k] += h;
        b[k] -= h;
        // With h = 1e-6 the truncation error is of order h^2 = 1e-12 and rounding adds about 1e-16
        // / 1e-6 = 1e-10, which bounds how tight the tolerances can be.
        j.col(k) = (f(a) - f(b)) / (2.0 * h);
    }
    return j;
}

TEST(Rotation, ExpAndLogWorkedValues) {
    Eigen::Matrix<double, 4, 3> j;
    EXPECT_EQ(so3Exp(Eigen::Vector3d::Zero(), &j), Quaternion4(0, 0, 0, 1));
    Eigen::Matrix<double, 4, 3> expected = Eigen::Matrix<double, 4, 3>::Zero();
    // Near zero q is about (v / 2, 1 - |v|^2 / 8), so the vector rows have slope 0.5 and the w row
    // is zero.
    expected.topRows<3>() = 0.5 * Eigen::Matrix3d::Identity();
    EXPECT_EQ(j, expected);

    EXPECT_EQ(so3Log(Quaternion4(0, 0, 0, 1)), Eigen::Vector3d::Zero());
    // The negated identity is the same rotation and must give zero, not a full turn of 2 pi.
    EXPECT_EQ(so3Log(Quaternion4(0, 0, 0, -1)), Eigen::Vector3d::Zero());
    const Eigen::Vector3d quarterTurn = so3Log(Quaternion4(0, 0, std::sin(M_PI / 4), std::cos(M_PI / 4)));
    EXPECT_NEAR((quarterTurn - Eigen::Vector3d(0, 0, M_PI / 2)).norm(), 0.0, 1e-15);
}

TEST(Rotation, ExpInvertsLogAndLogIgnoresTheHemisphere) {
    synthetic::Random random(11);
    for (int n = 0; n < 10000; ++n) {
        Quaternion4 q = randomUnitQuaternion(random);
        // Also near the identity, where the series branches take over.
        if (n % 10 == 0) q = so3Exp(randomNormalVector(random) * 1e-6);
        const Eigen::Vector3d v = so3Log(q);
        EXPECT_EQ(so3Log(-q), v);
        // The log takes the short way round, at most pi long, so so3Exp sees a half angle of at
        // most pi / 2 and returns w >= 0. A q with negative w therefore comes back as -q.
        const Quaternion4 positive = q.w() >= 0 ? q : Quaternion4(-q);
        ASSERT_LT((so3Exp(v) - positive).norm(), 1e-12) << q.transpose();
        // Agrees with Eigen's angle-axis on the short way round.
        const Eigen::AngleAxisd aa(Eigen::Quaterniond(positive.w(), positive.x(), positive.y(), positive.z()));
        ASSERT_LT((aa.angle() * aa.axis() - v).norm(), 1e-9);
    }
}

TEST(Rotation, JacobiansMatchCentralDifferences) {
    synthetic::Random random(12);
    for (int n = 0; n < 200; ++n) {
        // Rotation vectors of every size, including the series branch.
        const double scale = n < 20 ? 1e-6 : random.uniform(0.01, 3.0);
        const Eigen::Vector3d v = randomNormalVector(random) * scale;
        Eigen::Matrix<double, 4, 3> expJacobian;
        so3Exp(v, &expJacobian);
        // The smaller step suits the vectors scaled by 1e-6: the default step would be as large as
        // the vector itself.
        const auto expNumeric = numericJacobian<4, 3>([](const Eigen::Vector3d &x) { return so3Exp(x); }, v, 1e-7);
        EXPECT_LT((expJacobian - expNumeric).norm(), 1e-7) << v.transpose();

        // Away from |w| = 0.99999, where the two branches meet.
        Quaternion4 q = randomUnitQuaternion(random);
        // The margin of 9e-5 to the branch point is far wider than the 1e-6 step, so both samples
        // use the same branch. Skipping also drops the halfRotationError check for this draw.
        if (std::abs(q.w()) > 0.9999) continue;
        Eigen::Matrix<double, 3, 4> logJacobian;
        so3Log(q, &logJacobian);
        const auto logNumeric = numericJacobian<3, 4>([](const Quaternion4 &x) { return so3Log(x); }, q);
        EXPECT_LT((logJacobian - logNumeric).norm(), 1e-6) << q.transpose();

        const Quaternion4 qb = randomUnitQuaternion(random);
        Eigen::Matrix<double, 3, 4> halfJacobian;
        const Eigen::Vector3d half = halfRotationError(q, qb, &halfJacobian);
        // Exact equality pins the order of the product: q (x) qb* has the same angle but in
        // general another axis.
        EXPECT_EQ(half, 0.5 * so3Log(quaternionProduct(conjugate(qb), q)));
        const auto halfNumeric =
            numericJacobian<3, 4>([&](const Quaternion4 &x) { return halfRotationError(x, qb); }, q);
        EXPECT_LT((halfJacobian - halfNumeric).norm(), 1e-6);
    }
}

TEST(Rotation, MatricesAgreeWithProductsAndEigen) {
    synthetic::Random random(13);
    for (int n = 0; n < 100; ++n) {
        // Non-unit: the expressions are used as stored.
        const double scale = random.uniform(0.5, 2.0);
        const Quaternion4 a = randomUnitQuaternion(random) * scale;
        const Quaternion4 b = randomUnitQuaternion(random);
        const Eigen::Vector3d v = randomNormalVector(random);
        const Quaternion4 ab = quaternionProduct(a, b);
        // Eigen's constructor takes w first, although coeffs() returns x, y, z, w.
        const Eigen::Quaterniond ea(a.w(), a.x(), a.y(), a.z()), eb(b.w(), b.x(), b.y(), b.z());
        EXPECT_LT((ab - (ea * eb).coeffs()).norm(), 1e-14);
        EXPECT_LT((quaternionLeftMatrix(a) * b - ab).norm(), 1e-14);
        EXPECT_LT((quaternionRightMatrix(b) * a - ab).norm(), 1e-14);

        const Eigen::Matrix3d r = rotationMatrix(a);
        // For a = (0, 0, 0, 2) the formula gives 4 I, which is |a|^2 = 4 times the identity.
        EXPECT_LT((r - a.squaredNorm() * ea.normalized().toRotationMatrix()).norm(), 1e-12);
        // Only the unit b can be compared with Eigen here. For (0, 0, 2, 0) the cross form gives
        // diag(-7, -7, 1), which is no multiple of a rotation.
        EXPECT_LT((crossRotationMatrix(b) * v - eb.toRotationMatrix() * v).norm(), 1e-12);
        EXPECT_LT((rotate(a, v) - crossRotationMatrix(a) * v).norm(), 1e-12);

        const std::array<Eigen::Matrix3d, 4> dR = rotationMatrixDerivative(a);
        for (int k = 0; k < 4; ++k) {
            Quaternion4 p = a, m = a;
            p[k] += 1e-6;
            m[k] -= 1e-6;
            // The entries are quadratic in q, so central differences have no truncation error and
            // only rounding remains.
            EXPECT_LT((dR[k] - (rotationMatrix(p) - rotationMatrix(m)) / 2e-6).norm(), 1e-8);
        }
        const auto rotateNumeric = numericJacobian<3, 4>([&](const Quaternion4 &x) { return rotate(x, v); }, a);
        EXPECT_LT((rotateDerivative(a, v) - rotateNumeric).norm(), 1e-8);
        const auto inverseNumeric =
            numericJacobian<3, 4>([&](const Quaternion4 &x) { return rotate(conjugate(x), v); }, a);
        // The conjugate is taken inside the differentiated function, so the derivative is with
        // respect to q itself and includes the sign flip of x, y and z.
        EXPECT_LT((inverseRotateDerivative(a, v) - inverseNumeric).norm(), 1e-8);
    }
    EXPECT_DOUBLE_EQ(inverseScaledSqrt(2.0, 16.0), 0.125);
}

}  // namespace
}  // namespace optimization
}  // namespace slam
