#include "theia/upright_two_point.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "theia/polynomial.hpp"

namespace {

using theia::UprightTwoPointPose;

struct Upright {
    Eigen::Vector3d axis, X1, X2, r1, r2, t;
    Eigen::Matrix3d R;
    double theta = 0;
};

Upright makeUpright(std::mt19937 &rng) {
    std::uniform_real_distribution<double> u(-1, 1);
    Upright s;
    // The components of a vector are drawn last first, in one fixed order for every compiler.
    const double az = u(rng), ay = u(rng), ax = u(rng);
    s.axis = Eigen::Vector3d(ax, ay, az).normalized();
    s.theta = M_PI * u(rng);
    s.R = Eigen::AngleAxisd(s.theta, s.axis).toRotationMatrix();
    const double tz = u(rng), ty = u(rng), tx = u(rng);
    s.t = 3 * Eigen::Vector3d(tx, ty, tz);
    const auto point = [&](Eigen::Vector3d &X, Eigen::Vector3d &r) {
        const double z = 1 + 9 * 0.5 * (u(rng) + 1);
        const double cy = u(rng) * z, cx = u(rng) * z;
        const Eigen::Vector3d camera(cx, cy, z);
        X = s.R.transpose() * (camera - s.t);
        r = camera.normalized();
    };
    point(s.X1, s.r1);
    point(s.X2, s.r2);
    return s;
}

// The quadratic of the solver, for choosing test cases.
void quadratic(const Upright &s, double &A, double &B, double &C, double &tau, double &kappa) {
    const double rho1 = s.axis.dot(s.r1);
    tau = s.axis.dot(s.r2) / rho1;
    kappa = s.axis.dot(s.X1 - s.X2) / rho1;
    const double gamma = s.r1.dot(s.r2);
    A = tau * (tau - 2 * gamma) + 1;
    B = 2 * kappa * (tau - gamma);
    C = kappa * kappa - (s.X1 - s.X2).squaredNorm();
}

bool matches(const Eigen::Quaterniond &q, const Eigen::Vector3d &t, const Upright &s, double tol) {
    return (q.toRotationMatrix() - s.R).norm() < tol && (t - s.t).norm() < tol * (1 + s.t.norm());
}

TEST(UprightTwoPoint, RecoversRandomKnownAxisPoses) {
    std::mt19937 rng(7);
    int tried = 0, recovered = 0;
    while (tried < 10000) {
        const Upright s = makeUpright(rng);
        double A, B, C, tau, kappa;
        quadratic(s, A, B, C, tau, kappa);
        const double disc = B * B - 4 * A * C;
        // Near-double roots and rays almost perpendicular to the axis are ill-posed.
        if (std::abs(s.axis.dot(s.r1)) < 0.05 || std::abs(s.axis.dot(s.r2)) < 0.05 ||
            std::abs(disc) < 1e-3 * B * B)
            continue;
        ++tried;
        Eigen::Quaterniond q[2];
        Eigen::Vector3d t[2];
        const int n = UprightTwoPointPose(s.axis, s.X1, s.X2, s.r1, s.r2, q, t);
        ASSERT_GE(n, 1);
        ASSERT_LE(n, 2);
        bool found = false;
        for (int k = 0; k < n; ++k) {
            EXPECT_NEAR(q[k].norm(), 1.0, 1e-12);
            // Rotation about the axis: the axis is fixed.
            EXPECT_LT((q[k] * s.axis - s.axis).norm(), 1e-12);
            // Angle about the axis, and the translation, to 1e-10.
            const double theta = 2 * std::atan2(q[k].vec().dot(s.axis), q[k].w());
            const double angleError = std::abs(std::remainder(theta - s.theta, 2 * M_PI));
            if (!(angleError < 1e-10 && (t[k] - s.t).norm() < 1e-10)) continue;
            found = true;
            // Both depth equations hold.
            const Eigen::Vector3d c1 = q[k] * s.X1 + t[k], c2 = q[k] * s.X2 + t[k];
            EXPECT_LT((c1 - c1.dot(s.r1) * s.r1).norm(), 1e-9);
            EXPECT_LT((c2 - c2.dot(s.r2) * s.r2).norm(), 1e-9);
            EXPECT_GT(c1.dot(s.r1), 0);
            EXPECT_GT(c2.dot(s.r2), 0);
        }
        recovered += found;
    }
    EXPECT_GE(recovered, 9990);
    std::printf("recovered %d of %d\n", recovered, tried);
}

// When only the second root of the quadratic is admissible, its pose is in entry 0;
// a scene with a single admissible root always returns it there.
TEST(UprightTwoPoint, DroppedRootMovesTheOtherToSlotZero) {
    std::mt19937 rng(8);
    int secondOnly = 0;
    for (int trial = 0; trial < 5000 && secondOnly < 20; ++trial) {
        const Upright s = makeUpright(rng);
        double A, B, C, tau, kappa;
        quadratic(s, A, B, C, tau, kappa);
        if (std::abs(s.axis.dot(s.r1)) < 0.05 || B * B - 4 * A * C < 1e-3 * B * B) continue;
        double roots[2];
        ASSERT_EQ(theia::SolveQuadratic(A, B, C, roots), 2);
        const auto admissible = [&](double u) { return u > 0 && tau * u + kappa > 0; };
        if (admissible(roots[0]) || !admissible(roots[1])) continue;
        ++secondOnly;
        Eigen::Quaterniond q[2] = {Eigen::Quaterniond(0, 9, 9, 9), Eigen::Quaterniond(0, 9, 9, 9)};
        Eigen::Vector3d t[2] = {Eigen::Vector3d::Constant(9), Eigen::Vector3d::Constant(9)};
        ASSERT_EQ(UprightTwoPointPose(s.axis, s.X1, s.X2, s.r1, s.r2, q, t), 1);
        EXPECT_TRUE(matches(q[0], t[0], s, 1e-9));
        EXPECT_EQ(t[1], Eigen::Vector3d::Constant(9));  // not written
    }
    EXPECT_EQ(secondOnly, 20);
}

TEST(UprightTwoPoint, SwapRuleAndPerpendicularRays) {
    // Axis z; ray 1 in the x-y plane (perpendicular), ray 2 not.
    const Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.4, axis).toRotationMatrix();
    const Eigen::Vector3d t(0.2, -0.1, 0.3);
    const Eigen::Vector3d c1(2, 1, 0), c2(-0.5, 0.4, 3);
    const Eigen::Vector3d X1 = R.transpose() * (c1 - t), X2 = R.transpose() * (c2 - t);
    Eigen::Quaterniond qa[2], qb[2];
    Eigen::Vector3d ta[2], tb[2];
    const int na = UprightTwoPointPose(axis, X1, X2, c1.normalized(), c2.normalized(), qa, ta);
    const int nb = UprightTwoPointPose(axis, X2, X1, c2.normalized(), c1.normalized(), qb, tb);
    ASSERT_EQ(na, nb);
    ASSERT_GE(na, 1);
    for (int k = 0; k < na; ++k) {
        EXPECT_EQ(qa[k].coeffs(), qb[k].coeffs());
        EXPECT_EQ(ta[k], tb[k]);
    }
    bool found = false;
    for (int k = 0; k < na; ++k)
        found |= (qa[k].toRotationMatrix() - R).norm() < 1e-12 && (ta[k] - t).norm() < 1e-12;
    EXPECT_TRUE(found);

