#ifndef LUMORIX_ODOMETRY_TRACKS_RIG_FRAMES_TEST_SUPPORT_HPP
#define LUMORIX_ODOMETRY_TRACKS_RIG_FRAMES_TEST_SUPPORT_HPP

// The stereo rig of the odometry's tests and benchmarks, a frame set of its
// cameras, and the visual update of one frame as the odometry session calls
// it (test code only, never linked into the SDK).

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "odometry/filter/ekf.hpp"
#include "odometry/tracks/output.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/tracks/tracker_output.hpp"
#include "odometry/tracks/visual_update.hpp"
#include "parameters/parameters.hpp"
#include "testing/world.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/camera/frame_set_config.hpp"
#include "tracker/tracker_test_support.hpp"

namespace odometry_test {

/// The visual update passes its adapter on to the debug hooks only; the
/// sessions here have none, so any object of the right address serves.
inline const odometry::VioAdapter &unusedAdapter() {
    alignas(64) static unsigned char storage[64] = {};
    return *reinterpret_cast<const odometry::VioAdapter *>(storage);
}

/// A frame set holding one frame per rig camera, configured with the rig's
/// IMU-to-camera transforms. overlapMode: `cameraOverlapMode` (1 none, 2 all pairs).
struct RigFrames {
    tracker::FrameSet set;
    std::shared_ptr<tracker::FrameSetConfig> config;
    std::vector<tracker::Frame *> frames;

    RigFrames(const synthetic::Rig &rig, int overlapMode) {
        tracker::test::prepareRigFrames(set, rig);
        std::vector<Eigen::Matrix4d> imuToCameras;
        for (const auto &camera : rig.cameras) imuToCameras.push_back(camera.imuToCamera);
        config = tracker::FrameSetConfig::create();
        odometry::Parameters p;
        p.tracker.cameraOverlapMode = overlapMode;
        config->build(set, imuToCameras, {}, p);
        set.config = config;
        for (auto &frame : set.frames) frames.push_back(frame.get());
    }
};

/// The pinhole stereo rig of the tests: 640 x 480, focal length 400 px,
/// 10 cm baseline, cameras looking along the IMU's x axis.
inline synthetic::Rig stereoRig(double baseline = 0.1) {
    auto camera = synthetic::makeCamera(synthetic::pinholeIntrinsics(640, 480, 400.0), 640, 480);
    return synthetic::Rig::stereo(camera, camera, baseline);
}

/// What the odometry session keeps for the visual update of a frame: the
/// frame's tracks, the track store's candidates and output, the update's
/// results and counts, and the SLAM map points it may use.
struct VisualUpdateLists {
    odometry::TrackerOutput trackerOutput;
    odometry::Output output;
    std::vector<std::size_t> candidates;
    std::vector<odometry::PointFeature> results;
    odometry::VisualUpdateStats counts;
    std::vector<odometry::VisualUpdate::MapPoint> mapPoints;
    std::unordered_map<int, int> slamTrackIndex;

    /// The visual update of the frame whose tracks are in trackerOutput.
    void runVisualUpdate(odometry::VisualUpdate &visualUpdate, odometry::EKF &ekf, odometry::TrackStore &store,
                         const std::vector<tracker::Frame *> &frames, bool visualUpdateFrame, bool trackingGood,
                         odometry::FrameVisualization *visualization = nullptr) {
        odometry::VisualUpdate::FrameInput input;
        input.adapter = &unusedAdapter();
        input.frames = &frames;
        input.features = &trackerOutput.features;
        input.mapPoints = &mapPoints;
        input.slamTrackIndex = &slamTrackIndex;
        input.visualUpdateFrame = visualUpdateFrame;
        input.trackingGood = trackingGood;
        input.visualization = visualization;
        odometry::VisualUpdate::FrameOutput out;
        out.results = &results;
        out.candidates = &candidates;
        out.counts = &counts;
        visualUpdate.update(ekf, store, input, out);
    }
};

}  // namespace odometry_test

#endif
