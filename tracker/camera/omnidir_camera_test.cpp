// Omnidirectional and cylindrical cameras.

#include <cmath>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/ccalib/omnidir.hpp>

#include "tracker/camera/camera_models.hpp"
#include "tracker/camera/test_support.hpp"

namespace tracker {
namespace {

using test::intrinsics;
using test::rayAt;

// k1, k2, skew, xi, p1, p2
const std::vector<double> kOmni = {-0.21, 0.045, 0.35, 0.82, 4e-4, -6e-4};

// Checks both directions against an independent implementation: random points for the projection,
// then a diagonal line of pixels for the inverse.
TEST(OmnidirCamera, MatchesOpenCvOmnidir) {
    const auto camera = Camera::build(intrinsics(4, 702.5, 701.25, 641.3, 399.7, kOmni), 1280, 800);
    const cv::Matx33d K(702.5, kOmni[2], 641.3, 0, 701.25, 399.7, 0, 0, 1);
    // OpenCV takes k1, k2, p1, p2 here; the skew goes into K and xi is a separate argument, so the
    // six values of kOmni are split up.
    const cv::Matx14d D(kOmni[0], kOmni[1], kOmni[4], kOmni[5]);
    std::mt19937 rng(21);
    // Angles stop at 80 degrees from the axis. The length varies although the pixel depends on the
    // direction alone, so a missing normalization would show.
    std::uniform_real_distribution<double> theta(0.0, 80.0 / 180.0 * M_PI), phi(-M_PI, M_PI), length(0.2, 30.0);
    cv::Mat points(1, 10000, CV_64FC3);
    for (int i = 0; i < points.cols; ++i) {
        // Length, azimuth, then angle: one fixed order of the draws for every compiler.
        const double range = length(rng), azimuth = phi(rng), polar = theta(rng);
        const Eigen::Vector3d p = rayAt(polar, azimuth) * range;
        points.at<cv::Vec3d>(0, i) = cv::Vec3d(p.x(), p.y(), p.z());
    }
    cv::Mat expected;
    cv::omnidir::projectPoints(points, expected, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K, kOmni[3], D);
    // Collects the largest distance in pixels, which gives one verdict for the 10000 points
    // instead of one message per point.
    double worst = 0;
    for (int i = 0; i < points.cols; ++i) {
        const cv::Vec3d p = points.at<cv::Vec3d>(0, i);
        const cv::Vec2d e = expected.at<cv::Vec2d>(0, i);
        Eigen::Vector2d pixel;
        ASSERT_TRUE(camera->rayToPixel({p[0], p[1], p[2]}, pixel));
        worst = std::max(worst, (pixel - Eigen::Vector2d(e[0], e[1])).norm());
    }
    EXPECT_LT(worst, 1e-9);

    // The inverse against OpenCV's undistortion onto the unit sphere.
    cv::Mat pixels(1, 100, CV_64FC2), undistorted;
    // Runs from (300, 200) to (894, 596), passing near the principal point and staying clear of
    // the corners, where the inverse may have no solution.
    for (int i = 0; i < pixels.cols; ++i) pixels.at<cv::Vec2d>(0, i) = cv::Vec2d(300 + 6 * i, 200 + 4 * i);
    cv::omnidir::undistortPoints(pixels, undistorted, K, D, cv::Mat(1, 1, CV_64F, cv::Scalar(kOmni[3])),
                                 cv::Matx33d::eye());
    for (int i = 0; i < pixels.cols; ++i) {
        const cv::Vec2d px = pixels.at<cv::Vec2d>(0, i), u = undistorted.at<cv::Vec2d>(0, i);
        Eigen::Vector3d ray;
        ASSERT_TRUE(camera->pixelToRay({px[0], px[1]}, ray));
        // OpenCV's result is the perspective point of the sphere point.
        EXPECT_LT((Eigen::Vector2d(ray.x() / ray.z(), ray.y() / ray.z()) - Eigen::Vector2d(u[0], u[1])).norm(), 1e-6);
    }
}

TEST(OmnidirCamera, RoundTripAndJacobians) {
    const auto camera = Camera::build(intrinsics(4, 702.5, 701.25, 641.3, 399.7, kOmni), 1280, 800);
    int failures = -1;
    // Sampling every fourth pixel of 1280 x 800 gives 320 * 200 = 64000 samples, so the limit
    // below allows fewer than 3200 failures.
    EXPECT_LT(test::roundTripError(*camera, 4, &failures), 1e-6);
    // Only the far corners lie beyond the horizon of the sphere.
    EXPECT_LT(failures, 320 * 200 / 20);
    Eigen::Vector3d ray;
    // Row 400 passes almost through the principal point at 399.7, so the full width of the image
    // must have rays there.
    for (int x = 0; x < 1280; x += 8) EXPECT_TRUE(camera->pixelToRay(Eigen::Vector2d(x, 400), ray)) << x;
    std::mt19937 rng(22);
    // 1.4 rad is about 80 degrees. Lengths other than 1 matter because the Jacobian contains a
    // division by the length of the ray.
    std::uniform_real_distribution<double> theta(0.0, 1.4), phi(-M_PI, M_PI), length(0.5, 4.0);
    for (int i = 0; i < 300; ++i) {
        const double range = length(rng), azimuth = phi(rng), polar = theta(rng);
        const Eigen::Vector3d ray = rayAt(polar, azimuth) * range;
        EXPECT_LT(test::jacobianError(*camera, ray), 1e-6) << ray.transpose();
    }
}

// With xi = 0 the division by z + xi becomes the perspective division by z, so both models must
// agree in both directions.
TEST(OmnidirCamera, WithoutMirrorOrDistortionIsAPinhole) {
    const auto omni = Camera::build(intrinsics(4, 500, 510, 320, 240, {0, 0, 0, 0, 0, 0}), 640, 480);
    const auto pinhole = Camera::build(intrinsics(0, 500, 510, 320, 240), 640, 480);
    std::mt19937 rng(23);
    // Staying below 1.2 rad keeps z positive, as the pinhole model requires.
    std::uniform_real_distribution<double> theta(0.0, 1.2), phi(-M_PI, M_PI);
    for (int i = 0; i < 100; ++i) {
        const double azimuth = phi(rng), polar = theta(rng);
        const Eigen::Vector3d ray = rayAt(polar, azimuth) * 2.0;
        Eigen::Vector2d a, b;
        ASSERT_TRUE(omni->rayToPixel(ray, a));
        ASSERT_TRUE(pinhole->rayToPixel(ray, b));
        EXPECT_LT((a - b).norm(), 1e-9);
        Eigen::Vector3d ra, rb;
        ASSERT_TRUE(omni->pixelToRay(a, ra));
        ASSERT_TRUE(pinhole->pixelToRay(a, rb));
        EXPECT_LT((ra - rb).norm(), 1e-12);
    }
}

// Probes the limits of both mappings: rays that are too short, directions outside the field of
// view, and the largest accepted xi.
TEST(OmnidirCamera, DomainEdges) {
    const auto camera = Camera::build(intrinsics(4, 500, 500, 320, 240, kOmni), 640, 480);
    Eigen::Vector2d pixel;
    EXPECT_FALSE(camera->rayToPixel({1e-6, 0, 0}, pixel));        // squared length 1e-12
    // Straight backwards u.z is -1, which fails the field of view test.
    EXPECT_FALSE(camera->rayToPixel({0, 0, -1}, pixel));
    EXPECT_FALSE(camera->rayToPixel({1, 0, -0.01}, pixel));      // xi would allow it, the field of view does not
    // The squared length 4e-10 lies just above the limit of 1e-10, so a short ray still projects.
    EXPECT_TRUE(camera->rayToPixel({0, 0, 2e-5}, pixel));
    // A pixel whose sphere point lies behind the camera has no ray.
    Eigen::Vector3d ray(7, 7, 7);
    EXPECT_FALSE(camera->pixelToRay({320 + 500 * 40, 240}, ray));
    // A failed call must leave the caller's ray as it was.
    EXPECT_EQ(ray, Eigen::Vector3d(7, 7, 7));
    // The base pixel rule alone decides validity.
    EXPECT_TRUE(camera->isValidPixel({0, 0}));
    EXPECT_FALSE(camera->isValidPixel({-0.5, 0}));
    // xi = 1 is accepted.
    EXPECT_NE(Camera::build(intrinsics(4, 500, 500, 320, 240, {0, 0, 0, 1.0, 0, 0}), 640, 480), nullptr);
    // The coefficients come back in the order in which they were given, skew and xi included.
    EXPECT_EQ(camera->getParameters().distortionCoefficients, kOmni);
}

// Without a rotation the expected values can be worked out by hand: the column is cx + f * azimuth
// and the row is cy + f * height.
TEST(CylindricalCamera, AzimuthAndHeight) {
    const double f = 400, cx = 320, cy = 240;
    const auto camera = Camera::build(intrinsics(3, f, f, cx, cy), 640, 480);
    Eigen::Vector2d pixel;
    ASSERT_TRUE(camera->rayToPixel({1, 0, 1}, pixel));
    // The azimuth of (1, 0, 1) is pi / 4, so the column is 320 + 400 * 0.7854, about 634.16.
    EXPECT_NEAR(pixel.x(), cx + f * M_PI / 4, 1e-12);
    EXPECT_NEAR(pixel.y(), cy, 1e-12);
    Eigen::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay({cx + f * M_PI / 4, cy}, ray));
    EXPECT_LT((ray - Eigen::Vector3d(std::sqrt(0.5), 0, std::sqrt(0.5))).norm(), 1e-15);

