#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/apriltag/apriltag.hpp"
#include "slam/loop/loop_closure.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_maintenance.hpp"
#include "testing/rig.hpp"

namespace slam {
namespace {

// Key frames 1 to 4 stored and 5 pending along a short path in front of three
// tags on a wall (world frame = the tags' frame). The map holds them in an
// unknown frame: every pose and point is moved by `unknown`, a yaw and a
// translation (VIO keeps gravity). Observations of
// points and tag corners are noise free; odometry links carry the true motion.
struct TagScene {
    odometry::Parameters parameters;
    std::unique_ptr<Map> map = Map::create();
    std::vector<util::SE3> truth;  // key frames 1..5
    std::vector<Eigen::Vector3d> points;
    // The VIO's frame shares the world's gravity: yaw and translation only.
    util::SE3 unknown{Eigen::Vector3d(3.0, -1.0, 0.5), Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()))};
    static constexpr float kSize = 0.3f;

    TagScene() {
        parameters.slam.useLandmarks = true;
        Camera &camera = map->addCamera(0);
        camera.model = Camera::Model::create(0, nullptr, 0);
        // Tags on the wall y = 3, facing -y (tag z into the wall).
        for (int t = 0; t < 3; ++t) {
            Landmark &landmark = map->addLandmark(10 + t);
            Eigen::Matrix3d r;
            r << 1, 0, 0, 0, 0, 1, 0, -1, 0;
            landmark.pose = util::SE3(Eigen::Vector3d(-0.8 + 0.8 * t, 3.0, 0.2 * t), Eigen::Quaterniond(r));
            for (int i = 0; i < 4; ++i) landmark.corners.push_back(landmark.pose * aprilTagCornerPosition(kSize, i));
        }
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (int i = 0; i < 40; ++i) {
            // Drawn z first, one statement each, so that every compiler builds the same scene.
            const double z = u(rng), y = 3.0 + 0.2 * u(rng);
            points.emplace_back(2.0 * u(rng), y, z);
        }
        for (int k = 1; k <= 5; ++k) {
            const Eigen::Vector3d eye(-0.4 + 0.2 * k, 0.05 * k, 0.1 * std::sin(k));
            truth.push_back(synthetic::lookAt(eye, Eigen::Vector3d(0.1 * k, 3.0, 0.0)));
            KeyFrame &keyFrame = k < 5 ? map->addKeyFrame(k) : map->beginKeyFrame(k);
            keyFrame.pose = unknown * truth.back();
            keyFrame.vioPose = keyFrame.pose;
            keyFrame.hasVioPrior = true;
            if (k > 1) {
                map->setPreviousKeyFrame(k, k - 1);
                OdometryLink &link = map->odometryLink(k - 1, k);
                link.type = 1;
                link.relativePose() = truth[std::size_t(k - 1)].inverse() * truth[std::size_t(k - 2)];
                for (int i = 0; i < 3; ++i) {
                    link.uncertainty()[std::size_t(4 * i)] = 500.0f;
                    link.uncertainty()[std::size_t(9 + 4 * i)] = 100.0f;
                }
            }
            for (const Landmark &landmark : map->landmarks()) {
                LandmarkObservation &o = map->addLandmarkObservation(k, landmark.id);
                o.cameraId = 0;
                o.pose = landmark.pose.inverse() * truth.back();
                for (const Eigen::Vector3d &corner : landmark.corners) {
                    const Eigen::Vector3d p = truth.back().inverse() * corner;
                    o.corners.emplace_back(float(p.x() / p.z()), float(p.y() / p.z()));
                }
            }
        }
        for (std::size_t i = 0; i < points.size(); ++i) {
            const int id = int(i) + 1;
            map->addMapPoint(id).position = unknown * points[i];
            for (int k = 1; k <= 4; ++k) {
                const Eigen::Vector3d p = truth[std::size_t(k - 1)].inverse() * points[i];
                map->addObservation(k, id).keyPoints.push_back(
                    {0, Eigen::Vector2f(float(p.x() / p.z()), float(p.y() / p.z()))});
            }
        }
    }

