#include "theia/two_view.hpp"

#include <cfloat>

#include <gtest/gtest.h>

#include "theia/polynomial.hpp"
#include "theia/test_support.hpp"

namespace theia {
namespace {

using test::randomTwoViewScene;
using test::TwoViewScene;

TEST(QuadraticRoots, OrderAndValues) {
    struct Case {
        double a, b, c;
        int count;
        double root0, root1;
    };
    const Case kCases[] = {
        {1, -3, 2, 2, 1, 2},    // b < 0: 2c/t first
        {1, 3, 2, 2, -2, -1},   // b >= 0: t/(2a) first
        {0, 2, -4, 1, 2, 0},    // linear
        {1, 0, 1, 2, 0, 0},     // complex pair: real parts
        {2, 0, -8, 2, -2, 2},   // b = 0 counts as b >= 0
    };
    for (const Case &k : kCases) {
        double roots[2] = {99, 99};
        ASSERT_EQ(SolveQuadratic(k.a, k.b, k.c, roots), k.count) << k.a << " " << k.b << " " << k.c;
        EXPECT_DOUBLE_EQ(roots[0], k.root0);
        if (k.count == 2) {
            EXPECT_DOUBLE_EQ(roots[1], k.root1);
        }
    }
    std::complex<double> z[2];
    ASSERT_EQ(QuadraticRootsComplex(1, 0, 1, z), 2);
    EXPECT_EQ(z[0], std::complex<double>(0, 1));
    EXPECT_EQ(z[1], std::complex<double>(0, -1));
    // NaN a is not zero; a NaN discriminant takes the complex branch.
    EXPECT_EQ(QuadraticRootsComplex(std::nan(""), 1, 1, z), 2);
    // Cancellation-free: tiny root of x^2 - 1e8 x + 1 keeps full precision.
    double roots[2];
    SolveQuadratic(1, -1e8, 1, roots);
    EXPECT_NEAR(roots[0], 1e-8, 1e-22);
}

TEST(SampsonError, ZeroForPerfectAndMatchesClosedForm) {
    std::mt19937 rng(41);
    for (int n = 0; n < 100; ++n) {
        const TwoViewScene scene = randomTwoViewScene(rng, 3);
        const Eigen::Matrix3d e = scene.essential();
        for (const auto &c : scene.correspondences) EXPECT_LT(SquaredSampsonError(e, c.feature1, c.feature2), 1e-28);

        // Random E and points against the first-order geometric error written out.
        Eigen::Matrix3d m = Eigen::Matrix3d::Random();
        const Eigen::Vector2d x1 = Eigen::Vector2d::Random(), x2 = Eigen::Vector2d::Random();
        const double r = x2.homogeneous().dot(m * x1.homogeneous());
        // Gradient of r with respect to (x1, y1, x2, y2).
        const Eigen::Vector4d g((m.transpose() * x2.homogeneous())(0), (m.transpose() * x2.homogeneous())(1),
                                (m * x1.homogeneous())(0), (m * x1.homogeneous())(1));
        EXPECT_NEAR(SquaredSampsonError(m, x1, x2), r * r / g.squaredNorm(), 1e-12 * (1 + r * r / g.squaredNorm()));
    }
}

TEST(Cheirality, PointBehindCameraOneFailsEvenOnTheEpipolarConstraint) {
    std::mt19937 rng(42);
    const TwoViewScene scene = randomTwoViewScene(rng, 50);
    for (const auto &c : scene.correspondences) EXPECT_TRUE(IsPointInFrontOfCameras(c, scene.rotation, scene.position()));

    // Mirror a point through camera 1's centre: X -> -X lies behind camera 1 and
    // still satisfies the epipolar constraint with the same E.
    for (int n = 0; n < 200; ++n) {
        const Eigen::Vector3d x1 = test::pointInView(rng, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero());
        const Eigen::Vector3d mirrored = -x1;
        const Eigen::Vector3d x2 = scene.rotation * mirrored + scene.translation;
        FeatureCorrespondence c;
        c.feature1 = mirrored.head<2>() / mirrored.z();
        c.feature2 = x2.head<2>() / x2.z();
        EXPECT_LT(SquaredSampsonError(scene.essential(), c.feature1, c.feature2), 1e-20);
        EXPECT_FALSE(IsPointInFrontOfCameras(c, scene.rotation, scene.position()));
    }
}

}  // namespace
}  // namespace theia
