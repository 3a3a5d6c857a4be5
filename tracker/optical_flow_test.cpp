#include "parameters/parameters.hpp"
#include "tracker/optical_flow.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <opencv2/video/tracking.hpp>

#include <gtest/gtest.h>

#include "tracker/feature_detector.hpp"
#include "tracker/image_test_support.hpp"
#include "tracker/records/feature.hpp"
#include "util/counting_new.hpp"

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

TEST(OpticalFlow, GuessesAndSourcesBeyondIntRangeAreLostNotConverted) {
    // A predicted position from a filter fed an absurd calibration can be
    // infinite, NaN or far beyond int's range; the flow refuses it before any
    // conversion to a pixel index (UBSan's float-cast-overflow otherwise).
    FlowFixture f;
    const auto pyramid = f.pyramids->buildPyramid(test::PlaneView(test::pinhole640()).render());
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> far = {inf, -inf, nan, 1e30f, -1e30f, 3e9f, -3e9f, float(std::numeric_limits<int>::max())};
    std::vector<cv::Point2f> source, guesses;
    for (float v : far) {
        for (const cv::Point2f &p : {cv::Point2f(v, 100.0f), cv::Point2f(100.0f, v), cv::Point2f(v, v)}) {
            source.emplace_back(100.0f, 100.0f);  // a good source point, a bad guess
            guesses.push_back(p);
            source.push_back(p);  // a bad source point, a good guess
            guesses.emplace_back(100.0f, 100.0f);
        }
    }
    source.emplace_back(100.0f, 100.0f);  // and one good pair, still tracked
    guesses.emplace_back(100.0f, 100.0f);
    std::vector<cv::Point2f> points = guesses;
    std::vector<int> statuses;
    f.flow->flow(*pyramid, *pyramid, source, points, statuses, true, 0);
    ASSERT_EQ(statuses.size(), source.size());
    for (std::size_t i = 0; i + 1 < statuses.size(); ++i) EXPECT_NE(statuses[i], TRACKED) << i;
    EXPECT_EQ(statuses.back(), TRACKED);
    EXPECT_NEAR(points.back().x, 100.0f, 1e-3f);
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

/// OpenCV's pyramidal Lucas-Kanade on OpenCV's pyramids of the same images
/// (the grey levels equal ours to the bit; OpenCV's flow also reads their
/// derivative images), the reference of the agreement tests.
void openCvFlow(const ImagePyramid &before, const ImagePyramid &after, const std::vector<cv::Point2f> &source,
                std::vector<cv::Point2f> &points, std::vector<std::uint8_t> &found, int window, int levels,
                int iterations, double epsilon, double minEigen, bool guess) {
    std::vector<float> errors;
    std::vector<cv::Mat> from, to;
    cv::buildOpticalFlowPyramid(before.levels()[0], from, cv::Size(window, window),
                                int(before.levels().size() / 2) - 1, true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT,
                                true);
    cv::buildOpticalFlowPyramid(after.levels()[0], to, cv::Size(window, window), int(after.levels().size() / 2) - 1,
                                true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
    cv::calcOpticalFlowPyrLK(from, to, source, points, found, errors,
                             cv::Size(window, window), levels,
                             cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, iterations, epsilon),
                             guess ? cv::OPTFLOW_USE_INITIAL_FLOW : 0, minEigen);
}

/// Ours and OpenCV's flow from the same pyramids without guesses, both at the
/// fixture's settings.
void bothFlows(FlowFixture &f, const ImagePyramid &before, const ImagePyramid &after,
               const std::vector<cv::Point2f> &source, std::vector<cv::Point2f> &points, std::vector<int> &statuses,
               std::vector<cv::Point2f> &expected, std::vector<std::uint8_t> &found) {
    f.flow->flow(before, after, source, points, statuses, false, 0);
    const odometry::TrackerParameters &p = f.parameters;
    openCvFlow(before, after, source, expected, found, p.opticalFlowWindowSize, p.opticalFlowPyramidLevels,
               p.opticalFlowMaxIterations, p.opticalFlowEpsilon, p.opticalFlowMinEigenThreshold, false);
}

TEST(OpticalFlow, AgreesWithOpenCvsOnRenderedScenes) {
    // The same settings as OpenCV's flow, on rendered views: the same points
    // found and the same positions to a few hundredths of a pixel (the flow
    // computes in float, OpenCV in fixed point with 1/32 grey level), over a
    // sequence of calls with changing settings on one flow object, each case
    // twice with identical results.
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
                          Case{31, 2, 20, 2, 0.001, 1e-4, true}, Case{11, 3, 20, 0, 0.03, 1e-3, true},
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

        std::vector<cv::Point2f> first;
        for (int repeat = 0; repeat < 2; ++repeat) {
            std::vector<cv::Point2f> points = guess;
            std::vector<int> statuses;
            f.flow->flow(*before, *after, moved.corners, points, statuses, c.guess, c.override);
            if (repeat == 1) {
                EXPECT_EQ(points, first);
                continue;
            }
            first = points;
            std::vector<cv::Point2f> expected = guess;
            std::vector<std::uint8_t> found;
            openCvFlow(*before, *after, moved.corners, expected, found, c.window, c.levels,
                       c.override > 0 ? c.override : c.maxIterations, c.epsilon, c.minEigen, c.guess);
            ASSERT_EQ(points.size(), expected.size());
            int tracked = 0, agreeing = 0, compared = 0;
            std::vector<float> differences;
            for (std::size_t i = 0; i < points.size(); ++i) {
                const bool ours = statuses[i] == TRACKED, theirs = found[i] != 0;
                if (statuses[i] == OUTSIDE_IMAGE) continue;
                ++compared;
                agreeing += ours == theirs;
                tracked += ours;
                if (ours && theirs) differences.push_back(float(cv::norm(points[i] - expected[i])));
            }
            EXPECT_GT(tracked, 60);
            EXPECT_GE(agreeing, compared - 1);
            ASSERT_FALSE(differences.empty());
            std::sort(differences.begin(), differences.end());
            const float median = differences[differences.size() / 2];
            const float p95 = differences[std::size_t(0.95 * double(differences.size()))];
            std::printf("window %d levels %d: %d tracked, %d of %d statuses agree, position difference median "
                        "%.4f px, 95th percentile %.4f px\n",
                        c.window, c.levels, tracked, agreeing, compared, median, p95);
            EXPECT_LE(median, 0.01f);
            EXPECT_LE(p95, 0.05f);
        }
    }
}

