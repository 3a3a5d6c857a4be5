// The EKF VIO adapter over a real filter and track store that hold the true
// poses of five frames and noise-free observations of known points.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "odometry/filter/ekf.hpp"
#include "odometry/session/tracker_control.hpp"
#include "odometry/tracks/ekf_vio_adapter.hpp"
#include "odometry/tracks/track_store.hpp"
#include "parameters/parameters.hpp"
#include "tracker/tracker_test_support.hpp"

namespace odometry {
namespace {

constexpr int kFrames = 5;

class EkfVioAdapterTest : public testing::Test {
protected:
    void SetUp() override {
        camera = synthetic::makeCamera(synthetic::pinholeIntrinsics(640, 480, 400), 640, 480);
        rig = synthetic::Rig::stereo(camera, camera, 0.1);
        tracker::test::prepareRigFrames(set, rig);
        tracker::test::configureRigSet(set, rig, parameters);
        frames = {set.frames[0].get(), set.frames[1].get()};
        for (int k = 0; k < kFrames; ++k) {
            times[k] = 1.0 + 0.1 * k;
            states[k] = motion.at(times[k]);
        }
        makePoints();
        ASSERT_EQ(points.size(), 40u);
        ekf = EKF::build(parameters);
        store = std::make_unique<TrackStore>(parameters);
        for (int k = 0; k < kFrames; ++k) {
            if (k == 0) {
                ekf->predict(times[0], Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819));
                store->setNewestFrame(0, times[0]);
            } else {
                const int removed = store->addFrame(k, times[k]);
                ekf->augmentPoseTrail(removed - 1);
                ekf->predict(times[k], Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819));
            }
            Eigen::VectorXd x = ekf->state();
            x.segment<3>(ekf->stateLayout().trailPositionIndex(-1)) = states[k].position;
            x.segment<4>(ekf->stateLayout().trailOrientationIndex(-1)) = states[k].orientation();
            ekf->setState(x);
            observe(k);
        }
        adapter = EKFVioAdapter::build(ekf.get(), store.get(), parameters);
        adapter->refresh(frames);
    }

    /// Camera coordinates of world point x in rig camera c at frame k.
    Eigen::Vector3d inCamera(int k, int c, const Eigen::Vector3d &x) const {
        return rig.cameraToWorld(states[k], c).inverse() * x;
    }

    /// Points seen by camera 0 in every frame, 1.5 to 6 m in front of the middle frame.
    void makePoints() {
        std::mt19937 rng(17);
        std::uniform_real_distribution<double> u(60.0, 580.0), v(60.0, 420.0), depth(1.5, 6.0);
        for (int attempt = 0; attempt < 100000 && points.size() < 40; ++attempt) {
            Eigen::Vector3d ray;
            camera->pixelToRay(Eigen::Vector2d(u(rng), v(rng)), ray);
            const Eigen::Vector3d x = rig.cameraToWorld(states[2], 0) * Eigen::Vector3d(ray * (depth(rng) / ray.z()));
            bool seen = true;
            for (int k = 0; k < kFrames; ++k) {
                Eigen::Vector2d pixel;
                seen = seen && camera->rayToPixel(inCamera(k, 0, x), pixel) && pixel.x() > 0 && pixel.y() > 0 &&
                       pixel.x() < 640 && pixel.y() < 480;
            }
            if (seen) points.push_back(x);
        }
    }

    static TrackObservation monoObservation(int c, const Eigen::Vector3d &pc) {
        TrackObservation o;
        o.cameraIndex[0] = c;
        o.views[0].normalized = o.views[0].rawNormalized = pc.head<2>() / pc.z();
        return o;
    }