    // Both rays perpendicular to the axis: no solution, nothing written.
    Eigen::Quaterniond q[2] = {Eigen::Quaterniond(0, 9, 9, 9), Eigen::Quaterniond(0, 9, 9, 9)};
    Eigen::Vector3d tt[2] = {Eigen::Vector3d::Constant(9), Eigen::Vector3d::Constant(9)};
    EXPECT_EQ(UprightTwoPointPose(axis, X1, X2, c1.normalized(), Eigen::Vector3d(0.6, 0.8, 0), q, tt),
              0);
    EXPECT_EQ(tt[0], Eigen::Vector3d::Constant(9));
}

// A negative discriminant with an admissible vertex: the vertex is used twice.
TEST(UprightTwoPoint, NegativeDiscriminantGivesTwoIdenticalPoses) {
    std::mt19937 rng(9);
    int found = 0;
    for (int trial = 0; trial < 5000 && found < 10; ++trial) {
        Upright s = makeUpright(rng);
        if (std::abs(s.axis.dot(s.r1)) < 0.05) continue;
        // Shrink the world distance perpendicular to the axis: no exact solution remains.
        const Eigen::Vector3d d = s.X2 - s.X1;
        s.X2 = s.X1 + s.axis * s.axis.dot(d) + 0.1 * (d - s.axis * s.axis.dot(d));
        double A, B, C, tau, kappa;
        quadratic(s, A, B, C, tau, kappa);
        const double vertex = -B / (2 * A);
        if (!(B * B - 4 * A * C < 0) || !(vertex > 0 && tau * vertex + kappa > 0)) continue;
        ++found;
        Eigen::Quaterniond q[2];
        Eigen::Vector3d t[2];
        ASSERT_EQ(UprightTwoPointPose(s.axis, s.X1, s.X2, s.r1, s.r2, q, t), 2);
        EXPECT_EQ(q[0].coeffs(), q[1].coeffs());
        EXPECT_EQ(t[0], t[1]);
        EXPECT_TRUE(q[0].coeffs().allFinite() && t[0].allFinite());
    }
    EXPECT_EQ(found, 10);
}

// Singular configurations never produce a non-finite pose.
TEST(UprightTwoPoint, SingularConfigurationsGiveNoNaN) {
    const Eigen::Vector3d y = Eigen::Vector3d::UnitY(), z = Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d ray = Eigen::Vector3d(0.1, 0.3, 1).normalized();
    struct Case {
        Eigen::Vector3d axis, X1, X2, r1, r2;
    };
    const Case cases[] = {
        {y, {0, 0, 5}, {0, 0, 5}, ray, ray},   // parallel rays, coincident points: A = B = C = 0
        {y, {0, 0, 5}, {0, 1, 5}, ray, ray},   // parallel rays, points apart
        {y, {0, 0, 5}, {0, 2, 5}, ray, -ray},  // opposite rays
        {y, {0, 0, 5}, {0, 3, 5}, ray, (ray + Eigen::Vector3d(0, 1e-12, 0)).normalized()},
        {y, {1, 0, 5}, {1, 4, 5}, ray, Eigen::Vector3d(0, 1, 1).normalized()},  // dw along the axis
        // Identical rays along the axis: A = 0 and B = +0 exactly, the linear root is +inf.
        {z, {1, 0, 5.5}, {0, 0, 5}, z, z},
    };
    for (const Case &c : cases) {
        Eigen::Quaterniond q[2];
        Eigen::Vector3d t[2];
        const int n = UprightTwoPointPose(c.axis, c.X1, c.X2, c.r1, c.r2, q, t);
        for (int k = 0; k < n; ++k) {
            EXPECT_TRUE(q[k].coeffs().allFinite()) << k;
            EXPECT_TRUE(t[k].allFinite()) << k;
        }
    }
}

}  // namespace
