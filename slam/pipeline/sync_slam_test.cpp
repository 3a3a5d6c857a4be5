#include "parameters/parameters.hpp"
#include "slam/pipeline/sync_slam.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "api/output_processor.hpp"
#include "api/slam_mapper_outputs.hpp"
#include "lumorix/mapping.hpp"
#include "slam/records/debug_publisher.hpp"
#include "slam/loop/loop_closure.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_file.hpp"
#include "slam/map/test_support.hpp"

namespace {

using slam_test::SyntheticInputs;

double angleBetween(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b) {
    return Eigen::AngleAxisd(a.transpose() * b).angle();
}

struct Pipeline {
    SyntheticInputs inputs;
    std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create(4, 4, false, true);
    api::ProcessorMapperOutputs mapperOutputs{*processor};
    std::unique_ptr<slam::SyncSlam> slam;

    explicit Pipeline(int maxKeyFrames = 200) {
        inputs.parameters.slam.orbFeatureCount = 0;
        inputs.parameters.slam.maxKeyFrames = std::uint32_t(maxKeyFrames);
    }

    slam::Slam::Result run(int i, const slam::SyncSlam::Components &components = {}) {
        std::shared_ptr<slam::Slam::Input> input = inputs.make(i);
        if (!slam) slam = slam::SyncSlam::create(inputs.parameters, *input, mapperOutputs, nullptr, components);
        slam::Slam::Result result;
        EXPECT_TRUE(slam->process(*input, result));
        return result;
    }
};

// Noise-free stereo tracks of the room along a handheld path: every key frame
// after the first tracks against the local map, and the reported poses are the
// true camera poses in map coordinates.
TEST(SyncSlam, TracksTheRoomInMapCoordinates) {
    Pipeline p(6);
    double worstPosition = 0.0, worstAngle = 0.0;
    for (int i = 0; i < 30; ++i) {
        const slam::Slam::Result result = p.run(i);
        ASSERT_FALSE(result.keyFrames.empty());
        ASSERT_LE(result.keyFrames.size(), 5u);
        const slam::Slam::Result::KeyFrame &newest = result.keyFrames.front();
        EXPECT_EQ(newest.frameNumber, p.inputs.framesPerInput * i);
        if (i == 0) {
            // Nothing to track against yet: committed, not localized, one entry.
            EXPECT_FALSE(result.localized);
            EXPECT_EQ(result.keyFrames.size(), 1u);
            EXPECT_TRUE(result.mapPoints.empty());
            EXPECT_EQ(p.slam->map().keyFrameCount(), 1u);
            continue;
        }
        EXPECT_TRUE(result.localized) << i;
        EXPECT_GT(result.mapPoints.size(), 50u) << i;
        EXPECT_GE(result.keyFrames.size(), 2u) << i;
        for (const slam::Slam::Result::KeyFrame &k : result.keyFrames) {
            const util::SE3 pose = util::SE3::fromMatrix(k.worldToCamera).inverse();
            const util::SE3 truth = p.inputs.cameraToWorld(k.frameNumber, 0);
            worstPosition = std::max(worstPosition, (pose.translation - truth.translation).norm());
            worstAngle = std::max(worstAngle, angleBetween(pose.rotationMatrix(), truth.rotationMatrix()));
        }
        // Map-point ids of stereo tracks carry the track id (the landmark id),
        // and their positions are the landmarks'.
        std::map<int, Eigen::Vector3d> truth;
        for (const synthetic::Landmark &l : p.inputs.landmarks) truth[l.id] = l.position;
        for (const slam::Slam::Result::MapPoint &m : result.mapPoints) {
            ASSERT_NE(m.trackId, -1);
            EXPECT_LT((m.position - truth.at(m.trackId)).norm(), 1e-3) << m.id;
            for (const auto &ref : m.observations) {
                ASSERT_LT(ref.keyFrameIndex, result.keyFrames.size());
                const auto &observations = result.keyFrames[ref.keyFrameIndex].observations;
                ASSERT_LT(ref.observationIndex, observations.size());
                EXPECT_EQ(&result.mapPoints[observations[ref.observationIndex].mapPointIndex], &m);
            }
        }
        EXPECT_TRUE(slam_test::checkMapInvariants(p.slam->map())) << i;
        // Culling keeps the map at maxKeyFrames (the pending one aside).
        EXPECT_LE(p.slam->map().keyFrameCount(), 6u) << i;
        // The slow start of the path makes redundant key frames, which are dropped.
        if (i == 6) {
            EXPECT_LT(p.slam->map().keyFrameCount(), 7u);
        }
    }
    EXPECT_EQ(p.slam->map().keyFrameCount(), 6u);
    EXPECT_LT(worstPosition, 1e-3);
    EXPECT_LT(worstAngle, 1e-3);
}

// Each reported observation is the normalised position of the map point's
// first key point in that key frame, as the camera model unprojects it.
TEST(SyncSlam, ObservationsAreUnprojectedKeyPoints) {
    Pipeline p;
    // Keep every key frame, so that all five reported ones are still stored.
    p.inputs.parameters.slam.keyFrameRedundancyDistance = 0.0f;
    slam::Slam::Result result;
    for (int i = 0; i < 12; ++i) result = p.run(i);
    ASSERT_EQ(result.keyFrames.size(), 5u);
    const slam::Map &map = p.slam->map();
    std::map<int, int> idOfFrame;
    for (const slam::KeyFrame &k : map.keyFrames()) idOfFrame[k.frameNumber] = k.id;
    std::size_t checked = 0;
    for (const slam::Slam::Result::KeyFrame &entry : result.keyFrames) {
        const int keyFrameId = idOfFrame.at(entry.frameNumber);
        EXPECT_FALSE(entry.observations.empty());
        for (const auto &o : entry.observations) {
            const slam::MapPointObservation &observation =
                map.observation(keyFrameId, result.mapPoints.at(o.mapPointIndex).id);
            const slam::MapPointObservation::KeyPoint &keyPoint = observation.keyPoints.front();
            Eigen::Vector2d normalized;
            ASSERT_TRUE(map.camera(keyPoint.cameraId).model->unproject(keyPoint.point, &normalized));
            EXPECT_NEAR(o.x, normalized.x(), 1e-6);
            EXPECT_NEAR(o.y, normalized.y(), 1e-6);
            ++checked;
        }
    }
    EXPECT_GT(checked, 200u);
}

TEST(SyncSlam, MergingLinksComposesAndSums) {
    std::unique_ptr<slam::Map> map = slam::Map::create();
    for (int id = 1; id <= 3; ++id) map->addKeyFrame(id);
    map->setPreviousKeyFrame(2, 1);
    map->setPreviousKeyFrame(3, 2);
    const util::SE3 r1(Eigen::Vector3d(1, 0, 0), Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ())));
    const util::SE3 r2(Eigen::Vector3d(0, 2, 0), Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX())));
    slam::OdometryLink &a = map->odometryLink(1, 2);
    a.relativePose() = r1;
    a.uncertainty().fill(1.0f);
    slam::OdometryLink &b = map->odometryLink(2, 3);
    b.relativePose() = r2;
    b.uncertainty().fill(2.0f);

    slam::mergeOdometryLinks(1, 2, 3, *map);

    EXPECT_FALSE(map->findKeyFrame(2));
    EXPECT_FALSE(map->hasOdometryLink(1, 2));
    EXPECT_FALSE(map->hasOdometryLink(2, 3));
    const slam::OdometryLink &merged = map->odometryLinkAt(1, 3);
    EXPECT_EQ(merged.type, 1);
    EXPECT_TRUE(merged.relativePose().matrix().isApprox((r2 * r1).matrix(), 1e-12));
    for (float u : merged.uncertainty()) EXPECT_EQ(u, 3.0f);
}

