// Kannala-Brandt fisheye cameras with 4 and 18 coefficients.

#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "tracker/camera/camera_models.hpp"
#include "tracker/camera/test_support.hpp"

namespace tracker {
namespace {

using test::intrinsics;
using test::kKb4;
using test::rayAt;

// Pads radial coefficients with zeros to the 18 entries that FullKannalaBrandtCamera asserts. With
// c[4] to c[17] at 0 both asymmetric terms vanish and project() is left with the radial
// polynomial. The copy has no bound of its own, so k may hold at most 18 values.
std::vector<double> radialOnly18(const std::vector<double> &k) {
    std::vector<double> c(18, 0.0);
    std::copy(k.begin(), k.end(), c.begin());
    return c;
}

TEST(FisheyeCamera, MatchesOpenCvFisheyeProjection) {
    // The focal lengths differ and the centre is off the middle of the image, so swapped axes
    // would show up as a pixel error.
    const auto camera = Camera::build(intrinsics(1, 401.5, 400.25, 641.3, 399.7, kKb4), 1280, 800);
    const cv::Matx33d K(401.5, 0, 641.3, 0, 400.25, 399.7, 0, 0, 1);
    const cv::Vec4d D(kKb4[0], kKb4[1], kKb4[2], kKb4[3]);
    std::mt19937 rng(3);
    // The angle stops at 89 degrees because rayToPixel() refuses z <= 0. The length varies because
    // a projection must not depend on how long the ray is.
    std::uniform_real_distribution<double> theta(0.0, 89.0 / 180.0 * M_PI), phi(-M_PI, M_PI), length(0.2, 30.0);
    std::vector<cv::Point3d> points;
    for (int i = 0; i < 10000; ++i) {
        // Length, azimuth, then angle: one fixed order of the draws for every compiler.
        const double range = length(rng), azimuth = phi(rng), polar = theta(rng);
        const Eigen::Vector3d p = rayAt(polar, azimuth) * range;
        points.emplace_back(p.x(), p.y(), p.z());
    }
    std::vector<cv::Point2d> expected;
    // Zero rotation and translation vectors keep the points in the camera frame, so both
    // projections get the same coordinates.
    cv::fisheye::projectPoints(points, expected, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K, D);
    double worst = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        Eigen::Vector2d pixel;
        ASSERT_TRUE(camera->rayToPixel({points[i].x, points[i].y, points[i].z}, pixel));
        worst = std::max(worst, (pixel - Eigen::Vector2d(expected[i].x, expected[i].y)).norm());
    }
    EXPECT_LT(worst, 1e-9);

    // And the inverse against OpenCV's iterative undistortion.
    std::vector<cv::Point2d> pixels, normalized;
    // The samples run diagonally from (40, 30) to (1234, 726.5), through the middle of the image
    // and out towards two corners.
    for (int i = 0; i < 200; ++i) pixels.emplace_back(40 + 6 * i, 30 + 3.5 * i);
    cv::fisheye::undistortPoints(pixels, normalized, K, D, cv::noArray(), cv::noArray(),
                                 cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 1e-14));
    int compared = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        Eigen::Vector2d n;
        if (!camera->pixelToNormalized({pixels[i].x, pixels[i].y}, n)) continue;  // beyond 90 degrees
        ++compared;
        // Normalized coordinates grow like tan(theta), about 11.4 at 85 degrees, so the bound is
        // absolute near the axis and relative far from it.
        EXPECT_LT((n - Eigen::Vector2d(normalized[i].x, normalized[i].y)).norm(), 1e-6 * (1 + n.norm()));
    }
    // Without this bound the loop could skip every pixel and still pass.
    EXPECT_GT(compared, 150);
}

// Covers the three ways a camera can be set up: four coefficients, none, and a short list filled
// up with zeros.
TEST(FisheyeCamera, RoundTripOverTheImage) {
    for (const auto &coefficients : {kKb4, std::vector<double>{}, std::vector<double>{0.05, -0.01}}) {
        const auto camera = Camera::build(intrinsics(1, 400, 400, 640, 400, coefficients), 1280, 800);
        // Starts at -1, which no count of pixels can equal, so a helper that left it unset would
        // fail the comparison below.
        int failures = -1;
        EXPECT_LT(test::roundTripError(*camera, 4, &failures), 1e-5);
        // Exactly the pixels beyond the radius of 90 degrees fail.
        const auto &fisheye = dynamic_cast<const FisheyeCamera &>(*camera);
        // This is the limit that pixelToRay() applies when the half field of view is 90 degrees.
        // Without distortion it is pi / 2, or 628 pixels at focal length 400. For {0.05, -0.01} it
        // is about 1.669, or 668 pixels. The corner at (0, 0) is 755 pixels out, so each of these
        // two cameras has pixels that must fail.
        const double maxRadius = fisheye.distortAngle(M_PI / 2);
        int outside = 0;
        for (int y = 0; y < 800; y += 4) {
            for (int x = 0; x < 1280; x += 4) outside += std::hypot(x - 640, y - 400) / 400 > maxRadius;
        }
        EXPECT_EQ(failures, outside);
    }
}

