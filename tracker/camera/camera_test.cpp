// Camera factory, common operations, pinhole and Brown-Conrady models.

#include "tracker/camera/camera.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "tracker/camera/camera_models.hpp"
#include "tracker/camera/test_support.hpp"

namespace tracker {
namespace {

using test::intrinsics;

// Eight coefficients in OpenCV's order k1, k2, p1, p2, k3, k4, k5, k6. The OpenCV comparison below
// hands the same list to both sides, so the order must stay.
const std::vector<double> kBrownConrady = {-0.12, 0.03, 2.5e-4, -3e-4, -0.002, 0.01, -0.005, 0.001};

// Each case runs the factory in a death test and matches the text it prints before it ends the
// process. Pairs that differ only in the rotation pin the order of the checks: seven coefficients
// for model 2 give 102, but 137 once a rotation is passed as well.
TEST(CameraFactory, FatalCasesCarryTheirMessages) {
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()).toRotationMatrix();
    // Only the fourth coefficient, xi, varies. The cases put it just outside either end of the
    // range 0 to 1, so that no other check can be the one that fires.
    auto omni = [](double xi) { return std::vector<double>{0.0, 0.0, 0.0, xi, 0.0, 0.0}; };
    struct Case {
        const char *name;
        int model;
        std::vector<double> coefficients;
        bool withRotation;
        int width;
        const char *message;
    };
    // The line break at the end of a numbered message is part of the pattern: without it, "x:77"
    // would also match a longer number such as 770.
    const Case cases[] = {
        {"pinhole seven coefficients", 0, std::vector<double>(7, 0.0), false, 640, "x:77\n"},
        {"pinhole single non-zero", 0, {0.1}, false, 640, "x:77\n"},
        {"pinhole two coefficients", 0, {0.1, 0.0}, false, 640, "x:77\n"},
        {"brown-conrady seven", 2, std::vector<double>(7, 0.0), false, 640, "x:102\n"},
        {"brown-conrady rotation before count", 2, std::vector<double>(7, 0.0), true, 640, "x:137\n"},
        {"model 0 eight with rotation", 0, std::vector<double>(8, 0.0), true, 640, "x:137\n"},
        {"omnidir five", 4, std::vector<double>(5, 0.0), false, 640, "x:88\n"},
        {"omnidir rotation before count", 4, std::vector<double>(5, 0.0), true, 640, "x:161\n"},
        {"omnidir xi above one", 4, omni(1.0001), false, 640, "x:97\n"},
        {"omnidir xi negative", 4, omni(-0.0001), false, 640, "x:97\n"},
        {"kb4 rotation", 1, {0.1, 0.01, 0.0, 0.0}, true, 640, "x:530\n"},
        {"kb18 rotation", 1, std::vector<double>(18, 0.0), true, 640, "x:530\n"},
        {"unknown model", 5, {}, false, 640, "unrecognized camera model 5\n"},
        {"negative model", -1, {}, false, 640, "unrecognized camera model -1\n"},
        {"zero width", 0, {}, false, 0, "camera image size 0 x 480 is not positive"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const api::CameraIntrinsics in = intrinsics(c.model, 500, 500, 320, 240, c.coefficients);
        EXPECT_DEATH(Camera::build(in, c.width, 480, c.withRotation ? &rotation : nullptr),
                     std::string("Lumorix ERROR: ") + c.message);
    }
}

// Checks which model a code and a coefficient count lead to by reading back the record of the
// built camera, which can differ from the record that went in.
TEST(CameraFactory, SelectsModelsByCodeAndCoefficientCount) {
    struct Case {
        int model;
        std::vector<double> coefficients;
        int expectedModel;
        std::size_t expectedCount;
    };
    // Three rows change on the way: model 0 with eight coefficients becomes model 2, model 1
    // without coefficients reports four, and model 3 drops the two it was given.
    const Case cases[] = {
        {0, {}, 0, 0},
        {0, {0.0}, 0, 1},
        {0, {0.1, 0.01, 0.001}, 0, 3},
        {0, kBrownConrady, 2, 8},
        {2, kBrownConrady, 2, 8},
        {1, {0.1, 0.01, 0.001, 0.0001}, 1, 4},
        {1, std::vector<double>(18, 0.0), 1, 18},
        {1, {}, 1, 4},
        {3, {1.0, 2.0}, 3, 0},
        {4, {0.1, 0.01, 0.5, 0.8, 0.001, 0.002}, 4, 6},
    };
    for (const Case &c : cases) {
        const auto camera = Camera::build(intrinsics(c.model, 500, 510, 320, 240, c.coefficients), 640, 480);
        const api::CameraIntrinsics p = camera->getParameters();
        EXPECT_EQ(p.model, c.expectedModel);
        EXPECT_EQ(p.distortionCoefficients.size(), c.expectedCount);
        EXPECT_EQ(p.focalLengthX, 500);
        EXPECT_EQ(p.focalLengthY, 510);
        EXPECT_EQ(p.principalPointX, 320);
        EXPECT_EQ(p.principalPointY, 240);
        // The single focal length is the mean of both axes: (500 + 510) / 2 = 505.
        EXPECT_DOUBLE_EQ(camera->getFocalLength(), 505);
        int w = 0, h = 0;
        camera->getImageSize(w, h);
        EXPECT_EQ(w, 640);
        EXPECT_EQ(h, 480);
    }
}

// A pixel counts as valid when its rounded position is in the image. So -0.49 rounds to column 0
// and passes, -0.5 rounds to -1 and fails, and 639.5 rounds to 640, one past the last column. NaN
// must fail too.
TEST(CameraBase, IsValidPixelRoundsHalvesAwayFromZero) {
    const auto camera = Camera::build(intrinsics(0, 500, 500, 320, 240), 640, 480);
    EXPECT_TRUE(camera->isValidPixel({-0.49, 0}));
    EXPECT_FALSE(camera->isValidPixel({-0.5, 0}));
    EXPECT_TRUE(camera->isValidPixel({639.49, 479.49}));
    EXPECT_FALSE(camera->isValidPixel({639.5, 0}));
    EXPECT_FALSE(camera->isValidPixel({0, 479.5}));
    EXPECT_FALSE(camera->isValidPixel({std::nan(""), 0}));
}

TEST(CameraBase, PixelToNormalized) {
    const auto camera = Camera::build(intrinsics(0, 500, 400, 320, 240), 640, 480);
    // The start value is far from both expected results, so a call that returned true without
    // writing would be noticed.
    Eigen::Vector2d n(9, 9);
    ASSERT_TRUE(camera->pixelToNormalized({320, 240}, n));
    EXPECT_NEAR(n.norm(), 0.0, 1e-15);
    // (820 - 320) / 500 = 1 and (640 - 240) / 400 = 1. The pixel lies outside the 640 x 480 image,
    // which shows that the conversion does not depend on the image bounds.
    ASSERT_TRUE(camera->pixelToNormalized({820, 640}, n));
    EXPECT_NEAR(n.x(), 1.0, 1e-12);
    EXPECT_NEAR(n.y(), 1.0, 1e-12);

    // A rectification rotation of 120 degrees turns rays of the image edge
    // backwards: pixelToRay succeeds, the normalized point does not exist.
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(2.1, Eigen::Vector3d::UnitY()).toRotationMatrix();
    // The principal point's ray (0, 0, 1) turns to z = cos(2.1), about -0.5, so there is no point
    // on the plane z = 1 to divide down to.
    const auto rotated = Camera::build(intrinsics(0, 500, 500, 320, 240), 640, 480, &rotation);
    Eigen::Vector3d ray;
    ASSERT_TRUE(rotated->pixelToRay({320, 240}, ray));
    EXPECT_LT(ray.z(), 0.0);
    EXPECT_FALSE(rotated->pixelToNormalized({320, 240}, n));
}

// The record a camera returns must be complete enough to build an equal camera. The intrinsics
// differ between the axes and the principal point is off centre, so swapped fields would show up.
TEST(CameraBase, ParametersRebuildTheSameMapping) {
    const std::vector<api::CameraIntrinsics> all = {
        intrinsics(0, 500, 505, 322, 241, {0.1, 0.01, 0.001}),
        intrinsics(2, 500, 505, 322, 241, kBrownConrady),
        intrinsics(1, 500, 505, 322, 241, {0.05, -0.01, 0.002, -0.0003}),
        intrinsics(1, 500, 505, 322, 241, {0.05, -0.01}),
        intrinsics(4, 500, 505, 322, 241, {-0.1, 0.02, 0.5, 0.7, 0.001, -0.002}),
        intrinsics(3, 500, 505, 322, 241),
    };
    for (const api::CameraIntrinsics &in : all) {
        const auto a = Camera::build(in, 640, 480);
        const auto b = Camera::build(a->getParameters(), 640, 480);
        for (const Eigen::Vector2d &pixel : {Eigen::Vector2d(10, 20), Eigen::Vector2d(600, 400)}) {
            Eigen::Vector3d ra, rb;
            ASSERT_EQ(a->pixelToRay(pixel, ra), b->pixelToRay(pixel, rb));
            // At 1e-15 there is room for a few rounding steps of a unit vector only, so the
            // parameters have to come back practically unchanged.
            EXPECT_LT((ra - rb).norm(), 1e-15) << "model " << in.model;
        }
    }
}

// Compares projections with OpenCV as an independent reference, on random points in front of the
// camera. The fixed seed makes a failure repeatable.
TEST(PinholeCamera, MatchesOpenCvProjection) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> ux(-0.7, 0.7), uy(-0.5, 0.5), uz(0.5, 20.0);
    struct Setup {
        int model;
        std::vector<double> ours;
        std::vector<double> opencv;
    };
    // The three-coefficient model has radial terms only. OpenCV expects the tangential pair in
    // third and fourth place, so those are zero and our third value moves to the fifth place.
    const Setup setups[] = {
        {0, {}, {0, 0, 0, 0, 0}},
        {0, {-0.2, 0.05, -0.004}, {-0.2, 0.05, 0, 0, -0.004}},
        {2, kBrownConrady, kBrownConrady},
    };
    for (const Setup &s : setups) {
        const auto camera = Camera::build(intrinsics(s.model, 640.5, 641.25, 643.7, 362.1, s.ours), 1280, 720);
        const cv::Matx33d K(640.5, 0, 643.7, 0, 641.25, 362.1, 0, 0, 1);
        std::vector<cv::Point3d> points;
        for (int i = 0; i < 10000; ++i) {
            // The components of a point are drawn last first, in one fixed order for every compiler.
            const double z = uz(rng);
            // Scaling by z keeps x / z within 0.7 and y / z within 0.5 at any depth, so near and
            // far points cover the same part of the view.
            const double y = uy(rng) * z, x = ux(rng) * z;
            points.emplace_back(x, y, z);
        }
        std::vector<cv::Point2d> expected;
        // Zero rotation and translation keep the points in the camera's own frame, the one
        // rayToPixel takes them in.
        cv::projectPoints(points, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K, s.opencv, expected);
        double worst = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            Eigen::Vector2d pixel;
            ASSERT_TRUE(camera->rayToPixel({points[i].x, points[i].y, points[i].z}, pixel));
            worst = std::max(worst, (pixel - Eigen::Vector2d(expected[i].x, expected[i].y)).norm());
        }
        EXPECT_LT(worst, 1e-9) << "model " << s.model << " with " << s.ours.size() << " coefficients";
    }
}

