#include "api/trajectory_plot.hpp"

#include <cmath>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "api/pose_history.hpp"
#include "api/visualization_test_support.hpp"
#include "util/gnss_converter.hpp"

namespace {

using namespace api_visualization_helpers;
using api::PoseHistoryHandler;
using api_test::outputAt;
using api_test::pixel;

const cv::Vec3b kBackground(153, 153, 153);
const cv::Vec3b kBlackPixel(0, 0, 0);
const cv::Vec3b kBluePixel(0, 0, 255);

lumorix::Quaternion quaternionOf(const Eigen::Quaterniond &q) { return {q.x(), q.y(), q.z(), q.w()}; }

lumorix::Pose pose(double t, double x, double y, double z, const Eigen::Quaterniond &q = Eigen::Quaterniond::Identity()) {
    lumorix::Pose p;
    p.time = t;
    p.position = {x, y, z};
    p.orientation = quaternionOf(q);
    return p;
}

cv::Mat defaultTarget(int width = 500, int height = 1000) { return cv::Mat(height, width, CV_8UC3, cv::Scalar(7, 7, 7)); }

int countPixels(const cv::Mat &image, const cv::Rect &area, const cv::Vec3b &value) {
    int count = 0;
    const cv::Mat part = image(area);
    for (int y = 0; y < part.rows; ++y)
        for (int x = 0; x < part.cols; ++x) count += part.at<cv::Vec3b>(y, x) == value;
    return count;
}

// A short handheld-looking walk of the session, newest output last.
struct Walk {
    std::unique_ptr<PoseHistoryHandler> history = PoseHistoryHandler::create();
    std::unique_ptr<util::GnssConverter> converter = util::GnssConverter::create();
    std::shared_ptr<api::InternalAPI::Output> last;

    void run(int count, double scale = 1.0) {
        for (int i = 0; i < count; ++i) {
            const double t = 0.1 * i;
            const Eigen::Quaterniond q(Eigen::AngleAxisd(0.3 * t, Eigen::Vector3d::UnitZ()) *
                                       Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX()));
            last = outputAt(t, scale * 3.0 * std::sin(0.2 * t), scale * 2.0 * (1.0 - std::cos(0.2 * t)), 0.1 * std::sin(t),
                            quaternionOf(q));
            history->addOutput(*last, *converter);
        }
        last->positionCovariance = {{{0.04, 0.01, 0.0}, {0.01, 0.02, 0.0}, {0.0, 0.0, 0.01}}};
        for (int k = 0; k < 5; ++k) last->poseTrail.push_back(history->getHistory(0)[count - 1 - 3 * k]);
        last->pointCloud = {{1, {1.0, 1.0, 0.5}, 0}, {2, {-0.5, 2.0, 0.2}, 3}, {3, {0.5, 0.5, 0.0}, 5}};
        last->accelerometerBiasMean = {0.01, -0.02, 0.005};
        last->accelerometerTransformMean = {1.001, 0.999, 1.0};
        last->gyroscopeBiasMean = {0.002, 0.001, -0.003};
    }
};

TEST(TrajectoryPlot, SingleOutputAtTheOriginIsPlacedAndScaledAsComputed) {
    auto history = PoseHistoryHandler::create();
    auto converter = util::GnssConverter::create();
    auto output = outputAt(0.0, 0.0, 0.0, 0.0);
    history->addOutput(*output, *converter);

    const PlotBounds bounds = computePlotBounds(history->getStyles(), history->getHistories(), 0, 1);
    ASSERT_TRUE(bounds.valid);
    EXPECT_EQ(bounds.minA, -1.0);
    EXPECT_EQ(bounds.maxA, 1.0);
    EXPECT_EQ(bounds.minB, -1.0);
    EXPECT_EQ(bounds.maxB, 1.0);
    EXPECT_EQ(bounds.windowSize, 3.0);

    cv::Mat target = defaultTarget();
    plotPoses(target, output.get(), *history, false);

    // Top panel: h = 230 px/m, origin at (250, 250); the 1 m scale bar at x = 460
    // runs from y = 135 to 365 with 20-pixel ticks at both ends.
    for (int y : {135, 250, 365}) EXPECT_EQ(pixel(target, 460, y), kBlackPixel) << y;
    EXPECT_EQ(pixel(target, 460, 134), kBackground);
    EXPECT_EQ(pixel(target, 460, 366), kBackground);
    EXPECT_EQ(pixel(target, 450, 135), kBlackPixel);
    EXPECT_EQ(pixel(target, 470, 365), kBlackPixel);
    EXPECT_EQ(pixel(target, 471, 365), kBackground);
    // The output's orientation box (identity: 15 x 30 px) around (250, 250).
    EXPECT_EQ(pixel(target, 258, 250), kBlackPixel);
    EXPECT_EQ(pixel(target, 242, 250), kBlackPixel);
    EXPECT_EQ(pixel(target, 250, 235), kBlackPixel);
    EXPECT_EQ(pixel(target, 250, 265), kBlackPixel);
    // Rows 500 to 665 belong to no panel.
    EXPECT_EQ(pixel(target, 100, 600), kBackground);
    // Separators at row 666 and column 250.
    EXPECT_EQ(pixel(target, 100, 666), cv::Vec3b(50, 50, 50));
    EXPECT_EQ(pixel(target, 250, 900), cv::Vec3b(50, 50, 50));
    // Bottom panels: a 3 m window at h = 70 px/m, origin at (125, 833) and
    // (375, 833); 70-pixel scale bars at x = 210 and 460 from y = 798 to 868.
    EXPECT_EQ(pixel(target, 132, 833), kBlackPixel);
    EXPECT_EQ(pixel(target, 118, 833), kBlackPixel);
    for (int x : {210, 460}) {
        EXPECT_EQ(pixel(target, x, 798), kBlackPixel) << x;
        EXPECT_EQ(pixel(target, x, 868), kBlackPixel) << x;
        EXPECT_EQ(pixel(target, x, 797), kBackground) << x;
        EXPECT_EQ(pixel(target, x, 869), kBackground) << x;
    }
    EXPECT_TRUE(history->hasData(0));
    EXPECT_FALSE(history->hasData(1));
    api_test::expectMatchesGolden(target, "pose_single_output");
}