    // Normalized image position of every observed point in every key frame.
    std::vector<Eigen::Vector2d> reprojections() const {
        std::vector<Eigen::Vector2d> out;
        for (const KeyFrame &k : map->keyFrames()) {
            for (const MapPointObservation &o : map->keyFrameObservations(k.id)) {
                const Eigen::Vector3d p = k.pose.inverse() * map->mapPoint(o.mapPointId).position;
                out.emplace_back(p.x() / p.z(), p.y() / p.z());
            }
        }
        return out;
    }
};

// An optimizer whose landmark optimization answers as scripted.
struct ScriptedOptimizer : LoopClosureOptimizer {
    bool answer = false;
    int calls = 0;
    bool optimizeLandmarks(Map &, const KeyFrame &, DebugPublisher::CurrentLoopClosureStats &) override {
        ++calls;
        return answer;
    }
    bool optimizeLoopClosure(Map &, KeyFrame &, const KeyFrame &, const util::SE3 *, const std::vector<cv::DMatch> &,
                             bool, int, DebugPublisher::CurrentLoopClosureStats &) override {
        return false;
    }
};

double degrees(const util::SE3 &a, const util::SE3 &b) { return a.rotation.angularDistance(b.rotation) * 180.0 / M_PI; }

TEST(LandmarkLocalizer, FirstSuccessPutsTheMapInTheTagFrame) {
    TagScene scene;
    auto deduplicator = Deduplicator::create(scene.parameters.slam);
    auto optimizer = LoopClosureOptimizer::create(*deduplicator, scene.parameters, nullptr);
    auto localizer = LandmarkLocalizer::create(scene.parameters.slam, *optimizer);
    ReRecognition::Result result;
    result.keyFrame = &scene.map->keyFrame(3);
    ASSERT_TRUE(localizer->localize(*scene.map, result));
    EXPECT_TRUE(localizer->isLocalized());
    EXPECT_EQ(result.keyFrame, nullptr);
    double worst = 0.0, worstDegrees = 0.0;
    for (int k = 1; k <= 5; ++k) {
        const KeyFrame &keyFrame = scene.map->keyFrame(k, true);
        worst = std::max(worst, (keyFrame.pose.translation - scene.truth[std::size_t(k - 1)].translation).norm());
        worstDegrees = std::max(worstDegrees, degrees(keyFrame.pose, scene.truth[std::size_t(k - 1)]));
    }
    EXPECT_LT(worst, 0.02);
    EXPECT_LT(worstDegrees, 0.5);
    for (const MapPoint &p : scene.map->mapPoints()) {
        EXPECT_LT((p.position - scene.points[std::size_t(p.id - 1)]).norm(), 0.02) << p.id;
    }
}

TEST(LandmarkLocalizer, FirstAlignmentIsARigidMoveOfTheWholeMap) {
    TagScene scene;
    ScriptedOptimizer optimizer;
    auto localizer = LandmarkLocalizer::create(scene.parameters.slam, optimizer);
    const std::vector<Eigen::Vector2d> before = scene.reprojections();
    ReRecognition::Result result;
    EXPECT_FALSE(localizer->localize(*scene.map, result));
    EXPECT_FALSE(localizer->isLocalized());
    EXPECT_EQ(optimizer.calls, 1);
    // The pending key frame sits where its first landmark observation puts it.
    const KeyFrame &k = *scene.map->pendingKeyFrame();
    const LandmarkObservation &o = *scene.map->keyFrameLandmarkObservations(5).begin();
    const util::SE3 w = scene.map->landmark(o.landmarkId).pose * o.pose;
    EXPECT_LT((k.pose.translation - w.translation).norm(), 1e-9);
    EXPECT_LT(degrees(k.pose, w), 1e-6);
    // Every key frame and map point moved by the same transform.
    const std::vector<Eigen::Vector2d> after = scene.reprojections();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_LT((after[i] - before[i]).norm(), 1e-9);
    EXPECT_LT((scene.map->keyFrame(1).pose.translation - scene.truth[0].translation).norm(), 1e-6);
    EXPECT_LT((scene.map->mapPoint(7).position - scene.points[6]).norm(), 1e-6);
    // The landmarks stay in the tag frame.
    EXPECT_EQ(scene.map->landmark(10).pose.translation, Eigen::Vector3d(-0.8, 3.0, 0.0));
}

