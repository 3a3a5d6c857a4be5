/*
 * Checks the pose optimizer on synthetic scenes whose true poses and points are known. The tests
 * displace poses or falsify key points, run optimize, and compare the map with the truth or with
 * values saved beforehand. Three of them follow the tracking path, including its early exits; the
 * last attaches an absolute pose and so takes the pose-graph path. Each scene is built afresh, but
 * within a test the order matters, since outlier removal changes the map and the optimizer
 * remembers its outliers between calls.
 */
#include <cmath>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "slam/optimization/optimization_test_support.hpp"
#include "slam/optimization/pose_optimizer.hpp"
#include "slam/map/test_support.hpp"

namespace {

using slam::Map;
using slam::PoseOptimizer;
using slam_test::Scene;
using slam_test::SceneOptions;
using slam_test::quietParameters;

/// Two key frames seeing the same room; map points with descriptors.
Scene twoKeyFrames(int cameras, bool links) {
    SceneOptions options;
    options.keyFrames = 2;
    options.cameras = cameras;
    options.links = links;
    // The link is tight enough that it can place key frame 2 by itself: the test that drops the
    // map points allows an error of 1e-3, ten times this deviation.
    options.linkPositionStd = 1e-4;
    options.linkRotationStd = 1e-5;
    options.descriptors = true;
    options.landmarks = 5000;
    return slam_test::makeScene(options);
}

/// Keeps the first `count` map points (id order) and removes the rest.
void keepMapPoints(Map &map, std::size_t count) {
    // Ids are gathered first and removed after the loop, so the container is not changed while it
    // is being walked. A count at or above the number of points removes nothing.
    slam::IdSet remove;
    std::size_t kept = 0;
    for (const slam::MapPoint &p : map.mapPoints()) {
        if (kept < count) {
            ++kept;
        } else {
            remove.insert(p.id);
        }
    }
    map.removeMapPoints(remove, false);
}

/// Shifts the key points of key frame k's observation of point m by 30 px.
void makeOutlier(Map &map, int k, int m) {
    for (auto &keyPoint : map.observation(k, m).keyPoints) {
        // Key points are stored in normalized image coordinates, so the pixel shift is divided by
        // the focal length. The loop takes a reference, so the edit lands in the map, and it moves
        // the key points of every camera in the observation alike.
        keyPoint.point += Eigen::Vector2f(float(30.0 / slam_test::kFocalLength), 0.0f);
    }
}

TEST(SlamPoseOptimizer, TrackingRecoversThePoseAndRemovesTheOutliers) {
    Scene scene = twoKeyFrames(2, false);
    Map &map = *scene.map;
    keepMapPoints(map, 200);
    ASSERT_EQ(map.mapPointCount(), 200u);
    std::set<int> outliers;
    for (const slam::MapPoint &p : map.mapPoints()) {
        // Ids ending in 3 become outliers, roughly one point in ten, which leaves a clear majority
        // of good observations to hold the pose.
        if (p.id % 10 == 3) outliers.insert(p.id);
    }
    for (int m : outliers) makeOutlier(map, 2, m);
    // Positions are saved in walk order and later compared by a running index, so the comparison
    // also relies on no point being removed or reordered.
    const std::vector<Eigen::Vector3d> points = [&] {
        std::vector<Eigen::Vector3d> out;
        for (const slam::MapPoint &p : map.mapPoints()) out.push_back(p.position);
        return out;
    }();
    synthetic::Random random(9);
    slam::KeyFrame &keyFrame = map.keyFrame(2);
    const util::SE3 motion = slam_test::randomMotion(random, 0.10, 5.0 * M_PI / 180.0);
    // Translation is added and rotation multiplied separately, so the key frame turns about its
    // own position. Composing the two poses would also swing its position around the map origin.
    keyFrame.pose = util::SE3(keyFrame.pose.translation + motion.translation, motion.rotation * keyFrame.pose.rotation);
    const util::SE3 previousPose = map.keyFrame(1).pose;

    auto optimizer = PoseOptimizer::create(quietParameters());
    ASSERT_TRUE(optimizer->optimize(map, keyFrame, false));
    const util::SE3 &truth = scene.truePoses[2];
    EXPECT_LT((keyFrame.pose.translation - truth.translation).norm(), 0.002);
    EXPECT_LT(slam_test::angleBetween(keyFrame.pose.rotation, truth.rotation) * 180.0 / M_PI, 0.1);
    // Only the key frame moved; its outlier observations are gone.
    EXPECT_TRUE(map.keyFrame(1).pose.translation == previousPose.translation);
    std::size_t index = 0;
    // Exact equality is intended: fixed points must come back bit for bit, not merely close.
    for (const slam::MapPoint &p : map.mapPoints()) EXPECT_TRUE(p.position == points[index++]);
    for (const slam::MapPoint &p : map.mapPoints()) {
        const bool outlier = outliers.count(p.id) != 0;
        EXPECT_EQ(optimizer->isOutlier(p.id), outlier) << p.id;
        EXPECT_EQ(map.hasObservation(2, p.id), !outlier) << p.id;
        // The outlier is dropped only from the tracked key frame; the predecessor keeps its
        // observation of the same point.
        EXPECT_TRUE(map.hasObservation(1, p.id));
    }
    EXPECT_TRUE(slam_test::checkMapInvariants(map));
    EXPECT_FALSE(optimizer->debugMapPointFlag(3));
}

TEST(SlamPoseOptimizer, TooFewPointsOrInliersLeaveThePose) {
    // 9 qualifying points (seen twice, with descriptors) fail before solving;
    // points seen once or without descriptors never count.
    {
        Scene scene = twoKeyFrames(1, false);
        Map &map = *scene.map;
        keepMapPoints(map, 12);
        int extra = 100000;
        // The extra point lies 2 units along the z axis of key frame 2 and gets a single
        // observation, so the two-observation rule excludes it.
        map.addMapPoint(extra).position = scene.truePoses[2] * Eigen::Vector3d(0, 0, 2);
        map.addObservation(2, extra).keyPoints.push_back({0, Eigen::Vector2f::Zero()});
        std::vector<int> ids;
        for (const slam::MapPoint &p : map.mapPoints()) ids.push_back(p.id);
        // Three of the 12 kept points lose their descriptors. With the extra point the map holds
        // 13, of which 13 - 3 - 1 = 9 qualify.
        for (int i = 9; i < 12; ++i) map.clearDescriptors(ids[std::size_t(i)]);
        makeOutlier(map, 2, ids[0]);  // a solve would remove this observation
        map.keyFrame(2).pose.translation.x() += 0.05;
        const util::SE3 before = map.keyFrame(2).pose;
        auto optimizer = PoseOptimizer::create(quietParameters());
        EXPECT_FALSE(optimizer->optimize(map, map.keyFrame(2), false));
        EXPECT_TRUE(map.keyFrame(2).pose.translation == before.translation);
        EXPECT_EQ(map.mapPointCount(), 13u);
        EXPECT_TRUE(map.hasObservation(2, ids[0]));
        // The set is still empty because the run ended before any residual was classified.
        EXPECT_FALSE(optimizer->isOutlier(ids[0]));
    }
    // 12 residuals, 3 outliers: 9 inliers < 10 fails after removing the 3.
    Scene scene = twoKeyFrames(1, true);
    Map &map = *scene.map;
    keepMapPoints(map, 12);
    std::vector<int> ids;
    for (const slam::MapPoint &p : map.mapPoints()) ids.push_back(p.id);
    // These are indices into ids, not map point ids. With one camera, each of the 12 points gives
    // one residual, so three falsified points leave 9 inliers.
    for (int i : {2, 5, 7}) makeOutlier(map, 2, ids[std::size_t(i)]);
    map.keyFrame(2).pose.translation.x() += 0.02;
    const util::SE3 before = map.keyFrame(2).pose;
    auto optimizer = PoseOptimizer::create(quietParameters());
    EXPECT_FALSE(optimizer->optimize(map, map.keyFrame(2), false));
    // The solve itself ran, but its result stayed in the scratch map, so the 2 cm displacement
    // must still be there exactly.
    EXPECT_TRUE(map.keyFrame(2).pose.translation == before.translation);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const bool outlier = i == 2 || i == 5 || i == 7;
        EXPECT_EQ(optimizer->isOutlier(ids[i]), outlier) << i;
        EXPECT_EQ(map.hasObservation(2, ids[i]), !outlier) << i;
    }
    EXPECT_TRUE(slam_test::checkMapInvariants(map));

