#include "tracker/fast_corners.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "testing/random.hpp"
#include "tracker/image_test_support.hpp"
#include "util/cpu_features.hpp"

namespace tracker {
namespace {

/// OpenCV's FAST over the whole image, then the corners on closed mask pixels removed.
std::vector<cv::KeyPoint> openCvFast(const cv::Mat &image, const cv::Mat &mask, int threshold) {
    std::vector<cv::KeyPoint> keypoints;
    cv::FAST(image, keypoints, threshold, true, cv::FastFeatureDetector::TYPE_9_16);
    cv::KeyPointsFilter::runByPixelsMask(keypoints, mask);
    return keypoints;
}

void expectSameCorners(const std::vector<cv::KeyPoint> &expected, const std::vector<cv::KeyPoint> &actual) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_EQ(actual[i].pt, expected[i].pt) << i;
        ASSERT_EQ(actual[i].response, expected[i].response) << i;
        ASSERT_EQ(actual[i].size, expected[i].size) << i;
    }
}

/// A mask as the tracker makes it: open, with squares closed around tracked points.
cv::Mat squaresClosed(cv::Size size, int count, int radius, synthetic::Random &random) {
    cv::Mat mask(size, CV_8UC1, cv::Scalar(1));
    for (int k = 0; k < count; ++k) {
        const int x = random.index(size.width), y = random.index(size.height);
        mask(cv::Rect(x - radius, y - radius, 2 * radius, 2 * radius) & cv::Rect(cv::Point(0, 0), size)).setTo(0);
    }
    return mask;
}

TEST(FastCorners, EqualOpenCvUnderTheMask) {
    // One detector for every case, so scores left from an earlier image (of
    // another size, under another mask) must not leak into a later one.
    FastCorners fast;
    synthetic::Random random(11);
    const cv::Mat plane = test::PlaneView(test::pinhole640()).render();
    cv::Mat blurredNoise(97, 131, CV_8UC1);
    cv::theRNG().state = 5;
    cv::randu(blurredNoise, 0, 256);
    cv::GaussianBlur(blurredNoise, blurredNoise, cv::Size(3, 3), 0.8);
    cv::Mat noise(64, 80, CV_8UC1);
    cv::randu(noise, 0, 256);
    // Flat areas with steps: equal scores side by side, which the strict
    // suppression rejects on both sides.
    cv::Mat steps(60, 70, CV_8UC1, cv::Scalar(100));
    steps(cv::Rect(20, 15, 30, 25)).setTo(180);
    steps(cv::Rect(35, 25, 4, 4)).setTo(20);
    // A part of a larger image: rows do not follow each other in memory.
    const cv::Mat window = plane(cv::Rect(101, 53, 301, 203));

    struct Case {
        std::string name;
        cv::Mat image, mask;
        int threshold;
    };
    std::vector<Case> cases;
    for (const int threshold : {10, 20, 40}) {
        const std::string t = " t=" + std::to_string(threshold);
        cases.push_back({"plane, open" + t, plane, cv::Mat(plane.size(), CV_8UC1, cv::Scalar(1)), threshold});
        cases.push_back({"plane, 200 squares of 24" + t, plane, squaresClosed(plane.size(), 200, 24, random), threshold});
        cases.push_back({"plane, 60 squares of 32" + t, plane, squaresClosed(plane.size(), 60, 32, random), threshold});
        cases.push_back({"window, 40 squares of 12" + t, window, squaresClosed(window.size(), 40, 12, random), threshold});
    }
    for (const int threshold : {0, 1, 7, 30, 120, 254, 255}) {
        const std::string t = " t=" + std::to_string(threshold);
        cv::Mat scattered(noise.size(), CV_8UC1);
        cv::randu(scattered, 0, 2);
        cases.push_back({"noise, open" + t, noise, cv::Mat(noise.size(), CV_8UC1, cv::Scalar(255)), threshold});
        cases.push_back({"noise, scattered pixels" + t, noise, scattered, threshold});
        cases.push_back({"blurred noise, squares" + t, blurredNoise, squaresClosed(blurredNoise.size(), 30, 9, random),
                         threshold});
        cases.push_back({"steps, open" + t, steps, cv::Mat(steps.size(), CV_8UC1, cv::Scalar(1)), threshold});
    }
    cases.push_back({"closed mask", plane, cv::Mat(plane.size(), CV_8UC1, cv::Scalar(0)), 10});
    cases.push_back({"7 x 7: one pixel to test", noise(cv::Rect(0, 0, 7, 7)), cv::Mat(7, 7, CV_8UC1, cv::Scalar(1)), 0});
    cases.push_back({"6 x 40: too small", noise(cv::Rect(0, 0, 40, 6)), cv::Mat(6, 40, CV_8UC1, cv::Scalar(1)), 0});

    std::size_t total = 0;
    std::vector<cv::KeyPoint> corners;
    // The processor's wide variants where it has them, and the baseline code.
    for (const bool avx2 : {true, false}) {
        util::allowAvx2(avx2);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name + (avx2 ? "" : " (baseline code)"));
            const std::vector<cv::KeyPoint> expected = openCvFast(c.image, c.mask, c.threshold);
            fast.detect(c.image, c.mask, c.threshold, corners);
            expectSameCorners(expected, corners);
            total += expected.size();
        }
    }
    util::allowAvx2(true);
    EXPECT_GT(total, 10000u);
}

}  // namespace
}  // namespace tracker