// Checks both the reported coefficients and the projection, since getParameters() always returns
// four values for this model, however many were given.
TEST(FisheyeCamera, ShortCoefficientListsTakeMissingTermsAsZero) {
    const auto two = Camera::build(intrinsics(1, 400, 400, 640, 400, {0.05, -0.01}), 1280, 800);
    const auto four = Camera::build(intrinsics(1, 400, 400, 640, 400, {0.05, -0.01, 0.0, 0.0}), 1280, 800);
    const auto three = Camera::build(intrinsics(1, 400, 400, 640, 400, {0.05, -0.01, 0.002}), 1280, 800);
    EXPECT_EQ(two->getParameters().distortionCoefficients, std::vector<double>({0.05, -0.01, 0.0, 0.0}));
    EXPECT_EQ(three->getParameters().distortionCoefficients, std::vector<double>({0.05, -0.01, 0.002, 0.0}));
    for (double t = 0.0; t < 1.5; t += 0.1) {
        Eigen::Vector2d a, b;
        ASSERT_TRUE(two->rayToPixel(rayAt(t, 0.7), a));
        ASSERT_TRUE(four->rayToPixel(rayAt(t, 0.7), b));
        // Exact equality is intended: both cameras hold the same four values and run the same
        // arithmetic, so not even rounding may differ.
        EXPECT_EQ(a, b);
    }
    // One coefficient means no distortion: the equidistant projection.
    const auto one = Camera::build(intrinsics(1, 400, 400, 640, 400, {0.3}), 1280, 800);
    // The constructor reads coefficients only from a list of two or more, so the single 0.3 is
    // dropped and does not become k1.
    EXPECT_EQ(one->getParameters().distortionCoefficients, std::vector<double>(4, 0.0));
    Eigen::Vector3d ray;
    // 360 pixels right of the centre at focal length 400 is a radius of 0.9, which without
    // distortion is the angle itself.
    ASSERT_TRUE(one->pixelToRay({640 + 400 * 0.9, 400}, ray));
    EXPECT_NEAR(std::acos(ray.z()), 0.9, 1e-12);
    Eigen::Vector2d pixel;
    ASSERT_TRUE(one->rayToPixel(rayAt(0.9, 0.0), pixel));
    EXPECT_NEAR(pixel.x(), 640 + 400 * 0.9, 1e-9);
}

TEST(FisheyeCamera, EdgesOfTheDomain) {
    const auto camera = Camera::build(intrinsics(1, 400, 400, 640, 400, kKb4), 1280, 800);
    Eigen::Vector3d ray;
    Eigen::Vector2d pixel;
    ASSERT_TRUE(camera->pixelToRay({640, 400}, ray));
    // At the centre the direction is the zero vector, so x and y are exactly 0 whatever tiny angle
    // the Newton iteration leaves, and the cosine of that angle rounds to 1.
    EXPECT_EQ(ray, Eigen::Vector3d(0, 0, 1));
    ASSERT_TRUE(camera->rayToPixel({0, 0, 1}, pixel));
    EXPECT_EQ(pixel, Eigen::Vector2d(640, 400));

    // The corner lies beyond the half field of view: false, with the ray clamped
    // to 90 degrees in the corner's direction.
    const Eigen::Vector2d corner(0, 0);
    EXPECT_FALSE(camera->pixelToRay(corner, ray));
    // The cosine of the double nearest pi / 2 is about 6e-17 and not 0, hence a bound instead of
    // equality.
    EXPECT_NEAR(ray.z(), 0.0, 1e-15);
    EXPECT_NEAR(ray.x() / ray.y(), 640.0 / 400.0, 1e-12);
    // The ratio above would also hold for the opposite direction; the sign settles which one it
    // is.
    EXPECT_LT(ray.x(), 0);
    EXPECT_FALSE(camera->isValidPixel(corner));
    EXPECT_TRUE(camera->isValidPixel({640, 0}));
    // A ray at exactly 90 degrees has z = 0 and is refused, although pixelToRay() can return an
    // angle of 90 degrees.
    EXPECT_FALSE(camera->rayToPixel({1, 0, 0}, pixel));
    EXPECT_FALSE(camera->rayToPixel({0, 0, -1}, pixel));

    api::CameraIntrinsics narrow = intrinsics(1, 400, 400, 640, 400, kKb4);
    // The field of view is the full angle, so 120 allows 60 degrees to each side of the axis: 59
    // passes and 61 does not.
    narrow.fieldOfView = 120;
    const auto limited = Camera::build(narrow, 1280, 800);
    EXPECT_TRUE(limited->rayToPixel(rayAt(59.0 / 180 * M_PI, 1.0), pixel));
    EXPECT_FALSE(limited->rayToPixel(rayAt(61.0 / 180 * M_PI, 1.0), pixel));
}