    /// Frame k's observations: tracks 0..39 in camera 0 in every frame; track
    /// 100 as track 0, but with a stereo point in the newest frame (of another
    /// point) and a misplaced oldest observation; track 101 with only a point
    /// in camera 1; track 102 seen once; track 103 by camera 1 alone; track 104
    /// with rays that meet behind the older camera.
    void observe(int k) {
        TrackMap &tracks = store->newestTracks();
        for (std::size_t i = 0; i < points.size(); ++i) tracks[int(i)] = monoObservation(0, inCamera(k, 0, points[i]));
        TrackObservation o = monoObservation(0, inCamera(k, 0, points[0]));
        if (k == 0) o.views[0].normalized += Eigen::Vector2d(0.05, -0.02);
        if (k == kFrames - 1) withPoint(o, inCamera(k, 0, points[1]));
        tracks[100] = o;
        if (k == kFrames - 1) {
            TrackObservation s = monoObservation(1, inCamera(k, 1, points[2]));
            withPoint(s, inCamera(k, 1, points[2]));
            tracks[101] = s;
            tracks[102] = monoObservation(0, inCamera(k, 0, points[3]));
        }
        tracks[103] = monoObservation(1, inCamera(k, 1, points[4]));
        // Mirrored through the first camera centre: the same first ray, a point behind it.
        const Eigen::Vector3d c0 = rig.cameraToWorld(states[0], 0).translation;
        tracks[104] = monoObservation(0, inCamera(k, 0, k == 0 ? points[5] : Eigen::Vector3d(2.0 * c0 - points[5])));
    }

    static void withPoint(TrackObservation &o, const Eigen::Vector3d &pc) {
        o.point = Eigen::Vector3d(pc.x() / pc.z(), pc.y() / pc.z(), 1.0 / pc.z());
        o.hasPoint = true;
    }

    Parameters parameters;
    std::shared_ptr<const tracker::Camera> camera;
    synthetic::Rig rig;
    tracker::FrameSet set;
    std::vector<tracker::Frame *> frames;
    const synthetic::Trajectory motion = synthetic::Trajectory::figureEight();
    double times[kFrames];
    synthetic::TrajectoryState states[kFrames];
    std::vector<Eigen::Vector3d> points;
    std::unique_ptr<EKF> ekf;
    std::unique_ptr<TrackStore> store;
    std::unique_ptr<EKFVioAdapter> adapter;
};

TEST_F(EkfVioAdapterTest, TwoPoseTriangulationFindsTheTruePoints) {
    for (std::size_t i = 0; i < points.size(); ++i) {
        Eigen::Vector3d x;
        ASSERT_TRUE(adapter->triangulateTrack(int(i), true, 0.25, -1.0, -1.0, &x)) << "track " << i;
        EXPECT_LT((x - points[i]).norm(), 1e-6) << "track " << i;
    }
}

TEST_F(EkfVioAdapterTest, StoredPointWinsWithoutDistanceTest) {
    Eigen::Vector3d x;
    // Far nearer than minDistance, and two-pose triangulation would give another point.
    ASSERT_TRUE(adapter->triangulateTrack(100, true, 100.0, -1.0, -1.0, &x));
    EXPECT_LT((x - points[1]).norm(), 1e-9);
    ASSERT_TRUE(adapter->triangulateTrack(100, false, 100.0, -1.0, -1.0, &x));
    EXPECT_LT((x - points[1]).norm(), 1e-9);
    // A point stored for camera 1 goes through camera 1's pose.
    ASSERT_TRUE(adapter->triangulateTrack(101, false, 0.0, -1.0, -1.0, &x));
    EXPECT_LT((x - points[2]).norm(), 1e-9);
}

TEST_F(EkfVioAdapterTest, Failures) {
    const double d0 = inCamera(0, 0, points[0]).norm();   // track 0 from its oldest camera
    const double d1 = inCamera(kFrames - 1, 0, points[1]).norm();  // track 100's stored point
    struct Case {
        const char *name;
        int id;
        bool allowTwoPose;
        double minDistance, minRange, maxRange;
        std::size_t cameras;  // refreshed
    };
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
        adapter->refresh(c.cameras == 2 ? frames : firstCamera);
        Eigen::Vector3d x(7.0, 7.0, 7.0);
        EXPECT_FALSE(adapter->triangulateTrack(c.id, c.allowTwoPose, c.minDistance, c.minRange, c.maxRange, &x));
        EXPECT_EQ(x, Eigen::Vector3d(7.0, 7.0, 7.0));
    }
    // The limits just outside each case pass.
    adapter->refresh(frames);
    Eigen::Vector3d x;
    EXPECT_TRUE(adapter->triangulateTrack(0, true, d0 - 0.01, d0 - 0.01, d0 + 0.01, &x));
    EXPECT_TRUE(adapter->triangulateTrack(103, true, 0.0, -1.0, -1.0, &x));
    EXPECT_LT((x - points[4]).norm(), 1e-6);
}

