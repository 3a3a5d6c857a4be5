// pixelToRay on input far outside what a camera sees: huge and non-finite
// pixel coordinates, broken rectification rotations. Success must always come
// with a finite unit ray.

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tracker/camera/camera.hpp"
#include "tracker/camera/test_support.hpp"

namespace tracker {
namespace {

using test::intrinsics;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each case must fail in both mappings. The far and infinite pixels break the ray through their
// size, while the cases at the central pixel (320, 240) can only fail because of their rotation
// matrix.
TEST(CameraBadInput, PixelsWhoseRayOverflowsOrIsNotFiniteHaveNoRay) {
    const Eigen::Matrix3d nanRotation = Eigen::Matrix3d::Constant(kNan);
    const Eigen::Matrix3d zeroRotation = Eigen::Matrix3d::Zero();
    // A proper rotation, so the tilted cases show that turning an overflowed ray does not make it
    // pass.
    const Eigen::Matrix3d tilt = Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX()).toRotationMatrix();
    struct Case {
        const char *name;
        int model;
        const Eigen::Matrix3d *rotation;
        Eigen::Vector2d pixel;
    };
    const Case cases[] = {
        // The squared norm of (0, 2e197, 1) overflows; dividing by it gave (0, 0, 0).
        {"pinhole far below", 0, nullptr, {320, 1e200}},
        {"pinhole far right", 0, nullptr, {1e200, 240}},
        {"pinhole far corner", 0, nullptr, {-1e300, -1e300}},
        {"pinhole rotated far below", 0, &tilt, {320, 1e200}},
        {"pinhole infinite", 0, nullptr, {kInf, 240}},
        {"pinhole NaN rotation", 0, &nanRotation, {320, 240}},
        {"pinhole zero rotation", 0, &zeroRotation, {320, 240}},
        {"cylindrical far below", 3, nullptr, {320, 1e200}},
        {"cylindrical far above", 3, nullptr, {320, -1e200}},
        {"cylindrical rotated far below", 3, &tilt, {320, 1e200}},
        {"cylindrical infinite row", 3, nullptr, {320, kInf}},
        // sin(0) = 0 times NaN entries used to pass as the ray (0, NaN, 1).
        {"cylindrical NaN rotation", 3, &nanRotation, {320, 240}},
        {"cylindrical zero rotation", 3, &zeroRotation, {320, 240}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto camera = Camera::build(intrinsics(c.model, 500, 500, 320, 240), 640, 480, c.rotation);
        // A sentinel no successful call could produce, since its length is not 1. Finding it
        // unchanged afterwards proves that these two models leave the output alone on failure.
        Eigen::Vector3d ray(7, 7, 7);
        EXPECT_FALSE(camera->pixelToRay(c.pixel, ray));
        EXPECT_EQ(ray, Eigen::Vector3d(7, 7, 7));
        Eigen::Vector2d normalized;
        // The normalized mapping starts from the same ray, so it has to pass the refusal on.
        EXPECT_FALSE(camera->pixelToNormalized(c.pixel, normalized));
    }
}

TEST(CameraBadInput, FarButRepresentablePixelsKeepTheirRay) {
    // The rule refuses lost rays only: pixels a billion focal lengths out still
    // map to the ray they lie on.
    for (const int model : {0, 3}) {
        SCOPED_TRACE(model);
        const auto camera = Camera::build(intrinsics(model, 500, 500, 320, 240), 640, 480);
        Eigen::Vector3d ray;
        // The row offset of 500e9 over a focal length of 500 gives the point (0, 1e9, 1). Its
        // squared norm of about 1e18 is far from overflow, so y becomes 1 to within rounding and z
        // stays near 1e-9, still positive.
        ASSERT_TRUE(camera->pixelToRay({320, 240 + 500e9}, ray));
        EXPECT_NEAR(ray.y(), 1.0, 1e-15);
        EXPECT_NEAR(ray.norm(), 1.0, 1e-15);
        EXPECT_GT(ray.z(), 0.0);
    }
}

// Runs every model over all pairs of the extreme coordinates. A refusal is acceptable anywhere;
// the test constrains only what a reported success may contain.
TEST(CameraBadInput, EveryModelReportsOnlyFiniteUnitRays) {
    struct Model {
        const char *name;
        int model;
        std::vector<double> coefficients;
        float fieldOfView;
    };
    const Model models[] = {
        {"pinhole", 0, {}, 180.0f},
        {"pinhole radial", 0, {-0.2, 0.05, -0.01}, 180.0f},
        {"brown-conrady wide", 2, {-0.12, 0.03, 2.5e-4, -3e-4, -0.002, 0.01, -0.005, 0.001}, 360.0f},
        {"fisheye", 1, test::kKb4, 180.0f},
        {"fisheye undistorted", 1, {}, 180.0f},
        {"kannala-brandt 18", 1, std::vector<double>(18, 0.0), 180.0f},
        {"omnidirectional", 4, {-0.1, 0.02, 0.0, 0.0, 1e-4, -1e-4}, 360.0f},
        {"omnidirectional mirror", 4, {-0.1, 0.02, 0.0, 0.9, 1e-4, -1e-4}, 360.0f},
        {"cylindrical", 3, {}, 180.0f},
    };
    // The values straddle the point where squaring overflows: 1e150 / 500 squared is about 4e294
    // and fits a double, while 1e160 / 500 squared would be about 4e314 and does not. The tiny
    // entries, one of them subnormal, probe the other end of the range.
    const double huge[] = {0.0, 320.0, -1e-310, 1e-300, 1e6, -1e12, 1e150, -1e155, 1e160,
                           1e200, -1e300, std::numeric_limits<double>::max(), kInf, kNan};
    for (const Model &m : models) {
        SCOPED_TRACE(m.name);
        api::CameraIntrinsics in = intrinsics(m.model, 500, 500, 320, 240, m.coefficients);
        // Set before the build because the models take their angular limit from the intrinsics at
        // construction.
        in.fieldOfView = m.fieldOfView;
        const auto camera = Camera::build(in, 640, 480);
        for (const double x : huge) {
            for (const double y : huge) {
                Eigen::Vector3d ray;
                if (!camera->pixelToRay({x, y}, ray)) continue;
                ASSERT_TRUE(ray.allFinite()) << x << ", " << y;
                // Much tighter than the 1e-3 on the squared norm that isUnitRay accepts, so a ray
                // that merely slips through that check would still fail here.
                ASSERT_NEAR(ray.norm(), 1.0, 1e-9) << x << ", " << y;
            }
        }
    }
}

}  // namespace
}  // namespace tracker
