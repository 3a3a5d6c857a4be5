#ifndef LUMORIX_ODOMETRY_TRIANGULATION_HPP
#define LUMORIX_ODOMETRY_TRIANGULATION_HPP

// Two-view ray triangulation for cameras whose relative pose is known exactly
// (typically the two cameras of a stereo pair in one frame set).

#include <Eigen/Core>

namespace odometry {

/// Triangulates one point from its normalized observations in cameras A and B
/// by the generalized weighted midpoint, with a cheirality test on the signs of
/// the two ray depths.
///
/// `cameraBToA`: [R t; 0 1] mapping camera-B coordinates into camera A (only the
/// upper 3x4 block is read; t is camera B's centre in camera A, metres).
/// `point` receives (X/Z, Y/Z, 1/Z) of the point in camera A.
/// `covariance` and `jacobian` are both given or both null. When given,
/// `jacobian` (column k = derivative of `point` by input coordinate k, in the
/// order A.x, A.y, B.x, B.y) and `covariance` = J Jᵀ are written as well.
///
/// Returns false without writing anything when the baseline is below 1 mm
/// (|t|² < 1e-6), the rays are parallel or they meet best at a negative depth.
/// Returns false after writing when a written output is not finite.
/// Pure and reentrant: no state, no allocation.
bool triangulateTwoView(const Eigen::Vector2d &normalizedA, const Eigen::Vector2d &normalizedB,
                        const Eigen::Matrix4d &cameraBToA, Eigen::Vector3d &point,
                        Eigen::Matrix3d *covariance = nullptr, Eigen::Matrix<double, 3, 4> *jacobian = nullptr);

}  // namespace odometry

#endif
