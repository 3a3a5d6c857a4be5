#ifndef LUMORIX_UTIL_TRANSFORM_HPP
#define LUMORIX_UTIL_TRANSFORM_HPP

// Rigid transforms and pose arithmetic shared by the estimation code.
//
// Two conventions meet here:
//  - util::SE3: translation and an Eigen quaternion (stored x, y, z, w); maps a
//    point p to rotation * p + translation. Used by SLAM, localization, meshing.
//  - The odometry's pose: position p (3 doubles, world) and orientation q
//    (Eigen::Vector4d stored w, x, y, z). R(q) turns world directions into body
//    directions; the pose matrix P(p, q) = [R(q)^T p; 0 0 0 1] maps body to world.
//
// R(q) of the free functions is the homogeneous Hamilton matrix
//   [w²+x²−y²−z²  2(xy−wz)     2(xz+wy)   ]
//   [2(xy+wz)     w²−x²+y²−z²  2(yz−wx)   ]
//   [2(xz−wy)     2(yz+wx)     w²−x²−y²+z²]
// which is |q|² times a rotation for non-unit q. util::SE3 uses Eigen's form,
// which assumes unit length; the two agree for unit quaternions.
// Quaternion products are Hamilton products. Everything here is pure value code:
// no state, no locking, safe from any thread.

#include <array>
#include <cmath>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace util {

/// Rigid transform: p -> rotation * p + translation. The quaternion is meant to
/// be of unit length; only fromMatrix, matrix and normalized normalise it.
/// Name transforms after their frames (`cameraToWorld`), and compose only when
/// the inner frames match: `imuToWorld * cameraToImu`.
template <class T, class S>
struct SE3T {
    using Vector3 = Eigen::Matrix<T, 3, 1>;
    using Quaternion = Eigen::Quaternion<S>;

    Vector3 translation = Vector3::Zero();
    Quaternion rotation = Quaternion::Identity();

    /// Identity.
    SE3T() = default;
    /// Stores both unchanged.
    SE3T(const Vector3 &t, const Quaternion &q) : translation(t), rotation(q) {}

    /// From the upper-left 3x3 rotation block (Eigen's matrix-to-quaternion
    /// conversion, normalised when its squared norm is positive) and the first
    /// three entries of column 3. Row 3 is ignored.
    static SE3T fromMatrix(const Eigen::Matrix4d &m) {
        Eigen::Quaterniond q(Eigen::Matrix3d(m.template topLeftCorner<3, 3>()));
        if (q.squaredNorm() > 0) q.coeffs() /= q.norm();
        return SE3T(m.template block<3, 1>(0, 3).template cast<T>(), q.template cast<S>());
    }

    /// 4x4 matrix: rotation block of the normalised quaternion (as stored when
    /// its squared norm is 0), translation column, last row 0 0 0 1.
    Eigen::Matrix4d matrix() const {
        Eigen::Quaterniond q = rotation.template cast<double>();
        if (q.squaredNorm() > 0) q.coeffs() /= q.norm();
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.topLeftCorner<3, 3>() = q.toRotationMatrix();
        m.block<3, 1>(0, 3) = translation.template cast<double>();
        return m;
    }

    /// Eigen's rotation matrix of the quaternion as stored (not normalised).
    Eigen::Matrix3d rotationMatrix() const { return rotation.template cast<double>().toRotationMatrix(); }

    /// A copy with a unit quaternion; unchanged when the squared norm is 0.
    SE3T normalized() const {
        SE3T out = *this;
        const S n2 = rotation.squaredNorm();
        if (n2 > S(0)) out.rotation.coeffs() /= std::sqrt(n2);
        return out;
    }

    /// (−(q̄·t), q̄). The true inverse for unit quaternions; nothing is normalised.
    SE3T inverse() const {
        const Quaternion conjugate = rotation.conjugate();
        return SE3T(-rotate(conjugate, translation), conjugate);
    }

    /// The transformed point: rotation * p + translation.
    Vector3 operator*(const Vector3 &p) const { return rotate(rotation, p) + translation; }

    /// v rotated by q as v + 2w(u×v) + 2u×(u×v), u = (x, y, z); for non-unit q
    /// this is not a pure rotation.
    template <class V>
    static Vector3 rotate(const Quaternion &q, const V &v) {
        const Vector3 u = q.vec().template cast<T>();
        const Vector3 vv = v.template cast<T>();
        const Vector3 uv = T(2) * u.cross(vv);
        return vv + T(q.w()) * uv + u.cross(uv);
    }
};

/// Composition a * b: b applied first, then a. (t_a + q_a·t_b, q_a q_b); the
/// product quaternion is not normalised.
template <class T, class S>
SE3T<T, S> operator*(const SE3T<T, S> &a, const SE3T<T, S> &b) {
    return SE3T<T, S>(a.translation + SE3T<T, S>::rotate(a.rotation, b.translation), a.rotation * b.rotation);
}

