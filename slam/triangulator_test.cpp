#include "slam/triangulator.hpp"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

namespace {

Eigen::Matrix4d pose(const Eigen::Quaterniond &q, const Eigen::Vector3d &t) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = q.toRotationMatrix();
    m.block<3, 1>(0, 3) = t;
    return m;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SlamTriangulateRayPair, ExactOnNoiseFreeRays) {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    int accepted = 0;
    for (int i = 0; i < 10000; ++i) {
        const Eigen::Quaterniond q = Eigen::Quaterniond(Eigen::AngleAxisd(0.5 * u(random),
                                                                          Eigen::Vector3d(u(random), u(random), u(random)).normalized()));
        const Eigen::Vector3d t(u(random), 0.3 * u(random), 0.3 * u(random));
        const Eigen::Matrix4d bToA = pose(q, t);
        // A point in front of both cameras, 0.5 .. 10 m away.
        const Eigen::Vector3d x = Eigen::Vector3d(u(random), u(random), 1.0).normalized() * (5.25 + 4.75 * u(random));
        const Eigen::Vector3d inB = q.conjugate() * (x - t);
        if (inB.z() <= 0.0 || t.norm() < 1e-3) continue;
        Eigen::Vector3d out;
        ASSERT_TRUE(slam::triangulateRayPair(x.normalized(), inB.normalized(), bToA, out, 0.0, kInf)) << i;
        EXPECT_LT((out - x).norm(), 1e-9 * std::max(1.0, x.norm())) << i;
        ++accepted;
    }
    EXPECT_GT(accepted, 9000);
}

TEST(SlamTriangulateRayPair, Rejections) {
    const Eigen::Matrix4d bToA = pose(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0.1, 0, 0));
    const Eigen::Vector3d x(0.3, -0.2, 2.0);
    const Eigen::Vector3d a = x.normalized();
    const Eigen::Vector3d b = (x - Eigen::Vector3d(0.1, 0, 0)).normalized();
    Eigen::Vector3d out(7, 7, 7);
    ASSERT_TRUE(slam::triangulateRayPair(a, b, bToA, out, 0.0, kInf));
    const double distance = out.norm();
    Eigen::Vector3d again;
    EXPECT_FALSE(slam::triangulateRayPair(a, b, bToA, again, distance, kInf)) << "exactly the minimum";
    EXPECT_TRUE(slam::triangulateRayPair(a, b, bToA, again, 0.0, distance)) << "exactly the maximum";
    EXPECT_EQ(again, out);

    struct Case {
        const char *name;
        Eigen::Vector3d a, b;
        Eigen::Matrix4d bToA;
    };
    const Case cases[] = {
        {"behind both cameras", -a, -b, bToA},
        {"behind camera B", a, -b, bToA},
        {"behind camera A", -a, b, bToA},
        {"parallel rays", a, a, bToA},
        {"identical centres", a, b, Eigen::Matrix4d::Identity()},
        {"rays along the baseline", Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitX(), bToA},
        {"not finite", a, Eigen::Vector3d(NAN, 0, 1), bToA},
    };
    for (const Case &c : cases) {
        Eigen::Vector3d point(7, 7, 7);
        EXPECT_FALSE(slam::triangulateRayPair(c.a, c.b, c.bToA, point, 0.0, kInf)) << c.name;
        EXPECT_EQ(point, Eigen::Vector3d(7, 7, 7)) << c.name;
    }
}

TEST(SlamTriangulateRayPair, PullsTowardsTheNearerRay) {
    // Skew rays: the result lies on the segment between the closest points,
    // nearer to the ray with the smaller depth.
    const Eigen::Matrix4d bToA = pose(Eigen::Quaterniond::Identity(), Eigen::Vector3d(1.0, 0, 0));
    const Eigen::Vector3d a = Eigen::Vector3d(0.1, 0.0, 1.0).normalized();
    const Eigen::Vector3d b = Eigen::Vector3d(-0.9, 0.01, 1.0).normalized();
    Eigen::Vector3d out;
    ASSERT_TRUE(slam::triangulateRayPair(a, b, bToA, out, 0.0, kInf));
    const double offA = (out - out.dot(a) * a).norm();
    const Eigen::Vector3d fromB = out - Eigen::Vector3d(1.0, 0, 0);
    const double offB = (fromB - fromB.dot(b) * b).norm();
    EXPECT_GT(offA + offB, 0.0);
    EXPECT_LE(offA, offB);
}

}  // namespace