TEST(TrajectoryPlot, NothingIsDrawnWithoutAnOwnTrailOrAnOutput) {
    auto history = PoseHistoryHandler::create();
    auto output = outputAt(0.0, 0.0, 0.0, 0.0);
    cv::Mat target = defaultTarget();
    plotPoses(target, output.get(), *history, false);
    plotPoses(target, nullptr, *history, false);
    EXPECT_EQ(cv::countNonZero(target.reshape(1) != 7), 0);
    EXPECT_FALSE(history->hasData(0));
}

TEST(TrajectoryPlot, ScaleBarLengths) {
    const std::pair<double, double> cases[] = {{3.0, 1.0},    {11.0, 1.0},   {11.5, 10.0},
                                               {110.0, 10.0}, {111.0, 100.0}, {5000.0, 1000.0}};
    for (const auto &[span, length] : cases) EXPECT_EQ(scaleBarLength(span), length) << span;
}

TEST(TrajectoryPlot, AlignmentTurnsAndShiftsATrailOntoTheReference) {
    const Eigen::Matrix3d turn = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Vector3d shift(4.0, -7.0, 0.5);
    Histories trails;
    for (int i = 0; i < 40; ++i) {
        const double t = 0.25 * i;
        const Eigen::Vector3d p(std::cos(0.3 * t) * t, std::sin(0.2 * t) * 2.0, 0.1 * t);
        const Eigen::Quaterniond q(Eigen::AngleAxisd(0.1 * i, Eigen::Vector3d(0.2, 0.3, 1.0).normalized()));
        trails[0].push_back(pose(t, p.x(), p.y(), p.z(), q));
        // The source saw the same motion in a frame turned by -90 degrees.
        const Eigen::Vector3d s = turn.transpose() * p + shift;
        trails[5].push_back(pose(t, s.x(), s.y(), s.z(), Eigen::Quaterniond(turn.transpose() * q.toRotationMatrix())));
    }
    trails[7] = {pose(1.0, 3, 3, 0), pose(2.0, 4, 4, 0)};
    trails[7][0].orientation = {0, 0, 0, 0};
    trails[7][1].orientation = {0, 0, 0, 0};
    const Histories before = trails;

    TrailAlignmentRequest request;
    request.reference = 0;
    request.sources = {0, 5, 7};
    alignTrails(trails, request);
    for (std::size_t i = 0; i < trails[0].size(); ++i) {
        const auto &r = trails[0][i];
        const auto &s = trails[5][i];
        EXPECT_NEAR(s.position.x, r.position.x, 1e-9) << i;
        EXPECT_NEAR(s.position.y, r.position.y, 1e-9) << i;
        EXPECT_NEAR(s.position.z, r.position.z, 1e-9) << i;
        const Eigen::Quaterniond qr(r.orientation.w, r.orientation.x, r.orientation.y, r.orientation.z);
        const Eigen::Quaterniond qs(s.orientation.w, s.orientation.x, s.orientation.y, s.orientation.z);
        EXPECT_NEAR(std::abs(qr.dot(qs)), 1.0, 1e-9) << i;
    }
    // The reference stays; all-zero orientations stay all zero.
    EXPECT_EQ(trails[0][3].position.x, before.at(0)[3].position.x);
    EXPECT_EQ(trails[7][0].orientation.w, 0.0);
    EXPECT_EQ(trails[7][0].orientation.z, 0.0);
}

