#ifndef LUMORIX_ODOMETRY_SENSOR_SAMPLES_HPP
#define LUMORIX_ODOMETRY_SENSOR_SAMPLES_HPP

// The absolute measurements as the sample synchroniser hands them to the back
// end: GNSS fixes, altitudes, visual-positioning samples and external poses.

#include <vector>

#include <Eigen/Core>

#include "lumorix/types.hpp"

namespace odometry {

/// One GNSS fix in the local east-north-up frame.
struct GnssSample {
    double time = 0.0;
    /// East, north, up, metres.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    /// ENU position covariance, m².
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
};

struct AltitudeSample {
    double time = 0.0;
    /// Metres.
    float altitude = 0.0f;
};

/// A visual-positioning sample: camera rays matched to known world points.
struct VpsSample {
    /// Seconds, already corrected by the frame time shift.
    double time = 0.0;
    std::vector<lumorix::CameraRayTo3DMatch> matches;
};

/// An external absolute pose.
struct ExternalPoseSample {
    double time = 0.0;
    /// Odometry world frame, metres.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    /// w, x, y, z.
    Eigen::Vector4d orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
    /// m².
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    /// rad².
    double orientationVariance = 0.0;
};

}  // namespace odometry

#endif
