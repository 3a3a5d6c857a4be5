#ifndef LUMORIX_ODOMETRY_MEASUREMENT_COMPRESSION_HPP
#define LUMORIX_ODOMETRY_MEASUREMENT_COMPRESSION_HPP

// Measurement compression: a stack of measurement rows with independent noise
// of one variance, y = H x + e, is replaced by the rows of its thin QR
// factorisation, R x + Qᵀe, which carry the same information about x in at
// most as many rows as H has non-zero columns. The rows dropped hold only the
// part of the residual no state explains; a Kalman update with the
// compressed rows equals the update with the stack.

#include <Eigen/Core>

namespace odometry {

/// Householder QR of H in place, the same reflections applied to `predicted`
/// and `measured` (so their difference, the residual, becomes Qᵀ·r). Columns
/// that are exactly zero in every remaining row get no reflection and no row,
/// so the result keeps at most as many rows as H has non-zero columns: its
/// top rows (the count returned) are upper trapezoidal, the rows below are
/// left zero. `work` is grow-only scratch of at least H.cols() + 1 entries.
Eigen::Index compressMeasurements(Eigen::Ref<Eigen::MatrixXd> H, Eigen::Ref<Eigen::VectorXd> predicted,
                                  Eigen::Ref<Eigen::VectorXd> measured, Eigen::VectorXd &work);

}  // namespace odometry

#endif