TEST(TrajectoryPlot, PairsAtTheCentroidDoNotTurnATrail) {
    // Three poses each: only the middle reference time lies strictly inside the
    // common span, and that single pair is its own centroid.
    Histories trails;
    trails[0] = {pose(0, 0, 0, 0), pose(1, 1, 0, 0), pose(2, 2, 1, 0)};
    trails[1] = {pose(0, 10, 10, 0), pose(1, 10, 11, 0), pose(2, 10, 12, 0)};
    const auto pairs = pairByTime(trails[1], trails[0]);
    ASSERT_EQ(pairs.first.size(), 1u);
    TrailAlignmentRequest request;
    request.sources = {1};
    alignTrails(trails, request);
    EXPECT_DOUBLE_EQ(trails[1][0].position.x, 1.0);
    EXPECT_DOUBLE_EQ(trails[1][0].position.y, -1.0);
    EXPECT_DOUBLE_EQ(trails[1][2].position.y, 1.0);
    // No overlap: unchanged.
    trails[6] = {pose(5, 1, 1, 1), pose(6, 1, 1, 1)};
    request.sources = {6};
    alignTrails(trails, request);
    EXPECT_EQ(trails[6][0].position.x, 1.0);
    EXPECT_EQ(firstPoseAtOrAfter(trails[6], 5.5), 1u);
    EXPECT_EQ(firstPoseAtOrAfter(trails[6], 7.0), 0u);
}

TEST(TrajectoryPlot, AlignmentStartsOnceTheSessionMovedAndStaysOn) {
    auto history = PoseHistoryHandler::create();
    auto converter = util::GnssConverter::create();
    std::shared_ptr<api::InternalAPI::Output> output;
    cv::Mat target = defaultTarget();
    auto add = [&](double t, double x) {
        output = outputAt(t, x, 0, 0);
        history->addOutput(*output, *converter);
        plotPoses(target, output.get(), *history, false);
        return history->getStyles().alignmentActive;
    };
    EXPECT_FALSE(add(100.0, 0.0));
    EXPECT_FALSE(add(104.9, 0.9));
    EXPECT_TRUE(add(105.1, 0.9));

    // Far from the start in space alone also counts; a locked alignment never aligns.
    auto locked = PoseHistoryHandler::create();
    locked->setAlignReference(true);
    for (double x : {0.0, 1.1}) locked->addOutput(*outputAt(0.0, x, 0, 0), *converter);
    auto moved = PoseHistoryHandler::create();
    for (double x : {0.0, 1.1}) moved->addOutput(*outputAt(0.0, x, 0, 0), *converter);
    plotPoses(target, output.get(), *locked, false);
    plotPoses(target, output.get(), *moved, false);
    EXPECT_FALSE(locked->getStyles().alignmentActive);
    EXPECT_TRUE(moved->getStyles().alignmentActive);

    // Once on, a session standing still aligns too.
    auto latched = PoseHistoryHandler::create();
    auto styles = latched->getStyles();
    styles.alignmentActive = true;
    latched->setStyles(styles);
    latched->addOutput(*outputAt(0.0, 0, 0, 0), *converter);
    latched->setHistory(1, {pose(0.0, 50, 50, 0), pose(0.5, 50, 51, 0), pose(1.0, 50, 52, 0)});
    latched->addOutput(*outputAt(0.5, 0, 0.01, 0), *converter);
    latched->addOutput(*outputAt(1.0, 0, 0.02, 0), *converter);
    plotPoses(target, output.get(), *latched, false);
    // Ground truth was brought next to the session: the top panel's window is
    // a few metres, not 50.
    const cv::Rect top(0, 0, 500, 500);
    EXPECT_GT(countPixels(target, top, cv::Vec3b(255, 165, 0)), 20);
}