// A landmark localizer that is localized, never localizes the new key frame
// and always asks for a reset: each input clears the map and is run again,
// once, instead of recursing without end.
struct ResettingLandmarkLocalizer : slam::LandmarkLocalizer {
    int *resets;
    explicit ResettingLandmarkLocalizer(int *resets) : resets(resets) {}
    bool isLocalized() const override { return true; }
    bool localize(slam::Map &, slam::ReRecognition::Result &) override { return false; }
    bool shouldReset(slam::Map &) override { return ++*resets, true; }
};

TEST(SyncSlam, LandmarkResetRunsAnInputAgainOnlyOnce) {
    Pipeline p;
    p.inputs.parameters.slam.useLandmarks = true;
    int resets = 0;
    slam::SyncSlam::Components components;
    components.landmarkLocalizer = [&](const odometry::SlamParameters &, slam::LoopClosureOptimizer &) {
        return std::make_unique<ResettingLandmarkLocalizer>(&resets);
    };
    for (int i = 0; i < 3; ++i) {
        const slam::Slam::Result result = p.run(i, components);
        EXPECT_EQ(resets, 2 * (i + 1));
        EXPECT_TRUE(result.localized);
        // The map holds only the re-run input's key frame.
        ASSERT_EQ(p.slam->map().keyFrameCount(), 1u);
        EXPECT_EQ(p.slam->map().keyFrames().begin()->frameNumber, p.inputs.framesPerInput * i);
        EXPECT_TRUE(slam_test::checkMapInvariants(p.slam->map()));
    }
}

// Place recognition that matches the oldest stored key frame and the one
// after it in turn, and a loop closure that accepts them.
struct OldKeyFrameMatch : slam::ReRecognition {
    int calls = 0;
    void matchMapPointsOutsideLocalMap(const slam::Map &map, const slam::KeyFrame &, const slam::Camera &, bool, bool,
                                       Result &result) override {
        result.clear();
        if (map.keyFrameCount() < 3) return;
        result.keyFrame = &*std::next(map.keyFrames().begin(), calls++ % 2);
        result.matches.push_back(cv::DMatch(1, 1, 0.0f));  // degenerate: the de-duplicator skips it
    }
    void matchWholeMap(const slam::Map &, const slam::KeyFrame &, const slam::Camera &, Result &result) override {
        result.clear();
    }
    bool hasDebugOutput() const override { return false; }
    cv::Mat debugImage(const cv::Mat &image) override { return image.clone(); }
};

struct AcceptingLoopClosure : slam::LoopClosureOptimizer {
    std::vector<std::pair<int, int>> *closed;
    explicit AcceptingLoopClosure(std::vector<std::pair<int, int>> *closed) : closed(closed) {}
    bool optimizeLandmarks(slam::Map &, const slam::KeyFrame &, slam::DebugPublisher::CurrentLoopClosureStats &) override {
        return false;
    }
    bool optimizeLoopClosure(slam::Map &, slam::KeyFrame &current, const slam::KeyFrame &target, const util::SE3 *pose,
                             const std::vector<cv::DMatch> &, bool, int chainLength,
                             slam::DebugPublisher::CurrentLoopClosureStats &) override {
        EXPECT_EQ(pose, nullptr);
        EXPECT_EQ(chainLength, 6);
        closed->emplace_back(current.id, target.id);
        return true;
    }
};

