/*
 * Judges 3x3 covariances by the eigenvalues of their symmetric part. One function turns a
 * covariance into a weighting matrix and answers unusable directions with zeros, not an error; the
 * other names the first defect it finds. Neither calls the other, so weighting does not imply that
 * the matrix was checked.
 */
#include "util/covariance.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <Eigen/Eigenvalues>

namespace util {

Eigen::Matrix3d informationSquareRoot(const Eigen::Matrix3d &covariance, double floor) {
    // Axes of infinite variance carry nothing: their rows and columns are
    // left out (zeros), an eigenvalue of zero.
    Eigen::Matrix3d finite = covariance;
    for (int i = 0; i < 3; ++i) {
        if (covariance(i, i) != std::numeric_limits<double>::infinity()) continue;
        for (int j = 0; j < 3; ++j) {
            if (j != i && !(std::isfinite(covariance(i, j)) && std::isfinite(covariance(j, i)))) {
                return Eigen::Matrix3d::Zero();
            }
        }
        // Also clears the infinite diagonal entry, so that the finiteness test after the loop
        // judges only the remaining axes.
        finite.row(i).setZero();
        finite.col(i).setZero();
    }
    if (!finite.allFinite()) return Eigen::Matrix3d::Zero();
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(0.5 * (finite + finite.transpose()));
    const Eigen::Vector3d &values = eigen.eigenvalues();
    // A largest magnitude of 0.04 puts the cut-off at 4e-14. For a matrix of zeros it is 0, and
    // the strict comparison below still avoids a division.
    const double zero = kCovarianceRoundOff * values.cwiseAbs().maxCoeff();
    Eigen::Vector3d scale;
    for (int i = 0; i < 3; ++i) {
        scale[i] = values[i] > zero ? 1.0 / std::sqrt(std::max(values[i], floor * floor)) : 0.0;
    }
    // With the eigenvectors as columns of V, W^T W is V diag(scale^2) V^T: a variance of 0.04
    // above the floor gives scale 5 and information 25.
    return scale.asDiagonal() * eigen.eigenvectors().transpose();
}

std::string covarianceDefect(const Eigen::Matrix3d &covariance) {
    // Has to come first: comparisons with NaN are false, so the later tests could let it pass.
    if (!covariance.allFinite()) return "is not finite";
    const double largest = covariance.cwiseAbs().maxCoeff();
    if ((covariance - covariance.transpose()).cwiseAbs().maxCoeff() > kCovarianceTolerance * largest) {
        return "is not symmetric";
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(0.5 * (covariance + covariance.transpose()),
                                                               Eigen::EigenvaluesOnly);
    const Eigen::Vector3d &values = eigen.eigenvalues();
    if (values.minCoeff() < -kCovarianceTolerance * values.cwiseAbs().maxCoeff()) {
        char text[96];
        std::snprintf(text, sizeof(text), "is not positive semi-definite (eigenvalue %g)", values.minCoeff());
        return text;
    }
    return std::string();
}

}  // namespace util