TEST(FisheyeCamera, JacobiansIncludingTheOpticalAxis) {
    const auto camera = Camera::build(intrinsics(1, 401.5, 400.25, 641.3, 399.7, kKb4), 1280, 800);
    const auto ideal = Camera::build(intrinsics(1, 401.5, 400.25, 641.3, 399.7), 1280, 800);
    std::mt19937 rng(9);
    // Random angles start at 0.01 to stay clear of the axis, which has its own cases below.
    std::uniform_real_distribution<double> theta(0.01, 1.5), phi(-M_PI, M_PI), length(0.5, 4.0);
    for (int i = 0; i < 300; ++i) {
        const double range = length(rng), azimuth = phi(rng), polar = theta(rng);
        const Eigen::Vector3d ray = rayAt(polar, azimuth) * range;
        EXPECT_LT(test::jacobianError(*camera, ray), 1e-6) << ray.transpose();
        EXPECT_LT(test::jacobianError(*ideal, ray), 1e-6) << ray.transpose();
    }
    // The first three rays have angles below 1e-7 and take the limit formulas in rayToPixel(). The
    // last has an angle of about 2e-7 and takes the general formula just outside that switch, so
    // both sides of it are covered.
    for (const Eigen::Vector3d &ray : {Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(1e-9, -3e-10, 1),
                                       Eigen::Vector3d(-4e-10, 2e-10, 2.5), Eigen::Vector3d(1e-7, 1e-7, 0.7)}) {
        EXPECT_LT(test::jacobianError(*camera, ray), 1e-6) << ray.transpose();
        Eigen::Vector2d pixel;
        Camera::Jacobian j;
        ASSERT_TRUE(camera->rayToPixel(ray, pixel, &j));
        ASSERT_TRUE(j.allFinite());
    }
}

TEST(FisheyeCamera, NonConvergenceWarnsOncePerCamera) {
    // A calibration that is not finite makes every inversion fail; the fallback
    // (theta = rd) is used and the warning appears once, not once per pixel.
    std::vector<double> broken = kKb4;
    // With k4 not a number maxRadius is not a number either, so rd > maxRadius is false for every
    // pixel. Each one goes on to undistort(), which returns -1 as soon as its angle stops being
    // finite.
    broken[3] = std::nan("");
    const auto camera = Camera::build(intrinsics(1, 400, 400, 640, 400, broken), 1280, 800);
    // Capturing starts after the build, so the log holds only what the pixelToRay() calls write.
    testing::internal::CaptureStderr();
    int successes = 0;
    for (int x = 0; x < 1280; x += 16) {
        Eigen::Vector3d ray;
        if (camera->pixelToRay(Eigen::Vector2d(x, 400), ray)) {
            ++successes;
            // Row 400 passes through the centre, so the radius is just the horizontal offset. At x
            // = 0 it is 1.6, past 90 degrees, and is still expected back unclamped because the
            // radius limit never applies here.
            EXPECT_NEAR(std::acos(ray.z()), std::abs(x - 640) / 400.0, 1e-12);
        }
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "Lumorix WARN: undistort() did not converge.\n");
    // 1280 / 16 = 80 columns: the fallback still counts as success.
    EXPECT_EQ(successes, 80);
}

TEST(FullKannalaBrandtCamera, RadialTermsEqualTheFourCoefficientModel) {
    const auto kb4 = Camera::build(intrinsics(1, 401.5, 400.25, 641.3, 399.7, kKb4), 1280, 800);
    const auto kb18 = Camera::build(intrinsics(1, 401.5, 400.25, 641.3, 399.7, radialOnly18(kKb4)), 1280, 800);
    ASSERT_EQ(kb18->getParameters().distortionCoefficients.size(), 18u);
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> theta(0.0, 1.5), phi(-M_PI, M_PI);
    for (int i = 0; i < 1000; ++i) {
        const double azimuth = phi(rng), polar = theta(rng);
        const Eigen::Vector3d ray = rayAt(polar, azimuth);
        Eigen::Vector2d a, b;
        ASSERT_TRUE(kb4->rayToPixel(ray, a));
        ASSERT_TRUE(kb18->rayToPixel(ray, b));
        EXPECT_LT((a - b).norm(), 1e-9);
    }
    // All 18 zero: the equidistant projection.
    const auto zero = Camera::build(intrinsics(1, 400, 400, 640, 400, std::vector<double>(18, 0.0)), 1280, 800);
    Eigen::Vector2d pixel;
    ASSERT_TRUE(zero->rayToPixel(rayAt(0.8, 0.0), pixel));
    // With all terms zero R is the angle and T is 0, so 0.8 lands 320 pixels right of the centre.
    EXPECT_NEAR(pixel.x(), 640 + 400 * 0.8, 1e-9);
    EXPECT_NEAR(pixel.y(), 400, 1e-9);
}

