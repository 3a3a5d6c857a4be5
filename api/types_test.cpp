/*
 * Checks the public pose, camera and feature types against Eigen as an independent reference,
 * along with the GNSS accuracy formulas. Most geometry tests go round a loop, such as quaternion
 * to matrix and back or pixel to ray to pixel, and compare the end with the start. Values that are
 * merely copied are compared exactly, computed ones within a tolerance. The tests share the small
 * conversion helpers at the top but no state, and each random generator has a fixed seed, so a
 * failure repeats on the next run.
 */
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "api/feature_conversion.hpp"
#include "lumorix/camera.hpp"
#include "lumorix/types.hpp"
#include "odometry/records/gnss_accuracy.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/public_camera.hpp"
#include "tracker/camera/test_support.hpp"

namespace {

using RowMajor4 = Eigen::Matrix<double, 4, 4, Eigen::RowMajor>;

// Eigen stores matrices by column unless told otherwise, so the sixteen doubles are mapped as
// row-major. The returned matrix is a copy and does not refer to m.
Eigen::Matrix4d toEigen(const lumorix::Matrix4d &m) { return Eigen::Map<const RowMajor4>(&m[0][0]); }

// The public quaternion lists w last, while Eigen's four-argument constructor takes it first.
lumorix::Quaternion toPublic(const Eigen::Quaterniond &q) { return {q.x(), q.y(), q.z(), q.w()}; }

// A random unit quaternion, its components drawn z, y, x, w in a fixed
// order, so that every compiler makes the same ones.
Eigen::Quaterniond randomUnitQuaternion(std::mt19937 &random, std::normal_distribution<double> &normal) {
    // Declarators of one statement are evaluated left to right, but constructor arguments in
    // parentheses have no fixed order. Only a single draw is therefore left inside the constructor
    // call below.
    const double z = normal(random), y = normal(random), x = normal(random);
    return Eigen::Quaterniond(normal(random), x, y, z).normalized();
}

// Which branch of the matrix-to-quaternion conversion a rotation takes: 0 for a
// positive trace, else 1 + the index of the largest diagonal element.
int branchOf(const Eigen::Matrix3d &r) {
    // For a unit quaternion the trace is 4w² − 1, so this branch is taken when |w| is above 0.5.
    if (r.trace() > 0.0) return 0;
    // Strict comparisons keep the lower index on a tie: a diagonal of three equal values gives i =
    // 0 and so branch 1.
    int i = r(1, 1) > r(0, 0) ? 1 : 0;
    if (r(2, 2) > r(i, i)) i = 2;
    return 1 + i;
}

TEST(Pose, AsMatrixMatchesTheRotationOfTheQuaternion) {
    std::mt19937 random(7);
    std::normal_distribution<double> normal;
    for (int n = 0; n < 100; ++n) {
        const Eigen::Quaterniond q = randomUnitQuaternion(random, normal);
        // Braced initialisers are evaluated in order, which keeps the draws for x, y and z in a
        // fixed sequence.
        lumorix::Pose pose{1.5, {normal(random), normal(random), normal(random)}, toPublic(q)};
        const Eigen::Matrix4d m = toEigen(pose.asMatrix());
        EXPECT_TRUE((m.topLeftCorner<3, 3>().isApprox(q.toRotationMatrix(), 1e-14)));
        // The position must come through unrounded, hence equality here and a tolerance for the
        // rotation block.
        EXPECT_EQ(Eigen::Vector3d(m.topRightCorner<3, 1>()), Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z));
        EXPECT_EQ(m.row(3), Eigen::RowVector4d(0, 0, 0, 1));
    }
    // The quaternion is used as it is: all zero gives an all-zero rotation block.
    lumorix::Pose zero;
    EXPECT_TRUE((toEigen(zero.asMatrix()).topLeftCorner<3, 3>().isZero(0.0)));
}

