#ifndef LUMORIX_ODOMETRY_TRIANGULATION_GEOMETRY_HPP
#define LUMORIX_ODOMETRY_TRIANGULATION_GEOMETRY_HPP

// Small geometric and linear-algebra operations shared by the track
// triangulation variants. All are pure free functions: no state, no
// allocation, safe from any thread.

#include <array>
#include <vector>

#include <Eigen/Core>

#include "odometry/records/triangulation_records.hpp"

namespace odometry {

/// True when X has a negative depth (third row of A times X - c) in at least
/// one of the poses. A depth of exactly 0 or NaN does not count as behind; an
/// empty list gives false.
bool isBehindAnyCamera(const Eigen::Vector3d &X, const std::vector<TrailCameraPose> &poses);

/// The world point of an inverse-depth point (alpha, beta, rho) of a camera:
/// out = t + B (alpha, beta, 1) / rho, computed in double precision and rounded
/// to float per component. With t = the camera centre and B = the transpose of
/// its world-to-camera rotation this is the point in the world. rho = 0 gives
/// infinities.
void inverseDepthToWorld(Eigen::Vector3f &out, const Eigen::Vector3d &inverseDepth, const Eigen::Vector3d &t,
                         const Eigen::Matrix3d &B);

/// The Moore-Penrose pseudo-inverse of a 3x2 matrix: the minimum-norm
/// least-squares solution of M Y = I, with the numerical rank a complete
/// orthogonal decomposition of [M | 0] would decide (pivots of the
/// column-pivoting QR above 3 eps times the largest). Zero for the zero matrix.
Eigen::Matrix<double, 2, 3> pseudoInverse3x2(const Eigen::Matrix<double, 3, 2> &M);

/// The derivative of M+ along dM, valid where the rank of M does not change:
/// -P dM P + P Pᵀ dMᵀ (I - M P) + (I - P M) dMᵀ Pᵀ P with P = M+.
Eigen::Matrix<double, 2, 3> pseudoInverseDerivative(const Eigen::Matrix<double, 3, 2> &M,
                                                    const Eigen::Matrix<double, 2, 3> &pseudoInverse,
                                                    const Eigen::Matrix<double, 3, 2> &dM);

/// out = x0 M0 + x1 M1 + x2 M2 (for example the derivative of a Jacobian along
/// x from its three second-derivative blocks).
void contractMatrices(Eigen::Matrix3d &out, const std::array<Eigen::Matrix3d, 3> &matrices, const Eigen::Vector3d &x);

}  // namespace odometry

#endif
