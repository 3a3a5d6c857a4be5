#ifndef LUMORIX_TESTING_RIG_HPP
#define LUMORIX_TESTING_RIG_HPP

// Camera rigs on an IMU: mono, stereo, RGB-D and multi-camera, with the
// IMU-to-camera transforms, rolling-shutter timings and the camera-IMU time
// shift, plus a few standard camera models.
//
// Conventions: `imuToCamera` maps IMU coordinates to camera coordinates (as in
// the calibration). The time shift is that of the camera clock against the
// IMU clock: an image exposed at IMU time t carries the stamp t + timeShift,
// and the odometry subtracts its time shift from frame stamps to get back to
// IMU time. Rolling-shutter line offsets are as the Renderer describes, around
// the stamp.

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "parameters/camera_calibration.hpp"
#include "testing/renderer.hpp"
#include "testing/trajectory.hpp"
#include "tracker/camera/camera.hpp"
#include "util/transform.hpp"

namespace synthetic {

/// Pinhole intrinsics, principal point at the image centre ((w - 1) / 2, (h - 1) / 2).
api::CameraIntrinsics pinholeIntrinsics(int width, int height, double focalLength);
/// Four-coefficient Kannala-Brandt intrinsics, principal point at the centre.
api::CameraIntrinsics kannalaBrandtIntrinsics(int width, int height, double focalLength,
                                              const std::vector<double> &coefficients);
std::shared_ptr<const tracker::Camera> makeCamera(const api::CameraIntrinsics &intrinsics, int width, int height);

/// Camera-to-world pose of a camera at `eye` looking at `target`, image rows
/// pointing away from `up` (camera y = down). Fatal when the two are equal or
/// the viewing direction is parallel to `up`.
util::SE3 lookAt(const Eigen::Vector3d &eye, const Eigen::Vector3d &target,
                 const Eigen::Vector3d &up = Eigen::Vector3d::UnitZ());

struct RigCamera {
    std::shared_ptr<const tracker::Camera> camera;
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    double readoutTime = 0.0;  ///< rolling shutter, seconds; 0: global shutter
    bool leftToRight = false;
    bool depth = false;        ///< also delivers a depth image aligned with this camera (RGB-D)

    util::SE3 cameraToImu() const;
};

struct Rig {
    std::vector<RigCamera> cameras;
    /// Camera clock minus IMU clock, seconds.
    double timeShift = 0.0;

    double frameStamp(double imuTime) const { return imuTime + timeShift; }
    double imuTime(double frameStamp) const { return frameStamp - timeShift; }

    /// Camera `index`'s camera-to-world pose when the IMU is in `state`.
    util::SE3 cameraToWorld(const TrajectoryState &state, int index) const;
    /// The pose function of camera `index` for the image stamped `frameStamp`:
    /// the camera-to-world pose at IMU time imuTime(frameStamp) + offset.
    /// Keeps a copy of the rig entry and a reference to `trajectory`.
    Renderer::PoseAt poseAt(const Trajectory &trajectory, int index, double frameStamp) const;
    Renderer::PoseAt poseAt(Trajectory &&, int, double) const = delete;  // would dangle
    /// Render options with the camera's rolling-shutter timing filled in.
    RenderOptions renderOptions(int index, RenderOptions options = RenderOptions()) const;
    /// One calibration record per camera.
    std::vector<api::CameraCalibration> calibration() const;

    /// IMU-to-camera transform of a camera looking along the IMU's +x axis with
    /// image rows along -z (IMU x forward, y left, z up), centred at
    /// `cameraInImu` (IMU coordinates).
    static Eigen::Matrix4d forwardImuToCamera(const Eigen::Vector3d &cameraInImu = Eigen::Vector3d::Zero());

    static Rig mono(std::shared_ptr<const tracker::Camera> camera,
                    const Eigen::Matrix4d &imuToCamera = forwardImuToCamera());
    /// The second camera's centre is at (baseline, 0, 0) in the first camera's
    /// frame and `secondToFirst` rotates its coordinates into the first's.
    static Rig stereo(std::shared_ptr<const tracker::Camera> first, std::shared_ptr<const tracker::Camera> second,
                      double baseline, const Eigen::Matrix3d &secondToFirst = Eigen::Matrix3d::Identity(),
                      const Eigen::Matrix4d &imuToFirst = forwardImuToCamera());
    /// One camera delivering colour and aligned depth.
    static Rig rgbd(std::shared_ptr<const tracker::Camera> camera,
                    const Eigen::Matrix4d &imuToCamera = forwardImuToCamera());
    /// Cameras spread evenly in yaw around the IMU's z axis, camera k looking
    /// along yaw 2 pi k / n, each `radius` metres out along its viewing direction.
    static Rig multiCamera(const std::vector<std::shared_ptr<const tracker::Camera>> &cameras, double radius = 0.05);
};

}  // namespace synthetic

#endif