TEST(PinholeCamera, RoundTripOverTheImage) {
    for (const auto &in : {intrinsics(0, 640, 640, 640, 360, {0.1, 0.01, 0.001}),
                           intrinsics(0, 640, 640, 640, 360, {-0.2, 0.05, -0.004}),
                           intrinsics(2, 640, 640, 640, 360, kBrownConrady)}) {
        const auto camera = Camera::build(in, 1280, 720);
        // Starting at -1 tells a helper that never wrote its failure count from one that counted
        // zero failures.
        int failures = -1;
        EXPECT_LT(test::roundTripError(*camera, 4, &failures), 1e-6);
        EXPECT_EQ(failures, 0);
    }
}

// Compares the analytic Jacobians with numeric ones, with and without a rectification rotation.
// The rotated camera checks that the chain rule includes the rotation, which the plain one cannot
// reveal.
TEST(PinholeCamera, JacobiansMatchFiniteDifferences) {
    const Eigen::Matrix3d rotation =
        (Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(-0.1, Eigen::Vector3d::UnitX()))
            .toRotationMatrix();
    const auto plain = Camera::build(intrinsics(0, 500, 480, 320, 240, {0.1, 0.01, 0.001}), 640, 480);
    const auto rotated = Camera::build(intrinsics(0, 500, 480, 320, 240, {0.1, 0.01, 0.001}), 640, 480, &rotation);
    const auto bc = Camera::build(intrinsics(2, 500, 480, 320, 240, kBrownConrady), 640, 480);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-0.5, 0.5), z(0.5, 3.0);
    for (int i = 0; i < 200; ++i) {
        const double depth = z(rng);
        const double y = u(rng) * depth, x = u(rng) * depth;
        const Eigen::Vector3d ray(x, y, depth);
        EXPECT_LT(test::jacobianError(*plain, ray), 1e-6);
        EXPECT_LT(test::jacobianError(*rotated, ray), 1e-6);
        EXPECT_LT(test::jacobianError(*bc, ray), 1e-6);
    }
    // Undistorted, on the axis: [fx 0 0; 0 fy 0].
    const auto ideal = Camera::build(intrinsics(0, 500, 480, 320, 240), 640, 480);
    Eigen::Vector2d pixel;
    Camera::Jacobian j;
    ASSERT_TRUE(ideal->rayToPixel({0, 0, 1}, pixel, &j));
    EXPECT_EQ(pixel, Eigen::Vector2d(320, 240));
    Camera::Jacobian expected;
    // The derivatives of fx * x / z are fx / z, 0 and -fx * x / z^2. At (0, 0, 1) that is 500, 0,
    // 0, and the second row follows likewise with 480.
    expected << 500, 0, 0, 0, 480, 0;
    EXPECT_LT((j - expected).norm(), 1e-12);
}

