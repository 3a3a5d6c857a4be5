#ifndef LUMORIX_UTIL_COVARIANCE_HPP
#define LUMORIX_UTIL_COVARIANCE_HPP

// The 3x3 covariances that callers attach to absolute measurements (external
// and visual-positioning poses, GNSS fixes): how much information each
// direction carries, and whether a caller's matrix is a covariance at all.

#include <string>

#include <Eigen/Core>

namespace util {

/// An eigenvalue at or below this fraction of the largest eigenvalue's
/// magnitude is taken as zero: the round-off of a singular covariance turned
/// into other axes (R diag(a, 0, c) R^T) lands on either side of zero.
constexpr double kCovarianceRoundOff = 1e-12;

/// The square root W of the information of a measurement's covariance
/// (W^T W the information, residual W e), direction by direction: along each
/// eigenvector of the covariance's symmetric part, 1 / sqrt(max(lambda,
/// floor^2)) for a positive eigenvalue lambda (a tiny one is held at the
/// floor), and nothing (a zero row) where the eigenvalue is zero or negative
/// (see kCovarianceRoundOff) or not finite. An axis whose diagonal entry is
/// +infinity, its other entries finite, is such a direction: it carries
/// nothing and the others keep the information of the finite block. Any other
/// value that is not finite (NaN, -infinity, an infinite entry off the
/// diagonal) leaves no information at all: all zero, as a covariance of zeros.
Eigen::Matrix3d informationSquareRoot(const Eigen::Matrix3d &covariance, double floor);

/// Relative tolerance of covarianceDefect, against the largest entry or
/// eigenvalue magnitude: the rounding of a matrix computed in single
/// precision passes.
constexpr double kCovarianceTolerance = 1e-6;

/// Why a caller's 3x3 matrix is no covariance, or empty when it is one:
/// "is not finite", "is not symmetric" (an entry differs from its mirror by
/// more than kCovarianceTolerance times the largest entry's magnitude) or
/// "is not positive semi-definite (eigenvalue <v>)" (an eigenvalue of its
/// symmetric part below -kCovarianceTolerance times the largest magnitude).
/// A matrix of zeros is a covariance.
std::string covarianceDefect(const Eigen::Matrix3d &covariance);

}  // namespace util

#endif
