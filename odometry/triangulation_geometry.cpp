/*
 * Small geometric helpers for triangulation: a depth sign test, conversion from inverse depth to
 * world coordinates, a 3x2 pseudoinverse with its derivative, and a weighted sum of matrices. They
 * keep no state; pseudoInverseDerivative expects P to be the pseudoinverse of the same M.
 */
#include "odometry/triangulation_geometry.hpp"

#include <Eigen/QR>

namespace odometry {

bool isBehindAnyCamera(const Eigen::Vector3d &X, const std::vector<TrailCameraPose> &poses) {
    for (const TrailCameraPose &pose : poses) {
        // Depth along the camera's z axis; a point exactly in the camera plane, at depth 0, does
        // not count as behind.
        const double depth = pose.rotation.row(2).dot(X - pose.center);
        if (depth < 0.0) return true;
    }
    return false;
}

void inverseDepthToWorld(Eigen::Vector3f &out, const Eigen::Vector3d &inverseDepth, const Eigen::Vector3d &t,
                         const Eigen::Matrix3d &B) {
    // With (0.5, 0, 0.25), s is 4 and the offset from t is B * (2, 0, 4).
    const double s = 1.0 / inverseDepth.z();
    const Eigen::Vector3d p = t + B * Eigen::Vector3d(inverseDepth.x(), inverseDepth.y(), 1.0) * s;
    out = p.cast<float>();
}

Eigen::Matrix<double, 2, 3> pseudoInverse3x2(const Eigen::Matrix<double, 3, 2> &M) {
    // The zero third column adds only a zero third row to the pseudoinverse, which is dropped
    // again below.
    Eigen::Matrix3d N = Eigen::Matrix3d::Zero();
    N.leftCols<2>() = M;
    const Eigen::CompleteOrthogonalDecomposition<Eigen::Matrix3d> cod(N);
    if (cod.rank() == 0) return Eigen::Matrix<double, 2, 3>::Zero();
    const Eigen::Matrix3d Nplus = cod.pseudoInverse();
    return Nplus.topRows<2>();
}

Eigen::Matrix<double, 2, 3> pseudoInverseDerivative(const Eigen::Matrix<double, 3, 2> &M,
                                                    const Eigen::Matrix<double, 2, 3> &P,
                                                    const Eigen::Matrix<double, 3, 2> &dM) {
    const Eigen::Matrix<double, 2, 3> dMt = dM.transpose();
    const Eigen::Matrix3d outer = Eigen::Matrix3d::Identity() - M * P;
    const Eigen::Matrix2d inner = Eigen::Matrix2d::Identity() - P * M;
    // This formula holds while the rank of M stays constant.
    return -P * dM * P + P * P.transpose() * dMt * outer + inner * dMt * P.transpose() * P;
}

void contractMatrices(Eigen::Matrix3d &out, const std::array<Eigen::Matrix3d, 3> &matrices,
                      const Eigen::Vector3d &x) {
    out.setZero();
    for (int i = 0; i < 3; ++i) out += x[i] * matrices[i];
}

}  // namespace odometry
