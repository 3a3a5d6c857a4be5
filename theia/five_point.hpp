#ifndef LUMORIX_THEIA_FIVE_POINT_HPP
#define LUMORIX_THEIA_FIVE_POINT_HPP

// Essential matrices from five (or more) calibrated correspondences.

#include <vector>

#include <Eigen/Core>

namespace theia {

/// Appends every candidate essential matrix E with q2^T E q1 = 0 for the given
/// correspondences (q = (point, 1)) to `essentialMatrices`; at most ten per call,
/// unnormalised, in the eigen-solver's order. Entry i of `imagePoints1` and
/// `imagePoints2` form correspondence i; `imagePoints2` must hold at least as many
/// entries as `imagePoints1`.
///
/// Exactly five correspondences use the kernel of the 5x9 epipolar matrix (false,
/// nothing appended, unless its dimension is 4); more than five use the four right
/// singular vectors of least singular value of A^T A (noise-free data of eight or
/// more give the true E as the solution x = y = z = 0). Fewer than five
/// correspondences (or a shorter `imagePoints2`) are refused: false, nothing
/// appended. A non-converging eigen-decomposition appends nothing. Otherwise
/// returns whether the output list is non-empty after the call (so true when it
/// held matrices on entry). Never prints or throws; safe from any number of
/// threads with separate output lists.
bool FivePointEssentialMatrices(const std::vector<Eigen::Vector2d> &imagePoints1,
                                const std::vector<Eigen::Vector2d> &imagePoints2,
                                std::vector<Eigen::Matrix3d> *essentialMatrices);

}  // namespace theia

#endif