TEST(Pose, FromMatrixInvertsAsMatrixOnEveryBranch) {
    std::mt19937 random(11);
    std::normal_distribution<double> normal;
    // Counts how often each branch is met, so that the test fails if its data stop covering one of
    // them.
    int branches[4] = {0, 0, 0, 0};
    std::vector<Eigen::Quaterniond> quaternions;
    for (int n = 0; n < 10000; ++n) {
        quaternions.push_back(randomUnitQuaternion(random, normal));
    }
    // Half turns about each axis sit exactly on the branch boundaries.
    const Eigen::Vector3d axes[] = {Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), Eigen::Vector3d::UnitZ(),
                                    Eigen::Vector3d(1, 1, 1).normalized()};
    for (const Eigen::Vector3d &axis : axes) {
        // A half turn has w = cos(π/2), zero up to rounding, so the trace is about −1 and the
        // conversion has to start from a diagonal element. About the x axis the diagonal is (1,
        // −1, −1), which is branch 1.
        quaternions.push_back(Eigen::Quaterniond(Eigen::AngleAxisd(M_PI, axis)));
    }
    for (const Eigen::Quaterniond &q : quaternions) {
        const lumorix::Pose pose{42.0, {1.0, -2.0, 3.0}, toPublic(q)};
        const lumorix::Pose back = lumorix::Pose::fromMatrix(pose.time, pose.asMatrix());
        ++branches[branchOf(q.toRotationMatrix())];
        EXPECT_EQ(back.time, 42.0);
        EXPECT_EQ(back.position.x, 1.0);
        EXPECT_EQ(back.position.y, -2.0);
        EXPECT_EQ(back.position.z, 3.0);
        const Eigen::Vector4d a(q.w(), q.x(), q.y(), q.z());
        const Eigen::Vector4d b(back.orientation.w, back.orientation.x, back.orientation.y, back.orientation.z);
        // q and −q are the same rotation and the conversion may return either, so the smaller of
        // the two distances counts. The assertion ends the test at the first mismatch instead of
        // reporting thousands.
        ASSERT_LT(std::min((a - b).lpNorm<Eigen::Infinity>(), (a + b).lpNorm<Eigen::Infinity>()), 1e-12)
            << a.transpose() << " / " << b.transpose();
    }
    for (int branch : branches) EXPECT_GT(branch, 100);
}

TEST(Pose, FromMatrixTakesRotationsWithinTheToleranceAndRefusesTheRest) {
    const Eigen::Matrix3d r = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    // Builds a transform around any 3x3 block, rotation or not, with the translation (0.5, 1.0,
    // 1.5) and a regular last row.
    const auto transform = [](const Eigen::Matrix3d &block) {
        lumorix::Matrix4d m{};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) m[i][j] = block(i, j);
            m[i][3] = 0.5 * (i + 1);
        }
        m[3][3] = 1.0;
        return m;
    };
    // Scaled by s, RᵀR − I has s² − 1 on its diagonal: inside the tolerance
    // the pose is the rotation itself (a unit quaternion), beyond it refused.
    const lumorix::Pose inside = lumorix::Pose::fromMatrix(3.0, transform(1.0004 * r));
    const lumorix::Quaternion &q = inside.orientation;
    EXPECT_NEAR(std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w), 1.0, 1e-15);
    const Eigen::Matrix3d back = toEigen(inside.asMatrix()).topLeftCorner<3, 3>();
    EXPECT_LT((back.transpose() * back - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-12);
    // Dropping the scale moves an element by at most about 0.0004, as no element of a rotation
    // exceeds 1 in size.
    EXPECT_LT((back - 1.0004 * r).cwiseAbs().maxCoeff(), lumorix::Pose::kRotationTolerance);
    EXPECT_EQ(inside.position.z, 1.5);

    Eigen::Matrix3d sheared = r;
    // One changed element tilts a column: the off-diagonal of RᵀR becomes about 0.0078, well over
    // the tolerance.
    sheared(0, 1) += 0.01;
    // Flipping the middle column keeps the columns orthonormal, so RᵀR is still the identity and
    // only the determinant tells this matrix from a rotation.
    const Eigen::Matrix3d reflection = r * Eigen::Vector3d(1, -1, 1).asDiagonal();
    struct Case {
        const char *name;
        lumorix::Matrix4d matrix;
        const char *message;
    };
    std::vector<Case> cases = {
        {"scaled", transform(1.0006 * r), "the upper-left 3x3 block is not a rotation (tolerance 0.001"},
        {"sheared", transform(sheared), "the upper-left 3x3 block is not a rotation"},
        {"zero", transform(Eigen::Matrix3d::Zero()), "the upper-left 3x3 block is not a rotation"},
        {"reflection", transform(reflection), "is a reflection, not a rotation: its determinant is -1"},
        {"nan", transform(r), "not finite: nan"},
        {"inf", transform(r), "not finite: inf"},
    };
    // The indices follow the order of the list above. The NaN goes into the rotation block and the
    // infinity into the translation, so both parts are covered.
    cases[4].matrix[2][1] = std::nan("");
    cases[5].matrix[0][3] = INFINITY;
    for (const Case &c : cases) {
        try {
            lumorix::Pose::fromMatrix(0.0, c.matrix);
            ADD_FAILURE() << c.name << " was taken";
        } catch (const std::invalid_argument &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
        // The SDK's own conversion of composed transforms never throws.
        EXPECT_NO_THROW(lumorix::detail::poseOfMatrix(0.0, c.matrix)) << c.name;
    }
}

TEST(CameraPose, WorldToCameraInvertsCameraToWorld) {
    std::mt19937 random(3);
    std::normal_distribution<double> normal;
    for (int n = 0; n < 100; ++n) {
        const Eigen::Quaterniond q(randomUnitQuaternion(random, normal));
        lumorix::CameraPose cameraPose;
        cameraPose.pose = {0.0, {10 * normal(random), 10 * normal(random), normal(random)}, toPublic(q)};
        // World-to-camera is applied last, so the product maps camera coordinates to the world and
        // back and must be the identity.
        const Eigen::Matrix4d product =
            toEigen(cameraPose.getWorldToCameraMatrix()) * toEigen(cameraPose.getCameraToWorldMatrix());
        EXPECT_TRUE(product.isApprox(Eigen::Matrix4d::Identity(), 1e-12)) << product;
        EXPECT_EQ(cameraPose.getPosition().x, cameraPose.pose.position.x);
    }
}

TEST(Camera, BuildPinholeIntrinsicAndOpenGlMatrices) {
    const lumorix::Matrix3d k = {{{500, 0, 320}, {0, 500, 240}, {0, 0, 1}}};
    const std::unique_ptr<lumorix::Camera> camera = lumorix::Camera::buildPinhole(k, 640, 480);
    EXPECT_EQ(camera->getIntrinsicMatrix(), k);
    const lumorix::Matrix4d gl = camera->getProjectionMatrixOpenGL(0.1, 100.0);
    // With the principal point in the image centre the offsets vanish. The first element is 2 ·
    // 500 / 640 = 1.5625, and the second is negative because image y points down. Depth uses (far
    // + near) / (far − near) = 100.1 / 99.9 and −2 · far · near / (far − near) = −20 / 99.9. The
    // last row copies z into w, as the camera looks along +z.
    const lumorix::Matrix4d expected = {{{1.5625, 0, 0, 0},
                                         {0, -500.0 / 240.0, 0, 0},
                                         {0, 0, 100.1 / 99.9, -20.0 / 99.9},
                                         {0, 0, 1, 0}}};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(gl[r][c], expected[r][c], 1e-15) << r << "," << c;
    }
    // Elements other than the focal lengths and the principal point are ignored.
    const lumorix::Matrix3d skewed = {{{500, 7, 300}, {3, 400, 200}, {5, 6, 9}}};
    EXPECT_EQ(lumorix::Camera::buildPinhole(skewed, 640, 480)->getIntrinsicMatrix(),
              (lumorix::Matrix3d{{{500, 0, 300}, {0, 400, 200}, {0, 0, 1}}}));
}