TEST(PinholeCamera, RotationAppliesToRaysOnly) {
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    const auto plain = Camera::build(intrinsics(0, 500, 500, 320, 240, {0.1, 0.01, 0.001}), 640, 480);
    const auto rotated = Camera::build(intrinsics(0, 500, 500, 320, 240, {0.1, 0.01, 0.001}), 640, 480, &rotation);
    const Eigen::Vector2d pixel(100, 400);
    Eigen::Vector3d a, b;
    Eigen::Vector2d back;
    ASSERT_TRUE(plain->pixelToRay(pixel, a));
    ASSERT_TRUE(rotated->pixelToRay(pixel, b));
    // The rotation is applied after unprojection, so the rotated camera's ray is the plain ray
    // turned by it. rayToPixel has to undo the turn first to get back to the same pixel.
    EXPECT_LT((b - rotation * a).norm(), 1e-14);
    ASSERT_TRUE(rotated->rayToPixel(b, back));
    EXPECT_LT((back - pixel).norm(), 1e-6);
    EXPECT_LT((rotated->getRectificationRotation() - rotation).norm(), 1e-15);
    // The record describes the camera without its rotation.
    const api::CameraIntrinsics p = rotated->getParameters();
    EXPECT_EQ(p.distortionCoefficients, std::vector<double>({0.1, 0.01, 0.001}));

    // A rotation within 1e-8 of the identity is ignored.
    Eigen::Matrix3d nearIdentity = Eigen::Matrix3d::Identity();
    // One entry off by 5e-9 is below the threshold, and the camera must then report the exact
    // identity, not this matrix.
    nearIdentity(0, 1) = 5e-9;
    const auto ignored = Camera::build(intrinsics(0, 500, 500, 320, 240), 640, 480, &nearIdentity);
    EXPECT_EQ(ignored->getRectificationRotation(), Eigen::Matrix3d::Identity());
}

