#ifndef LUMORIX_THEIA_TWO_VIEW_HPP
#define LUMORIX_THEIA_TWO_VIEW_HPP

// Two-view error and cheirality test for calibrated (normalized) correspondences.
// Pure functions, safe from any thread. Inline: sample consensus calls them for
// every datum of every candidate model.

#include <limits>

#include <Eigen/Core>

#include "theia/types.hpp"

namespace theia {

/// Squared Sampson distance of the correspondence (feature1, feature2) to the
/// essential matrix E: (p2^T E p1)^2 / ((E p1)_0^2 + (E p1)_1^2 + (E^T p2)_0^2 +
/// (E^T p2)_1^2) with p = (feature, 1). No guard: a zero denominator gives an
/// infinite or NaN value, which sample consensus treats as an outlier.
inline double SquaredSampsonError(const Eigen::Matrix3d &essentialMatrix, const Eigen::Vector2d &feature1,
                                  const Eigen::Vector2d &feature2) {
    const Eigen::Matrix3d &e = essentialMatrix;
    const double x1 = feature1.x(), y1 = feature1.y(), x2 = feature2.x(), y2 = feature2.y();
    // e1 = E p1, e2 = E^T p2 (first two components each), n = p2 . e1.
    const double e10 = e(0, 0) * x1 + e(0, 1) * y1 + e(0, 2);
    const double e11 = e(1, 0) * x1 + e(1, 1) * y1 + e(1, 2);
    const double e12 = e(2, 0) * x1 + e(2, 1) * y1 + e(2, 2);
    const double e20 = e(0, 0) * x2 + e(1, 0) * y2 + e(2, 0);
    const double e21 = e(0, 1) * x2 + e(1, 1) * y2 + e(2, 1);
    const double numerator = x2 * e10 + y2 * e11 + e12;
    const double denominator = e10 * e10 + e11 * e11 + e20 * e20 + e21 * e21;
    return numerator * numerator / denominator;
}

/// True when the point triangulated from the correspondence has strictly positive
/// depth along both rays. `rotation` maps camera-1 into camera-2 coordinates and
/// `position` is camera 2's centre in camera-1 coordinates. Parallel rays give false.
inline bool IsPointInFrontOfCameras(const FeatureCorrespondence &correspondence, const Eigen::Matrix3d &rotation,
                                    const Eigen::Vector3d &position) {
    const Eigen::Vector3d ray1(correspondence.feature1.x(), correspondence.feature1.y(), 1.0);
    const Eigen::Vector3d ray2 =
        rotation.transpose() * Eigen::Vector3d(correspondence.feature2.x(), correspondence.feature2.y(), 1.0);
    const double e = ray1.dot(position);
    const double f = ray2.dot(position);
    const double g = ray2.dot(ray1);
    const double n1 = ray1.squaredNorm(), n2 = ray2.squaredNorm();
    // Rays parallel to rounding (a point at infinity, or a feature that did
    // not move under a pure rotation): the depths' numerators below are then
    // rounding residue of either sign, so that which side they fall on would
    // depend on how the products were rounded (fused or not). Their common
    // denominator n1 n2 - g^2 = n1 n2 sin^2(angle) is computed to a few
    // epsilon of n1 n2; below 64 epsilon (an angle of about 1.2e-7 rad) the
    // rays count as parallel.
    if (n1 * n2 - g * g <= 64.0 * std::numeric_limits<double>::epsilon() * n1 * n2) return false;
    // Numerators of the two depths of the least-squares triangulation.
    const double depth1 = n2 * e - f * g;
    const double depth2 = e * g - n1 * f;
    return depth1 > 0.0 && depth2 > 0.0;
}

}  // namespace theia

#endif