/// The transform of SLAM and mapping records, in double precision.
using SE3 = SE3T<double, double>;
using SE3f = SE3T<float, float>;

/// Double transform times a single-precision one, widened to double first.
inline SE3 operator*(const SE3 &a, const SE3f &b) {
    return a * SE3(b.translation.cast<double>(), b.rotation.cast<double>());
}

// ---- quaternions stored (w, x, y, z) ---------------------------------------

/// R(q) by the homogeneous Hamilton formula above, without normalising q
/// (a non-unit q scales R by |q|²). For a filter pose R(q) maps world to IMU.
Eigen::Matrix3d quaternionToRotation(const Eigen::Vector4d &q);

/// R(q) as above and its derivatives by w, x, y and z, in that order.
Eigen::Matrix3d quaternionToRotationWithDerivatives(const Eigen::Vector4d &q,
                                                    std::array<Eigen::Matrix3d, 4> &derivatives);

/// Hamilton product a ⊗ b.
Eigen::Vector4d quaternionProduct(const Eigen::Vector4d &a, const Eigen::Vector4d &b);

/// The conjugate (w, -x, -y, -z): the inverse of a unit quaternion.
inline Eigen::Vector4d quaternionConjugate(const Eigen::Vector4d &q) {
    return Eigen::Vector4d(q[0], -q[1], -q[2], -q[3]);
}

/// Spherical linear interpolation from q0 (a = 0) to q1 (a = 1) along the
/// shorter arc (q1's weight takes the sign of the dot product), Eigen's rule:
/// linear weights when |dot| >= 1 − ε. Works for either storage order.
Eigen::Vector4d slerp(const Eigen::Vector4d &q0, const Eigen::Vector4d &q1, double a);

// ---- odometry poses: position p, orientation q (w, x, y, z) -----------------

/// P(p, q) = [R(q)^T p; 0 0 0 1]: body (IMU) to world.
Eigen::Matrix4d poseToMatrix(const Eigen::Vector3d &p, const Eigen::Vector4d &q);

/// P(p, q) · M⁻¹, M inverted as a general 4x4 matrix.
Eigen::Matrix4d poseTimesInverse(const Eigen::Vector3d &p, const Eigen::Vector4d &q, const Eigen::Matrix4d &m);

/// M · P(p, q)⁻¹ with the closed-form inverse [R(q) −R(q)p]. With M an
/// IMU-to-camera matrix this is the camera's world-to-camera matrix.
/// An all-zero q gives the identity, whatever M is.
Eigen::Matrix4d matrixTimesInversePose(const Eigen::Vector3d &p, const Eigen::Vector4d &q,
                                       const Eigen::Matrix4d &m);

/// The pose (position, orientation) with P(position, orientation) = A⁻¹·B
/// (A inverted as a general matrix). The orientation is Eigen's quaternion of
/// the transposed rotation block of A⁻¹·B, written w first.
void relativePose(const Eigen::Matrix4d &a, const Eigen::Matrix4d &b, Eigen::Vector3d &position,
                  Eigen::Vector4d &orientation);

/// Rigid inverse [Rᵀ −Rᵀt; 0 0 0 1] of T's rotation block R and translation t;
/// T's bottom row is ignored.
Eigen::Matrix4d inverseTransform(const Eigen::Matrix4d &t);

/// The angular velocity ω (rad per unit of dt, in qB's frame) with
/// qA = qB ⊗ exp(ω·dt), taking the shorter of the two equivalent rotations.
/// (0, 0, 0) when dt <= 0.
Eigen::Vector3d angularVelocity(const Eigen::Vector4d &qA, const Eigen::Vector4d &qB, double dt);

/// qB with its heading about the world z axis replaced by that of qA; roll and
/// pitch of qB stay. Result (w, x, y, z).
Eigen::Vector4d yawAlign(const Eigen::Vector4d &qA, const Eigen::Vector4d &qB);

/// The rotation about z closest to M: angle θ = atan2(M10 − M01, M00 + M11).
Eigen::Matrix3d yawRotation(const Eigen::Matrix3d &m);

/// (x/z, y/z, 1/z) of p = (x, y, z), and its Jacobian by (x, y, z).
/// `secondDerivatives` (optional): the derivatives of that Jacobian by x, y, z.
/// The map is its own inverse: applied to (u, v, ρ) it gives the point
/// (u/ρ, v/ρ, 1/ρ). z = 0 is not guarded (infinite or NaN results).
Eigen::Vector3d inverseDepthPoint(const Eigen::Vector3d &p, Eigen::Matrix3d &jacobian,
                                  std::array<Eigen::Matrix3d, 3> *secondDerivatives = nullptr);

}  // namespace util

#endif