/// A smooth texture with computed truth anywhere: a sum of plane waves with
/// periods of 7 to 40 pixels.
double texture(double x, double y) {
    static const double waves[][4] = {{0.16, 0.05, 0.3, 30},  {-0.07, 0.21, 1.1, 25}, {0.31, -0.12, 2.0, 18},
                                      {0.09, 0.38, 0.7, 14},   {-0.45, 0.33, 2.9, 10}, {0.52, 0.61, 1.7, 8},
                                      {0.035, -0.08, 0.2, 20}, {-0.6, -0.2, 4.1, 6}};
    double value = 128.0;
    for (const auto &w : waves) value += w[3] * std::sin(w[0] * x + w[1] * y + w[2]);
    return value;
}

/// The texture warped by x -> A x + t (a point p of the texture image moves to A p + t).
cv::Mat warpedTexture(const cv::Matx22d &a, const cv::Vec2d &t) {
    const cv::Matx22d inverse = a.inv();
    cv::Mat image(480, 640, CV_8UC1);
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            const cv::Vec2d p = inverse * (cv::Vec2d(x, y) - t);
            image.at<std::uint8_t>(y, x) = cv::saturate_cast<std::uint8_t>(texture(p[0], p[1]));
        }
    }
    return image;
}

TEST(OpticalFlow, FindsKnownSubPixelShiftsAndSmallAffineWarps) {
    // Points on a grid of a smooth synthetic texture, moved by known sub-pixel
    // translations and small affine warps: found to 0.05 px where OpenCV's
    // flow finds them to 0.05 px (the window's translation-only model leaves
    // a bias under rotation and scale, the same for both).
    FlowFixture f;
    const cv::Mat reference = warpedTexture(cv::Matx22d::eye(), cv::Vec2d(0, 0));
    const auto before = f.pyramids->buildPyramid(reference);
    std::vector<cv::Point2f> grid;
    for (int y = 30; y < 460; y += 20) {
        for (int x = 30; x < 620; x += 20) grid.emplace_back(float(x) + 0.25f, float(y) + 0.6f);
    }
    struct Case {
        const char *name;
        cv::Matx22d a;
        cv::Vec2d t;
    };
    const double angle = 0.5 * M_PI / 180.0;
    for (const Case &c :
         {Case{"shift (0.37, -0.81)", cv::Matx22d::eye(), cv::Vec2d(0.37, -0.81)},
          Case{"shift (7.6, 3.3)", cv::Matx22d::eye(), cv::Vec2d(7.6, 3.3)},
          Case{"shift (-19.45, 12.2)", cv::Matx22d::eye(), cv::Vec2d(-19.45, 12.2)},
          Case{"roll 0.5 deg", cv::Matx22d(std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle)),
               cv::Vec2d(2.1, -1.3)},
          Case{"scale 1.01, shear 0.005", cv::Matx22d(1.01, 0.005, 0.0, 1.01), cv::Vec2d(-3.3, 0.7)}}) {
        SCOPED_TRACE(c.name);
        const auto after = f.pyramids->buildPyramid(warpedTexture(c.a, c.t));
        std::vector<cv::Point2f> points, expected;
        std::vector<int> statuses;
        std::vector<std::uint8_t> found;
        bothFlows(f, *before, *after, grid, points, statuses, expected, found);
        int compared = 0, ours = 0, theirs = 0;
        double worst = 0.0;
        for (std::size_t i = 0; i < grid.size(); ++i) {
            const cv::Vec2d moved = c.a * cv::Vec2d(grid[i].x, grid[i].y) + c.t;
            const cv::Point2f truth{float(moved[0]), float(moved[1])};
            if (truth.x < 10 || truth.y < 10 || truth.x > 630 || truth.y > 470) continue;
            ++compared;
            const double error = cv::norm(points[i] - truth), reference = cv::norm(expected[i] - truth);
            if (found[i] && reference <= 0.05) {
                ++theirs;
                EXPECT_EQ(statuses[i], TRACKED) << i;
                ours += error <= 0.05 ? 1 : 0;
                worst = std::max(worst, error);
            }
        }
        std::printf("%s: %d points, OpenCV's within 0.05 px %d, ours %d of those (worst %.4f px)\n", c.name,
                    compared, theirs, ours, worst);
        EXPECT_GT(theirs, compared * 9 / 10);
        EXPECT_GE(ours, theirs - theirs / 100);

        // Guesses near the truth (level 0 alone confirms them) and guesses
        // several pixels off (level 0 moves them more than a pixel: the
        // coarser levels run after all): found as well as without a guess.
        for (const cv::Point2f offset : {cv::Point2f(0.4f, -0.3f), cv::Point2f(-0.9f, 0.2f), cv::Point2f(3.5f, -2.5f),
                                         cv::Point2f(-9.0f, 6.0f)}) {
            SCOPED_TRACE(testing::Message() << "guess off by " << offset);
            std::vector<cv::Point2f> guessed(grid.size());
            for (std::size_t i = 0; i < grid.size(); ++i) {
                const cv::Vec2d moved = c.a * cv::Vec2d(grid[i].x, grid[i].y) + c.t;
                guessed[i] = cv::Point2f(float(moved[0]), float(moved[1])) + offset;
            }
            f.flow->flow(*before, *after, grid, guessed, statuses, true, 0);
            int guessedOurs = 0;
            for (std::size_t i = 0; i < grid.size(); ++i) {
                const cv::Vec2d moved = c.a * cv::Vec2d(grid[i].x, grid[i].y) + c.t;
                const cv::Point2f truth{float(moved[0]), float(moved[1])};
                if (truth.x < 10 || truth.y < 10 || truth.x > 630 || truth.y > 470) continue;
                if (found[i] && cv::norm(expected[i] - truth) <= 0.05) {
                    guessedOurs += statuses[i] == TRACKED && cv::norm(guessed[i] - truth) <= 0.05 ? 1 : 0;
                }
            }
            EXPECT_GE(guessedOurs, theirs - theirs / 100);
        }
    }
}

