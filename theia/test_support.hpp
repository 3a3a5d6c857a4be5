#ifndef LUMORIX_THEIA_TEST_SUPPORT_HPP
#define LUMORIX_THEIA_TEST_SUPPORT_HPP

// Synthetic scenes with known truth for the tests of the pose solvers and
// estimators (test-only header).

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "theia/types.hpp"

namespace theia {
namespace test {

inline double uniform(std::mt19937 &rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// The several draws of one vector are made in separate statements, last
// component first: the order these scenes have always been drawn in, fixed so
// that every compiler builds the same instances (the arguments of one call may
// be evaluated in any order).
inline Eigen::Vector2d uniformVector2(std::mt19937 &rng, double lo, double hi) {
    const double y = uniform(rng, lo, hi);
    return {uniform(rng, lo, hi), y};
}

inline Eigen::Vector3d uniformVector3(std::mt19937 &rng, double lo, double hi) {
    const double z = uniform(rng, lo, hi), y = uniform(rng, lo, hi);
    return {uniform(rng, lo, hi), y, z};
}

inline Eigen::Matrix3d randomRotation(std::mt19937 &rng) {
    const double z = uniform(rng, -1, 1), y = uniform(rng, -1, 1), x = uniform(rng, -1, 1), w = uniform(rng, -1, 1);
    Eigen::Quaterniond q(w, x, y, z);
    return q.normalized().toRotationMatrix();
}

/// A world point seen by camera (R, t) (camera = R X + t) at depth [minDepth,
/// maxDepth] and normalized image position within [-fov, fov]^2.
inline Eigen::Vector3d pointInView(std::mt19937 &rng, const Eigen::Matrix3d &r, const Eigen::Vector3d &t,
                                   double minDepth = 2.0, double maxDepth = 10.0, double fov = 0.8) {
    const double depth = uniform(rng, minDepth, maxDepth);
    const double y = uniform(rng, -fov, fov) * depth, x = uniform(rng, -fov, fov) * depth;
    const Eigen::Vector3d inCamera(x, y, depth);
    return r.transpose() * (inCamera - t);
}

inline Eigen::Vector2d project(const Eigen::Matrix3d &r, const Eigen::Vector3d &t, const Eigen::Vector3d &x) {
    const Eigen::Vector3d c = r * x + t;
    return c.head<2>() / c.z();
}

inline Eigen::Matrix3d skew(const Eigen::Vector3d &v) {
    Eigen::Matrix3d m;
    m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
    return m;
}

/// A two-view scene: camera 2 = R camera 1 + t with |t| = 1, and correspondences
/// of points in front of both cameras.
struct TwoViewScene {
    Eigen::Matrix3d rotation;
    Eigen::Vector3d translation;
    std::vector<FeatureCorrespondence> correspondences;
    Eigen::Matrix3d essential() const { return skew(translation) * rotation; }
    Eigen::Vector3d position() const { return -rotation.transpose() * translation; }
};

inline TwoViewScene randomTwoViewScene(std::mt19937 &rng, int count, double maxAngle = 0.5) {
    TwoViewScene scene;
    const Eigen::Vector3d axis = uniformVector3(rng, -1, 1);
    scene.rotation = Eigen::AngleAxisd(uniform(rng, -maxAngle, maxAngle), axis.normalized()).toRotationMatrix();
    const double tz = uniform(rng, -0.5, 0.5), ty = uniform(rng, -1, 1), tx = uniform(rng, -1, 1);
    scene.translation = Eigen::Vector3d(tx, ty, tz).normalized();
    while (static_cast<int>(scene.correspondences.size()) < count) {
        const Eigen::Vector3d x1 = pointInView(rng, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), 3.0, 12.0);
        const Eigen::Vector3d x2 = scene.rotation * x1 + scene.translation;
        if (x2.z() < 0.5) continue;
        FeatureCorrespondence c;
        c.feature1 = x1.head<2>() / x1.z();
        c.feature2 = x2.head<2>() / x2.z();
        scene.correspondences.push_back(c);
    }
    return scene;
}

/// Distance between two essential matrices up to scale and sign.
inline double essentialDistance(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b) {
    const Eigen::Matrix3d an = a / a.norm();
    const Eigen::Matrix3d bn = b / b.norm();
    return std::min((an - bn).norm(), (an + bn).norm());
}

/// Rotation angle of a^T b in degrees.
inline double rotationErrorDegrees(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b) {
    const double c = std::max(-1.0, std::min(1.0, ((a.transpose() * b).trace() - 1.0) / 2.0));
    return std::acos(c) * 180.0 / M_PI;
}

}  // namespace test
}  // namespace theia

#endif
