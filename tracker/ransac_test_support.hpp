#ifndef LUMORIX_TRACKER_RANSAC_TEST_SUPPORT_HPP
#define LUMORIX_TRACKER_RANSAC_TEST_SUPPORT_HPP

// Synthetic correspondences between two frame sets of a mono or stereo rig in
// the test room, for the outlier-rejection tests.

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "testing/world.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/camera/frame_camera_info.hpp"
#include "tracker/records/feature.hpp"
#include "util/transform.hpp"

namespace tracker::test {

/// Frames of one frame set: camera 0 at the rig origin, camera 1 (when there
/// is one) `baseline` metres along camera 0's x axis.
struct RigFrames {
    std::vector<std::unique_ptr<FrameCameraInfo>> infos;
    std::vector<std::unique_ptr<Frame>> frames;
    std::vector<const Frame *> pointers;

    RigFrames(std::shared_ptr<const Camera> camera, int count, double baseline) {
        for (int i = 0; i < count; ++i) {
            infos.push_back(std::make_unique<FrameCameraInfo>());
            infos.back()->cameraIndex = std::uint64_t(i);
            infos.back()->imuToCamera = Eigen::Matrix4d::Identity();
            infos.back()->imuToCamera(0, 3) = -baseline * i;
            frames.push_back(Frame::create());
            frames.back()->camera = camera;
            frames.back()->setCameraInfo(infos.back().get());
            pointers.push_back(frames.back().get());
        }
    }
};

/// Two frame sets' views of the room's landmarks: tracks seen by every camera
/// in both sets, with noisy pixels.
struct TwoViewScene {
    std::vector<Feature> previous;
    std::vector<Feature> current;
    /// Landmark of each track, world coordinates.
    std::vector<Eigen::Vector3d> points;
};

/// Pose of camera `index` of the rig when camera 0 is at `pose`.
inline util::SE3 rigCameraPose(const util::SE3 &pose, int index, double baseline) {
    return pose * util::SE3(Eigen::Vector3d(baseline * index, 0, 0), Eigen::Quaterniond::Identity());
}

/// Up to `count` tracks of landmarks visible to all `cameras` cameras at both
/// poses, with Gaussian pixel noise of `noise` px on every observation.
inline TwoViewScene makeTwoViewScene(const synthetic::Scene &scene, const std::vector<synthetic::Landmark> &landmarks,
                                     const Camera &camera, int cameras, double baseline, const util::SE3 &previousPose,
                                     const util::SE3 &currentPose, int count, double noise, synthetic::Random &random) {
    std::vector<synthetic::LandmarkProjection> views[2][2];
    const util::SE3 poses[2] = {previousPose, currentPose};
    for (int s = 0; s < 2; ++s) {
        for (int c = 0; c < cameras; ++c) {
            synthetic::projectLandmarks(scene, landmarks, camera, rigCameraPose(poses[s], c, baseline), views[s][c]);
        }
    }
    TwoViewScene out;
    for (std::size_t k = 0; k < landmarks.size() && int(out.previous.size()) < count; ++k) {
        bool visible = true;
        for (int s = 0; s < 2; ++s) {
            for (int c = 0; c < cameras; ++c) visible = visible && views[s][c][k].visible;
        }
        if (!visible) continue;
        Feature f[2];
        for (int s = 0; s < 2; ++s) {
            f[s].id = int(out.previous.size()) + 1;
            for (int c = 0; c < cameras; ++c) {
                f[s].cameraIndex[c] = c;
                f[s].status[c] = TRACKED;
                f[s].point[c] = {float(views[s][c][k].pixel.x() + noise * random.normal()),
                                 float(views[s][c][k].pixel.y() + noise * random.normal())};
            }
        }
        out.previous.push_back(f[0]);
        out.current.push_back(f[1]);
        out.points.push_back(landmarks[k].position);
    }
    return out;
}

}  // namespace tracker::test

#endif