TEST(OpticalFlow, FlatAndFaintPatchesFollowTheEigenvalueThreshold) {
    // A faint texture (the synthetic one at a quarter of its contrast): its
    // window tensors' smallest eigenvalues per pixel lie around the default
    // threshold. For thresholds a decade apart (all found, some, none) the
    // flow finds the same points as OpenCV's, and on a flat image nothing.
    FlowFixture f;
    const double kFaint = 4.0;
    cv::Mat faint(480, 640, CV_8UC1), moved(480, 640, CV_8UC1);
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 640; ++x) {
            faint.at<std::uint8_t>(y, x) = cv::saturate_cast<std::uint8_t>(100.0 + (texture(x, y) - 128.0) / kFaint);
            moved.at<std::uint8_t>(y, x) =
                cv::saturate_cast<std::uint8_t>(100.0 + (texture(x - 0.5, y - 0.25) - 128.0) / kFaint);
        }
    }
    std::vector<cv::Point2f> grid;
    for (int y = 20; y < 470; y += 15) {
        for (int x = 20; x < 630; x += 15) grid.emplace_back(float(x), float(y));
    }
    for (double threshold : {1e-4, 1e-3, 1e-2}) {
        SCOPED_TRACE(threshold);
        f.parameters.opticalFlowMinEigenThreshold = threshold;
        const auto before = f.pyramids->buildPyramid(faint);
        const auto after = f.pyramids->buildPyramid(moved);
        std::vector<cv::Point2f> points, expected;
        std::vector<int> statuses;
        std::vector<std::uint8_t> found;
        bothFlows(f, *before, *after, grid, points, statuses, expected, found);
        int ours = 0, theirs = 0, differing = 0;
        for (std::size_t i = 0; i < grid.size(); ++i) {
            ours += statuses[i] == TRACKED;
            theirs += found[i] != 0;
            differing += (statuses[i] == TRACKED) != (found[i] != 0);
        }
        std::printf("threshold %g: %d of %zu found, OpenCV %d, %d differ\n", threshold, ours, grid.size(), theirs,
                    differing);
        EXPECT_LE(differing, int(grid.size()) / 100 + 1);
        if (threshold == 1e-4) {
            EXPECT_GT(theirs, int(grid.size()) * 9 / 10);
        }
        if (threshold == 1e-3) {
            EXPECT_GT(theirs, int(grid.size()) / 10);
            EXPECT_LT(theirs, int(grid.size()) * 95 / 100);
        }
        if (threshold == 1e-2) {
            EXPECT_LT(theirs, int(grid.size()) / 10);
        }

        const cv::Mat flat(480, 640, CV_8UC1, cv::Scalar(100));
        const auto plain = f.pyramids->buildPyramid(flat);
        f.flow->flow(*plain, *plain, grid, points, statuses, false, 0);
        for (int s : statuses) EXPECT_EQ(s, LOST);
    }
}

TEST(OpticalFlow, CallsAfterTheFirstAllocateNothing) {
    // Once a window size and point count were seen, a call allocates nothing.
    FlowFixture f;
    test::PlaneView view(test::pinhole640());
    const auto before = f.pyramids->buildPyramid(view.render());
    const auto after = f.pyramids->buildPyramid(view.render(test::planeMotion(1.5, 0.5, 400.0)));
    std::vector<cv::Point2f> source, points;
    for (int i = 0; i < 100; ++i) source.emplace_back(float(20 + 6 * i), float(30 + 4 * i));
    std::vector<int> statuses;
    f.flow->flow(*before, *after, source, points, statuses, false, 0);
    const std::size_t allocations = util_test::allocationsOnThisThread();
    f.flow->flow(*before, *after, source, points, statuses, false, 0);
    f.flow->flow(*after, *before, source, points, statuses, true, 0);
    EXPECT_EQ(util_test::allocationsOnThisThread(), allocations);
}

}  // namespace
}  // namespace tracker
