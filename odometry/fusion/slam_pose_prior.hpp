#ifndef LUMORIX_ODOMETRY_SLAM_POSE_PRIOR_HPP
#define LUMORIX_ODOMETRY_SLAM_POSE_PRIOR_HPP

// The absolute pose prior the odometry attaches to a SLAM key frame: the
// external pose, or else the GNSS fix, nearest in time to the key frame,
// together with the transform that carries the measured body (or antenna)
// frame into the key frame's first camera.

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace odometry {

/// A default-constructed record is the empty one ("no prior"): `valid` false
/// and every number zero, the quaternion and the matrix included.
struct SlamPosePrior {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    bool valid = false;
    /// Time of the sample the prior was made from, seconds.
    double time = 0.0;
    /// Measured position: odometry world frame for external poses, ENU metres
    /// for GNSS fixes.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    /// m².
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    bool hasOrientation = false;
    /// Measured orientation (the public pose's quaternion), stored x, y, z, w;
    /// the identity when a valid prior has none.
    Eigen::Quaterniond orientation = Eigen::Quaterniond(0.0, 0.0, 0.0, 0.0);
    /// rad²; zero when there is no orientation.
    Eigen::Matrix3d orientationCovariance = Eigen::Matrix3d::Zero();
    /// From the measured frame at the sample's time (the IMU for an external
    /// pose, the GNSS antenna for a fix) to the key frame's first camera:
    /// C · T₀⁻¹ · T_b (· G⁻¹ for a fix), where C is the camera's IMU-to-camera
    /// matrix, T₀ the key frame's IMU-to-world pose, T_b the pose nearest the
    /// sample and G⁻¹ = [I a; 0 1] with a the antenna position in the IMU
    /// frame. Column-major floats.
    Eigen::Matrix4f sampleToCamera = Eigen::Matrix4f::Zero();
};

}  // namespace odometry

#endif