    // Behind the camera: azimuth pi. Along the vertical axis: nothing.
    ASSERT_TRUE(camera->rayToPixel({0, 0, -1}, pixel));
    // atan2 takes the sign of pi from the sign of the zero x, so the test accepts a column on
    // either side.
    EXPECT_NEAR(std::abs(pixel.x() - cx), f * M_PI, 1e-9);
    EXPECT_FALSE(camera->rayToPixel({0, 1, 0}, pixel));

    // Columns outside the image are valid while the azimuth stays within 90 degrees.
    EXPECT_TRUE(camera->isValidPixel({-100, 240}));
    EXPECT_TRUE(camera->isValidPixel({cx + f * 1.5, 0}));
    EXPECT_FALSE(camera->isValidPixel({cx + f * 1.6, 240}));
    // Row 480 is the first one below the image, so it fails although its azimuth is fine.
    EXPECT_FALSE(camera->isValidPixel({100, 480}));
    ray = Eigen::Vector3d(7, 7, 7);
    EXPECT_FALSE(camera->pixelToRay({cx - f * 1.6, 240}, ray));
    EXPECT_EQ(ray, Eigen::Vector3d(7, 7, 7));
    EXPECT_TRUE(camera->getParameters().distortionCoefficients.empty());
    EXPECT_EQ(camera->getParameters().model, 3);
}

TEST(CylindricalCamera, RotationRoundTripAndJacobians) {
    // The tilted axis makes the matrix differ clearly from its transpose, so mixing up the two
    // directions would break the Jacobian check below.
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.3, -1, 0.2).normalized()).toRotationMatrix();
    const auto camera = Camera::build(intrinsics(3, 400, 410, 320, 240), 640, 480, &rotation);
    // Exact equality holds because the matrix is stored as given and not recomputed.
    EXPECT_EQ(camera->getRectificationRotation(), rotation);
    for (int y = -50; y < 530; y += 20) {
        // Azimuths run from -1.3 rad at column -200 to 1.25 rad at column 820, within the limit.
        // Rows outside the image are fine because pixelToRay does not check them.
        for (int x = -200; x < 840; x += 20) {
            Eigen::Vector3d ray;
            Eigen::Vector2d back;
            ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(x, y), ray));
            ASSERT_TRUE(camera->rayToPixel(ray, back));
            EXPECT_LT((back - Eigen::Vector2d(x, y)).norm(), 1e-9);
            EXPECT_LT(test::jacobianError(*camera, ray), 1e-6);
        }
    }
}

}  // namespace
}  // namespace tracker