TEST(PinholeCamera, RefusesRaysBehindOrBeside) {
    for (const auto &in : {intrinsics(0, 500, 500, 320, 240), intrinsics(2, 500, 500, 320, 240, kBrownConrady)}) {
        const auto camera = Camera::build(in, 640, 480);
        Eigen::Vector2d pixel;
        EXPECT_FALSE(camera->rayToPixel({0, 0, -1}, pixel));
        // A ray at right angles to the axis has z = 0, the limit case: dividing by z would give no
        // finite pixel.
        EXPECT_FALSE(camera->rayToPixel({1, 0, 0}, pixel));
    }
    // A single coefficient is accepted when it is zero, while a single 0.1 is fatal in the factory
    // test. The zero is kept in the record rather than dropped.
    const auto single = Camera::build(intrinsics(0, 500, 500, 320, 240, {0.0}), 640, 480);
    EXPECT_EQ(single->getParameters().distortionCoefficients, std::vector<double>({0.0}));
    Eigen::Vector3d ray;
    ASSERT_TRUE(single->pixelToRay({320, 240}, ray));
    EXPECT_EQ(ray, Eigen::Vector3d(0, 0, 1));
}

TEST(PinholeCamera, NoNonFiniteRayIsReportedAsSuccess) {
    // c = 1 - r2 / 3 folds at r = 1: Newton meets det J near 0 there and may
    // run off. Whatever it finds, no ray it reports may be non-finite.
    const auto folded = Camera::build(intrinsics(0, 100, 100, 320, 240, {-1.0 / 3.0, 0.0, 0.0}), 640, 480);
    Eigen::Vector3d ray(7, 7, 7);
    for (int y = 0; y < 480; y += 4) {
        for (int x = 0; x < 640; x += 4) {
            // Failure is acceptable at any pixel here; only the rays reported as success are
            // checked, for finite values and unit length.
            if (folded->pixelToRay(Eigen::Vector2d(x, y), ray)) {
                ASSERT_TRUE(ray.allFinite());
                EXPECT_NEAR(ray.norm(), 1.0, 1e-12);
            }
        }
    }
    // A degenerate calibration (zero focal length) and a NaN pixel have no ray;
    // the output is left as it was.
    ray = Eigen::Vector3d(7, 7, 7);
    // The loop above overwrote the marker value, so it was set again. It has to survive all three
    // failing calls that follow, which the last line checks at once.
    const auto degenerate = Camera::build(intrinsics(0, 0, 0, 320, 240), 640, 480);
    EXPECT_FALSE(degenerate->pixelToRay({100, 100}, ray));
    EXPECT_FALSE(folded->pixelToRay({std::nan(""), 100}, ray));
    const auto bc = Camera::build(intrinsics(2, 500, 500, 320, 240, kBrownConrady), 640, 480);
    EXPECT_FALSE(bc->pixelToRay({std::nan(""), 100}, ray));
    EXPECT_EQ(ray, Eigen::Vector3d(7, 7, 7));
}