    // Without map points the odometry link alone places the key frame; the
    // outlier set of the last tracking run stays.
    EXPECT_TRUE(optimizer->optimize(map, map.keyFrame(2), true));
    // The pose was still 2 cm off after the rejected run, so reaching 1e-3 shows that the link
    // moved it.
    EXPECT_LT((map.keyFrame(2).pose.translation - scene.truePoses[2].translation).norm(), 1e-3);
    EXPECT_TRUE(optimizer->isOutlier(ids[2]));
}

TEST(SlamPoseOptimizer, KeyFrameWithoutPredecessorIsOptimizedAlone) {
    Scene scene = twoKeyFrames(2, false);
    Map &map = *scene.map;
    // Key frame 1 has no previous key frame: no fixed key frame enters, and the
    // observations of the fixed points still pin it.
    map.keyFrame(1).pose.translation.y() += 0.03;
    // Links are off in this scene, so the 3 cm displacement can only be undone by the
    // reprojections of the fixed points.
    auto optimizer = PoseOptimizer::create(quietParameters());
    ASSERT_TRUE(optimizer->optimize(map, map.keyFrame(1), false));
    EXPECT_LT((map.keyFrame(1).pose.translation - scene.truePoses[1].translation).norm(), 0.002);
}

TEST(SlamPoseOptimizer, AbsolutePoseResolvesThePoseGraphAndCarriesThePoints) {
    SceneOptions options;
    options.keyFrames = 5;
    options.landmarks = 500;
    options.linkPositionStd = 1e-4;
    options.linkRotationStd = 1e-5;
    Scene scene = slam_test::makeScene(options);
    Map &map = *scene.map;
    slam::ExternalPoseMeasurement::Data data;
    data.position = scene.truePoses[5].translation;
    data.positionCovariance = Eigen::Matrix3d::Identity() * 1e-4;  // 1 cm
    data.hasOrientation = true;
    data.orientation = scene.truePoses[5].rotation.coeffs();
    // A variance of 1e-4 is a deviation of 0.01 rad, about 0.57 degrees.
    data.orientationCovariance = Eigen::Matrix3d::Identity() * 1e-4;
    data.keyFrameToMeasurement = Eigen::Matrix4f::Identity();
    // Attaching the measurement to key frame 5, the one passed to optimize below, is what selects
    // the pose-graph path.
    map.addExternalPoseMeasurement(5) = slam::ExternalPoseMeasurement(1, data);
    // The whole map displaced rigidly: the measurement pulls it back.
    const util::SE3 shift(Eigen::Vector3d(0.4, -0.2, 0.1),
                          Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitZ())));
    // Poses and points get the same rigid motion, so relative poses stay consistent with the links
    // and only the absolute measurement disagrees. The shift of about 0.46 units and 0.2 rad is
    // far above the 1 cm and 1 degree at which points are carried along.
    for (slam::KeyFrame &k : map.keyFrames()) k.pose = shift * k.pose;
    for (slam::MapPoint &p : map.mapPoints()) p.position = shift * p.position;

    // The optimizer keeps a reference to the parameters and create rejects temporaries, so the
    // changed copy is a named local declared before the optimizer and destroyed after it.
    odometry::Parameters parameters = quietParameters();
    parameters.slam.useAbsolutePosePrior = true;
    auto optimizer = PoseOptimizer::create(parameters);
    ASSERT_TRUE(optimizer->optimize(map, map.keyFrame(5), true));
    EXPECT_LT(slam_test::poseErrors(map, scene.truePoses).positionRms, 1e-3);
    double worst = 0.0;
    for (const slam::MapPoint &p : map.mapPoints()) {
        // The points took no part in the solve; they return to their true places only by following
        // their key frames. The largest error is checked, so a single point left behind fails the
        // test.
        worst = std::max(worst, (p.position - scene.truePoints[p.id]).norm());
    }
    EXPECT_LT(worst, 5e-3);
    EXPECT_TRUE(slam_test::checkMapInvariants(map));
}

}  // namespace