TEST(TrajectoryPlot, GnssCaseTakesRtkAsReferenceAndHidesTheSessionForOneDrawing) {
    Walk walk;
    walk.run(120);
    std::vector<PoseHistoryHandler::GnssSample> rtk, gps;
    for (int i = 0; i < 12; ++i) {
        PoseHistoryHandler::GnssSample s;
        s.time = i;
        s.coordinates = {60.0 + i * 2e-5, 25.0 + i * 1e-5, 5.0};
        s.covariance = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
        rtk.push_back(s);
        s.coordinates.longitude += 3e-5;
        gps.push_back(s);
    }
    walk.history->setGnssHistory(8, rtk, *walk.converter);
    walk.history->setGnssHistory(7, gps, *walk.converter);
    PoseHistoryHandler::Trail enu;
    for (int i = 0; i < 12; ++i) enu.push_back(pose(i, 20.0 + i, 10.0 + 2.0 * i, 0.0));
    for (auto &p : enu) p.orientation = {0, 0, 0, 0};
    walk.history->setHistory(2, enu);
    auto global = std::make_shared<api_test::TestGnssVioOutput>();
    global->enuPositionCovariance = {{{2.0, 0.5, 0}, {0.5, 1.0, 0}, {0, 0, 1}}};
    walk.last->globalPose = global;

    cv::Mat target = defaultTarget();
    plotPoses(target, walk.last.get(), *walk.history, false);
    EXPECT_TRUE(walk.history->isVisible(0));
    EXPECT_TRUE(walk.history->getStyles().alignmentActive);
    EXPECT_TRUE(walk.history->hasData(8));
    // "Our" (blue) is not drawn anywhere in the panels; the bias bars sit left of x = 40.
    EXPECT_EQ(countPixels(target, cv::Rect(40, 0, 460, 1000), kBluePixel), 0);
    // "GPS" (dark red) is brought onto "RTK-GPS" and drawn over it.
    EXPECT_GT(countPixels(target, cv::Rect(0, 0, 500, 500), cv::Vec3b(170, 0, 0)), 0);
    api_test::expectMatchesGolden(target, "pose_gnss");

    // Without a visible GNSS trail it is the ordinary case: "Our" is drawn.
    walk.history->setVisible(8, false);
    walk.history->setVisible(7, false);
    plotPoses(target, walk.last.get(), *walk.history, false);
    EXPECT_GT(countPixels(target, cv::Rect(40, 0, 460, 1000), kBluePixel), 0);
}

TEST(TrajectoryPlot, ThickTrailsAndReferenceTrails) {
    Walk walk;
    walk.run(200);
    PoseHistoryHandler::Trail truth = walk.history->getHistory(0);
    for (auto &p : truth) {
        p.position.x = p.position.x * 1.02 + 0.3;
        p.position.y -= 0.2;
    }
    walk.history->setHistory(1, truth);
    walk.history->setHistory(3, truth);  // an id without a style is not drawn
    cv::Mat thin = defaultTarget();
    cv::Mat thick = defaultTarget();
    plotPoses(thin, walk.last.get(), *walk.history, false);
    plotPoses(thick, walk.last.get(), *walk.history, true);
    const cv::Vec3b orange(255, 165, 0);
    EXPECT_GT(countPixels(thick, cv::Rect(0, 0, 500, 1000), orange),
              countPixels(thin, cv::Rect(0, 0, 500, 1000), orange) * 3 / 2);
    api_test::expectMatchesGolden(thin, "pose_thin_trails");
    api_test::expectMatchesGolden(thick, "pose_thick_trails");
}

TEST(TrajectoryPlot, OddWidthPointKindsAndHugeBiases) {
    auto history = PoseHistoryHandler::create();
    auto converter = util::GnssConverter::create();
    auto output = outputAt(0.0, 0.0, 0.0, 0.0);
    output->pointCloud = {{1, {0.5, 0.0, 0.0}, 5}, {2, {-0.5, 0.0, 0.0}, 0}};
    output->accelerometerBiasMean = {1e300, -1e300, std::nan("")};
    // Broken estimates draw nothing useful but must not break the drawing.
    output->poseTrail = {pose(0.0, 1e300, 0, 0), pose(0.0, std::nan(""), 1, 0), pose(0.0, 0, 0, 0)};
    output->positionCovariance = {{{1e300, 0, 0}, {0, 1e300, 0}, {0, 0, 1}}};
    history->addOutput(*output, *converter);
    cv::Mat target = defaultTarget(501, 1000);
    plotPoses(target, output.get(), *history, false);
    // The top panel is 501 wide: mw = 461, h = min(461, 460) / 2 = 230 and the
    // origin at x = 250.5. Kind 5 is a one-pixel blue dot 0.5 m to the right,
    // at 365.5, rounded to the even 366.
    EXPECT_EQ(pixel(target, 366, 250), kBluePixel);
    EXPECT_EQ(pixel(target, 365, 250), kBackground);
    EXPECT_EQ(pixel(target, 367, 250), kBackground);
    // Bottom panels 250 wide at x 0 and 250; column 500 keeps the background.
    EXPECT_EQ(pixel(target, 250, 900), cv::Vec3b(50, 50, 50));
    EXPECT_EQ(pixel(target, 500, 900), kBackground);
    EXPECT_EQ(pixel(target, 500, 666), cv::Vec3b(50, 50, 50));
    // Bias bars are cut at the target: x-bias down to the bottom, y up to the top.
    EXPECT_EQ(pixel(target, 10, 999), kBluePixel);
    EXPECT_EQ(pixel(target, 13, 0), kBluePixel);
}

}  // namespace
