// The measurement gate and the innovation covariance shared by the updates.

#include <cmath>

#include "odometry/chi_square_table.hpp"
#include "odometry/ekf_implementation.hpp"
#include "util/logging.hpp"

namespace odometry {

void EKFImplementation::factorInnovationCovariance(const Eigen::MatrixXd &H, const Eigen::MatrixXd &R) {
    const Eigen::Index k = H.cols();
    LUMORIX_CHECK(k <= stateSize_ && R.rows() == H.rows() && R.cols() == H.rows(),
                  "measurement of %d rows and %d columns with a %dx%d noise matrix for a state of size %d",
                  int(H.rows()), int(k), int(R.rows()), int(R.cols()), stateSize_);
    covarianceTimesJacobian.resize(H.rows(), stateSize_);
    covarianceTimesJacobian.noalias() = H * covariance_.topRows(k);
    innovationCovariance = R;
    innovationCovariance.noalias() += covarianceTimesJacobian.leftCols(k) * H.transpose();
    innovationFactor.compute(innovationCovariance);
}

int EKFImplementation::testMeasurement(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
                                       const Eigen::VectorXd &measured, double stddev, double rmseLimit) {
    const Eigen::Index m = H.rows();
    LUMORIX_CHECK(predicted.size() == m && measured.size() == m,
                  "testMeasurement(): %d Jacobian rows, %d predicted and %d measured values", int(m),
                  int(predicted.size()), int(measured.size()));
    residual = measured - predicted;
    // A non-finite residual must never pass the gate: the update would spread it over the whole state.
    if (!residual.allFinite()) return 3;
    if (rmseLimit >= 0.0 && m > 0 && std::sqrt(residual.squaredNorm() / double(m)) > rmseLimit) return 2;
    if (stddev < 0.0) return 0;
    measurementNoise.setIdentity(m, m);
    measurementNoise *= stddev * stddev * varianceScale;
    factorInnovationCovariance(H, measurementNoise);
    // S carries the factor s; multiplying by s gives the distance in unscaled units.
    solvedResidual = residual;
    innovationFactor.solveInPlace(solvedResidual);
    const double d = varianceScale * residual.dot(solvedResidual);
    if (!std::isfinite(d) || d > chiSquare95(int(m))) return 3;
    return 0;
}

}  // namespace odometry
