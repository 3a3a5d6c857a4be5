#ifndef LUMORIX_API_GNSS_ACCURACY_HPP
#define LUMORIX_API_GNSS_ACCURACY_HPP

// Between a GNSS fix's 3x3 ENU position covariance and its accuracy figures.

#include <cmath>

#include <Eigen/Core>

#include "lumorix/types.hpp"

namespace api {

/// Horizontal accuracy (metres) of an ENU position covariance (m²): the square
/// root of the Frobenius norm of its upper-left 2x2 block.
inline double horizontalAccuracy(const lumorix::Matrix3d &covariance) {
    const double c00 = covariance[0][0], c01 = covariance[0][1], c10 = covariance[1][0], c11 = covariance[1][1];
    return std::sqrt(std::sqrt(c00 * c00 + c01 * c01 + c10 * c10 + c11 * c11));
}

/// The same for an Eigen matrix.
inline double horizontalAccuracy(const Eigen::Matrix3d &covariance) {
    return std::sqrt(covariance.topLeftCorner<2, 2>().norm());
}

/// The covariance diag(h², h², v²) of a horizontal accuracy h and a vertical
/// accuracy v.
inline lumorix::Matrix3d gnssCovarianceFromAccuracy(double horizontal, double vertical) {
    lumorix::Matrix3d covariance{};
    covariance[0][0] = horizontal * horizontal;
    covariance[1][1] = horizontal * horizontal;
    covariance[2][2] = vertical * vertical;
    return covariance;
}

}  // namespace api

#endif
