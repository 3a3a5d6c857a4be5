/*
 * Checks the rotation search on synthetic tracks whose true rotation is known. The fixture
 * projects a pixel grid through one camera before and after a rotation, and the tests then disturb
 * single tracks or parameters and compare flags, inlier counts and, in two of them, the state of
 * the random engine. Engines have fixed seeds, so the sampling repeats exactly. The last test
 * calls fitRotation directly with rays.
 */
#include "tracker/rot_ransac.hpp"

#include <cmath>
#include <limits>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "testing/world.hpp"

namespace {

constexpr double kOneDegree = 3.141592653589793 / 180.0;

// Each test gets a fresh fixture, so a parameter changed in one does not reach another.
struct RotRansacFixture : ::testing::Test {
    std::shared_ptr<const tracker::Camera> camera =
        synthetic::makeCamera(synthetic::pinholeIntrinsics(640, 480, 400), 640, 480);
    odometry::Parameters parameters;

    // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning void.
    tracker::Feature::Point pixelOf(const Eigen::Vector3d &ray) const {
        Eigen::Vector2d p;
        EXPECT_TRUE(camera->rayToPixel(ray, p));
        return {float(p.x()), float(p.y())};
    }

    /// n previous pixels on a grid and their current pixels after the camera
    /// rotates by `rotation` (current ray = rotation * previous ray).
    void rotatedGrid(int n, const Eigen::Matrix3d &rotation, std::vector<tracker::Feature::Point> &previous,
                     std::vector<tracker::Feature::Point> &current) const {
        previous.clear();
        current.clear();
        for (int i = 0; i < n; ++i) {
            // Fourteen columns by thirteen rows, so pixels repeat from the 183rd point on. Point
            // 20 is column 6, row 1, at (282, 79); the farthest pixel is (541, 398), inside the
            // 640 x 480 image.
            const Eigen::Vector2d pixel(60.0 + 37.0 * (i % 14), 50.0 + 29.0 * (i / 14 % 13));
            Eigen::Vector3d ray;
            EXPECT_TRUE(camera->pixelToRay(pixel, ray));
            previous.push_back({float(pixel.x()), float(pixel.y())});
            current.push_back(pixelOf(rotation * ray));
        }
    }
};

// With an identity rotation any two different tracks explain all 60, so the search must end at the
// first such pair.
TEST_F(RotRansacFixture, IdenticalRaysStopAfterTheFirstDistinctSample) {
    auto ransac = tracker::RotRansac::build(parameters);
    std::vector<tracker::Feature::Point> previous, current;
    rotatedGrid(60, Eigen::Matrix3d::Identity(), previous, current);
    std::mt19937 engine(4649), expected(4649);
    // Replays the draws up to the first pair of two different indices.
    for (;;) {
        // The two draws happen in the same order as in estimate, a before b, and the modulus 60
        // holds because every grid point has a ray.
        const auto a = expected() % 60, b = expected() % 60;
        if (a != b) break;
    }
    std::vector<std::int32_t> flags;
    // A non-zero start shows that estimate resets the count instead of adding to it.
    std::size_t count = 99;
    ransac->estimate(previous, current, *camera, *camera, flags, count, engine);
    EXPECT_EQ(count, 60u);
    // Equal engine states prove that exactly the replayed number of outputs was drawn, not merely
    // that the result is right.
    EXPECT_EQ(engine, expected);
    for (std::int32_t f : flags) EXPECT_EQ(f, tracker::TRACKED);
}

TEST_F(RotRansacFixture, ZeroIterationsFitPointsZeroAndOneWithoutDrawing) {
    // Must be set before build, because the implementation copies the value when it is
    // constructed.
    parameters.tracker.rotRansacIterations = 0;
    auto ransac = tracker::RotRansac::build(parameters);
    // Tracks 0 and 1 follow one rotation and the other 38 another. Only a fit on the fallback pair
    // can give 2 inliers; a sampled majority would give 38.
    const Eigen::Matrix3d first = Eigen::AngleAxisd(2 * kOneDegree, Eigen::Vector3d::UnitY()).toRotationMatrix();
    const Eigen::Matrix3d second = Eigen::AngleAxisd(-3 * kOneDegree, Eigen::Vector3d::UnitX()).toRotationMatrix();
    std::vector<tracker::Feature::Point> previous, current, p2, c2;
    rotatedGrid(40, second, previous, current);
    rotatedGrid(2, first, p2, c2);
    // The previous pixels are the same in both grids, so in effect only the current pixels of the
    // two tracks change.
    previous[0] = p2[0], previous[1] = p2[1], current[0] = c2[0], current[1] = c2[1];
    std::mt19937 engine(7), untouched(7);
    std::vector<std::int32_t> flags;
    std::size_t count = 0;
    ransac->estimate(previous, current, *camera, *camera, flags, count, engine);
    // With no iterations the engine must not advance at all.
    EXPECT_EQ(engine, untouched);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(flags[0], tracker::TRACKED);
    EXPECT_EQ(flags[1], tracker::TRACKED);
    for (std::size_t i = 2; i < flags.size(); ++i) EXPECT_EQ(flags[i], tracker::OUTLIER) << i;
}

// Places one track on each side of the 0.1 degree limit while the other 48 follow the rotation
// exactly, up to rounding.
TEST_F(RotRansacFixture, AngleThresholdSeparatesInliersFromOutliers) {
    auto ransac = tracker::RotRansac::build(parameters);  // threshold 0.1 degrees
    const Eigen::Matrix3d R = Eigen::AngleAxisd(4 * kOneDegree, Eigen::Vector3d(0.1, 1, 0.2).normalized()).toRotationMatrix();
    std::vector<tracker::Feature::Point> previous, current;
    rotatedGrid(50, R, previous, current);
    // Track 7 is off by 0.2 degrees after the rotation, track 8 by 0.05 degrees.
    const struct {
        std::size_t index;
        double angle;
        std::int32_t flag;
    } cases[] = {{7, 0.2, tracker::OUTLIER}, {8, 0.05, tracker::TRACKED}};
    for (const auto &c : cases) {
        Eigen::Vector3d ray;
        ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(previous[c.index].x, previous[c.index].y), ray));
        const Eigen::Vector3d rotated = R * ray;
        // The axis is perpendicular to the rotated ray, so turning about it moves the ray by the
        // full angle. About a slanted axis the ray would move by less and the case would no longer
        // test the stated angle.
        const Eigen::Vector3d axis = rotated.cross(Eigen::Vector3d::UnitY()).normalized();
        current[c.index] = pixelOf(Eigen::AngleAxisd(c.angle * kOneDegree, axis) * rotated);
    }
    std::mt19937 engine(4649);
    std::vector<std::int32_t> flags;
    std::size_t count = 0;
    ransac->estimate(previous, current, *camera, *camera, flags, count, engine);
    // 50 tracks less the one that is 0.2 degrees off.
    EXPECT_EQ(count, 49u);
    for (const auto &c : cases) EXPECT_EQ(flags[c.index], c.flag) << c.index;
}

