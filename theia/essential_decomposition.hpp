#ifndef LUMORIX_THEIA_ESSENTIAL_DECOMPOSITION_HPP
#define LUMORIX_THEIA_ESSENTIAL_DECOMPOSITION_HPP

// Relative pose from an essential matrix (camera 1 is the reference; see types.hpp).
// Pure functions, safe from any thread.

#include <vector>

#include <Eigen/Core>

#include "theia/types.hpp"

namespace theia {

/// The two rotations and the unit translation direction of E = [t]x R (any scale):
/// with E = U S V^T (full Jacobi SVD, U and V turned into rotations by negating
/// their third column when the determinant is negative), R1 = U D V^T,
/// R2 = U D^T V^T with D = [0 1 0; -1 0 0; 0 0 1], and t = U's third column,
/// normalised. Never fails.
void RotationsAndTranslationFromEssential(const Eigen::Matrix3d &essentialMatrix, Eigen::Matrix3d *rotation1,
                                          Eigen::Matrix3d *rotation2, Eigen::Vector3d *translation);

/// Of the four poses (R1, t), (R1, -t), (R2, t), (R2, -t), in that order, the one
/// with most correspondences in front of both cameras (ties: the lowest index).
/// Writes its rotation and unit-length position (-R^T t) and returns the count.
int BestPoseFromEssential(const Eigen::Matrix3d &essentialMatrix,
                          const std::vector<FeatureCorrespondence> &correspondences, Eigen::Matrix3d *rotation,
                          Eigen::Vector3d *position);

}  // namespace theia

#endif
