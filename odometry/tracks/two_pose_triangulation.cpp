/*
 * Intersects two viewing rays in camera A's frame by least squares and differentiates the result.
 * Both rays become unit vectors, B's is rotated into A, and the two depths come from one
 * pseudo-inverse. The derivative columns reuse that factorization and differ only in which of t,
 * the matrix D and the ray u1 move.
 */
#include "odometry/tracks/two_pose_triangulation.hpp"

#include "odometry/tracks/triangulation_geometry.hpp"

namespace odometry {

namespace {

using Matrix32 = Eigen::Matrix<double, 3, 2>;
using Matrix23 = Eigen::Matrix<double, 2, 3>;

Eigen::Vector3d homogeneous(const Eigen::Vector2d &v) { return Eigen::Vector3d(v.x(), v.y(), 1.0); }

}  // namespace

Eigen::Vector3d triangulateTwoPose(const TwoPoseTriangulationInput &input, TwoPoseJacobian *jacobian) {
    const TrailCameraPose &poseA = *input.poseA;
    const TrailCameraPose &poseB = *input.poseB;
    const Eigen::Matrix3d &RA = poseA.rotation;
    const Eigen::Matrix3d &RB = poseB.rotation;

    // Camera B's rotation into camera A and its centre in camera A's frame.
    const Eigen::Matrix3d M = RA * RB.transpose();
    const Eigen::Vector3d baseline = poseB.center - poseA.center;
    const Eigen::Vector3d t = RA * baseline;

    const Eigen::Vector3d fA = homogeneous(*input.normalizedA);
    const Eigen::Vector3d fB = homogeneous(*input.normalizedB);
    const double normA = fA.norm();
    const double normB = fB.norm();
    const Eigen::Vector3d u1 = fA / normA;
    const Eigen::Vector3d u2 = fB / normB;
    const Eigen::Vector3d Mu2 = M * u2;

    // With unit columns the unknowns are distances along the rays, not z depths. Example: no
    // rotation, A at the origin, B at (1, 0, 0), rays (0, 0) and (-1, 0) give t = (1, 0, 0),
    // depths (1, √2) and X = (0, 0, 1).
    Matrix32 D;
    D.col(0) = u1;
    D.col(1) = -Mu2;
    const Matrix23 Dplus = pseudoInverse3x2(D);
    const Eigen::Vector2d depths = Dplus * t;
    const Eigen::Vector3d X = depths[0] * u1;

    if (!input.computeJacobians || jacobian == nullptr) return X;
    TwoPoseJacobian &J = *jacobian;

    // Centre columns: only t moves, D stays.
    for (int j = 0; j < 3; ++j) {
        const Eigen::Vector3d dt = RA.col(j);  // RA e_j
        const double dd1 = Dplus.row(0).dot(dt);
        // The baseline is B minus A, so moving A's centre changes t by -RA e_j and moving B's by
        // +RA e_j; the two blocks are exact negatives.
        J.col(j) = -dd1 * u1;
        J.col(7 + j) = dd1 * u1;
    }
    // Quaternion columns: M (and for camera A also t) move with the rotation.
    for (int k = 0; k < 4; ++k) {
        const Eigen::Matrix3d &dRA = poseA.rotationDerivatives[k];
        {
            const Eigen::Vector3d dt = dRA * baseline;
            const Eigen::Matrix3d dM = dRA * RB.transpose();
            Matrix32 dD;
            // u1 is measured in camera A's own frame, so no rotation changes it; only the second
            // column of D moves.
            dD.col(0).setZero();
            dD.col(1) = -dM * u2;
            const Matrix23 dDplus = pseudoInverseDerivative(D, Dplus, dD);
            const double dd1 = dDplus.row(0).dot(t) + Dplus.row(0).dot(dt);
            J.col(3 + k) = dd1 * u1;
        }
        {
            // t does not contain B's rotation, so the term with dt drops out here.
            const Eigen::Matrix3d dM = RA * poseB.rotationDerivatives[k].transpose();
            Matrix32 dD;
            dD.col(0).setZero();
            dD.col(1) = -dM * u2;
            const Matrix23 dDplus = pseudoInverseDerivative(D, Dplus, dD);
            const double dd1 = dDplus.row(0).dot(t);
            J.col(10 + k) = dd1 * u1;
        }
    }
    // Time shift: each ray moves along its image velocity.
    if (input.computeTimeShiftJacobian) {
        const Eigen::Vector2d &vA = *input.velocityA;
        const Eigen::Vector2d &vB = *input.velocityB;
        const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
        // Derivative of normalizing f: the part of the velocity along the ray is projected out and
        // the rest scaled by 1/|f|. The third component is 0 because the homogeneous 1 is
        // constant.
        const Eigen::Vector3d du1 = (I - u1 * u1.transpose()) * Eigen::Vector3d(vA.x(), vA.y(), 0.0) / normA;
        const Eigen::Vector3d du2 = (I - u2 * u2.transpose()) * Eigen::Vector3d(vB.x(), vB.y(), 0.0) / normB;
        Matrix32 dD;
        dD.col(0) = du1;
        dD.col(1) = -M * du2;
        const Matrix23 dDplus = pseudoInverseDerivative(D, Dplus, dD);
        const double dd1 = dDplus.row(0).dot(t);
        // Unlike in the pose columns, u1 itself moves here, so the product rule adds the second
        // term.
        J.col(14) = dd1 * u1 + depths[0] * du1;
    } else {
        // Cleared so that the caller's matrix holds no stale column.
        J.col(14).setZero();
    }
    return X;
}

}  // namespace odometry
