/*
 * Computes rotations, poses and their derivatives from quaternions stored w first.
 * quaternionToRotation underlies the pose matrices, their closed-form inverse and the yaw
 * alignment; its matrix turns world into body, so a body-to-world pose holds the transpose. No
 * function here normalises its input, so the scale of a non-unit quaternion carries into the
 * matrices.
 */
#include "util/transform.hpp"

#include <cmath>
#include <limits>

namespace util {
namespace {

Eigen::Vector4d conjugate(const Eigen::Vector4d &q) { return Eigen::Vector4d(q(0), -q(1), -q(2), -q(3)); }

Eigen::Vector4d wFirst(const Eigen::Quaterniond &q) { return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()); }

// Closed-form inverse of the pose matrix: [R(q) −R(q)p; 0 0 0 1].
Eigen::Matrix4d inversePoseMatrix(const Eigen::Vector3d &p, const Eigen::Vector4d &q) {
    const Eigen::Matrix3d r = quaternionToRotation(q);
    Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
    out.topLeftCorner<3, 3>() = r;
    // This undoes the pose because R(Rᵀx + p) − Rp = x, which needs a unit q: with |q| = 2, R·Rᵀ
    // is 16 times the identity.
    out.block<3, 1>(0, 3) = -r * p;
    return out;
}

}  // namespace

Eigen::Matrix3d quaternionToRotation(const Eigen::Vector4d &q) {
    const double w = q(0), x = q(1), y = q(2), z = q(3);
    Eigen::Matrix3d r;
    // Each entry is quadratic in q, so q and −q give the same matrix. For q = (0.7071, 0, 0,
    // 0.7071) column 0 is (0, 1, 0), a quarter turn about z.
    r << w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y),  //
        2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x),   //
        2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z;
    return r;
}

Eigen::Matrix3d quaternionToRotationWithDerivatives(const Eigen::Vector4d &q,
                                                    std::array<Eigen::Matrix3d, 4> &derivatives) {
    const double w = q(0), x = q(1), y = q(2), z = q(3);
    // The four components count as independent, with no unit-length constraint. The common factor
    // 2 is applied in the loop below. A check after any edit: w, x, y and z times their matrices
    // must sum to 2·R(q).
    derivatives[0] << w, -z, y, z, w, -x, -y, x, w;
    derivatives[1] << x, y, z, y, -x, -w, z, w, -x;
    derivatives[2] << -y, x, w, x, y, z, -w, z, -y;
    derivatives[3] << -z, -w, x, w, -z, y, x, y, z;
    for (Eigen::Matrix3d &d : derivatives) d *= 2.0;
    return quaternionToRotation(q);
}

// The order of the factors matters: R(a ⊗ b) = R(a)·R(b).
Eigen::Vector4d quaternionProduct(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    const double aw = a(0), ax = a(1), ay = a(2), az = a(3);
    const double bw = b(0), bx = b(1), by = b(2), bz = b(3);
    return Eigen::Vector4d(aw * bw - ax * bx - ay * by - az * bz,  //
                           aw * bx + ax * bw + ay * bz - az * by,  //
                           aw * by - ax * bz + ay * bw + az * bx,  //
                           aw * bz + ax * by - ay * bx + az * bw);
}

Eigen::Vector4d slerp(const Eigen::Vector4d &q0, const Eigen::Vector4d &q1, double a) {
    // Eigen's Quaternion::slerp, on 4-vectors.
    const double one = 1.0 - std::numeric_limits<double>::epsilon();
    const double d = q0.dot(q1);
    const double absD = std::abs(d);
    double scale0, scale1;
    // Near-parallel inputs make sinTheta vanish, and rounding can lift absD above 1, where acos is
    // NaN; linear weights avoid both.
    if (absD >= one) {
        scale0 = 1.0 - a;
        scale1 = a;
    } else {
        const double theta = std::acos(absD);
        const double sinTheta = std::sin(theta);
        // For theta = 90 degrees and a = 0.5 both weights are 0.7071.
        scale0 = std::sin((1.0 - a) * theta) / sinTheta;
        scale1 = std::sin(a * theta) / sinTheta;
    }
    // theta was measured from |d|, so q1 must be flipped to lie on that shorter arc. At a = 1 the
    // result is then −q1, the same rotation.
    if (d < 0) scale1 = -scale1;
    return scale0 * q0 + scale1 * q1;
}

Eigen::Matrix4d poseToMatrix(const Eigen::Vector3d &p, const Eigen::Vector4d &q) {
    Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
    out.topLeftCorner<3, 3>() = quaternionToRotation(q).transpose();
    out.block<3, 1>(0, 3) = p;
    return out;
}

Eigen::Matrix4d poseTimesInverse(const Eigen::Vector3d &p, const Eigen::Vector4d &q, const Eigen::Matrix4d &m) {
    return poseToMatrix(p, q) * m.inverse();
}