TEST(LandmarkLocalizer, PreconditionsFailuresAndReset) {
    // Fewer observations than landmarkMinObservations, or none in the key
    // frame, fail without counting.
    {
        TagScene scene;
        scene.parameters.slam.landmarkMinObservations = 16;  // the scene has 15
        scene.parameters.slam.landmarkMaxFailures = 1;
        ScriptedOptimizer optimizer;
        auto localizer = LandmarkLocalizer::create(scene.parameters.slam, optimizer);
        ReRecognition::Result result;
        EXPECT_FALSE(localizer->localize(*scene.map, result));
        EXPECT_EQ(optimizer.calls, 0);
        EXPECT_FALSE(localizer->shouldReset(*scene.map));
        for (int id = 10; id < 13; ++id) scene.map->removeLandmarkObservation(5, id);
        scene.parameters.slam.landmarkMinObservations = 3;
        EXPECT_FALSE(localizer->localize(*scene.map, result));
        EXPECT_EQ(optimizer.calls, 0);
        EXPECT_FALSE(localizer->shouldReset(*scene.map));
    }
    // Ten failures ask for one reset, which also forgets the localization;
    // 0 never resets.
    for (const std::uint32_t maxFailures : {10u, 0u}) {
        SCOPED_TRACE(maxFailures);
        TagScene scene;
        scene.parameters.slam.landmarkMaxFailures = maxFailures;
        ScriptedOptimizer optimizer;
        optimizer.answer = true;
        auto localizer = LandmarkLocalizer::create(scene.parameters.slam, optimizer);
        ReRecognition::Result result;
        ASSERT_TRUE(localizer->localize(*scene.map, result));
        ASSERT_TRUE(localizer->isLocalized());
        optimizer.answer = false;
        int resets = 0;
        for (int i = 0; i < 10; ++i) {
            EXPECT_FALSE(localizer->localize(*scene.map, result));
            EXPECT_TRUE(localizer->isLocalized() || resets > 0);
            if (localizer->shouldReset(*scene.map)) ++resets;
        }
        EXPECT_EQ(resets, maxFailures == 10u ? 1 : 0);
        EXPECT_FALSE(localizer->shouldReset(*scene.map));
        EXPECT_EQ(localizer->isLocalized(), maxFailures == 0u);
    }
    // After a reset the next map is aligned again from its first observation.
    TagScene scene;
    scene.parameters.slam.landmarkMaxFailures = 1;
    ScriptedOptimizer optimizer;
    auto localizer = LandmarkLocalizer::create(scene.parameters.slam, optimizer);
    ReRecognition::Result result;
    optimizer.answer = true;
    ASSERT_TRUE(localizer->localize(*scene.map, result));
    optimizer.answer = false;
    EXPECT_FALSE(localizer->localize(*scene.map, result));
    ASSERT_TRUE(localizer->shouldReset(*scene.map));
    TagScene fresh;
    fresh.parameters.slam.landmarkMaxFailures = 1;
    EXPECT_FALSE(localizer->localize(*fresh.map, result));
    EXPECT_LT((fresh.map->keyFrame(2).pose.translation - fresh.truth[1].translation).norm(), 1e-6);
}

}  // namespace
}  // namespace slam