// The order is the one project() reads: c[0..3] are radial, c[4..6] pair with c[10..13] for the
// offset along the radius, and c[7..9] pair with c[14..17] for the offset across it.
std::vector<double> fullCoefficients() {
    //        k1     k2     k3     k4     l1    l2     l3     m1     m2    m3
    return {0.012, -0.035, 0.011, -0.0015, 0.002, -0.001, 0.0002, 0.001, 0.0005, -0.0001,
            //  i1   i2    i3    i4    j1   j2    j3    j4
            0.5, -0.3, 0.2, 0.1, 0.4, 0.2, -0.1, 0.3};
}

TEST(FullKannalaBrandtCamera, RoundTripAndJacobians) {
    const auto camera = Camera::build(intrinsics(1, 401.5, 400.25, 641.3, 399.7, fullCoefficients()), 1280, 800);
    int failures = -1;
    EXPECT_LT(test::roundTripError(*camera, 4, &failures), 1e-6);
    // The corners beyond 90 degrees (about a fifth of this image) have no ray.
    EXPECT_LT(failures, 320 * 200 / 4);
    // Rays far from the axis (distorted radius beyond 1) invert as well.
    for (double degrees : {60.0, 75.0, 85.0}) {
        const Eigen::Vector3d ray = rayAt(degrees / 180 * M_PI, 0.3);
        Eigen::Vector2d pixel;
        Eigen::Vector3d back;
        ASSERT_TRUE(camera->rayToPixel(ray, pixel));
        ASSERT_TRUE(camera->pixelToRay(pixel, back)) << degrees;
        // The Newton loop stops at a residual of 1e-5 or less, but applies that last step before
        // leaving, which brings the result well under this bound. Comparing directly needs both
        // rays at unit length.
        EXPECT_LT((back - ray).norm(), 1e-8);
    }
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> theta(0.01, 1.5), phi(-M_PI, M_PI), length(0.5, 4.0);
    for (int i = 0; i < 300; ++i) {
        const double range = length(rng), azimuth = phi(rng), polar = theta(rng);
        const Eigen::Vector3d ray = rayAt(polar, azimuth) * range;
        EXPECT_LT(test::jacobianError(*camera, ray), 1e-6) << ray.transpose();
    }
    // With radial terms only the map is smooth through the axis.
    const auto radial = Camera::build(intrinsics(1, 401.5, 400.25, 641.3, 399.7, radialOnly18(kKb4)), 1280, 800);
    // The first two rays lie within 1e-6 of the axis, where project() returns the identity. The
    // third has a sine of about 1.7e-6 and already uses the full chain rule.
    for (const Eigen::Vector3d &ray : {Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(1e-9, -3e-10, 1),
                                       Eigen::Vector3d(2e-6, 1e-6, 1.3), Eigen::Vector3d(0.3, -0.2, 0.9)}) {
        EXPECT_LT(test::jacobianError(*radial, ray, 1e-7), 1e-6) << ray.transpose();
    }
}

// Unlike FisheyeCamera, which writes a clamped ray when it returns false, this model assigns the
// ray only just before returning true. Callers may rely on the old value after a failure.
TEST(FullKannalaBrandtCamera, FailuresLeaveTheRayUntouched) {
    const auto camera = Camera::build(intrinsics(1, 400, 400, 640, 400, fullCoefficients()), 1280, 800);
    Eigen::Vector2d pixel;
    EXPECT_FALSE(camera->rayToPixel({1, 0, 0}, pixel));
    EXPECT_FALSE(camera->rayToPixel({0, 0, 0}, pixel));
    // Ten focal lengths off-centre asks for an angle far beyond 90 degrees.
    Eigen::Vector3d ray(7, 7, 7);
    EXPECT_FALSE(camera->pixelToRay({640 + 4000, 400}, ray));
    EXPECT_EQ(ray, Eigen::Vector3d(7, 7, 7));
    EXPECT_FALSE(camera->isValidPixel({640 + 4000, 400}));
    // Rejected by the finiteness test before the iteration starts.
    EXPECT_FALSE(camera->pixelToRay({std::nan(""), 400}, ray));
    EXPECT_EQ(ray, Eigen::Vector3d(7, 7, 7));
    EXPECT_TRUE(camera->isValidPixel({640, 400}));
}

}  // namespace
}  // namespace tracker
