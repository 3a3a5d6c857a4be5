#include "slam/sync_slam.hpp"

#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "api/output_processor.hpp"
#include "slam/map.hpp"
#include "slam/test_support.hpp"

namespace {

using slam_test::SyntheticInputs;

double angleBetween(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b) {
    return Eigen::AngleAxisd(a.transpose() * b).angle();
}

struct Pipeline {
    SyntheticInputs inputs;
    std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create(4, 4, false, true);
    std::unique_ptr<slam::SyncSlam> slam;

    explicit Pipeline(int maxKeyFrames = 200) {
        inputs.parameters.slam.orbFeatureCount = 0;
        inputs.parameters.slam.maxKeyFrames = std::uint32_t(maxKeyFrames);
    }

    slam::Slam::Result run(int i, const slam::SyncSlam::Components &components = {}) {
        std::shared_ptr<slam::Slam::Input> input = inputs.make(i);
        if (!slam) slam = slam::SyncSlam::create(inputs.parameters, *input, *processor, nullptr, components);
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

}  // namespace
