#include "slam/triangulator.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

namespace slam {

bool triangulateRayPair(const Eigen::Vector3d &a, const Eigen::Vector3d &b, const Eigen::Matrix4d &bToA,
                        Eigen::Vector3d &point, double minDistance, double maxDistance) {
    const Eigen::Matrix3d R = bToA.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = bToA.block<3, 1>(0, 3);
    const Eigen::Vector3d rb = R * b;
    const double denominator = rb.cross(a).norm();
    // Parallel rays meet nowhere (or everywhere); either way there is no point.
    if (!(denominator > 0.0)) return false;
    const double lambdaA = rb.cross(t).norm() / denominator;
    const double lambdaB = t.cross(a).norm() / denominator;
    if (!std::isfinite(lambdaA) || !std::isfinite(lambdaB)) return false;

    const auto gap = [&](double sa, double sb) {
        return (sa * lambdaA * a - (t + sb * lambdaB * rb)).squaredNorm();
    };
    const double front = gap(1.0, 1.0);
    const double other = std::min({gap(1.0, -1.0), gap(-1.0, 1.0), gap(-1.0, -1.0)});
    if (front > other) return false;

    const double sum = lambdaA + lambdaB;
    if (!(sum > 0.0)) return false;
    const double w = lambdaA / sum;
    const Eigen::Vector3d x = (1.0 - w) * (lambdaA * a) + w * (t + lambdaB * rb);
    if (!x.allFinite()) return false;
    // Compared as distances, not squares, so a point exactly at either bound
    // is classified as the bound says.
    const double distance = x.norm();
    if (!(distance > minDistance && distance <= maxDistance)) return false;
    point = x;
    return true;
}

}  // namespace slam
