/*
 * Checks the corner detectors through their public interface, on a rendered plane, on black images
 * and on random noise. Mask handling is observed through the masks stored in a visualization
 * record. The FAST results are compared, corner by corner, with a plain reference built from
 * OpenCV's detector, a stable sort and a brute-force spacing pass, while spacing alone is tested
 * on many noise images and for GFTT at two image sizes. The detectors keep a reference to the
 * parameters, so several tests change these between calls on one detector.
 */
#include "parameters/parameters.hpp"
#include "tracker/feature_detector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "testing/random.hpp"
#include "tracker/image_test_support.hpp"
#include "tracker/records/frame_visualization.hpp"

namespace tracker {
namespace {

// Compares every pair. Fewer than two points give infinity, so a lower bound on the result holds
// trivially for them; tests therefore also check how many corners came back.
float smallestDistance(const std::vector<cv::Point2f> &points) {
    float best = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (std::size_t j = i + 1; j < points.size(); ++j)
            best = std::min(best, float(cv::norm(points[i] - points[j])));
    }
    return best;
}

// Rendered on first use and then shared by the tests, so callers must not write to its pixels; a
// cv::Mat copied from it refers to the same data.
const cv::Mat &planeImage() {
    static const cv::Mat image = test::PlaneView(test::pinhole640()).render();
    return image;
}

TEST(FeatureDetectorDeathTest, UnknownTypesAreFatal) {
    // A name in lower case, an unknown one and one with a trailing space: none may be matched
    // loosely.
    for (const char *name : {"fast", "ORB", "GFTT "}) {
        odometry::TrackerParameters parameters;
        parameters.featureDetector = name;
        // The death assertion runs the call in a child process, so the loop goes on after the
        // fatal error.
        EXPECT_DEATH(FeatureDetector::build(64, 48, parameters, nullptr, 0),
                     std::string("Lumorix ERROR: invalid feature detector ") + name);
        // buildFast ignores the type.
        EXPECT_TRUE(FeatureDetector::buildFast(64, 48, parameters, nullptr, 0));
    }
    odometry::TrackerParameters parameters;
    auto detector = FeatureDetector::build(64, 48, parameters, nullptr, 0);
    EXPECT_FALSE(detector->reservedQuery());
    cv::Mat out;
    EXPECT_DEATH(detector->visualize(out), "Lumorix ERROR: not supported");
}

TEST(FeatureDetector, ExistingPointsClearASquareOfTheMask) {
    odometry::TrackerParameters parameters;
    parameters.storeDetectionMasks = true;
    // The value 3 instead of 1 shows that open pixels keep the base mask's own value.
    const cv::Mat base(48, 64, CV_8UC1, cv::Scalar(3));
    auto detector = FeatureDetector::build(64, 48, parameters, &base, 1);
    auto image = util::Bitmap::createZeroed(64, 48, 1, util::Bitmap::UINT8);
    odometry::FrameVisualization record;
    // Two entries for camera index 1: the mask must land in the second one.
    record.detectionMasks.resize(2);
    // Starts with a corner, so the emptiness check below also proves that old output is removed.
    std::vector<cv::Point2f> corners = {{1, 1}};

    struct Case {
        const char *name;
        std::vector<cv::Point2f> existing;
        int r;
        cv::Rect cleared;
    };
    for (const Case &c : {
             Case{"truncated position", {{10.7f, 20.2f}}, 4, cv::Rect(6, 16, 8, 8)},
             Case{"x = 0 clears nothing", {{0.0f, 5.0f}}, 4, cv::Rect()},
             Case{"r = 0 clears nothing", {{10.0f, 10.0f}}, 0, cv::Rect()},
             Case{"cut at the top left", {{1.5f, 2.5f}}, 5, cv::Rect(0, 0, 6, 7)},
             // The last column and row are never cleared.
             Case{"cut at the bottom right", {{62.0f, 46.0f}}, 5, cv::Rect(57, 41, 6, 6)},
             Case{"outside the image", {{64.0f, 10.0f}, {10.0f, -1.0f}}, 5, cv::Rect()},
         }) {
        SCOPED_TRACE(c.name);
        // One detector serves all cases, so a square cleared in one case must be gone in the next.
        detector->detect(*image, corners, c.existing, c.r, &record);
        EXPECT_TRUE(corners.empty()) << "a black image has no corners";
        const cv::Mat &mask = record.detectionMasks[1];
        ASSERT_EQ(mask.size(), base.size());
        cv::Mat expected = base.clone();
        expected(c.cleared).setTo(0);
        // The largest difference of any pixel: zero means the masks are identical.
        EXPECT_EQ(cv::norm(mask, expected, cv::NORM_INF), 0.0);
    }
    // The working mask is refreshed from the base mask at every call.
    detector->detect(*image, corners, {}, 4, &record);
    EXPECT_EQ(cv::norm(record.detectionMasks[1], base, cv::NORM_INF), 0.0);
}

TEST(FeatureDetector, FastCornersAreStrongestFirstInOpenCvOrderAmongEqualResponses) {
    odometry::TrackerParameters parameters;
    parameters.targetFeatureCount = 150;
    const cv::Mat &image = planeImage();
    std::vector<cv::KeyPoint> keypoints;
    cv::FastFeatureDetector::create(parameters.fastThreshold, true)->detect(image, keypoints);
    // More than 300 keypoints exceed the detector's first sorting block of 2 x 150, so the partial
    // ordering is exercised and not just a full sort.
    ASSERT_GT(keypoints.size(), 300u);
    std::stable_sort(keypoints.begin(), keypoints.end(),
                     [](const cv::KeyPoint &a, const cv::KeyPoint &b) { return a.response > b.response; });
    auto detector = FeatureDetector::build(640, 480, parameters, nullptr, 0);
    std::vector<cv::Point2f> corners;
    // A distance of 0 turns spacing off, so the result must be the first 150 of the sorted list.
    detector->detect(*test::bitmapOf(image), corners, {}, 0, nullptr);
    ASSERT_EQ(corners.size(), 150u);
    for (std::size_t i = 0; i < corners.size(); ++i) ASSERT_EQ(corners[i], keypoints[i].pt) << i;

    // Fewer keypoints than the target: all of them.
    parameters.targetFeatureCount = 100000;
    // The same detector sees the new target through its parameter reference. Its first block now
    // covers the whole list, which is sorted at once.
    detector->detect(*test::bitmapOf(image), corners, {}, 0, nullptr);
    EXPECT_EQ(corners.size(), keypoints.size());
}

// Detection runs only over the open parts of the mask; the corners are those of
// a whole-image FAST under the same mask, strongest first (equal responses in
// raster order) and greedily spaced, whatever the existing points close.
TEST(FeatureDetector, FastOverOpenCellsEqualsAWholeImageDetection) {
    odometry::TrackerParameters parameters;
    parameters.storeDetectionMasks = true;
    const cv::Mat &image = planeImage();
    cv::Mat base(480, 640, CV_8UC1, cv::Scalar(1));
    base(cv::Rect(100, 50, 200, 120)).setTo(0);
    synthetic::Random random(3);
    struct Case {
        const char *name;
        int existingCount, r, target;
        const cv::Mat *mask;
    };
    // The target of 100000 lets the pass run through all candidates; the target of 5 makes it stop
    // early, with a first block of 64.
    for (const Case &c : {Case{"no existing points", 0, 6, 100000, nullptr},
                          Case{"200 points close most of the image", 200, 32, 100000, nullptr},
                          Case{"50 points and a base mask", 50, 20, 100000, &base},
                          Case{"few open places, small target", 300, 24, 5, nullptr}}) {
        SCOPED_TRACE(c.name);
        std::vector<cv::Point2f> existing;
        for (int i = 0; i < c.existingCount; ++i) {
            // y first: one fixed order of the draws for every compiler.
            const float y = float(random.uniform(0.0, 480.0)), x = float(random.uniform(0.0, 640.0));
            existing.emplace_back(x, y);
        }
        parameters.targetFeatureCount = c.target;
        auto detector = FeatureDetector::build(640, 480, parameters, c.mask, 0);
        odometry::FrameVisualization record;
        record.detectionMasks.resize(1);
        std::vector<cv::Point2f> corners;
        detector->detect(*test::bitmapOf(image), corners, existing, c.r, &record);

        std::vector<cv::KeyPoint> keypoints;
        // The reference runs under the mask the detector recorded, so this test covers scoring,
        // order and spacing; the shape of the mask is checked in the test of cleared squares.
        cv::FastFeatureDetector::create(parameters.fastThreshold, true)->detect(image, keypoints, record.detectionMasks[0]);
        std::stable_sort(keypoints.begin(), keypoints.end(),
                         [](const cv::KeyPoint &a, const cv::KeyPoint &b) { return a.response > b.response; });
        std::vector<cv::Point2f> expected;
        for (const cv::KeyPoint &k : keypoints) {
            if (int(expected.size()) >= c.target) break;
            bool spaced = true;
            // Tests against every accepted corner, without a grid, so a neighbour missed by the
            // detector's 3 x 3 cell search would show up as a difference.
            for (const cv::Point2f &p : expected) spaced = spaced && cv::norm(p - k.pt) >= double(c.r);
            if (spaced) expected.push_back(k.pt);
        }
        // Two empty lists would compare equal and prove nothing.
        EXPECT_GT(expected.size(), 0u);
        ASSERT_EQ(corners.size(), expected.size());
        for (std::size_t i = 0; i < corners.size(); ++i) ASSERT_EQ(corners[i], expected[i]) << i;
    }
}

TEST(FeatureDetector, FastCornersAreNeverCloserThanTheSpacing) {
    odometry::TrackerParameters parameters;
    parameters.fastThreshold = 20;
    synthetic::Random random(7);
    auto image = util::Bitmap::createZeroed(64, 64, 1, util::Bitmap::UINT8);
    auto detector = FeatureDetector::build(64, 64, parameters, nullptr, 0);
    std::vector<cv::Point2f> corners;
    std::size_t returned = 0;
    for (int trial = 0; trial < 1000; ++trial) {
        // Seeding by trial makes each noise image depend on its trial number alone. The added 1
        // avoids a zero state, from which OpenCV's generator would yield only zeros.
        cv::theRNG().state = std::uint64_t(trial) + 1;
        cv::randu(image->getMat(), 0, 256);
        parameters.targetFeatureCount = 1 + random.index(40);
        // The spacing changes between calls on one detector, so the grid must be laid out afresh
        // each time.
        const int r = 2 + random.index(10);
        detector->detect(*image, corners, {}, r, nullptr);
        returned += corners.size();
        ASSERT_LE(int(corners.size()), parameters.targetFeatureCount);
        ASSERT_GE(smallestDistance(corners), float(r)) << "trial " << trial;
    }
    // An average of more than five corners per trial keeps the distance check from passing on
    // nearly empty results.
    EXPECT_GT(returned, 5000u);
}

TEST(FeatureDetector, GoodFeaturesSpacingFollowsTheShortImageSide) {
    odometry::TrackerParameters parameters;
    parameters.featureDetector = "GFTT";
    parameters.targetFeatureCount = 400;
    // 480 / 720 x 50 = 33.3 pixels at 640 x 480, 50 at 1280 x 720.
    const cv::Mat &small = planeImage();
    cv::Mat large;
    cv::resize(small, large, cv::Size(1280, 720));
    for (const auto &[image, spacing] : {std::pair<cv::Mat, float>(small, 33.3f), {large, 50.0f}}) {
        SCOPED_TRACE(spacing);
        auto detector = FeatureDetector::build(image.cols, image.rows, parameters, nullptr, 0);
        std::vector<cv::Point2f> corners;
        // The distance of 2 has no influence here: there are no existing points to mask, and GFTT
        // spaces its corners by gfttMinDistance.
        detector->detect(*test::bitmapOf(image), corners, {}, 2, nullptr);
        ASSERT_GT(corners.size(), 50u);
        const float closest = smallestDistance(corners);
        EXPECT_GE(closest, spacing);
        // The upper bound catches a missing scale: an unscaled spacing of 50 on the small image
        // would exceed 33.3 x 1.3 = 43.3.
        EXPECT_LT(closest, spacing * 1.3f) << "the spacing is not far larger";
    }
}

}  // namespace
}  // namespace tracker
