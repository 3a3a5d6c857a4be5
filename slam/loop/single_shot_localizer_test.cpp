/*
 * Runs the single-shot localizer against a scripted recognizer and a small hand-built map, so the
 * answer to the whole-map query is fixed by the test. Each test sets the script, calls localize
 * once and reads the effects back from the pending key frame and the map points. One script
 * matches and must move the key frame and the new point that has depth; the other fails and must
 * leave pose, prior flag and point as they were.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "slam/loop/loop_closure.hpp"
#include "slam/map/map.hpp"

namespace slam {
namespace {

// Place recognition that answers a whole-map query as scripted.
struct ScriptedReRecognition : ReRecognition {
    bool match = true;
    util::SE3 pose;
    // Lets the test prove that one localize call makes exactly one query.
    int wholeMapCalls = 0;
    void matchMapPointsOutsideLocalMap(const Map &, const KeyFrame &, const Camera &, bool, bool,
                                       Result &result) override {
        result.clear();
    }
    void matchWholeMap(const Map &map, const KeyFrame &keyFrame, const Camera &, Result &result) override {
        ++wholeMapCalls;
        result.clear();
        if (!match) return;
        // Points into the map, so key frame 1 must exist there and the result must not outlive it.
        result.keyFrame = &map.keyFrame(1);
        // For key frame 2 this is query index 200, train index 1, distance 0. The localizer only
        // checks that the list is not empty.
        result.matches.emplace_back(keyFrame.id * 100, 1, 0.0f);
        result.pose = pose;
    }
    bool hasDebugOutput() const override { return true; }
    cv::Mat debugImage(const cv::Mat &image) override {
        cv::Mat out = image.clone();
        // A constant fill makes it visible that the image came through this object.
        out.setTo(7);
        return out;
    }
};

// A loaded map (key frame 1 observing point 1) and a pending key frame 2
// observing the stored point and two new points, one with depth.
std::unique_ptr<Map> loadedMap() {
    auto map = Map::create();
    Camera &camera = map->addCamera(0);
    // Type 0 takes no parameters, so a null array with count 0 is valid. Its model coordinates are
    // normalized ones, so key point (0.2, -0.1) means the bearing (0.2, -0.1, 1).
    camera.model = Camera::Model::create(0, nullptr, 0);
    map->addKeyFrame(1);
    map->addMapPoint(1).position = Eigen::Vector3d(0, 0, 3);
    map->addObservation(1, 1).keyPoints.push_back({0, Eigen::Vector2f(0, 0)});
    KeyFrame &pending = map->beginKeyFrame(2);
    // Differs from the scripted pose, so both a missing and an unwanted write show up.
    pending.pose.translation = Eigen::Vector3d(5, 5, 5);
    map->addObservation(2, 1).keyPoints.push_back({0, Eigen::Vector2f(0.1f, 0.0f)});
    // A negative position that no step of localization produces, which tells an untouched point
    // from a placed one.
    map->addPendingMapPoint(201).position = Eigen::Vector3d(-1, -1, -1);
    MapPointObservation &withDepth = map->addObservation(2, 201);
    withDepth.keyPoints.push_back({0, Eigen::Vector2f(0.2f, -0.1f)});
    withDepth.depth = 2.0f;
    map->addPendingMapPoint(202).position = Eigen::Vector3d(-2, -2, -2);
    map->addObservation(2, 202).keyPoints.push_back({0, Eigen::Vector2f(0.0f, 0.3f)});
    return map;
}

TEST(SingleShotLocalizer, SuccessPlacesTheKeyFrameAndItsNewPoints) {
    ScriptedReRecognition recognition;
    // A rotation about a tilted axis plus a shift, so that applying the pose the wrong way round
    // would miss the expected point.
    recognition.pose = util::SE3(Eigen::Vector3d(1, 2, 0.5),
                                 Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.2, 1, 0).normalized())));
    auto localizer = Localizer::create(recognition);
    auto map = loadedMap();
    ReRecognition::Result result;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(localizer->localize(*map, map->camera(0), result));
    // The whole text is compared: point 1 must warn once, and a warning for 201 or 202 would fail
    // the test.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Lumorix WARN: unexpected existing map point in localization\n");
    EXPECT_EQ(recognition.wholeMapCalls, 1);
    const KeyFrame &k = *map->pendingKeyFrame();
    EXPECT_EQ(k.pose.translation, recognition.pose.translation);
    EXPECT_EQ(k.vioPose.rotation.coeffs(), recognition.pose.rotation.coeffs());
    EXPECT_TRUE(k.hasVioPrior);
    // From depth: 2 m along the unit bearing of (0.2, -0.1, 1).
    const Eigen::Vector3d expected = recognition.pose * (2.0 * Eigen::Vector3d(0.2, -0.1, 1.0).normalized());
    // The bearing has length sqrt(1.05), about 1.0247, so the point before the pose is about
    // (0.390, -0.195, 1.952). The tolerance absorbs the float key point.
    EXPECT_LT((map->mapPoint(201, true).position - expected).norm(), 1e-6);
    // No depth: unchanged; the stored point is left alone.
    EXPECT_EQ(map->mapPoint(202, true).position, Eigen::Vector3d(-2, -2, -2));
    EXPECT_EQ(map->mapPoint(1).position, Eigen::Vector3d(0, 0, 3));

    const cv::Mat image(4, 4, CV_8UC1, cv::Scalar(0));
    EXPECT_EQ(localizer->debugImage(image).at<std::uint8_t>(0, 0), 7);
}

TEST(SingleShotLocalizer, NoMatchChangesNothing) {
    ScriptedReRecognition recognition;
    recognition.match = false;
    auto localizer = Localizer::create(recognition);
    auto map = loadedMap();
    ReRecognition::Result result;
    EXPECT_FALSE(localizer->localize(*map, map->camera(0), result));
    // The key frame stays pending after a failed localization, so it can still be read here.
    const KeyFrame &k = *map->pendingKeyFrame();
    EXPECT_EQ(k.pose.translation, Eigen::Vector3d(5, 5, 5));
    EXPECT_FALSE(k.hasVioPrior);
    EXPECT_EQ(map->mapPoint(201, true).position, Eigen::Vector3d(-1, -1, -1));
}

}  // namespace
}  // namespace slam