// Pixel -> world ray -> a point on it -> pixel, through a posed camera.
TEST(CameraPose, PixelToWorldAndBackRoundTrips) {
    struct Case {
        const char *name;
        std::shared_ptr<const lumorix::Camera> camera;
        double tolerance;
    };
    const Case cases[] = {
        {"pinhole", lumorix::Camera::buildPinhole({{{450, 0, 330}, {0, 460, 235}, {0, 0, 1}}}, 640, 480), 1e-6},
        {"kannala-brandt",
         std::make_shared<tracker::PublicCamera>(tracker::Camera::build(
             tracker::test::intrinsics(1, 400, 400, 640, 400, tracker::test::kKb4), 1280, 800)),
         1e-5},
    };
    std::mt19937 random(5);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<float> unit(0.2f, 0.8f);
    std::uniform_real_distribution<double> depth(0.5, 30.0);
    for (const Case &c : cases) {
        const lumorix::Matrix3d k = c.camera->getIntrinsicMatrix();
        lumorix::CameraPose cameraPose;
        cameraPose.camera = c.camera;
        for (int n = 0; n < 500; ++n) {
            const Eigen::Quaterniond q(randomUnitQuaternion(random, normal));
            cameraPose.pose = {0.0, {normal(random), normal(random), normal(random)}, toPublic(q)};
            // Twice the principal point stands in for the image size, so pixels stay away from the
            // borders: for 330 the x range is 132 to 528.
            const lumorix::PixelCoordinates pixel{unit(random) * float(2 * k[0][2]), unit(random) * float(2 * k[1][2])};
            lumorix::Vector3d origin, direction;
            ASSERT_TRUE(cameraPose.pixelToWorld(pixel, origin, direction)) << c.name;
            const double d = depth(random);
            // The distance along the ray must cancel out in the projection, whatever its value.
            const lumorix::Vector3d point{origin.x + d * direction.x, origin.y + d * direction.y,
                                          origin.z + d * direction.z};
            lumorix::PixelCoordinates back;
            ASSERT_TRUE(cameraPose.worldToPixel(point, back)) << c.name;
            EXPECT_NEAR(back.x, pixel.x, c.tolerance) << c.name;
            EXPECT_NEAR(back.y, pixel.y, c.tolerance) << c.name;
        }
        // A point behind the camera has no pixel.
        cameraPose.pose = {0.0, {0, 0, 0}, {0, 0, 0, 1}};
        lumorix::PixelCoordinates behind;
        EXPECT_FALSE(cameraPose.worldToPixel({0.1, 0.1, -2.0}, behind)) << c.name;
    }
}

