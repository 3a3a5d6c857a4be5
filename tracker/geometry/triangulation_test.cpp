/*
 * Checks triangulateTwoView against exact geometry, its rejection rules and numerical derivatives.
 * The helpers build the B-to-A transform and the observations from a known 3-D point, so the
 * expected result comes from that point and not from the code under test. A sentinel value in the
 * output tells a rejection that writes nothing from a failure after writing.
 */
#include "tracker/geometry/triangulation.hpp"

#include <cmath>
#include <limits>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

namespace {

Eigen::Matrix4d transform(const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = R;
    T.block<3, 1>(0, 3) = t;
    return T;
}

Eigen::Vector2d project(const Eigen::Vector3d &p) { return p.head<2>() / p.z(); }

TEST(TriangulateTwoView, RecoversNoiseFreePoints) {
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.1, Eigen::Vector3d(0.2, 1.0, -0.3).normalized()).toRotationMatrix();
    const Eigen::Vector3d t(0.12, -0.02, 0.01);
    const Eigen::Matrix4d bToA = transform(R, t);
    for (const Eigen::Vector3d &X : {Eigen::Vector3d(0.3, -0.2, 2.0), Eigen::Vector3d(-1.0, 0.5, 7.5),
                                     Eigen::Vector3d(0.0, 0.0, 0.4)}) {
        // Undoes the B-to-A mapping X = R * XB + t; a rotation's transpose is its inverse.
        const Eigen::Vector3d XB = R.transpose() * (X - t);
        Eigen::Vector3d point;
        ASSERT_TRUE(odometry::triangulateTwoView(project(X), project(XB), bToA, point));
        EXPECT_NEAR(point.x(), X.x() / X.z(), 1e-12);
        EXPECT_NEAR(point.y(), X.y() / X.z(), 1e-12);
        // The third output is inverse depth: 0.5 for the point at z = 2 and 2.5 for the one at z =
        // 0.4.
        EXPECT_NEAR(point.z(), 1.0 / X.z(), 1e-12);
    }
}

TEST(TriangulateTwoView, RejectsShortBaselineParallelRaysAndPointsBehind) {
    const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
    const Eigen::Vector3d untouched(7.0, 8.0, 9.0);
    Eigen::Vector3d point = untouched;
    // Squared baseline 2.5e-7: below 1 mm, nothing written.
    EXPECT_FALSE(odometry::triangulateTwoView({0.0, 0.0}, {-0.0005, 0.0}, transform(I, {0.0005, 0, 0}), point));
    EXPECT_EQ(point, untouched);
    // Exactly 1 mm is accepted.
    EXPECT_TRUE(odometry::triangulateTwoView({0.0, 0.0}, {-0.001, 0.0}, transform(I, {0.001, 0, 0}), point));
    // Depth is the baseline over the shift between the views: 0.001 / 0.001 = 1.
    EXPECT_NEAR(point.z(), 1.0, 1e-9);
    // Parallel rays.
    point = untouched;
    // Equal coordinates with no rotation give identical rays, so their cross product vanishes.
    EXPECT_FALSE(odometry::triangulateTwoView({0.2, 0.1}, {0.2, 0.1}, transform(I, {0.1, 0, 0}), point));
    EXPECT_EQ(point, untouched);
    // B at x = 0.1 looking at (0, 0, 1) sees it at -0.1; at +0.1 the rays diverge.
    EXPECT_TRUE(odometry::triangulateTwoView({0.0, 0.0}, {-0.1, 0.0}, transform(I, {0.1, 0, 0}), point));
    EXPECT_NEAR(point.x(), 0.0, 1e-12);
    EXPECT_NEAR(point.y(), 0.0, 1e-12);
    EXPECT_NEAR(point.z(), 1.0, 1e-12);
    point = untouched;
    EXPECT_FALSE(odometry::triangulateTwoView({0.0, 0.0}, {0.1, 0.0}, transform(I, {0.1, 0, 0}), point));
    EXPECT_EQ(point, untouched);
}

// NaN is not caught by the early tests, whose comparisons are false for it, so the point is
// overwritten before the final finiteness check fails.
TEST(TriangulateTwoView, NonFiniteInputWritesAndFails) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Eigen::Vector3d point(1.0, 2.0, 3.0);
    EXPECT_FALSE(odometry::triangulateTwoView({nan, 0.0}, {-0.1, 0.0},
                                              transform(Eigen::Matrix3d::Identity(), {0.1, 0, 0}), point));
    EXPECT_FALSE(point.allFinite());
}

TEST(TriangulateTwoView, JacobianMatchesFiniteDifferencesAndCovarianceIsItsSquare) {
    const Eigen::Matrix3d R = Eigen::AngleAxisd(-0.05, Eigen::Vector3d(0.3, 0.9, 0.1).normalized()).toRotationMatrix();
    const Eigen::Vector3d t(-0.11, 0.01, 0.02);
    const Eigen::Matrix4d bToA = transform(R, t);
    const Eigen::Vector3d X(0.4, 0.3, 3.0);
    // Slightly inconsistent observations so that the midpoint weights matter.
    const Eigen::Vector2d a = project(X) + Eigen::Vector2d(0.002, -0.001);
    const Eigen::Vector2d b = project(R.transpose() * (X - t)) + Eigen::Vector2d(-0.001, 0.0015);
    Eigen::Vector3d point;
    Eigen::Matrix3d covariance;
    Eigen::Matrix<double, 3, 4> jacobian;
    ASSERT_TRUE(odometry::triangulateTwoView(a, b, bToA, point, &covariance, &jacobian));
    Eigen::Vector3d plain;
    ASSERT_TRUE(odometry::triangulateTwoView(a, b, bToA, plain));
    // The calls with and without derivatives convert the same midpoint by separate code, so only
    // rounding may separate them.
    EXPECT_LT((plain - point).norm(), 1e-14);

    const double h = 1e-6;
    // Central differences, one input at a time in the order A.x, A.y, B.x, B.y; their truncation
    // error shrinks with the square of h.
    for (int k = 0; k < 4; ++k) {
        Eigen::Vector4d input;
        input << a, b;
        Eigen::Vector4d plus = input, minus = input;
        plus[k] += h;
        minus[k] -= h;
        Eigen::Vector3d pPlus, pMinus;
        ASSERT_TRUE(odometry::triangulateTwoView(plus.head<2>(), plus.tail<2>(), bToA, pPlus));
        ASSERT_TRUE(odometry::triangulateTwoView(minus.head<2>(), minus.tail<2>(), bToA, pMinus));
        const Eigen::Vector3d numeric = (pPlus - pMinus) / (2 * h);
        // The tolerance is relative for large columns, with an absolute floor of 1e-6 for small
        // ones.
        EXPECT_LT((numeric - jacobian.col(k)).norm(), 1e-6 * (1.0 + numeric.norm())) << "column " << k;
    }
    const Eigen::Matrix3d square = jacobian * jacobian.transpose();
    EXPECT_LT((covariance - square).norm(), 1e-15 * square.norm());
    // Exact equality holds because the lower triangle is mirrored; the plain product may differ in
    // the last bits.
    EXPECT_EQ(covariance, covariance.transpose());
}

}  // namespace
