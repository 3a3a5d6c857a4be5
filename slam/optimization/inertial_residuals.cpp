// Inertial residuals between an earlier key frame i and a later key frame j.
//
// Blocks: p_i, q_i, s_i, p_j, q_j, s_j; s = (velocity, gyroscope bias,
// accelerometer bias). Rotations use the stored-quaternion expression of
// slam/optimization/rotation.hpp; R(q)^T v rotates by the conjugate.

#include "slam/optimization/residuals.hpp"
#include "slam/optimization/rotation.hpp"

namespace slam {
namespace optimization {
namespace {

using Vector3Map = Eigen::Map<const Eigen::Vector3d>;

/// Rows of each coordinate group in the error vector of a stored linearisation;
/// velocityI is -1 when the kind has no v_i coordinates (then the position
/// coordinates carry -dt v_i).
template <int E>
struct StoredLinearization {
    // Each value is the first row of its group: down takes two rows, the others three. The groups
    // have to cover rows 0 to E - 1 without gaps, because evaluateStored fills e group by group
    // and doesn't zero it first.
    int down, rotation, position, velocity, velocityI, gyroBiasI, accBiasI, gyroBiasJ, accBiasJ;
};

/// Residual = linearization e + offset, Jacobians = linearization de/dblock.
template <int RES, int E>
bool evaluateStored(const Eigen::Quaterniond &referenceRotation, const Eigen::Matrix<double, 3, 2> &gravityBasis,
                    const Eigen::Matrix<double, RES, E> &linearization, const Eigen::Matrix<double, RES, 1> &offset,
                    double dt, const StoredLinearization<E> &layout, double const *const *parameters,
                    double *residuals, double **jacobians) {
    const Vector3Map pi(parameters[0]);
    const Quaternion4 qi = load(parameters[1]);
    const double *si = parameters[2];
    const Vector3Map pj(parameters[3]);
    const Quaternion4 qj = load(parameters[4]);
    const double *sj = parameters[5];
    const Vector3Map vi(si), vj(sj);

    const Quaternion4 qiConjugate = conjugate(qi);
    const Eigen::Matrix3d riT = crossRotationMatrix(qiConjugate);
    const Eigen::Vector3d down(0.0, 0.0, -1.0);
    const Quaternion4 refConjugate = conjugate(referenceRotation.coeffs());
    // The product m below is ref* q_i* q_j, the identity up to sign when the relative rotation of
    // the two frames equals the reference.
    const Quaternion4 relative = quaternionProduct(qiConjugate, qj);
    const Quaternion4 m = quaternionProduct(refConjugate, relative);
    // Blocks 1 and 4 are the only ones that hold a rotation, so the log's derivative is computed
    // just for them.
    const bool wantRotation = jacobians && (jacobians[1] || jacobians[4]);
    Eigen::Matrix<double, 3, 4> logJacobian;
    // The rotation coordinate is half of the log, so the two orientation Jacobians below carry the
    // same factor 0.5.
    const Eigen::Vector3d rotationError = 0.5 * so3Log(m, wantRotation ? &logJacobian : nullptr);

    // With dt = 0.1 and v_i = (2, 0, 0), a step p_j - p_i of (0.25, 0, 0) gives 0.05 along x
    // without v_i coordinates and 0.25 with them, where the linearisation accounts for the
    // velocity itself.
    const Eigen::Vector3d deltaP = layout.velocityI >= 0 ? Eigen::Vector3d(pj - pi) : Eigen::Vector3d(pj - pi - dt * vi);
    const Eigen::Vector3d deltaV = vj - vi;

    Eigen::Matrix<double, E, 1> e;
    // World down seen from frame i has only two free directions, so it is reduced to its
    // components along the two columns of gravityBasis.
    e.template segment<2>(layout.down) = gravityBasis.transpose() * (riT * down);
    e.template segment<3>(layout.rotation) = rotationError;
    e.template segment<3>(layout.position) = riT * deltaP;
    e.template segment<3>(layout.velocity) = riT * deltaV;
    if (layout.velocityI >= 0) e.template segment<3>(layout.velocityI) = riT * vi;
    e.template segment<3>(layout.gyroBiasI) = Eigen::Map<const Eigen::Vector3d>(si + 3);
    e.template segment<3>(layout.accBiasI) = Eigen::Map<const Eigen::Vector3d>(si + 6);
    e.template segment<3>(layout.gyroBiasJ) = Eigen::Map<const Eigen::Vector3d>(sj + 3);
    e.template segment<3>(layout.accBiasJ) = Eigen::Map<const Eigen::Vector3d>(sj + 6);
    rowMajor<RES, 1>(residuals) = linearization * e + offset;
    if (!jacobians) return true;

    // Ceres passes a null entry for a block that needs no derivative, such as a constant one, so
    // each block is tested on its own.
    if (jacobians[0]) {
        Eigen::Matrix<double, E, 3> d = Eigen::Matrix<double, E, 3>::Zero();
        d.template middleRows<3>(layout.position) = -riT;
        rowMajor<RES, 3>(jacobians[0]) = linearization * d;
    }
    if (jacobians[3]) {
        Eigen::Matrix<double, E, 3> d = Eigen::Matrix<double, E, 3>::Zero();
        d.template middleRows<3>(layout.position) = riT;
        rowMajor<RES, 3>(jacobians[3]) = linearization * d;
    }
    if (jacobians[1]) {
        Eigen::Matrix<double, E, 4> d = Eigen::Matrix<double, E, 4>::Zero();
        d.template middleRows<2>(layout.down) = gravityBasis.transpose() * inverseRotateDerivative(qi, down);
        // m = L(ref*) Right(q_j) q_i*, and q_i* negates x, y, z of q_i.
        Eigen::Matrix4d dm = quaternionLeftMatrix(refConjugate) * quaternionRightMatrix(qj);
        // Quaternions are stored x, y, z, w, so the left three columns belong to the vector part.
        dm.leftCols<3>() *= -1.0;
        d.template middleRows<3>(layout.rotation) = 0.5 * logJacobian * dm;
        d.template middleRows<3>(layout.position) = inverseRotateDerivative(qi, deltaP);
        d.template middleRows<3>(layout.velocity) = inverseRotateDerivative(qi, deltaV);
        if (layout.velocityI >= 0) d.template middleRows<3>(layout.velocityI) = inverseRotateDerivative(qi, vi);
        rowMajor<RES, 4>(jacobians[1]) = linearization * d;
    }
    if (jacobians[4]) {
        Eigen::Matrix<double, E, 4> d = Eigen::Matrix<double, E, 4>::Zero();
        // m = (ref* q_i*) q_j is linear in q_j, so the left matrix of the first factor is its
        // derivative.
        d.template middleRows<3>(layout.rotation) =
            0.5 * logJacobian * quaternionLeftMatrix(quaternionProduct(refConjugate, qiConjugate));
        rowMajor<RES, 4>(jacobians[4]) = linearization * d;
    }
    if (jacobians[2]) {
        Eigen::Matrix<double, E, 9> d = Eigen::Matrix<double, E, 9>::Zero();
        // v_i enters either as its own coordinates or through -dt v_i in the position, matching
        // the two forms of deltaP above.
        if (layout.velocityI >= 0)
            d.template block<3, 3>(layout.velocityI, 0) = riT;
        else
            d.template block<3, 3>(layout.position, 0) = -dt * riT;
        d.template block<3, 3>(layout.velocity, 0) = -riT;
        d.template block<3, 3>(layout.gyroBiasI, 3).setIdentity();
        d.template block<3, 3>(layout.accBiasI, 6).setIdentity();
        rowMajor<RES, 9>(jacobians[2]) = linearization * d;
    }
    if (jacobians[5]) {
        Eigen::Matrix<double, E, 9> d = Eigen::Matrix<double, E, 9>::Zero();
        d.template block<3, 3>(layout.velocity, 0) = riT;
        d.template block<3, 3>(layout.gyroBiasJ, 3).setIdentity();
        d.template block<3, 3>(layout.accBiasJ, 6).setIdentity();
        rowMajor<RES, 9>(jacobians[5]) = linearization * d;
    }
    return true;
}

}  // namespace

// Compares the motion between the two frames with one angular velocity and one acceleration held
// constant over deltaTime. The 15 rows are position, velocity, rotation, accelerometer bias and
// gyroscope bias, three each. The bias rows are in the opposite order to the bias columns of s,
// where the gyroscope comes first.
bool ImuFactorResidual::evaluate(const Data &data, const NoiseParameters &noise, double const *const *parameters,
                                 double *residuals, double **jacobians) {
    // The negated test below also turns away a NaN interval, which dt <= 0.0 would let through.
    const double dt = data.deltaTime;
    // A zero or negative interval has no rate to compare: refuse the step
    // rather than hand the solver non-finite residuals.
    if (!(dt > 0.0)) return false;
    const Vector3Map pi(parameters[0]);
    const Quaternion4 qi = load(parameters[1]);
    const double *si = parameters[2];
    const Vector3Map pj(parameters[3]);
    const Quaternion4 qj = load(parameters[4]);
    const double *sj = parameters[5];
    const Vector3Map vi(si), bgi(si + 3), bai(si + 6);
    const Vector3Map vj(sj), bgj(sj + 3), baj(sj + 6);

    // imuWeightLimit scales the position rows, gyroscopeWeight the velocity rows and
    // accelerometerWeight the rotation rows; the local names follow the rows.
    const double kPosition = noise.imuWeightLimit;
    const double kVelocity = noise.gyroscopeWeight;
    const double kRotation = noise.accelerometerWeight;
    // Both walks are divisors of the bias rows, so they must not be zero.
    const double accelerometerWalk = noise.accelerometerBiasWalk;
    const double gyroscopeWalk = noise.gyroscopeBiasWalk;
    const double g = noise.gravity;

    const Eigen::Vector3d theta = (data.angularVelocity.cast<double>() - bgi) * dt;
    const Eigen::Vector3d specificForce = data.acceleration.cast<double>() - bai;
    // The measured force is turned to world axes by the later orientation q_j. With q_j the
    // identity, a sensor at rest reading (0, 0, g) gives zero acceleration.
    const Eigen::Vector3d aWorld = rotate(qj, specificForce) - Eigen::Vector3d(0.0, 0.0, g);
    const Quaternion4 qiConjugate = conjugate(qi);
    const Quaternion4 relative = quaternionProduct(qiConjugate, qj);
    const bool wantLog = jacobians && (jacobians[1] || jacobians[4]);
    Eigen::Matrix<double, 3, 4> logJacobian;
    const Eigen::Vector3d log = so3Log(relative, wantLog ? &logJacobian : nullptr);

    Eigen::Map<Eigen::Matrix<double, 15, 1>> r(residuals);
    // Dividing by dt makes this a velocity error: a gap of 0.01 over dt = 0.1 counts as 0.1 times
    // kPosition.
    r.segment<3>(0) = kPosition * (pj - pi - vi * dt) / dt;
    r.segment<3>(3) = kVelocity * ((vj - vi) / dt - aWorld);
    // The log is compared with rate times time, the full rotation vector, hence no factor 0.5 as
    // in evaluateStored.
    r.segment<3>(6) = kRotation * (log - theta) / dt;
    r.segment<3>(9) = (baj - bai) / accelerometerWalk;
    r.segment<3>(12) = (bgj - bgi) / gyroscopeWalk;
    if (!jacobians) return true;

    const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
    if (jacobians[0]) {
        RowMajorMap<15, 3> j(jacobians[0]);
        j.setZero();
        j.topRows<3>() = -(kPosition / dt) * identity;
    }
    if (jacobians[3]) {
        RowMajorMap<15, 3> j(jacobians[3]);
        j.setZero();
        j.topRows<3>() = (kPosition / dt) * identity;
    }
    if (jacobians[1]) {
        RowMajorMap<15, 4> j(jacobians[1]);
        j.setZero();
        // q_i* (x) q_j = Right(q_j) q_i*, and q_i* negates x, y, z of q_i.
        Eigen::Matrix4d d = quaternionRightMatrix(qj);
        d.leftCols<3>() *= -1.0;
        j.middleRows<3>(6) = (kRotation / dt) * logJacobian * d;
    }
    if (jacobians[4]) {
        RowMajorMap<15, 4> j(jacobians[4]);
        j.setZero();
        // Minus because aWorld is subtracted in the velocity rows; q_i doesn't appear there, so
        // its block has no such term.
        j.middleRows<3>(3) = -kVelocity * rotateDerivative(qj, specificForce);
        j.middleRows<3>(6) = (kRotation / dt) * logJacobian * quaternionLeftMatrix(qiConjugate);
    }
    if (jacobians[2]) {
        RowMajorMap<15, 9> j(jacobians[2]);
        j.setZero();
        // The dt of v_i dt cancels against the division by dt.
        j.block<3, 3>(0, 0) = -kPosition * identity;
        j.block<3, 3>(3, 0) = -(kVelocity / dt) * identity;
        // Two minus signs cancel: the bias is subtracted from the force, and aWorld from the
        // residual. The gyroscope bias in the rotation rows gets its plus sign the same way.
        j.block<3, 3>(3, 6) = kVelocity * crossRotationMatrix(qj);
        j.block<3, 3>(6, 3) = kRotation * identity;
        j.block<3, 3>(9, 6) = -(1.0 / accelerometerWalk) * identity;
        j.block<3, 3>(12, 3) = -(1.0 / gyroscopeWalk) * identity;
    }
    if (jacobians[5]) {
        RowMajorMap<15, 9> j(jacobians[5]);
        j.setZero();
        // The measurements are corrected with the biases of frame i, so those of frame j appear
        // only in the walk rows.
        j.block<3, 3>(3, 0) = (kVelocity / dt) * identity;
        j.block<3, 3>(9, 6) = (1.0 / accelerometerWalk) * identity;
        j.block<3, 3>(12, 3) = (1.0 / gyroscopeWalk) * identity;
    }
    return true;
}

bool ImuBlockResidual::evaluate(const Data &data, double const *const *parameters, double *residuals,
                                double **jacobians) {
    // 0-1 down, 2-4 rotation, 5-7 position (with -dt v_i), 8-10 velocity, 11-22 biases.
    static constexpr StoredLinearization<23> kLayout{0, 2, 5, 8, -1, 11, 14, 17, 20};
    return evaluateStored<15, 23>(data.referenceRotation, data.gravityBasis, data.linearization, data.offset,
                                  double(data.deltaTime), kLayout, parameters, residuals, jacobians);
}

bool VioFactorResidual::evaluate(const Data &data, double const *const *parameters, double *residuals,
                                 double **jacobians) {
    // 0-1 down, 2-4 position, 5-7 velocity, 8-10 velocity i, 11-13 rotation, 14-25 biases.
    static constexpr StoredLinearization<26> kLayout{0, 11, 2, 5, 8, 14, 17, 20, 23};
    // The interval passed is 0.0 because a layout with v_i rows never uses dt.
    return evaluateStored<26, 26>(data.referenceRotation, data.gravityBasis, data.linearization, data.offset, 0.0,
                                  kLayout, parameters, residuals, jacobians);
}

}  // namespace optimization
}  // namespace slam
