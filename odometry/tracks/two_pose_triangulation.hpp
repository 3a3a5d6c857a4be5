#ifndef LUMORIX_ODOMETRY_TWO_POSE_TRIANGULATION_HPP
#define LUMORIX_ODOMETRY_TWO_POSE_TRIANGULATION_HPP

// Triangulation of one point from its observations in two cameras whose world
// poses are given, with the point's derivatives against both poses and the
// camera-to-IMU time shift.

#include <Eigen/Core>

#include "odometry/records/triangulation_records.hpp"

namespace odometry {

/// The two observations. The pointed-to data must outlive the call.
struct TwoPoseTriangulationInput {
    /// Camera A, in whose frame the point is returned. Read: `center`,
    /// `rotation` and, for derivatives, `rotationDerivatives`.
    const TrailCameraPose *poseA = nullptr;
    /// Camera B, read the same way.
    const TrailCameraPose *poseB = nullptr;
    /// Normalized image coordinates of the point in camera A and in camera B.
    const Eigen::Vector2d *normalizedA = nullptr;
    const Eigen::Vector2d *normalizedB = nullptr;
    /// Image velocities (normalized units per second); read only for the
    /// time-shift derivative, may be null otherwise.
    const Eigen::Vector2d *velocityA = nullptr;
    const Eigen::Vector2d *velocityB = nullptr;
    /// When false only the point is computed.
    bool computeJacobians = false;
    /// Fill the time-shift column; read only with `computeJacobians`.
    bool computeTimeShiftJacobian = false;
};

/// 3x15: columns 0-2 camera A's centre, 3-6 camera A's quaternion (w, x, y, z;
/// through `rotationDerivatives` only, the centre held fixed), 7-9 and 10-13
/// the same for camera B, 14 the time shift.
using TwoPoseJacobian = Eigen::Matrix<double, 3, 15>;

/// The point of camera A's ray nearest to camera B's ray, in camera A's frame
/// (metres): X = d1 u1 with (d1, d2) the least-squares solution of
/// d1 u1 - d2 M u2 = t by a 3x2 pseudo-inverse. `jacobian` is written only with
/// `computeJacobians` (it may be null otherwise).
///
/// There is no failure result: identical centres give (0, 0, 0), parallel rays
/// the minimum-norm depths (d1 = (u1 . t) / 2 for exactly parallel rays), rays
/// meeting behind camera A a negative depth. The caller judges the point.
/// Pure and reentrant, no allocation.
Eigen::Vector3d triangulateTwoPose(const TwoPoseTriangulationInput &input, TwoPoseJacobian *jacobian);

}  // namespace odometry

#endif
