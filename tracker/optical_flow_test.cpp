#include "parameters/parameters.hpp"
#include "tracker/optical_flow.hpp"

#include <algorithm>
#include <vector>

#include <opencv2/video/tracking.hpp>

#include <gtest/gtest.h>

#include "tracker/feature_detector.hpp"
#include "tracker/image_test_support.hpp"
#include "tracker/records/feature.hpp"

namespace tracker {
namespace {

struct FlowFixture {
    odometry::TrackerParameters parameters;
    std::unique_ptr<ImagePyramid::Factory> pyramids = ImagePyramid::Factory::build(parameters);
    std::unique_ptr<OpticalFlow> flow = OpticalFlow::build(parameters);
};

TEST(OpticalFlow, EmptyInputGivesEmptyOutput) {
    FlowFixture f;
    cv::Mat image(48, 64, CV_8UC1, cv::Scalar(0));
    const auto pyramid = f.pyramids->buildPyramid(image);
    std::vector<cv::Point2f> points = {{1, 2}};
    std::vector<int> statuses = {1};
    f.flow->flow(*pyramid, *pyramid, {}, points, statuses, true, 0);
    EXPECT_TRUE(points.empty());
    EXPECT_TRUE(statuses.empty());
}

TEST(OpticalFlow, StatusesTellLostAndOutsidePoints) {
    FlowFixture f;
    // Texture on the left half, a flat right half where no point can be found.
    cv::Mat image = test::PlaneView(test::pinhole640()).render();
    image(cv::Rect(320, 0, 320, 480)).setTo(90);
    const auto pyramid = f.pyramids->buildPyramid(image);
    // Between identical images a textured point stays where it is, also at
    // and just past the border, which lies outside the image.
    const std::vector<cv::Point2f> source = {{100.0f, 100.0f}, {-0.01f, 100.0f}, {640.0f, 100.0f}, {100.0f, -0.01f},
                                             {100.0f, 480.0f}, {500.0f, 300.0f}};
    std::vector<cv::Point2f> points = source;
    std::vector<int> statuses;
    f.flow->flow(*pyramid, *pyramid, source, points, statuses, true, 0);
    ASSERT_EQ(statuses.size(), source.size());
    EXPECT_EQ(statuses, (std::vector<int>{TRACKED, OUTSIDE_IMAGE, OUTSIDE_IMAGE, OUTSIDE_IMAGE, OUTSIDE_IMAGE, LOST}));
    EXPECT_NEAR(points[0].x, 100.0f, 1e-3f);
    EXPECT_NEAR(points[1].x, -0.01f, 1e-2f);
}

/// Corners of the reference view and their truth after `motion`.
struct Moved {
    std::vector<cv::Point2f> corners, truth;
};

Moved detectAndMove(test::PlaneView &view, const cv::Mat &reference, const util::SE3 &motion, int count) {
    odometry::TrackerParameters parameters;
    parameters.targetFeatureCount = count;
    auto detector = FeatureDetector::build(640, 480, parameters, nullptr, 0);
    Moved moved;
    detector->detect(*test::bitmapOf(reference), moved.corners, {}, 15, nullptr);
    for (const cv::Point2f &c : moved.corners) {
        cv::Point2f t;
        EXPECT_TRUE(view.truth(c, motion, t));
        moved.truth.push_back(t);
    }
    return moved;
}

TEST(OpticalFlow, TracksRenderedTranslationAndHomography) {
    FlowFixture f;
    test::PlaneView view(test::pinhole640());
    const cv::Mat reference = view.render();
    const auto before = f.pyramids->buildPyramid(reference);

    struct Case {
        const char *name;
        util::SE3 motion;
        float bound;
        float median;
    };
    // Lucas-Kanade moves its window by a translation only: under a roll of 2
    // degrees the 11-pixel window's edges turn by up to 0.17 pixels against
    // its centre, which biases corners by about 0.1-0.3 pixels (the same on
    // an exact affine warp of the reference image). Hence the wider bound.
    for (const Case &c : {Case{"translation", test::planeMotion(3.3, -2.1, 400.0), 0.15f, 0.05f},
                          Case{"roll and approach", test::planeMotion(0, 0, 400.0, 2.0, 0.02), 0.35f, 0.2f}}) {
        SCOPED_TRACE(c.name);
        const Moved moved = detectAndMove(view, reference, c.motion, 200);
        ASSERT_EQ(moved.corners.size(), 200u);
        const auto after = f.pyramids->buildPyramid(view.render(c.motion));
        std::vector<cv::Point2f> points;
        std::vector<int> statuses;
        f.flow->flow(*before, *after, moved.corners, points, statuses, false, 0);
        std::vector<float> errors;
        int inside = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const cv::Point2f &t = moved.truth[i];
            if (t.x < 0 || t.y < 0 || t.x >= 640 || t.y >= 480) {
                EXPECT_EQ(statuses[i], OUTSIDE_IMAGE) << i;
                continue;
            }
            ++inside;
            errors.push_back(statuses[i] == TRACKED ? float(cv::norm(points[i] - t)) : 1e9f);
        }
        ASSERT_GT(inside, 180);
        std::sort(errors.begin(), errors.end());
        const float p95 = errors[std::size_t(0.95 * double(errors.size()))];
        EXPECT_LE(errors[errors.size() / 2], c.median);
        EXPECT_LE(p95, c.bound);
        const double within25 = double(std::upper_bound(errors.begin(), errors.end(), 0.25f) - errors.begin());
        std::printf("%s: median %.4f px, 95th percentile %.4f px, %.1f %% within 0.25 px over %d points\n", c.name,
                    errors[errors.size() / 2], p95, 100.0 * within25 / double(errors.size()), inside);
    }
}

TEST(OpticalFlow, PointsLeavingTheImageAreOutside) {
    FlowFixture f;
    test::PlaneView view(test::pinhole640());
    const cv::Mat reference = view.render();
    // 40 pixels to the left: corners in the first 40 columns leave the image.
    const util::SE3 motion = test::planeMotion(-40.0, 0.0, 400.0);
    const auto after = f.pyramids->buildPyramid(view.render(motion));
    std::vector<cv::Point2f> source, truth;
    for (int y = 40; y < 440; y += 50) {
        source.emplace_back(20.0f, float(y));
        truth.emplace_back(-20.0f, float(y));
    }
    std::vector<cv::Point2f> points = truth;
    std::vector<int> statuses;
    f.flow->flow(*f.pyramids->buildPyramid(reference), *after, source, points, statuses, true, 0);
    for (int s : statuses) EXPECT_EQ(s, OUTSIDE_IMAGE);
}

TEST(OpticalFlow, AnIterationOverrideHoldsForOneCall) {
    FlowFixture f;
    f.parameters.opticalFlowPyramidLevels = 0;
    f.parameters.opticalFlowWindowSize = 21;
    test::PlaneView view(test::pinhole640());
    const cv::Mat reference = view.render();
    const util::SE3 motion = test::planeMotion(2.6, 1.7, 400.0);
    const Moved moved = detectAndMove(view, reference, motion, 50);
    const auto before = f.pyramids->buildPyramid(reference);
    const auto after = f.pyramids->buildPyramid(view.render(motion));
    auto meanError = [&](int iterations, std::vector<cv::Point2f> &points) {
        std::vector<int> statuses;
        f.flow->flow(*before, *after, moved.corners, points, statuses, false, iterations);
        double sum = 0;
        for (std::size_t i = 0; i < points.size(); ++i) sum += cv::norm(points[i] - moved.truth[i]);
        return sum / double(points.size());
    };
    std::vector<cv::Point2f> plain, once, again;
    const double full = meanError(0, plain);
    const double single = meanError(1, once);
    const double after_override = meanError(-3, again);
    EXPECT_LT(full, 0.1);
    EXPECT_GT(single, 5 * full) << "one iteration cannot converge on a 3-pixel motion";
    EXPECT_EQ(again, plain) << "the next call without an override uses the parameter again";
    EXPECT_EQ(after_override, full);
}

TEST(OpticalFlow, OneFlowObjectAcrossCallsEqualsOpenCvCalledAfresh) {
    // The flow keeps one OpenCV object for all calls; OpenCV's own function
    // makes a new one per call. A sequence of calls with changing settings
    // (each case twice, since OpenCV rewrites the termination criteria it
    // holds while it runs) must give the fresh call's points bit for bit.
    FlowFixture f;
    test::PlaneView view(test::pinhole640());
    const cv::Mat reference = view.render();
    const util::SE3 motion = test::planeMotion(2.6, -1.7, 400.0, 1.0, 0.01);
    const Moved moved = detectAndMove(view, reference, motion, 120);
    const cv::Mat moving = view.render(motion);
    struct Case {
        int window, levels, maxIterations, override;
        double epsilon, minEigen;
        bool guess;
    };
    for (const Case &c : {Case{21, 3, 20, 0, 0.01, 1e-4, false}, Case{11, 0, 30, 0, 0.03, 1e-3, false},
                          Case{31, 2, 20, 2, 0.001, 1e-4, true}, Case{21, 3, 20, 0, 0.01, 1e-4, true},
                          Case{15, 1, 5, 0, 0.5, 1e-2, false}}) {
        SCOPED_TRACE(testing::Message() << "window " << c.window << ", levels " << c.levels);
        f.parameters.opticalFlowWindowSize = c.window;
        f.parameters.opticalFlowPyramidLevels = c.levels;
        f.parameters.opticalFlowMaxIterations = c.maxIterations;
        f.parameters.opticalFlowEpsilon = c.epsilon;
        f.parameters.opticalFlowMinEigenThreshold = c.minEigen;
        const auto before = f.pyramids->buildPyramid(reference);
        const auto after = f.pyramids->buildPyramid(moving);
        std::vector<cv::Point2f> guess = moved.corners;
        for (cv::Point2f &p : guess) p += cv::Point2f(2.0f, -1.0f);

        std::vector<cv::Point2f> expected = guess;
        std::vector<std::uint8_t> found;
        std::vector<float> errors;
        cv::calcOpticalFlowPyrLK(before->levels(), after->levels(), moved.corners, expected, found, errors,
                                 cv::Size(c.window, c.window), c.levels,
                                 cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS,
                                                  c.override > 0 ? c.override : c.maxIterations, c.epsilon),
                                 c.guess ? cv::OPTFLOW_USE_INITIAL_FLOW : 0, c.minEigen);
        for (int repeat = 0; repeat < 2; ++repeat) {
            std::vector<cv::Point2f> points = guess;
            std::vector<int> statuses;
            f.flow->flow(*before, *after, moved.corners, points, statuses, c.guess, c.override);
            ASSERT_EQ(points.size(), expected.size());
            int tracked = 0;
            for (std::size_t i = 0; i < points.size(); ++i) {
                EXPECT_EQ(points[i].x, expected[i].x) << i;
                EXPECT_EQ(points[i].y, expected[i].y) << i;
                if (statuses[i] != OUTSIDE_IMAGE) {
                    EXPECT_EQ(statuses[i] == TRACKED, found[i] != 0) << i;
                }
                tracked += statuses[i] == TRACKED;
            }
            EXPECT_GT(tracked, 60);
        }
    }
}

}  // namespace
}  // namespace tracker