/// Records the calls of a whole-map description.
struct RecordingSink : slam::DebugPublisher {
    std::vector<std::string> calls;
    std::vector<std::pair<int, int>> covisibility;
    std::vector<int> keyFrameIds;
    std::vector<int> statuses;
    void beginMap() override {
        calls.push_back("begin");
        covisibility.clear();
        keyFrameIds.clear();
    }
    void keyFrame(int id, double, const Eigen::Matrix4d &, const Flags &flags) override {
        calls.push_back("keyFrame " + std::to_string(id) + " " + flags.to_string());
        keyFrameIds.push_back(id);
    }
    void edge(int from, int to, int kind) override {
        calls.push_back("edge " + std::to_string(from) + " " + std::to_string(to) + " " + std::to_string(kind));
        if (kind == 1) covisibility.emplace_back(from, to);
    }
    void loopClosureLink(const Eigen::Vector3d &, const Eigen::Vector3d &, double weight) override {
        calls.push_back("loopClosureLink " + std::to_string(weight));
    }
    void loopClosureStatus(int code) override { statuses.push_back(code); }
    void mapPoint(int, const Eigen::Vector3d &, const Flags &) override {
        if (calls.empty() || calls.back() != "mapPoints") calls.push_back("mapPoints");
    }
    void endMap() override { calls.push_back("end"); }
};

// Loop closures against the oldest key frame store a link with the relative
// pose of the two map poses and the scaled odometry uncertainty; culling then
// removes that oldest key frame in the same step, and the description of the
// map skips the vanished target.
TEST(SyncSlam, LoopClosureLinksAndACulledTarget) {
    Pipeline p(4);
    p.inputs.parameters.slam.keyFrameRedundancyDistance = 0.0f;
    std::vector<std::pair<int, int>> closed;
    slam::SyncSlam::Components components;
    components.reRecognition = [](const odometry::Parameters &, slam::DebugPublisher *) {
        return std::make_unique<OldKeyFrameMatch>();
    };
    components.loopClosureOptimizer = [&](slam::Deduplicator &, const odometry::Parameters &,
                                          slam::DebugPublisher *) {
        return std::make_unique<AcceptingLoopClosure>(&closed);
    };
    RecordingSink sink;
    int culledTargets = 0, checkedLinks = 0;
    std::shared_ptr<slam::Slam::Input> first = p.inputs.make(0);
    p.slam = slam::SyncSlam::create(p.inputs.parameters, *first, p.mapperOutputs, &sink, components);
    for (int i = 0; i < 8; ++i) {
        slam::Slam::Result result;
        p.slam->process(i == 0 ? *first : *p.inputs.make(i), result);
        const slam::Map &map = p.slam->map();
        EXPECT_TRUE(slam_test::checkMapInvariants(map)) << i;
        EXPECT_EQ(sink.calls.front(), "begin");
        EXPECT_EQ(sink.calls.back(), "end");
        // Each covisibility edge once, from the older key frame.
        std::set<std::pair<int, int>> distinct(sink.covisibility.begin(), sink.covisibility.end());
        EXPECT_EQ(distinct.size(), sink.covisibility.size());
        for (const auto &[from, to] : sink.covisibility) EXPECT_LT(from, to);
        for (int id : sink.keyFrameIds) EXPECT_TRUE(id == -2 || map.findKeyFrame(id)) << id;
        sink.calls.clear();
        if (closed.empty() || closed.back().first != std::prev(map.keyFrames().end())->id) continue;
        const auto [from, to] = closed.back();
        const slam::KeyFrame &k = map.keyFrame(from);
        const slam::KeyFrame *t = map.findKeyFrame(to);
        if (!t) {
            ++culledTargets;
            continue;
        }
        ++checkedLinks;
        ASSERT_TRUE(map.hasLoopClosureLink(from, to));
        const slam::LoopClosureLink &link = const_cast<slam::Map &>(map).loopClosureLink(from, to);
        EXPECT_TRUE(link.relativePose.matrix().isApprox((t->pose.inverse() * k.pose).matrix(), 1e-9));
        const slam::OdometryLink &odometry = map.odometryLinkAt(k.previous->id, from);
        for (std::size_t j = 0; j < 18; ++j) EXPECT_FLOAT_EQ(link.uncertainty[j], 3.0f * odometry.uncertainty()[j]);
    }
    ASSERT_GE(closed.size(), 3u);
    // The status reports: started, then closed, per attempt with a match.
    EXPECT_EQ(std::count(sink.statuses.begin(), sink.statuses.end(), slam::DebugPublisher::kLoopClosureClosed),
              std::ptrdiff_t(closed.size()));
    EXPECT_GE(culledTargets, 1);
    EXPECT_GE(checkedLinks, 1);
}

// With absolute poses the session counts as localized once a measurement lies
// more than absolutePriorAlignDistance from the first one, and stays so.
TEST(SyncSlam, AbsolutePriorAlignment) {
    Pipeline p;
    p.inputs.parameters.slam.useAbsolutePosePrior = true;
    const struct {
        bool measured;
        double x;
        bool localized;
    } steps[] = {{false, 0, false}, {true, 5, false}, {true, 34, false}, {true, 35.5, true},
                 {true, 5, true},   {false, 0, true}};
    int i = 0;
    for (const auto &step : steps) {
        std::shared_ptr<slam::Slam::Input> input = p.inputs.make(i++);
        if (step.measured) {
            slam::ExternalPoseMeasurement::Data data;
            data.position = Eigen::Vector3d(step.x, 0, 0);
            data.positionCovariance = Eigen::Matrix3d::Identity();
            data.keyFrameToMeasurement = Eigen::Matrix4f::Identity();
            input->hasExternalPose = true;
            input->externalPose = slam::ExternalPoseMeasurement(1, data);
        }
        if (!p.slam) p.slam = slam::SyncSlam::create(p.inputs.parameters, *input, p.mapperOutputs, nullptr);
        slam::Slam::Result result;
        p.slam->process(*input, result);
        EXPECT_EQ(result.localized, step.localized) << i;
    }
}

