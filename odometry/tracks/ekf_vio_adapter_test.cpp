// The EKF VIO adapter over a real filter and track store that hold the true
// poses of five frames and noise-free observations of known points.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "odometry/tracks/ekf_vio_adapter.hpp"
#include "odometry/tracks/ekf_vio_adapter_test_support.hpp"

namespace odometry {
namespace {

using EkfVioAdapterTest = odometry_test::EkfVioAdapterFixture;

// Tracks 0 to 39 carry no stored depth, so each goes through the two-ray fallback, and the track
// id is also the index of its true point.
TEST_F(EkfVioAdapterTest, TwoPoseTriangulationFindsTheTruePoints) {
    for (std::size_t i = 0; i < points.size(); ++i) {
        Eigen::Vector3d x;
        ASSERT_TRUE(adapter->triangulateTrack(int(i), true, 0.25, -1.0, -1.0, &x)) << "track " << i;
        EXPECT_LT((x - points[i]).norm(), 1e-6) << "track " << i;
    }
}

// Track 100's rays follow `points[0]`, with the oldest one shifted, while its stored point is
// `points[1]`; the point returned therefore shows which path was taken.
TEST_F(EkfVioAdapterTest, StoredPointWinsWithoutDistanceTest) {
    Eigen::Vector3d x;
    // Far nearer than minDistance, and two-pose triangulation would give another point.
    ASSERT_TRUE(adapter->triangulateTrack(100, true, 100.0, -1.0, -1.0, &x));
    EXPECT_LT((x - points[1]).norm(), 1e-9);
    // Forbidding two poses changes nothing here, because the stored point is found before the flag
    // is looked at.
    ASSERT_TRUE(adapter->triangulateTrack(100, false, 100.0, -1.0, -1.0, &x));
    EXPECT_LT((x - points[1]).norm(), 1e-9);
    // A point stored for camera 1 goes through camera 1's pose.
    ASSERT_TRUE(adapter->triangulateTrack(101, false, 0.0, -1.0, -1.0, &x));
    EXPECT_LT((x - points[2]).norm(), 1e-9);
}

TEST_F(EkfVioAdapterTest, Failures) {
    // The fallback measures distance from the older camera, hence frame 0; track 100's point is
    // stored in the newest frame, hence `kFrames - 1` below.
    const double d0 = inCamera(0, 0, points[0]).norm();   // track 0 from its oldest camera
    const double d1 = inCamera(kFrames - 1, 0, points[1]).norm();  // track 100's stored point
    struct Case {
        const char *name;
        int id;
        bool allowTwoPose;
        double minDistance, minRange, maxRange;
        std::size_t cameras;  // refreshed
    };
    // Each row breaks one condition and leaves the others open: -1 turns a range limit off and a
    // `minDistance` of 0 rejects nothing. Distance limits lie 0.01 m on the failing side of the
    // true distance. In the last two rows only camera 0 is refreshed, so the pose lookup for
    // camera 1 finds nothing.
    const Case cases[] = {
        {"two poses not allowed", 0, false, 0.0, -1.0, -1.0, 2},
        {"behind the older camera (z <= 0)", 104, true, 0.0, -1.0, -1.0, 2},
        {"nearer than minDistance", 0, true, d0 + 0.01, -1.0, -1.0, 2},
        {"nearer than minRange", 0, true, 0.0, d0 + 0.01, -1.0, 2},
        {"stored point nearer than minRange", 100, true, 0.0, d1 + 0.01, -1.0, 2},
        {"beyond maxRange", 0, true, 0.0, -1.0, d0 - 0.01, 2},
        {"stored point beyond maxRange", 100, true, 0.0, -1.0, d1 - 0.01, 2},
        {"a single observation", 102, true, 0.0, -1.0, -1.0, 2},
        {"unknown track", 999, true, 0.0, -1.0, -1.0, 2},
        {"stored point of a camera not refreshed", 101, true, 0.0, -1.0, -1.0, 1},
        {"observations of a camera not refreshed", 103, true, 0.0, -1.0, -1.0, 1},
    };
    const std::vector<tracker::Frame *> firstCamera = {frames[0]};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Refreshing for each case keeps a one-camera table from carrying over into the next row.
        adapter->refresh(c.cameras == 2 ? frames : firstCamera);
        // Marker value that shows a failed call leaves the output untouched.
        Eigen::Vector3d x(7.0, 7.0, 7.0);
        EXPECT_FALSE(adapter->triangulateTrack(c.id, c.allowTwoPose, c.minDistance, c.minRange, c.maxRange, &x));
        EXPECT_EQ(x, Eigen::Vector3d(7.0, 7.0, 7.0));
    }
    // The limits just outside each case pass.
    adapter->refresh(frames);
    Eigen::Vector3d x;
    EXPECT_TRUE(adapter->triangulateTrack(0, true, d0 - 0.01, d0 - 0.01, d0 + 0.01, &x));
    // The same track failed in the last row above; it passes once camera 1 is refreshed again.
    EXPECT_TRUE(adapter->triangulateTrack(103, true, 0.0, -1.0, -1.0, &x));
    EXPECT_LT((x - points[4]).norm(), 1e-6);
}

TEST_F(EkfVioAdapterTest, CameraPosesAndTrail) {
    for (int c = 0; c < 2; ++c) {
        const Eigen::Matrix4d m = rig.cameras[std::size_t(c)].imuToCamera;
        // Being inverses of each other does not prove the poses right, so they are also compared
        // with the true rig poses below.
        EXPECT_LT((adapter->cameraToWorld(m) * adapter->worldToCamera(m) - Eigen::Matrix4d::Identity()).norm(), 1e-12);
        EXPECT_LT((adapter->trailCameraToWorld(m) * adapter->trailWorldToCamera(m) - Eigen::Matrix4d::Identity())
                      .norm(),
                  1e-12);
        const util::SE3 current = rig.cameraToWorld(states[kFrames - 1], c);
        const util::SE3 previous = rig.cameraToWorld(states[kFrames - 2], c);
        EXPECT_LT((adapter->cameraToWorld(m).topRightCorner<3, 1>() - current.translation).norm(), 1e-9);
        EXPECT_LT((adapter->trailCameraToWorld(m).topRightCorner<3, 1>() - previous.translation).norm(), 1e-9);
        EXPECT_LT((adapter->cameraToWorld(m).topLeftCorner<3, 3>() - current.rotation.toRotationMatrix()).norm(),
                  1e-9);
    }
    ASSERT_EQ(adapter->trailSize(), kFrames - 1);
    for (int i = 0; i < kFrames - 1; ++i) {
        // Trail poses run from newest to oldest and leave out the current frame: with five frames,
        // i = 0 is frame 3 and i = 3 is frame 0.
        const int k = kFrames - 2 - i;
        EXPECT_EQ(adapter->trailFrameNumber(i), k);
        EXPECT_EQ(adapter->trailTime(i), times[k]);
        EXPECT_LT((adapter->trailPosition(i) - states[k].position).norm(), 1e-12);
        // Compares components, so a quaternion of opposite sign would fail although it means the
        // same rotation.
        EXPECT_LT((adapter->trailOrientation(i) - states[k].orientation()).norm(), 1e-12);
    }
    EXPECT_EQ(adapter->nearestTrailIndex(times[kFrames - 1]), -1);
    EXPECT_EQ(adapter->nearestTrailIndex(times[kFrames - 1] + 10.0), -1);
    // Frame times are 1.0 to 1.4 in steps of 0.1, so 1.22 is nearest to frame 2, which is store
    // entry 2 and trail index 1. Times outside the span go to the nearest end: the current frame
    // (-1) above, the oldest trail pose (3) below.
    EXPECT_EQ(adapter->nearestTrailIndex(times[2] + 0.02), 1);
    EXPECT_EQ(adapter->nearestTrailIndex(-5.0), kFrames - 2);

    // The filter passed here has a filled trail, so a size of 0 shows that the count comes from
    // the store.
    TrackStore fresh(parameters);
    EXPECT_EQ(EKFVioAdapter::build(ekf.get(), &fresh, parameters)->trailSize(), 0);
    EXPECT_TRUE(adapter->isReady());
}

// Track 0 has rays only and track 100 has a stored point. With `useStereo` on, only the stored
// point is accepted; with it off, the two-ray fallback is allowed as well.
TEST_F(EkfVioAdapterTest, HandlersTriangulationFollowsUseStereo) {
    Eigen::Vector3d x;
    parameters.tracker.useStereo = true;
    EXPECT_FALSE(VioAdapter::triangulateTrackDefault(*adapter, 0, parameters, false, &x));
    EXPECT_TRUE(VioAdapter::triangulateTrackDefault(*adapter, 100, parameters, false, &x));
    parameters.tracker.useStereo = false;
    ASSERT_TRUE(VioAdapter::triangulateTrackDefault(*adapter, 0, parameters, false, &x));
    EXPECT_LT((x - points[0]).norm(), 1e-6);
    // Same track and settings as the passing call above; only the fourth argument differs, and
    // setting it makes the call fail.
    EXPECT_FALSE(VioAdapter::triangulateTrackDefault(*adapter, 0, parameters, true, &x));
}

}  // namespace
}  // namespace odometry
