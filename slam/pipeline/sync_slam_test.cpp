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
#include "slam/pipeline/sync_slam_test_support.hpp"

namespace {

using sync_slam_test::angleBetween;
using sync_slam_test::Pipeline;
using sync_slam_test::RecordingSink;
using sync_slam_test::ScriptedIcp;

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
    // Each link's covariance in its first key frame's axes: anisotropic, the
    // second link's spread along key frame 2's x axis.
    slam::OdometryLink &a = map->odometryLink(1, 2);
    a.relativePose() = r1;
    const Eigen::Vector3d firstSpread(1e-6, 2e-6, 3e-6), secondSpread(9e-6, 1e-6, 1e-6);
    for (int i = 0; i < 3; ++i) {
        a.uncertainty()[std::size_t(4 * i)] = 1e-5f;
        a.uncertainty()[std::size_t(9 + 4 * i)] = float(firstSpread[i]);
    }
    slam::OdometryLink &b = map->odometryLink(2, 3);
    b.relativePose() = r2;
    for (int i = 0; i < 3; ++i) {
        b.uncertainty()[std::size_t(4 * i)] = 2e-5f;
        b.uncertainty()[std::size_t(9 + 4 * i)] = float(secondSpread[i]);
    }

    slam::mergeOdometryLinks(1, 2, 3, *map);

    EXPECT_FALSE(map->findKeyFrame(2));
    EXPECT_FALSE(map->hasOdometryLink(1, 2));
    EXPECT_FALSE(map->hasOdometryLink(2, 3));
    const slam::OdometryLink &merged = map->odometryLinkAt(1, 3);
    EXPECT_EQ(merged.type, 1);
    EXPECT_TRUE(merged.relativePose().matrix().isApprox((r2 * r1).matrix(), 1e-12));
    // The sum in key frame 1's axes: the second link's spread turned by key
    // frame 2's orientation seen from key frame 1 (0.3 rad about z).
    const Eigen::Matrix3d turn = r1.rotation.conjugate().toRotationMatrix();
    const Eigen::Matrix3d position =
        Eigen::Matrix3d(firstSpread.asDiagonal()) + turn * secondSpread.asDiagonal() * turn.transpose();
    const Eigen::Matrix3d got = Eigen::Map<const Eigen::Matrix3f>(merged.uncertainty().data() + 9).cast<double>();
    EXPECT_LE((got - position).norm(), 1e-6 * position.norm()) << got;
    EXPECT_GT(std::abs(got(0, 1)), 1e-6);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(merged.uncertainty()[std::size_t(i)], i % 4 == 0 ? 3e-5 : 0.0, 1e-11);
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