TEST(SyncSlam, KeyFrameDecisionTable) {
    enum Extra { NONE, LOOP_LINK, LANDMARK, EXTERNAL_POSE, EXTERNAL_POSES_BOTH };
    const struct {
        double distance, degrees;
        Extra extra;
        bool mapLocalized, keep;
    } cases[] = {
        {0.1, 20, NONE, true, false},          {0.1, 40, NONE, true, true},
        {0.2, 0, NONE, true, true},            {0.1, 20, LOOP_LINK, true, true},
        {0.1, 20, LANDMARK, false, true},      {0.1, 20, LANDMARK, true, false},
        {0.1, 20, EXTERNAL_POSE, true, true},  {0.1, 20, EXTERNAL_POSES_BOTH, true, false},
    };
    odometry::SlamParameters parameters;
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.distance << " m, " << c.degrees << " deg, extra " << c.extra);
        std::unique_ptr<slam::Map> map = slam::Map::create();
        map->addKeyFrame(1);
        slam::KeyFrame &candidate = map->addKeyFrame(2);
        map->setPreviousKeyFrame(2, 1);
        const Eigen::AngleAxisd turn(c.degrees * M_PI / 180, Eigen::Vector3d::UnitY());
        candidate.pose = util::SE3(Eigen::Vector3d(c.distance, 0, 0), Eigen::Quaterniond(turn));
        if (c.extra == LOOP_LINK) map->addLoopClosureLink(2, 1);
        if (c.extra == LANDMARK) {
            map->addLandmark(7);
            map->addLandmarkObservation(2, 7).landmarkId = 7;
        }
        if (c.extra == EXTERNAL_POSE || c.extra == EXTERNAL_POSES_BOTH) {
            map->addExternalPoseMeasurement(2) = slam::ExternalPoseMeasurement(1, {});
        }
        if (c.extra == EXTERNAL_POSES_BOTH) map->addExternalPoseMeasurement(1) = slam::ExternalPoseMeasurement(1, {});
        EXPECT_EQ(slam::keepKeyFrame(*map, map->keyFrame(2), c.mapLocalized, parameters), c.keep);
    }
}

// A session saves its map at the end; a fixed session loading it must
// relocalise first, and with nothing to relocalise with (place recognition
// asks for more inliers than any key frame has), its key frames stay
// uncommitted and the loaded map is kept as it was. Without that hurdle the
// session relocalises at its first key frame, although its clock is where
// the map's was.
TEST(SyncSlam, SavedMapLoadsAsAFixedMapThatNeedsRelocalisation) {
    const std::string path = ::testing::TempDir() + "sync_slam_session.bin";
    std::size_t keyFrames = 0, mapPoints = 0;
    {
        Pipeline p;
        p.inputs.parameters.slam.mapSavePath = path;
        for (int i = 0; i < 6; ++i) p.run(i);
        keyFrames = p.slam->map().keyFrameCount();
        mapPoints = p.slam->map().mapPointCount();
    }
    {
        Pipeline p;
        p.inputs.parameters.slam.mapLoadPath = path;
        p.inputs.parameters.slam.fixedMap = true;
        p.inputs.parameters.slam.loopClosureMinInliers = 100000;
        for (int i = 10; i < 13; ++i) {
            const slam::Slam::Result result = p.run(i);
            EXPECT_FALSE(result.localized);
            ASSERT_EQ(result.keyFrames.size(), 1u);
            EXPECT_EQ(result.keyFrames[0].frameNumber, p.inputs.framesPerInput * i);
            EXPECT_TRUE(result.mapPoints.empty());
            EXPECT_EQ(result.relocalizations, 0u);
            EXPECT_EQ(p.slam->map().keyFrameCount(), keyFrames);
            EXPECT_EQ(p.slam->map().mapPointCount(), mapPoints);
            EXPECT_FALSE(p.slam->map().pendingKeyFrame());
        }
    }
    Pipeline p;
    p.inputs.parameters.slam.mapLoadPath = path;
    p.inputs.parameters.slam.fixedMap = true;
    const slam::Slam::Result result = p.run(10);
    EXPECT_TRUE(result.localized);
    EXPECT_EQ(result.relocalizations, 1u);
    EXPECT_EQ(result.loopClosures, 0u);
    std::remove(path.c_str());
}

using SyncSlamDeathTest = ::testing::Test;

TEST(SyncSlamDeathTest, ConstructionRefusals) {
    Pipeline p;
    std::shared_ptr<slam::Slam::Input> input = p.inputs.make(0);
    p.inputs.parameters.slam.mapLoadPath = "any.bin";
    EXPECT_DEATH(slam::SyncSlam::create(p.inputs.parameters, *input, p.mapperOutputs, nullptr),
                 "Lumorix ERROR: mapLoadPath requires: -fixedMap");

    const std::string path = ::testing::TempDir() + "sync_slam_no_points.bin";
    {
        std::unique_ptr<slam::Map> map = slam::Map::create();
        map->addKeyFrame(1);
        slam::saveMap(*map, path);
    }
    p.inputs.parameters.slam.mapLoadPath = path;
    p.inputs.parameters.slam.fixedMap = true;
    // The reader refuses a map with key frames but no map points (the session's
    // builder reports it before any thread starts).
    EXPECT_EQ(slam::mapFileError(path), "failed to read map from " + path);
    EXPECT_DEATH(slam::SyncSlam::create(p.inputs.parameters, *input, p.mapperOutputs, nullptr),
                 "Lumorix ERROR: failed to read map from .*sync_slam_no_points.bin");
    std::remove(path.c_str());

    p.inputs.parameters.slam.mapLoadPath.clear();
    std::unique_ptr<slam::SyncSlam> slam = slam::SyncSlam::create(p.inputs.parameters, *input, p.mapperOutputs, nullptr);
    slam::Slam::Result result;
    input->poseTrail.clear();
    EXPECT_DEATH(slam->process(*input, result), "Lumorix ERROR: x:902");
}

// A whole-map localizer that claims success after moving the key frame, and
// place recognition that counts its searches.
struct MovingLocalizer : slam::Localizer {
    int *calls;
    explicit MovingLocalizer(int *calls) : calls(calls) {}
    bool localize(slam::Map &map, const slam::Camera &, slam::ReRecognition::Result &) override {
        ++*calls;
        map.pendingKeyFrame()->pose.translation += Eigen::Vector3d(5, 0, 0);
        return true;
    }
    cv::Mat debugImage(const cv::Mat &image) override { return image.clone(); }
};

