#include "odometry/tracks/triangulation_geometry.hpp"

#include <Eigen/QR>

namespace odometry {

bool isBehindAnyCamera(const Eigen::Vector3d &X, const std::vector<TrailCameraPose> &poses) {
    for (const TrailCameraPose &pose : poses) {
        const double depth = pose.rotation.row(2).dot(X - pose.center);
        if (depth < 0.0) return true;
    }
    return false;
}

void inverseDepthToWorld(Eigen::Vector3f &out, const Eigen::Vector3d &inverseDepth, const Eigen::Vector3d &t,
                         const Eigen::Matrix3d &B) {
    const double s = 1.0 / inverseDepth.z();
    const Eigen::Vector3d p = t + B * Eigen::Vector3d(inverseDepth.x(), inverseDepth.y(), 1.0) * s;
    out = p.cast<float>();
}

Eigen::Matrix<double, 2, 3> pseudoInverse3x2(const Eigen::Matrix<double, 3, 2> &M) {
    // The minimum-norm least-squares solution of M Y = I. The numerical rank is
    // that of a complete orthogonal decomposition of [M | 0]: pivots of the
    // column-pivoting QR above 3 eps times the largest one (the zero column
    // is never pivoted ahead of M's columns). Solved per rank with fixed-size
    // arithmetic: Eigen's decomposition of the rank-deficient [M | 0] would
    // allocate a work vector on every call.
    Eigen::ColPivHouseholderQR<Eigen::Matrix<double, 3, 2>> qr(M.rows(), M.cols());
    qr.setThreshold(3.0 * Eigen::NumTraits<double>::epsilon());
    qr.compute(M);
    switch (qr.rank()) {
    case 2:
        return qr.solve(Eigen::Matrix3d::Identity());
    case 1:  // M = s u vᵀ: M+ = v uᵀ / s = Mᵀ / |M|²
        return M.transpose() / M.squaredNorm();
    default:
        return Eigen::Matrix<double, 2, 3>::Zero();
    }
}

Eigen::Matrix<double, 2, 3> pseudoInverseDerivative(const Eigen::Matrix<double, 3, 2> &M,
                                                    const Eigen::Matrix<double, 2, 3> &P,
                                                    const Eigen::Matrix<double, 3, 2> &dM) {
    const Eigen::Matrix<double, 2, 3> dMt = dM.transpose();
    const Eigen::Matrix3d outer = Eigen::Matrix3d::Identity() - M * P;
    const Eigen::Matrix2d inner = Eigen::Matrix2d::Identity() - P * M;
    return -P * dM * P + P * P.transpose() * dMt * outer + inner * dMt * P.transpose() * P;
}

void contractMatrices(Eigen::Matrix3d &out, const std::array<Eigen::Matrix3d, 3> &matrices,
                      const Eigen::Vector3d &x) {
    out.setZero();
    for (int i = 0; i < 3; ++i) out += x[i] * matrices[i];
}

}  // namespace odometry
