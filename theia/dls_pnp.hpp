#ifndef LUMORIX_THEIA_DLS_PNP_HPP
#define LUMORIX_THEIA_DLS_PNP_HPP

// Direct least-squares PnP (the DLS method of Hesch and Roumeliotis): every
// stationary point of the summed squared object-space error of n >= 3
// correspondences between normalised image points and world points.
//
// The translation is eliminated in closed form, leaving a quartic cost in the three
// parameters s of the rotation (quaternion (1, -s), see dls_macaulay.hpp). Its three
// gradient cubics and a random linear form fill a Macaulay matrix; the eigenvectors
// of its 27x27 Schur complement give the roots, each polished by Newton steps on the
// gradient equations (kept only while they shrink the gradient). Each real root whose
// pose puts every world point at a non-negative depth becomes a candidate.

#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "theia/dls_macaulay.hpp"

namespace theia {

/// Appends the least-squares pose candidates of the correspondences
/// (imagePoints[i], worldPoints[i]) to `rotations` and `translations`, one entry in
/// each per candidate (at most 27), unsorted. A candidate maps world to camera:
/// camera = R(q) * X + t; quaternions are unit length (stored x, y, z, w).
///
/// imagePoints: normalised image coordinates, the ray (x, y, 1).
/// randomCoefficients: four values, normally drawn uniformly from [-1, 1); the linear
///   form 100 * (u0 + u1 s1 + u2 s2 + u3 s3) separates the roots. Equal arguments give
///   equal results.
///
/// Candidates are kept only when the three root parameters have imaginary parts
/// below 1e-6, the rotation and translation are finite, and no world point lies at
/// a negative depth (zero depth is kept). Appends nothing when n < 3, when the world
/// list is shorter than the image list, or when the eigen-decomposition fails.
/// Never throws or prints. Safe from any number of threads at once; each thread
/// keeps its own work matrices (about 200 KB, allocated on its first call).
void DirectLeastSquaresPnp(const std::vector<Eigen::Vector2d> &imagePoints,
                           const std::vector<Eigen::Vector3d> &worldPoints,
                           const Eigen::Vector4d &randomCoefficients,
                           std::vector<Eigen::Quaterniond> *rotations,
                           std::vector<Eigen::Vector3d> *translations);

namespace dls_detail {
/// The candidate of one eigenvector e of the reduced matrix (entries 0, 9, 3, 1 are
/// the monomials 1, s1, s2, s3): false when a parameter has an imaginary part of
/// 1e-6 or more, the pose is not finite, or one of the first n world points lies at
/// a negative depth. The root is polished on `cubics` first. Exposed for tests.
bool candidateFromEigenvector(const Eigen::Ref<const Eigen::VectorXcd> &e,
                              const Eigen::Matrix<double, 3, 9> &F, const DlsCubic cubics[3],
                              const std::vector<Eigen::Vector3d> &worldPoints, int n, Eigen::Quaterniond &q,
                              Eigen::Vector3d &t);
}  // namespace dls_detail

}  // namespace theia

#endif