struct CountingReRecognition : slam::ReRecognition {
    int *calls;
    explicit CountingReRecognition(int *calls) : calls(calls) {}
    void matchMapPointsOutsideLocalMap(const slam::Map &, const slam::KeyFrame &, const slam::Camera &, bool, bool,
                                       Result &result) override {
        ++*calls;
        result.clear();
    }
    void matchWholeMap(const slam::Map &, const slam::KeyFrame &, const slam::Camera &, Result &result) override {
        result.clear();
    }
    bool hasDebugOutput() const override { return false; }
    cv::Mat debugImage(const cv::Mat &image) override { return image.clone(); }
};

// On a loaded fixed map that was never tracked, relocalisation goes straight
// to the whole-map localizer; when the key frame then does not track against
// the map, its pose is restored and it is not committed.
TEST(SyncSlam, FailedRelocalisationRestoresThePose) {
    const std::string path = ::testing::TempDir() + "sync_slam_relocalisation.bin";
    {
        Pipeline p;
        p.inputs.parameters.slam.mapSavePath = path;
        for (int i = 0; i < 4; ++i) p.run(i);
    }
    Pipeline p;
    p.inputs.parameters.slam.mapLoadPath = path;
    p.inputs.parameters.slam.fixedMap = true;
    int localizations = 0, searches = 0;
    slam::SyncSlam::Components components;
    components.localizer = [&](slam::ReRecognition &) {
        return std::make_unique<MovingLocalizer>(&localizations);
    };
    components.reRecognition = [&](const odometry::Parameters &, slam::DebugPublisher *) {
        return std::make_unique<CountingReRecognition>(&searches);
    };
    p.run(20, components);
    const std::size_t stored = p.slam->map().keyFrameCount();
    for (int i = 21; i < 24; ++i) {
        const slam::Slam::Result result = p.run(i, components);
        EXPECT_FALSE(result.localized);
        ASSERT_EQ(result.keyFrames.size(), 1u);
        // The reported pose is the key frame's own, not the localizer's.
        const util::SE3 pose = util::SE3::fromMatrix(result.keyFrames[0].worldToCamera).inverse();
        EXPECT_LT((pose.translation - p.inputs.pose(i).translation).norm(), 1e-6) << i;
        EXPECT_EQ(p.slam->map().keyFrameCount(), stored);
    }
    EXPECT_EQ(localizations, 4);
    EXPECT_EQ(searches, 0);
    std::remove(path.c_str());
}

/// Whole-map localization on noise-free inputs: each new map point of the
/// pending key frame is matched to the stored map point at the same place
/// (kept: the new one, which the next key frame's tracks find again), and
/// `matched` is named as the matched key frame. Leaves the pose as it is.
struct PlaceLocalizer : slam::Localizer {
    int *calls;
    int matched;
    PlaceLocalizer(int *calls, int matched) : calls(calls), matched(matched) {}
    bool localize(slam::Map &map, const slam::Camera &, slam::ReRecognition::Result &result) override {
        ++*calls;
        result.clear();
        const slam::KeyFrame &kf = *map.pendingKeyFrame();
        for (const slam::MapPointObservation &o : map.keyFrameObservations(kf.id)) {
            const Eigen::Vector3d p = map.mapPoint(o.mapPointId, true).position;
            for (const slam::MapPoint &q : map.mapPoints()) {
                if (q.id != o.mapPointId && (q.position - p).norm() < 1e-3) {
                    result.matches.push_back(cv::DMatch(o.mapPointId, q.id, 0.0f));
                    break;
                }
            }
        }
        result.keyFrame = map.findKeyFrame(matched, false);
        result.pose = kf.pose;
        return !result.matches.empty();
    }
    cv::Mat debugImage(const cv::Mat &image) override { return image.clone(); }
};

/// A session saved from inputs 0..5, reloaded as a fixed map.
struct LoadedMap {
    std::string path;
    std::size_t keyFrames = 0;
    int firstKeyFrameId = 0;

    explicit LoadedMap(const std::string &name) : path(::testing::TempDir() + name) {
        Pipeline p;
        p.inputs.parameters.slam.mapSavePath = path;
        for (int i = 0; i < 6; ++i) p.run(i);
        keyFrames = p.slam->map().keyFrameCount();
        firstKeyFrameId = p.slam->map().keyFrames().begin()->id;
    }
    ~LoadedMap() { std::remove(path.c_str()); }

    void configure(Pipeline &p) const {
        p.inputs.parameters.slam.mapLoadPath = path;
        p.inputs.parameters.slam.fixedMap = true;
    }
};

