// Closed-form multi-view midpoint: minimise the sum of squared perpendicular
// distances to every observation ray. With P_i = I - w_i w_iᵀ the projector off
// ray i, the point solves S X = b, S = Σ P_i, b = Σ P_i c_i; differentiating
// S X = b gives dX = S⁻¹ Σ (dP_i (c_i - X) + P_i dc_i).

#include <algorithm>
#include <cmath>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include "odometry/tracks/track_triangulator.hpp"
#include "odometry/tracks/triangulation_geometry.hpp"
#include "util/checked.hpp"

namespace odometry {

namespace {

// Below this reciprocal condition the normal matrix is singular to working
// precision: a single ray, or rays that are all parallel.
constexpr double kMinReciprocalCondition = 1e-12;

// Unit direction of a world ray and its derivative along a change of the
// unnormalized direction.
struct Ray {
    Eigen::Vector3d w;
    double norm;
};

Ray worldRay(const TrailCameraPose &pose, const Eigen::Vector2d &normalized) {
    const Eigen::Vector3d d = pose.rotation.transpose() * Eigen::Vector3d(normalized.x(), normalized.y(), 1.0);
    const double norm = d.norm();
    return {norm > 0.0 ? Eigen::Vector3d(d / norm) : d, norm};
}

// dP(dd) (c - X) for the projector P = I - w wᵀ of a ray of length `norm`.
Eigen::Vector3d projectorChange(const Ray &ray, const Eigen::Vector3d &dd, const Eigen::Vector3d &offset) {
    if (!(ray.norm > 0.0)) return Eigen::Vector3d::Zero();
    const Eigen::Vector3d dw = (dd - ray.w * ray.w.dot(dd)) / ray.norm;
    // -(dw wᵀ + w dwᵀ) (c - X)
    return -(dw * ray.w.dot(offset) + ray.w * dw.dot(offset));
}

double reciprocalCondition(const Eigen::Matrix3d &S) {
    if (!S.allFinite()) return 0.0;
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen;
    eigen.computeDirect(S, Eigen::EigenvaluesOnly);
    const Eigen::Vector3d values = eigen.eigenvalues();  // ascending
    if (!(values[2] > 0.0)) return 0.0;
    return std::max(0.0, values[0]) / values[2];
}

}  // namespace

TriangulationStatus triangulateLinear(const TriangulationInput &input, TriangulationResult &result) {
    static const std::vector<TrailCameraPose> noPoses;
    static const std::vector<Eigen::Vector2d> noPoints;
    const std::vector<TrailCameraPose> &poses = input.poses ? *input.poses : noPoses;
    const std::vector<Eigen::Vector2d> &rays = input.rays ? *input.rays : noPoints;
    const std::size_t n = poses.size();
    const bool timeShift = input.computeJacobians && input.computeTimeShiftJacobian;
    const std::vector<Eigen::Vector2d> &velocities = input.velocities ? *input.velocities : noPoints;
    if (n > 0) {
        util::at(rays, n - 1);
        if (timeShift) util::at(velocities, n - 1);
    }

    Eigen::Matrix3d S = Eigen::Matrix3d::Zero();
    Eigen::Vector3d b = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < n; ++i) {
        const Ray ray = worldRay(poses[i], rays[i]);
        const Eigen::Matrix3d P = Eigen::Matrix3d::Identity() - ray.w * ray.w.transpose();
        S += P;
        b += P * poses[i].center;
    }
    const Eigen::Matrix3d Sinv = S.inverse();
    const Eigen::Vector3d X = Sinv * b;
    result.point = X;
    if (reciprocalCondition(S) < kMinReciprocalCondition || !X.allFinite()) return TriangulationStatus::DEGENERATE;

    if (input.computeJacobians) {
        result.positionJacobians.clear();
        result.orientationJacobians.clear();
        result.timeShiftJacobian.setZero();
        for (std::size_t i = 0; i < n; ++i) {
            const TrailCameraPose &pose = poses[i];
            const Ray ray = worldRay(pose, rays[i]);
            const Eigen::Matrix3d P = Eigen::Matrix3d::Identity() - ray.w * ray.w.transpose();
            const Eigen::Vector3d offset = pose.center - X;
            result.positionJacobians.push_back(Sinv * P);
            const Eigen::Vector3d f(rays[i].x(), rays[i].y(), 1.0);
            Eigen::Matrix<double, 3, 4> orientation;
            for (int k = 0; k < 4; ++k) {
                const Eigen::Vector3d dd = pose.rotationDerivatives[k].transpose() * f;
                orientation.col(k) = Sinv * projectorChange(ray, dd, offset);
            }
            result.orientationJacobians.push_back(orientation);
            if (timeShift) {
                const Eigen::Vector3d dd =
                    pose.rotation.transpose() * Eigen::Vector3d(velocities[i].x(), velocities[i].y(), 0.0);
                result.timeShiftJacobian += Sinv * projectorChange(ray, dd, offset);
            }
        }
    }
    return isBehindAnyCamera(X, poses) ? TriangulationStatus::BEHIND_CAMERA : TriangulationStatus::SUCCESS;
}

}  // namespace odometry
