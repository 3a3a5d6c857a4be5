#ifndef LUMORIX_ODOMETRY_ENU_VIO_OUTPUT_HPP
#define LUMORIX_ODOMETRY_ENU_VIO_OUTPUT_HPP

// The odometry's result expressed in the east-north-up frame of the GNSS
// fixes, made for every output once the odometry is aligned with GNSS.

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace odometry {

struct EnuVioOutput {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    /// IMU position in ENU metres.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    /// IMU orientation in ENU, in the filter's quaternion convention (as the
    /// filter's own orientation; the public orientation is its conjugate).
    /// Stored x, y, z, w; read it by name.
    Eigen::Quaterniond orientation = Eigen::Quaterniond(0.0, 0.0, 0.0, 0.0);
    /// ENU velocity, m/s.
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d velocityCovariance = Eigen::Matrix3d::Zero();
};

}  // namespace odometry

#endif