// On a fixed loaded map: the first relocalisation (never tracked) goes to the
// whole-map localizer; three tracking failures in a row un-localize the map,
// leave the third key frame uncommitted and drop the new key frames; the
// relocalisations that follow search outside the local map, and only the
// third search without a match falls back to the whole-map localizer.
TEST(SyncSlam, RelocalisationCountersAndFallbacks) {
    const LoadedMap loaded("sync_slam_fallbacks.bin");
    Pipeline p;
    loaded.configure(p);
    int localizations = 0, searches = 0;
    slam::SyncSlam::Components components;
    components.localizer = [&](slam::ReRecognition &) {
        return std::make_unique<PlaceLocalizer>(&localizations, 0);
    };
    components.reRecognition = [&](const odometry::Parameters &, slam::DebugPublisher *) {
        return std::make_unique<CountingReRecognition>(&searches);
    };
    const struct {
        bool tracks;           // false: an input without stereo tracks, which cannot track
        int localizations, searches;
        bool committed;        // the map holds the loaded key frames plus this one
    } steps[] = {
        {true, 1, 0, true},    // relocalised by the whole-map localizer
        {false, 1, 0, true},   // tracking failure 1: committed, the previous new key frame dropped
        {false, 1, 0, true},   // failure 2
        {false, 1, 0, false},  // failure 3: uncommitted, previous dropped, not localized
        {true, 1, 1, false},   // search outside the local map finds nothing
        {true, 1, 2, false},
        {true, 2, 3, true},    // third search without a match: the whole-map localizer
        {true, 2, 3, true},    // tracks again
    };
    int i = 6;
    for (const auto &step : steps) {
        SCOPED_TRACE(i);
        std::shared_ptr<slam::Slam::Input> input = p.inputs.make(i++);
        if (!step.tracks) {
            input->stereoTracks.clear();
            input->descriptors = slam::StereoTrackDescriptorStore();
        }
        if (!p.slam) {
            p.slam = slam::SyncSlam::create(p.inputs.parameters, *input, p.mapperOutputs, nullptr, components);
        }
        slam::Slam::Result result;
        p.slam->process(*input, result);
        const slam::Map &map = p.slam->map();
        EXPECT_EQ(localizations, step.localizations);
        EXPECT_EQ(searches, step.searches);
        EXPECT_EQ(map.keyFrameCount(), loaded.keyFrames + (step.committed ? 1 : 0));
        EXPECT_EQ(map.findKeyFrame(std::prev(map.keyFrames().end())->id)->frameNumber == input->frameNumber,
                  step.committed);
        EXPECT_FALSE(map.pendingKeyFrame());
        EXPECT_TRUE(slam_test::checkMapInvariants(map));
        if (step.tracks && step.committed) {
            EXPECT_TRUE(result.localized);
            EXPECT_GE(result.mapPoints.size(), 10u);
        }
        if (!step.committed) {
            EXPECT_EQ(result.keyFrames.size(), 1u);
        }
    }
}

/// Registration stand-in: loop-closure refinements succeed with `transform`;
/// every other registration fails.
struct ScriptedIcp : slam::ICP {
    int *loopClosureCalls;
    util::SE3 transform;
    ScriptedIcp(int *calls, const util::SE3 &transform) : loopClosureCalls(calls), transform(transform) {}
    Result refineVioTransform(const slam::Map &, const slam::KeyFrame &, const slam::KeyFrame &) override {
        return Result();
    }
    Result refineLoopClosureTransform(const slam::Map &, const slam::KeyFrame &, const slam::KeyFrame &,
                                      const util::SE3 &initialGuess) override {
        ++*loopClosureCalls;
        Result result;
        result.success = true;
        result.transform = transform;
        result.initialGuess = initialGuess;
        return result;
    }
    Result proximityDetection(const slam::Map &, const slam::KeyFrame *&target, const slam::KeyFrame &) override {
        target = nullptr;
        return Result();
    }
    Result compute(const slam::KeyFrame &, const slam::KeyFrame &, const slam::Uncertainty &u, float, float,
                   bool) override {
        Result result;
        result.uncertainty = u;
        return result;
    }
};

// A successful odometry registration sets the new key frame's pose to the
// previous one's times the registered transform and, when the pose trail gave
// an odometry link, turns that link into the registration (type 1, inverse
// transform). A trail without the previous key frame's frame gives no link:
// then only the pose is refined.
TEST(SyncSlam, OdometryRegistrationRefinesTheLinkOrOnlyThePose) {
    struct RegisteringIcp : ScriptedIcp {
        explicit RegisteringIcp(const util::SE3 &transform) : ScriptedIcp(nullptr, transform) {}
        Result refineVioTransform(const slam::Map &, const slam::KeyFrame &, const slam::KeyFrame &) override {
            Result result;
            result.success = true;
            result.transform = transform;
            return result;
        }
    };
    const util::SE3 transform(Eigen::Vector3d(0.2, -0.05, 0.1),
                              Eigen::Quaterniond(Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitZ())));
    for (const bool withLink : {true, false}) {
        SCOPED_TRACE(withLink);
        Pipeline p;
        p.inputs.parameters.slam.keyFrameRedundancyDistance = 0.0f;
        p.inputs.parameters.slam.icpEnabled = true;
        p.inputs.parameters.slam.icpRefineVio = true;
        p.inputs.parameters.slam.localMapTrackingEnabled = false;
        p.inputs.parameters.odometry.slamUseInputPointCloud = true;
        slam::SyncSlam::Components components;
        components.icp = [&](const odometry::Parameters &, slam::MapSearch *) {
            return std::make_unique<RegisteringIcp>(transform);
        };
        slam::Slam::Result result;
        for (int i = 0; i < 2; ++i) {
            // One trail entry: the previous key frame's frame is missing.
            if (i == 1 && !withLink) p.inputs.trailLength = 1;
            std::shared_ptr<slam::Slam::Input> input = p.inputs.make(i);
            input->pointCloud.positions.assign(10, Eigen::Vector3f(0, 0, 1));
            if (!p.slam) p.slam = slam::SyncSlam::create(p.inputs.parameters, *input, p.mapperOutputs, nullptr, components);
            result = slam::Slam::Result();
            p.slam->process(*input, result);
            EXPECT_EQ(result.icpRefined, i == 1) << i;
        }
        const slam::Map &map = p.slam->map();
        ASSERT_EQ(map.keyFrameCount(), 2u);
        const slam::KeyFrame &first = *map.keyFrames().begin();
        const slam::KeyFrame &second = *std::next(map.keyFrames().begin());
        const util::SE3 expected = first.pose * transform;
        EXPECT_LT((second.pose.translation - expected.translation).norm(), 1e-9);
        EXPECT_LT(angleBetween(second.pose.rotationMatrix(), expected.rotationMatrix()), 1e-9);
        const slam::OdometryLink *link = map.findOdometryLink(first.id, second.id);
        ASSERT_EQ(link != nullptr, withLink);
        if (withLink) {
            EXPECT_EQ(link->type, 1);
            const util::SE3 inverse = transform.inverse();
            EXPECT_LT((link->relativePose().translation - inverse.translation).norm(), 1e-12);
            EXPECT_LT(angleBetween(link->relativePose().rotationMatrix(), inverse.rotationMatrix()), 1e-12);
        }
    }
}

