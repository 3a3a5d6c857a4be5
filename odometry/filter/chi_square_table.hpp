#ifndef LUMORIX_ODOMETRY_CHI_SQUARE_TABLE_HPP
#define LUMORIX_ODOMETRY_CHI_SQUARE_TABLE_HPP

// 95 % quantiles of the chi-square distribution: the filter's measurement gate
// rejects a measurement of m rows whose Mahalanobis distance exceeds
// chiSquare95(m) (equality passes).

namespace odometry {

/// Entry k (k = 0 .. 200) is the 0.95 quantile of the chi-square distribution
/// with k degrees of freedom; entry 0 is 0. Constant, readable from any thread.
extern const double chiSquare95Table[201];

/// The 0.95 quantile for m degrees of freedom: the table for m <= 200, computed
/// (Boost.Math) beyond it; 0 for m <= 0. Thread-safe.
double chiSquare95(int m);

}  // namespace odometry

#endif
