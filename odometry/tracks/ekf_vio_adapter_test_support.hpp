#ifndef LUMORIX_ODOMETRY_TRACKS_EKF_VIO_ADAPTER_TEST_SUPPORT_HPP
#define LUMORIX_ODOMETRY_TRACKS_EKF_VIO_ADAPTER_TEST_SUPPORT_HPP

// The EKF VIO adapter over a real filter and track store that hold the true
// poses of five frames and noise-free observations of known points: the
// fixture of the adapter's tests and of the tracker control's motion
// prediction through it (test code only).

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "odometry/filter/ekf.hpp"
#include "odometry/tracks/ekf_vio_adapter.hpp"
#include "odometry/tracks/track_store.hpp"
#include "parameters/parameters.hpp"
#include "tracker/tracker_test_support.hpp"

namespace odometry_test {

class EkfVioAdapterFixture : public testing::Test {
protected:
    static constexpr int kFrames = 5;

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
        ekf = odometry::EKF::build(parameters);
        store = std::make_unique<odometry::TrackStore>(parameters);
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
        adapter = odometry::EKFVioAdapter::build(ekf.get(), store.get(), parameters);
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
            // v drawn before u, in a statement of its own, so that every compiler makes the same points.
            const double pixelV = v(rng);
            camera->pixelToRay(Eigen::Vector2d(u(rng), pixelV), ray);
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

    static odometry::TrackObservation monoObservation(int c, const Eigen::Vector3d &pc) {
        odometry::TrackObservation o;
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
        odometry::TrackMap &tracks = store->newestTracks();
        for (std::size_t i = 0; i < points.size(); ++i) tracks[int(i)] = monoObservation(0, inCamera(k, 0, points[i]));
        odometry::TrackObservation o = monoObservation(0, inCamera(k, 0, points[0]));
        if (k == 0) o.views[0].normalized += Eigen::Vector2d(0.05, -0.02);
        if (k == kFrames - 1) withPoint(o, inCamera(k, 0, points[1]));
        tracks[100] = o;
        if (k == kFrames - 1) {
            odometry::TrackObservation s = monoObservation(1, inCamera(k, 1, points[2]));
            withPoint(s, inCamera(k, 1, points[2]));
            tracks[101] = s;
            tracks[102] = monoObservation(0, inCamera(k, 0, points[3]));
        }
        tracks[103] = monoObservation(1, inCamera(k, 1, points[4]));
        // Mirrored through the first camera centre: the same first ray, a point behind it.
        const Eigen::Vector3d c0 = rig.cameraToWorld(states[0], 0).translation;
        tracks[104] = monoObservation(0, inCamera(k, 0, k == 0 ? points[5] : Eigen::Vector3d(2.0 * c0 - points[5])));
    }

    static void withPoint(odometry::TrackObservation &o, const Eigen::Vector3d &pc) {
        o.point = Eigen::Vector3d(pc.x() / pc.z(), pc.y() / pc.z(), 1.0 / pc.z());
        o.hasPoint = true;
    }

    odometry::Parameters parameters;
    std::shared_ptr<const tracker::Camera> camera;
    synthetic::Rig rig;
    tracker::FrameSet set;
    std::vector<tracker::Frame *> frames;
    const synthetic::Trajectory motion = synthetic::Trajectory::figureEight();
    double times[kFrames];
    synthetic::TrajectoryState states[kFrames];
    std::vector<Eigen::Vector3d> points;
    std::unique_ptr<odometry::EKF> ekf;
    std::unique_ptr<odometry::TrackStore> store;
    std::unique_ptr<odometry::EKFVioAdapter> adapter;
};

}  // namespace odometry_test

#endif