// An observation without key points has no image position: the result skips
// it in that key frame's entry (the map point is still reported through its
// other observations). A tag-detector stand-in, which gets the map between key
// frame creation and the result, strips one observation of the previous key
// frame of a point the new key frame also sees.
TEST(SyncSlam, ObservationsWithoutKeyPointsAreLeftOutOfTheResult) {
    struct StrippingAprilTag : slam::AprilTag {
        int stripped = -1;
        void detect(const tracker::FrameSet &, slam::Map &map) override {
            const slam::KeyFrame *kf = map.pendingKeyFrame();
            if (!kf || !kf->previous || stripped != -1) return;
            for (const slam::MapPointObservation &o : map.keyFrameObservations(kf->id)) {
                if (!map.hasObservation(kf->previous->id, o.mapPointId)) continue;
                stripped = o.mapPointId;
                map.observation(kf->previous->id, stripped).keyPoints.clear();
                return;
            }
        }
    };
    Pipeline p;
    p.inputs.parameters.slam.keyFrameRedundancyDistance = 0.0f;
    p.inputs.parameters.slam.aprilTagEnabled = true;
    StrippingAprilTag *tag = nullptr;
    slam::SyncSlam::Components components;
    components.aprilTag = [&](const odometry::Parameters &, slam::DebugPublisher *) {
        auto made = std::make_unique<StrippingAprilTag>();
        tag = made.get();
        return made;
    };
    p.run(0, components);
    const slam::Slam::Result result = p.run(1, components);
    ASSERT_NE(tag, nullptr);
    ASSERT_NE(tag->stripped, -1);
    ASSERT_EQ(result.keyFrames.size(), 2u);
    const auto point = std::find_if(result.mapPoints.begin(), result.mapPoints.end(),
                                    [&](const slam::Slam::Result::MapPoint &m) { return m.id == tag->stripped; });
    ASSERT_NE(point, result.mapPoints.end());
    const std::size_t index = std::size_t(point - result.mapPoints.begin());
    auto seenIn = [&](std::size_t keyFrameIndex, std::size_t mapPointIndex) {
        const auto &observations = result.keyFrames[keyFrameIndex].observations;
        return std::any_of(observations.begin(), observations.end(),
                           [&](const auto &o) { return o.mapPointIndex == mapPointIndex; });
    };
    EXPECT_TRUE(seenIn(0, index));
    EXPECT_FALSE(seenIn(1, index));
    ASSERT_EQ(point->observations.size(), 1u);
    EXPECT_EQ(point->observations.front().keyFrameIndex, 0u);
    // Every other point seen by both key frames keeps both observations.
    std::size_t both = 0;
    for (std::size_t j = 0; j < result.mapPoints.size(); ++j) both += j != index && seenIn(0, j) && seenIn(1, j);
    EXPECT_GT(both, 50u);
}

// Relocalisation confirmed by point-cloud registration: with a matched key
// frame the registration's pose is taken; without one, the key frame is
// confirmed by local-map tracking and keeps its tracked pose.
TEST(SyncSlam, RelocalisationConfirmedByRegistrationOrTracking) {
    const LoadedMap loaded("sync_slam_icp_confirmation.bin");
    for (const bool withMatchedKeyFrame : {false, true}) {
        SCOPED_TRACE(withMatchedKeyFrame);
        Pipeline p;
        loaded.configure(p);
        p.inputs.parameters.slam.icpEnabled = true;
        p.inputs.parameters.slam.icpRefineLoopClosure = true;
        p.inputs.parameters.slam.icpRefineVio = false;
        p.inputs.parameters.odometry.slamUseInputPointCloud = true;
        const util::SE3 transform(Eigen::Vector3d(0.3, -0.1, 0.05),
                                  Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY())));
        int localizations = 0, registrations = 0;
        slam::SyncSlam::Components components;
        components.localizer = [&](slam::ReRecognition &) {
            return std::make_unique<PlaceLocalizer>(&localizations, withMatchedKeyFrame ? loaded.firstKeyFrameId : 0);
        };
        components.icp = [&](const odometry::Parameters &, slam::MapSearch *) {
            return std::make_unique<ScriptedIcp>(&registrations, transform);
        };
        const int i = 6;
        std::shared_ptr<slam::Slam::Input> input = p.inputs.make(i);
        input->pointCloud.positions.assign(20, Eigen::Vector3f(0, 0, 1));
        p.slam = slam::SyncSlam::create(p.inputs.parameters, *input, p.mapperOutputs, nullptr, components);
        slam::Slam::Result result;
        p.slam->process(*input, result);
        EXPECT_EQ(localizations, 1);
        EXPECT_EQ(registrations, withMatchedKeyFrame ? 1 : 0);
        EXPECT_TRUE(result.localized);
        const slam::Map &map = p.slam->map();
        ASSERT_EQ(map.keyFrameCount(), loaded.keyFrames + 1);
        const util::SE3 pose = std::prev(map.keyFrames().end())->pose;
        const util::SE3 expected =
            withMatchedKeyFrame ? map.keyFrame(loaded.firstKeyFrameId).pose * transform : p.inputs.pose(i);
        EXPECT_LT((pose.translation - expected.translation).norm(), withMatchedKeyFrame ? 1e-9 : 1e-3);
        EXPECT_LT(angleBetween(pose.rotationMatrix(), expected.rotationMatrix()), withMatchedKeyFrame ? 1e-9 : 1e-3);
    }
}