TEST(BrownConradyCamera, FieldOfViewLimits) {
    api::CameraIntrinsics in = intrinsics(2, 500, 500, 320, 240, std::vector<double>(8, 0.0));
    // The field of view is the full angle, so rays up to 45 degrees from the axis are inside. The
    // two test rays lie one degree on either side of that limit.
    in.fieldOfView = 90;
    const auto camera = Camera::build(in, 640, 480);
    const double inside = 44.0 / 180.0 * M_PI, outside = 46.0 / 180.0 * M_PI;
    Eigen::Vector2d pixel;
    EXPECT_TRUE(camera->rayToPixel({std::sin(inside), 0, std::cos(inside)}, pixel));
    EXPECT_FALSE(camera->rayToPixel({std::sin(outside), 0, std::cos(outside)}, pixel));
    // The pixel of a 46-degree ray: pixelToRay writes the ray but reports false.
    const Eigen::Vector2d beyond(320 + 500 * std::tan(outside), 240);
    Eigen::Vector3d ray = Eigen::Vector3d::Zero();
    EXPECT_FALSE(camera->pixelToRay(beyond, ray));
    // The ray started as zero, whose arc cosine would be 90 degrees, so this also proves that the
    // ray was written although the call failed.
    EXPECT_NEAR(std::acos(ray.z()), outside, 1e-9);
    // The default field of view bounds nothing in front of the camera.
    const auto wide = Camera::build(intrinsics(2, 500, 500, 320, 240, std::vector<double>(8, 0.0)), 640, 480);
    // The slope of 1000 is an angle of about 89.94 degrees, just short of the plane beside the
    // camera. The pixel of the next line has the same slope.
    EXPECT_TRUE(wide->rayToPixel({1, 0, 1e-3}, pixel));
    EXPECT_TRUE(wide->pixelToRay({320 + 500 * 1e3, 240}, ray));
}

}  // namespace
}  // namespace tracker