TEST(FeatureConversion, MonoAndStereoRecords) {
    std::vector<tracker::Feature> out(5);  // replaced, not appended to
    const lumorix::MonocularFeature mono[] = {{7, {10.5f, 20.25f}}, {-3, {0.0f, 1.0f}}};
    api::toTrackerFeatures(mono, 2, out);
    ASSERT_EQ(out.size(), 2u);
    const lumorix::StereoFeature stereo[] = {{9, {1.0f, 2.0f}, {3.0f, 4.0f}}};
    std::vector<tracker::Feature> stereoOut;
    api::toTrackerFeatures(stereo, 1, stereoOut);
    ASSERT_EQ(stereoOut.size(), 1u);

    // Holds references into the two output vectors, which must not be resized before the loop
    // below has ended.
    struct Expected {
        const tracker::Feature &f;
        int id;
        float x0, y0, x1, y1;
    };
    // A monocular record leaves the second point at (−1, −1); a stereo record fills both.
    for (const Expected &e : {Expected{out[0], 7, 10.5f, 20.25f, -1, -1}, Expected{out[1], -3, 0, 1, -1, -1},
                              Expected{stereoOut[0], 9, 1, 2, 3, 4}}) {
        EXPECT_EQ(e.f.id, e.id);
        EXPECT_EQ(e.f.cameraIndex[0], -1);
        EXPECT_EQ(e.f.cameraIndex[1], -1);
        EXPECT_EQ(e.f.status[0], 0);
        EXPECT_EQ(e.f.status[1], 0);
        EXPECT_EQ(e.f.point[0].x, e.x0);
        EXPECT_EQ(e.f.point[0].y, e.y0);
        EXPECT_EQ(e.f.point[1].x, e.x1);
        EXPECT_EQ(e.f.point[1].y, e.y1);
        EXPECT_EQ(e.f.reservedValue, -1.0f);
        EXPECT_EQ(e.f.age, 0u);
        EXPECT_EQ(e.f.frameNumber, -1);
        EXPECT_EQ(e.f.reservedIndex[0], -1);
        EXPECT_EQ(e.f.reservedIndex[1], -1);
    }
    // The cast selects the monocular overload, which a bare nullptr could not. A null pointer is
    // accepted with a count of zero, and the two earlier features must be gone.
    api::toTrackerFeatures(static_cast<const lumorix::MonocularFeature *>(nullptr), 0, out);
    EXPECT_TRUE(out.empty());
}

TEST(GnssAccuracy, HorizontalAccuracyAndCovariance) {
    const lumorix::Matrix3d covariance = {{{9.0, 0.0, 5.0}, {0.0, 16.0, 5.0}, {5.0, 5.0, 100.0}}};
    // The expected value is the square root of the Frobenius norm of the upper-left 2x2 block: 81
    // + 256 = 337, whose fourth root is about 4.28. The entries of the vertical axis, 5 and 100,
    // must not contribute.
    EXPECT_DOUBLE_EQ(api::horizontalAccuracy(covariance), std::sqrt(std::sqrt(81.0 + 256.0)));
    Eigen::Matrix3d eigen;
    // Unequal off-diagonal elements show that both are squared and summed: 81 + 4 + 9 + 256 = 350.
    eigen << 9.0, 2.0, 5.0, -3.0, 16.0, 5.0, 5.0, 5.0, 100.0;
    EXPECT_DOUBLE_EQ(api::horizontalAccuracy(eigen), std::sqrt(std::sqrt(81.0 + 4.0 + 9.0 + 256.0)));
    // Accuracies are standard deviations: 2 becomes a variance of 4 on both horizontal axes, 3
    // becomes 9 on the vertical one.
    const lumorix::Matrix3d made = api::gnssCovarianceFromAccuracy(2.0, 3.0);
    EXPECT_EQ(made, (lumorix::Matrix3d{{{4.0, 0.0, 0.0}, {0.0, 4.0, 0.0}, {0.0, 0.0, 9.0}}}));
}

}  // namespace