// With the external pose locked there is no loop-closure search and the
// reference pose never moves: every key frame's VIO pose is the trail's own.
// Unlocked, tracking corrects the drifting trail and the reference follows.
TEST(SyncSlam, LockedExternalPoseSkipsLoopClosureAndReference) {
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked);
        Pipeline p;
        p.inputs.parameters.slam.keyFrameRedundancyDistance = 0.0f;
        p.inputs.drift = 0.05;
        int searches = 0;
        slam::SyncSlam::Components components;
        components.reRecognition = [&](const odometry::Parameters &, slam::DebugPublisher *) {
            return std::make_unique<CountingReRecognition>(&searches);
        };
        double largestCorrection = 0.0;
        for (int i = 0; i < 8; ++i) {
            std::shared_ptr<slam::Slam::Input> input = p.inputs.make(i);
            input->externalPoseLocked = locked;
            if (!p.slam) p.slam = slam::SyncSlam::create(p.inputs.parameters, *input, p.mapperOutputs, nullptr, components);
            slam::Slam::Result result;
            p.slam->process(*input, result);
            const slam::KeyFrame &newest = *std::prev(p.slam->map().keyFrames().end());
            ASSERT_EQ(newest.frameNumber, input->frameNumber);
            const util::SE3 trail = p.inputs.vioCameraToWorld(input->frameNumber);
            largestCorrection = std::max(largestCorrection, (newest.vioPose.translation - trail.translation).norm());
        }
        EXPECT_EQ(searches, locked ? 0 : 8);
        if (locked) {
            EXPECT_LT(largestCorrection, 1e-9);
        } else {
            EXPECT_GT(largestCorrection, 1e-3);
        }
    }
}

// The end of a session, in order: the final registration rounds, the map
// save, the final mapper output (waited for), then the JSON debug map.
TEST(SyncSlam, EndOfSessionOrder) {
    const std::string saved = ::testing::TempDir() + "sync_slam_end.bin";
    const std::string debugMap = ::testing::TempDir() + "sync_slam_end.jsonl";
    std::remove(saved.c_str());
    std::remove(debugMap.c_str());
    auto exists = [](const std::string &path) { return bool(std::ifstream(path)); };
    std::vector<std::string> events;
    std::mutex eventsMutex;
    auto record = [&](const std::string &event) {
        std::lock_guard<std::mutex> lock(eventsMutex);
        events.push_back(event + (exists(saved) ? " saved" : "") + (exists(debugMap) ? " debug" : ""));
    };
    /// Registration that only records its calls.
    struct RecordingIcp : ScriptedIcp {
        std::function<void(const std::string &)> record;
        explicit RecordingIcp(std::function<void(const std::string &)> record)
            : ScriptedIcp(nullptr, util::SE3()), record(std::move(record)) {}
        Result compute(const slam::KeyFrame &, const slam::KeyFrame &, const slam::Uncertainty &, float, float,
                       bool) override {
            record("registration");
            return Result();
        }
    };
    {
        Pipeline p;
        p.inputs.parameters.slam.keyFrameRedundancyDistance = 0.0f;
        p.inputs.parameters.slam.mapSavePath = saved;
        p.inputs.parameters.slam.debugMapPath = debugMap;
        p.inputs.parameters.slam.finalMultiwayRegistration = true;
        p.inputs.parameters.slam.multiwayGroupKeyFrames = 1;
        p.inputs.parameters.odometry.slamUseInputPointCloud = true;
        p.processor->setMapperOutputCallback([&](std::shared_ptr<const lumorix::mapping::MapperOutput> output) {
            if (output->finalMap) record("final output");
        });
        slam::SyncSlam::Components components;
        components.icp = [&](const odometry::Parameters &, slam::MapSearch *) {
            return std::make_unique<RecordingIcp>(record);
        };
        for (int i = 0; i < 3; ++i) {
            std::shared_ptr<slam::Slam::Input> input = p.inputs.make(i);
            input->pointCloud.positions.assign(10, Eigen::Vector3f(0, 0, 1));
            if (!p.slam) {
                p.slam = slam::SyncSlam::create(p.inputs.parameters, *input, p.mapperOutputs, nullptr, components);
            }
            slam::Slam::Result result;
            p.slam->process(*input, result);
        }
        ASSERT_TRUE(events.empty());
        p.slam.reset();
        // Three one-key-frame groups: the one pair (0, 2) is registered.
        EXPECT_EQ(events, (std::vector<std::string>{"registration", "final output saved"}));
    }
    EXPECT_TRUE(exists(debugMap));
    std::remove(saved.c_str());
    std::remove(debugMap.c_str());
}

// The whole-map description of a two-key-frame map, call by call.
TEST(SyncSlam, DebugDescriptionOfASmallMap) {
    Pipeline p;
    p.inputs.parameters.slam.keyFrameRedundancyDistance = 0.0f;
    RecordingSink sink;
    std::vector<std::shared_ptr<slam::Slam::Input>> inputs = {p.inputs.make(0), p.inputs.make(1)};
    p.slam = slam::SyncSlam::create(p.inputs.parameters, *inputs[0], p.mapperOutputs, &sink);
    std::vector<std::vector<std::string>> traces;
    for (const auto &input : inputs) {
        slam::Slam::Result result;
        p.slam->process(*input, result);
        traces.push_back(sink.calls);
        sink.calls.clear();
    }
    const std::string vio = "keyFrame -2 00000010000";
    const std::string stored = "keyFrame 1 00000000000";
    EXPECT_EQ(traces[0], (std::vector<std::string>{"begin", vio, stored, "mapPoints", "end"}));
    EXPECT_EQ(traces[1], (std::vector<std::string>{"begin", vio, stored, "keyFrame 2 00000000000", "edge 2 1 0",
                                                   "edge 1 2 1", "mapPoints", "end"}));
    // A fresh map counts as localized: each input starts a loop search that
    // finds no candidate map point (status 1), so it neither fails nor closes.
    EXPECT_EQ(sink.statuses, (std::vector<int>{0, 1, 0, 1}));
}

}  // namespace