TEST_F(RotRansacFixture, PointsWithoutRaysAreFlaggedAndNeverSampled) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto ransac = tracker::RotRansac::build(parameters);
    std::vector<tracker::Feature::Point> previous, current;
    rotatedGrid(30, Eigen::AngleAxisd(1 * kOneDegree, Eigen::Vector3d::UnitZ()).toRotationMatrix(), previous, current);
    // One bad pixel on each side, in different tracks, exercises both the previous and the current
    // ray conversion and leaves 28 of 30 usable.
    previous[0].x = nan;
    current[4].y = nan;
    std::mt19937 engine(4649);
    std::vector<std::int32_t> flags;
    std::size_t count = 0;
    ransac->estimate(previous, current, *camera, *camera, flags, count, engine);
    EXPECT_EQ(count, 28u);
    EXPECT_EQ(flags[0], tracker::OUTLIER);
    EXPECT_EQ(flags[4], tracker::OUTLIER);

    // Fewer than two usable points: nothing to fit, everything rejected.
    std::vector<tracker::Feature::Point> p2(previous.begin(), previous.begin() + 2);
    // Of these two tracks, number 0 still has its NaN, so only one is usable and the early return
    // is taken.
    std::vector<tracker::Feature::Point> c2(current.begin(), current.begin() + 2);
    // `flags` keeps its 30 entries from the call before; only the first two are rewritten, so only
    // those are checked.
    ransac->estimate(p2, c2, *camera, *camera, flags, count, engine);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(flags[0], tracker::OUTLIER);
    EXPECT_EQ(flags[1], tracker::OUTLIER);
}

TEST_F(RotRansacFixture, FitRotationRecoversTheRotationAndStaysProper) {
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    std::vector<Eigen::Vector3f> r1, r2;
    std::vector<std::size_t> indices;
    for (int i = 0; i < 5; ++i) {
        // x grows linearly and y quadratically with i, from (-0.2, -0.1) to (0.2, 0.7), so the
        // rays do not lie in one plane and H has full rank.
        const Eigen::Vector3d ray = Eigen::Vector3d(0.1 * i - 0.2, 0.05 * i * i - 0.1, 1.0).normalized();
        r1.push_back(ray.cast<float>());
        r2.push_back((R * ray).cast<float>());
        indices.push_back(std::size_t(i));
    }
    const Eigen::Matrix3f fitted = tracker::RotRansac::fitRotation(r1, r2, indices.data(), indices.size());
    // Compared in double against the exact matrix; the tolerance leaves room for the
    // single-precision rays and decomposition.
    EXPECT_LT((fitted.cast<double>() - R).norm(), 1e-5);
    // A reflection would also be orthogonal but have determinant -1.
    EXPECT_NEAR(fitted.determinant(), 1.0f, 1e-5f);
}

}  // namespace