Eigen::Matrix4d matrixTimesInversePose(const Eigen::Vector3d &p, const Eigen::Vector4d &q,
                                       const Eigen::Matrix4d &m) {
    // A zero q makes R(q) zero and the product would lose its rotation block. A merely short q
    // passes: length 0.1 scales R by 0.01.
    if (q.squaredNorm() == 0.0) return Eigen::Matrix4d::Identity();
    return m * inversePoseMatrix(p, q);
}

void relativePose(const Eigen::Matrix4d &a, const Eigen::Matrix4d &b, Eigen::Vector3d &position,
                  Eigen::Vector4d &orientation) {
    const Eigen::Matrix4d c = a.inverse() * b;
    position = c.block<3, 1>(0, 3);
    // The block of a pose matrix is R(q)ᵀ; converting it without this transpose would yield the
    // conjugate orientation.
    const Eigen::Matrix3d rotation = c.topLeftCorner<3, 3>().transpose();
    orientation = wFirst(Eigen::Quaterniond(rotation));
}

Eigen::Matrix4d inverseTransform(const Eigen::Matrix4d &t) {
    // The transpose is the inverse only for an orthonormal block, so t must carry no scale or
    // shear.
    const Eigen::Matrix3d rt = t.topLeftCorner<3, 3>().transpose();
    Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
    out.topLeftCorner<3, 3>() = rt;
    out.block<3, 1>(0, 3) = -rt * t.block<3, 1>(0, 3);
    return out;
}

Eigen::Vector3d angularVelocity(const Eigen::Vector4d &qA, const Eigen::Vector4d &qB, double dt) {
    // Written as a negation so that a NaN dt also returns zero.
    if (!(dt > 0)) return Eigen::Vector3d::Zero();
    Eigen::Vector4d d = quaternionProduct(conjugate(qB), qA);
    // d and −d are the same rotation; a non-negative w keeps theta within half a turn.
    if (d(0) < 0) d = -d;
    const double theta = 2.0 * std::acos(d(0));
    // Rounding can lift d.w above 1: acos is then NaN and the comparison fails,
    // which selects the small-angle factor as it should.
    const double k = theta > 1e-6 ? theta / std::sin(theta / 2.0) : 2.0;
    // The vector part of d is axis · sin(theta/2), so k turns it into axis · theta. A quarter turn
    // about z has vector part 0.7071 and k = 2.2214, giving 1.5708; over dt = 0.5 that is 3.1416.
    return k * d.tail<3>() / dt;
}

Eigen::Matrix3d yawRotation(const Eigen::Matrix3d &m) {
    // For a pure yaw the arguments are 2·sin and 2·cos, and the 2 cancels. When both are 0, as for
    // a half turn about x, the angle is 0 and the result is the identity.
    const double theta = std::atan2(m(1, 0) - m(0, 1), m(0, 0) + m(1, 1));
    const double c = std::cos(theta), s = std::sin(theta);
    Eigen::Matrix3d out;
    out << c, -s, 0, s, c, 0, 0, 0, 1;
    return out;
}

Eigen::Vector4d yawAlign(const Eigen::Vector4d &qA, const Eigen::Vector4d &qB) {
    const Eigen::Matrix3d rB = quaternionToRotation(qB);
    const Eigen::Matrix3d m = quaternionToRotation(qA).transpose() * rB;
    const Eigen::Matrix3d y = yawRotation(m);
    // The yaw factor stands on the right, so it acts on world vectors first and leaves the image
    // of the world z axis unchanged, which preserves roll and pitch. With qB the identity and qA
    // 30 degrees about z, m and y are −30 degrees and aligned is +30.
    const Eigen::Matrix3d aligned = rB * y.transpose();
    return wFirst(Eigen::Quaterniond(aligned));
}

Eigen::Vector3d inverseDepthPoint(const Eigen::Vector3d &p, Eigen::Matrix3d &jacobian,
                                  std::array<Eigen::Matrix3d, 3> *secondDerivatives) {
    const double z = p(2);
    const Eigen::Vector3d out(p(0) / z, p(1) / z, 1.0 / z);
    // The last column reuses out, since −x/z² = −out(0)/z. For p = (2, 4, 2), out is (1, 2, 0.5)
    // and that column is (−0.5, −1, −0.25).
    jacobian << 1.0 / z, 0.0, -out(0) / z,  //
        0.0, 1.0 / z, -out(1) / z,          //
        0.0, 0.0, -out(2) / z;
    if (secondDerivatives) {
        const double z2 = z * z;
        // Entry (i, j) of d[k] is the derivative of jacobian(i, j) by p(k). Each matrix is zeroed
        // first because only its nonzero entries are written and the caller's storage may hold old
        // values.
        auto &d = *secondDerivatives;
        d[0].setZero();
        d[0](0, 2) = -1.0 / z2;
        d[1].setZero();
        d[1](1, 2) = -1.0 / z2;
        d[2].setZero();
        d[2](0, 0) = -1.0 / z2;
        d[2](1, 1) = -1.0 / z2;
        d[2](0, 2) = 2.0 * out(0) / z2;
        d[2](1, 2) = 2.0 * out(1) / z2;
        d[2](2, 2) = 2.0 * out(2) / z2;
    }
    return out;
}

}  // namespace util