TEST_F(EkfVioAdapterTest, CameraPosesAndTrail) {
    for (int c = 0; c < 2; ++c) {
        const Eigen::Matrix4d m = rig.cameras[std::size_t(c)].imuToCamera;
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
        const int k = kFrames - 2 - i;
        EXPECT_EQ(adapter->trailFrameNumber(i), k);
        EXPECT_EQ(adapter->trailTime(i), times[k]);
        EXPECT_LT((adapter->trailPosition(i) - states[k].position).norm(), 1e-12);
        EXPECT_LT((adapter->trailOrientation(i) - states[k].orientation()).norm(), 1e-12);
    }
    EXPECT_EQ(adapter->nearestTrailIndex(times[kFrames - 1]), -1);
    EXPECT_EQ(adapter->nearestTrailIndex(times[kFrames - 1] + 10.0), -1);
    EXPECT_EQ(adapter->nearestTrailIndex(times[2] + 0.02), 1);
    EXPECT_EQ(adapter->nearestTrailIndex(-5.0), kFrames - 2);

    TrackStore fresh(parameters);
    EXPECT_EQ(EKFVioAdapter::build(ekf.get(), &fresh, parameters)->trailSize(), 0);
    EXPECT_TRUE(adapter->isReady());
}

TEST_F(EkfVioAdapterTest, PredictionThroughTheFilter) {
    // Camera 0 of the previous frame into camera 0 of the current one. Mono
    // (useStereo off): tracks triangulate from two poses, but points nearer
    // than predictionDepth to their oldest camera are refused and, like every
    // track under useStereo, fall back to their rays at predictionDepth.
    std::vector<tracker::Feature::Point> pixels;
    std::vector<int> ids;
    for (std::size_t i = 0; i < points.size(); ++i) {
        Eigen::Vector2d pixel;
        ASSERT_TRUE(camera->rayToPixel(inCamera(kFrames - 2, 0, points[i]), pixel));
        pixels.push_back({float(pixel.x()), float(pixel.y())});
        ids.push_back(int(i));
    }
    const double depth = parameters.tracker.predictionDepth;
    std::vector<tracker::Feature::Point> predicted;
    for (bool useStereo : {false, true}) {
        SCOPED_TRACE(useStereo ? "stereo" : "mono");
        parameters.tracker.useStereo = useStereo;
        TrackerControl::predictPoints(*adapter, parameters, pixels, ids, frames[0], frames[0], 1, 0, predicted);
        ASSERT_EQ(predicted.size(), pixels.size());
        int triangulated = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            Eigen::Vector3d x = points[i];
            const bool throughPoint = !useStereo && inCamera(0, 0, x).norm() >= depth;
            if (!throughPoint) {
                Eigen::Vector3d ray;
                ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(pixels[i].x, pixels[i].y), ray));
                x = rig.cameraToWorld(states[kFrames - 2], 0) * Eigen::Vector3d(ray * depth);
            }
            triangulated += throughPoint;
            Eigen::Vector2d expected;
            ASSERT_TRUE(camera->rayToPixel(inCamera(kFrames - 1, 0, x), expected));
            // Through the point: its true projection (the input pixels are floats).
            const double tolerance = throughPoint ? 0.5 : 1e-3;
            EXPECT_NEAR(predicted[i].x, expected.x(), tolerance) << "track " << i;
            EXPECT_NEAR(predicted[i].y, expected.y(), tolerance) << "track " << i;
        }
        if (!useStereo) {
            EXPECT_GT(triangulated, 10);
        }
    }
}

TEST_F(EkfVioAdapterTest, HandlersTriangulationFollowsUseStereo) {
    Eigen::Vector3d x;
    parameters.tracker.useStereo = true;
    EXPECT_FALSE(VioAdapter::triangulateTrackDefault(*adapter, 0, parameters, false, &x));
    EXPECT_TRUE(VioAdapter::triangulateTrackDefault(*adapter, 100, parameters, false, &x));
    parameters.tracker.useStereo = false;
    ASSERT_TRUE(VioAdapter::triangulateTrackDefault(*adapter, 0, parameters, false, &x));
    EXPECT_LT((x - points[0]).norm(), 1e-6);
    EXPECT_FALSE(VioAdapter::triangulateTrackDefault(*adapter, 0, parameters, true, &x));
}

}  // namespace
}  // namespace odometry
