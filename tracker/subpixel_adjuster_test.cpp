#include "tracker/subpixel_adjuster.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/image_test_support.hpp"
#include "util/counting_new.hpp"

namespace tracker {
namespace {

/// A checkerboard junction: two straight edges cross at `apex` (directions
/// `first` and `second` in degrees), opposite quadrants bright and dark;
/// each pixel is the share of its area that is bright (16 x 16 samples,
/// pixel centres at integer coordinates).
cv::Mat checkerImage(cv::Point2d apex, double first, double second) {
    const double a = first * M_PI / 180.0, b = second * M_PI / 180.0;
    const cv::Point2d u(std::cos(a), std::sin(a)), v(std::cos(b), std::sin(b));
    cv::Mat image(64, 64, CV_8UC1);
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            int bright = 0;
            for (int s = 0; s < 256; ++s) {
                const cv::Point2d p(x - 0.5 + (s % 16 + 0.5) / 16.0 - apex.x, y - 0.5 + (s / 16 + 0.5) / 16.0 - apex.y);
                bright += (u.x * p.y - u.y * p.x >= 0) == (v.x * p.y - v.y * p.x >= 0) ? 1 : 0;
            }
            image.at<std::uint8_t>(y, x) = cv::saturate_cast<std::uint8_t>(40.0 + 160.0 * bright / 256.0);
        }
    }
    return image;
}

TEST(SubPixelAdjuster, FindsCornersAtKnownSubPixelPositions) {
    // Checkerboard junctions (square, turned, skewed) at sub-pixel positions,
    // refined from starts up to 2.6 pixels away: found to 0.06 px (the least
    // squares' own bias on area-sampled edges: 0.016-0.050 px measured), and
    // within 0.001 px of where OpenCV's refinement (the same least squares)
    // finds them.
    odometry::TrackerParameters parameters;
    auto adjuster = SubPixelAdjuster::build(parameters);
    struct Case {
        cv::Point2d apex;
        double first, second;
    };
    for (const Case &c : {Case{{31.3, 30.7}, 10.0, 100.0}, Case{{32.62, 29.15}, 20.0, 110.0},
                          Case{{30.45, 33.8}, -30.0, 40.0}, Case{{29.9, 31.05}, 15.0, 135.0}}) {
        SCOPED_TRACE(testing::Message() << "apex " << c.apex << ", edges " << c.first << ", " << c.second);
        const cv::Mat image = checkerImage(c.apex, c.first, c.second);
        for (const cv::Point2f offset : {cv::Point2f(0.4f, -0.3f), cv::Point2f(-1.5f, 1.2f), cv::Point2f(2.0f, 1.6f)}) {
            std::vector<cv::Point2f> ours = {cv::Point2f(c.apex) + offset}, theirs = ours;
            adjuster->adjust(image, ours);
            cv::cornerSubPix(image, theirs, cv::Size(parameters.subPixelWindow, parameters.subPixelWindow),
                             cv::Size(-1, -1),
                             cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS,
                                              parameters.subPixelIterations, parameters.subPixelEpsilon));
            const double error = cv::norm(cv::Point2d(ours[0]) - c.apex);
            const double reference = cv::norm(cv::Point2d(theirs[0]) - c.apex);
            std::printf("apex (%.2f, %.2f) from offset (%.1f, %.1f): error %.4f px, OpenCV's %.4f px\n", c.apex.x,
                        c.apex.y, offset.x, offset.y, error, reference);
            EXPECT_LT(error, 0.06);
            EXPECT_LT(cv::norm(ours[0] - theirs[0]), 0.001);
        }
    }
}

TEST(SubPixelAdjuster, AgreesWithOpenCvsOnRenderedCornersWithoutAllocating) {
    // The detector's corners of a rendered view: the same refined positions
    // as OpenCV's to a few thousandths of a pixel; a second call allocates nothing.
    odometry::TrackerParameters parameters;
    auto adjuster = SubPixelAdjuster::build(parameters);
    test::PlaneView view(test::pinhole640());
    const cv::Mat image = view.render();
    auto detector = FeatureDetector::build(640, 480, parameters, nullptr, 0);
    std::vector<cv::Point2f> corners;
    detector->detect(*test::bitmapOf(image), corners, {}, 15, nullptr);
    ASSERT_GT(corners.size(), 100u);
    std::vector<cv::Point2f> ours = corners, theirs = corners;
    adjuster->adjust(image, ours);
    cv::cornerSubPix(image, theirs, cv::Size(parameters.subPixelWindow, parameters.subPixelWindow), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, parameters.subPixelIterations,
                                      parameters.subPixelEpsilon));
    std::vector<double> differences;
    int moved = 0;
    for (std::size_t i = 0; i < corners.size(); ++i) {
        // The adjuster keeps the detected position of a corner refined out of the image.
        const cv::Point2f &p = theirs[i];
        if (!(p.x >= 0 && p.y >= 0 && p.x < image.cols && p.y < image.rows)) theirs[i] = corners[i];
        differences.push_back(cv::norm(ours[i] - theirs[i]));

        moved += cv::norm(ours[i] - corners[i]) > 0.05 ? 1 : 0;
    }
    std::sort(differences.begin(), differences.end());
    const double median = differences[differences.size() / 2];
    const double p95 = differences[differences.size() * 95 / 100];
    std::printf("%zu corners, %d moved by refinement, difference to OpenCV's median %.5f px, 95th percentile %.5f px, "
                "largest %.5f px\n",
                corners.size(), moved, median, p95, differences.back());
    EXPECT_GT(moved, int(corners.size()) / 2);
    EXPECT_LT(median, 0.001);
    EXPECT_LT(p95, 0.001);
    EXPECT_LT(differences.back(), 0.01);

    std::vector<cv::Point2f> again = corners;
    const std::size_t before = util_test::allocationsOnThisThread();
    adjuster->adjust(image, again);
    EXPECT_EQ(util_test::allocationsOnThisThread(), before);
    EXPECT_EQ(again, ours);
}

}  // namespace
}  // namespace tracker
