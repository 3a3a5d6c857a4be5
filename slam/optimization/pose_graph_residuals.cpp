// Pose-graph, prior, gravity and gauge residuals.

#include "slam/optimization/residuals.hpp"
#include "slam/optimization/rotation.hpp"

namespace slam {
namespace optimization {
namespace {

using Vector6 = Eigen::Matrix<double, 6, 1>;
using Matrix6 = Eigen::Matrix<double, 6, 6>;
/// Unweighted pose-graph error and, on request, its Jacobians (before W).
struct PoseGraphError {
    // Rows 0 to 2 hold the position error, rows 3 to 5 twice the vector part of the error
    // quaternion.
    Vector6 error;
    // Serves both positions: the error depends on them only through pa - pb, so callers negate
    // this block for B.
    Eigen::Matrix<double, 6, 3> positionA;
    Eigen::Matrix<double, 6, 4> orientationA;
    Eigen::Matrix<double, 6, 4> orientationB;
};

// Compares A's pose seen from B with the measured relative pose, in the axes of that measurement.
// With B at the origin unrotated, a measured offset of (1, 0, 0) without rotation and A at (1.1,
// 0, 0), the position error is (0.1, 0, 0). Jacobian blocks that were not asked for stay
// uninitialised, so a caller must read only those it requested.
void poseGraphError(const PoseGraphConstraintData &data, double const *const *parameters, bool wantPositions,
                    bool wantOrientationA, bool wantOrientationB, PoseGraphError &out) {
    const Eigen::Map<const Eigen::Vector3d> pa(parameters[0]);
    const Quaternion4 qa = load(parameters[1]);
    const Eigen::Map<const Eigen::Vector3d> pb(parameters[2]);
    const Quaternion4 qb = load(parameters[3]);
    const Quaternion4 qT = data.relativeRotation.coeffs();

    const Eigen::Matrix3d rbT = rotationMatrix(qb).transpose();
    const Eigen::Matrix3d rTT = rotationMatrix(qT).transpose();
    const Eigen::Vector3d delta = pa - pb;
    out.error.head<3>() = rTT * (rbT * delta - data.relativeTranslation);

    const Quaternion4 qTConjugate = conjugate(qT);
    // Kept apart from qa so that q_E is linear in qa: the left matrix of c is then the whole
    // derivative used for orientationA.
    const Quaternion4 c = quaternionProduct(qTConjugate, conjugate(qb));
    const Quaternion4 qE = quaternionProduct(c, qa);
    // Twice the vector part is close to the rotation vector for small errors: 0.1 rad about one
    // axis gives 2 sin(0.05) = 0.09996.
    out.error.tail<3>() = 2.0 * qE.head<3>();

    if (wantPositions) {
        out.positionA.topRows<3>() = rTT * rbT;
        out.positionA.bottomRows<3>().setZero();
    }
    if (wantOrientationA) {
        out.orientationA.topRows<3>().setZero();
        out.orientationA.bottomRows<3>() = 2.0 * quaternionLeftMatrix(c).topRows<3>();
    }
    if (wantOrientationB) {
        const std::array<Eigen::Matrix3d, 4> dR = rotationMatrixDerivative(qb);
        // B's orientation also turns the position error, so unlike A's it fills the top rows, one
        // column per quaternion component.
        for (int k = 0; k < 4; ++k) out.orientationB.block<3, 1>(0, k) = rTT * (dR[k].transpose() * delta);
        // q_E = L(q_T*) Right(q_a) q_b*, and q_b* negates x, y, z of q_b.
        Eigen::Matrix4d m = quaternionLeftMatrix(qTConjugate) * quaternionRightMatrix(qa);
        m.leftCols<3>() *= -1.0;
        out.orientationB.bottomRows<3>() = 2.0 * m.topRows<3>();
    }
}

}  // namespace

// Parameter blocks come in the order position A, orientation A, position B, orientation B. Both
// the Jacobian array and its single entries may be null, and a null entry is neither computed nor
// written.
bool PoseGraphConstraintResidual::evaluate(const Data &data, double const *const *parameters, double *residuals,
                                           double **jacobians) {
    const bool want[4] = {jacobians && jacobians[0], jacobians && jacobians[1], jacobians && jacobians[2],
                          jacobians && jacobians[3]};
    PoseGraphError e;
    poseGraphError(data, parameters, want[0] || want[2], want[1], want[3], e);
    const Matrix6 w = data.weight.cast<double>();
    rowMajor<6, 1>(residuals) = w * e.error;
    if (want[0]) rowMajor<6, 3>(jacobians[0]) = w * e.positionA;
    if (want[1]) rowMajor<6, 4>(jacobians[1]) = w * e.orientationA;
    if (want[2]) rowMajor<6, 3>(jacobians[2]) = -(w * e.positionA);
    if (want[3]) rowMajor<6, 4>(jacobians[3]) = w * e.orientationB;
    return true;
}

// Adds a fifth parameter, the switch s, that scales the link's six weighted errors, and a seventh
// residual k (1 - s) that charges for lowering it. For a fixed error r the squared sum is least at
// s = k^2 / (k^2 + |r|^2): with k = 1 and |r| = 3, s = 0.1 and the sum falls from 9 to 0.9.
bool RobustPoseGraphConstraintResidual::evaluate(const Data &data, double const *const *parameters,
                                                 double *residuals, double **jacobians) {
    const bool want[5] = {jacobians && jacobians[0], jacobians && jacobians[1], jacobians && jacobians[2],
                          jacobians && jacobians[3], jacobians && jacobians[4]};
    PoseGraphError e;
    poseGraphError(data, parameters, want[0] || want[2], want[1], want[3], e);
    const Matrix6 w = data.weight.cast<double>();
    const Vector6 r = w * e.error;
    const double s = parameters[4][0];
    const double k = data.switchPriorWeight;
    rowMajor<6, 1>(residuals) = s * r;
    residuals[6] = k * (1.0 - s);
    if (want[0]) {
        RowMajorMap<7, 3> j(jacobians[0]);
        // The pose Jacobians carry the factor s, so at s = 0 the link no longer pulls on the
        // poses. The last row is zero because the switch term does not depend on them.
        j.topRows<6>() = s * (w * e.positionA);
        j.row(6).setZero();
    }
    if (want[1]) {
        RowMajorMap<7, 4> j(jacobians[1]);
        j.topRows<6>() = s * (w * e.orientationA);
        j.row(6).setZero();
    }
    if (want[2]) {
        RowMajorMap<7, 3> j(jacobians[2]);
        j.topRows<6>() = -s * (w * e.positionA);
        j.row(6).setZero();
    }
    if (want[3]) {
        RowMajorMap<7, 4> j(jacobians[3]);
        j.topRows<6>() = s * (w * e.orientationB);
        j.row(6).setZero();
    }
    if (want[4]) {
        // The 7 x 1 block is contiguous, so entry 6 follows the six unscaled errors. These do not
        // carry s, which lets the switch move away from 0 again.
        rowMajor<6, 1>(jacobians[4]) = r;
        jacobians[4][6] = -k;
    }
    return true;
}

// Measures the pose error in the prior's own axes, so the weight must be expressed in those axes
// too, position before rotation.
bool PosePriorResidual::evaluate(const Data &data, double const *const *parameters, double *residuals,
                                 double **jacobians) {
    const Eigen::Map<const Eigen::Vector3d> p(parameters[0]);
    const Quaternion4 q = load(parameters[1]);
    const Quaternion4 priorConjugate = conjugate(data.priorOrientation.coeffs());
    const Eigen::Matrix3d rPT = rotationMatrix(data.priorOrientation.coeffs()).transpose();
    Vector6 e;
    e.head<3>() = rPT * (p - data.priorPosition);
    e.tail<3>() = 2.0 * quaternionProduct(priorConjugate, q).head<3>();
    const Matrix6 w = data.weight.cast<double>();
    rowMajor<6, 1>(residuals) = w * e;
    // Position enters only the first three errors and orientation only the last three, so each
    // needs just its half of the weight's columns. Full columns keep any position-rotation
    // coupling in the weight.
    if (jacobians && jacobians[0]) rowMajor<6, 3>(jacobians[0]) = w.leftCols<3>() * rPT;
    if (jacobians && jacobians[1])
        rowMajor<6, 4>(jacobians[1]) = 2.0 * w.rightCols<3>() * quaternionLeftMatrix(priorConjugate).topRows<3>();
    return true;
}

// Compares a point offset from the pose's origin by the lever arm, given in the body's axes, with
// a measured world position. Orientation matters only through that arm: with a zero arm its
// Jacobian is zero.
bool AbsolutePositionPriorResidual::evaluate(const Data &data, double const *const *parameters, double *residuals,
                                             double **jacobians) {
    const Eigen::Map<const Eigen::Vector3d> p(parameters[0]);
    const Quaternion4 q = load(parameters[1]);
    const Eigen::Vector3d o = data.leverArm.cast<double>();
    const Eigen::Matrix3d w = data.weight.cast<double>();
    rowMajor<3, 1>(residuals) = w * (p + rotationMatrix(q) * o - data.measuredPosition);
    if (jacobians && jacobians[0]) rowMajor<3, 3>(jacobians[0]) = w;
    if (jacobians && jacobians[1]) {
        const std::array<Eigen::Matrix3d, 4> dR = rotationMatrixDerivative(q);
        Eigen::Matrix<double, 3, 4> d;
        for (int k = 0; k < 4; ++k) d.col(k) = dR[k] * o;
        rowMajor<3, 4>(jacobians[1]) = w * d;
    }
    return true;
}

// Turns the reference direction into the body's axes and keeps its components along the two basis
// rows; the residual is zero when both vanish. Rotating the body about the reference itself
// changes nothing, so this term leaves that angle free.
bool GravityPriorResidual::evaluate(const Data &data, double const *const *parameters, double *residuals,
                                    double **jacobians) {
    const Quaternion4 q = load(parameters[0]);
    const Eigen::Vector3d g = data.reference.cast<double>();
    const Eigen::Matrix<double, 2, 3> a = data.basis.cast<double>();
    const Eigen::Matrix2d w = data.weight.cast<double>();
    const Eigen::Matrix<double, 2, 3> wa = w * a;
    rowMajor<2, 1>(residuals) = wa * (rotationMatrix(q).transpose() * g);
    if (jacobians && jacobians[0]) {
        const std::array<Eigen::Matrix3d, 4> dR = rotationMatrixDerivative(q);
        Eigen::Matrix<double, 3, 4> d;
        for (int k = 0; k < 4; ++k) d.col(k) = dR[k].transpose() * g;
        rowMajor<2, 4>(jacobians[0]) = wa * d;
    }
    return true;
}

// The bracket is the z component of q times the conjugate of the reference, both stored x, y, z,
// w, so it holds rotation about world z. With an identity reference, a 0.1 rad yaw gives m
// sin(0.05), about 0.05 m. It is linear in q, hence the constant Jacobian.
bool GaugeFixConstraintResidual::evaluate(const Data &data, const NoiseParameters &noise,
                                          double const *const *parameters, double *residuals, double **jacobians) {
    const double *q = parameters[0];
    const double a = data.reference.x(), b = data.reference.y(), c = data.reference.z(), d = data.reference.w();
    const double m = noise.gaugeFixWeight;
    residuals[0] = m * (a * q[1] - b * q[0] + d * q[2] - c * q[3]);
    if (jacobians && jacobians[0]) {
        jacobians[0][0] = -m * b;
        jacobians[0][1] = m * a;
        jacobians[0][2] = m * d;
        jacobians[0][3] = -m * c;
    }
    return true;
}

}  // namespace optimization
}  // namespace slam
