#ifndef LUMORIX_SLAM_OPTIMIZATION_ROTATION_HPP
#define LUMORIX_SLAM_OPTIMIZATION_ROTATION_HPP

// Rotation routines of the SLAM residuals.
//
// Quaternions are Eigen::Vector4d stored (x, y, z, w), w last, the order of
// Eigen::Quaterniond::coeffs() and of the solver's EigenQuaternionManifold.
// Products are Hamilton products. Nothing here normalises its input: the
// residuals differentiate the expressions exactly as written, so a Jacobian
// with respect to the four stored coordinates is exact in every direction and
// its projection on the quaternion manifold is exact too.
//
// Two rotation expressions are in use:
//  - rotationMatrix(q): the quadratic formula (|q|^2 times a rotation for a
//    non-unit q), used by the pose-graph and prior residuals;
//  - rotate(q, v) = v + w t + u x t with t = 2 u x v, u = (x, y, z), used by
//    the reprojection and inertial residuals. Its matrix is crossRotationMatrix(q).
// Both agree for unit quaternions. Pure value code, safe from any thread.

#include <array>
#include <cmath>

#include <Eigen/Core>

namespace slam {
namespace optimization {

using Quaternion4 = Eigen::Vector4d;  // (x, y, z, w)

/// A solver's output array (row-major Jacobian, or a column) as a matrix.
template <int R, int C>
using RowMajorMap = Eigen::Map<Eigen::Matrix<double, R, C, (C == 1 ? Eigen::ColMajor : Eigen::RowMajor)>>;

template <int R, int C>
inline RowMajorMap<R, C> rowMajor(double *data) {
    return RowMajorMap<R, C>(data);
}

/// A quaternion parameter block as stored: x, y, z, w.
inline Quaternion4 load(const double *q) { return Eigen::Map<const Quaternion4>(q); }

inline Eigen::Matrix3d skew(const Eigen::Vector3d &v) {
    Eigen::Matrix3d m;
    m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
    return m;
}

inline Quaternion4 conjugate(const Quaternion4 &q) { return Quaternion4(-q.x(), -q.y(), -q.z(), q.w()); }

/// Hamilton product a (x) b.
inline Quaternion4 quaternionProduct(const Quaternion4 &a, const Quaternion4 &b) {
    return Quaternion4(a.w() * b.x() + a.x() * b.w() + a.y() * b.z() - a.z() * b.y(),
                       a.w() * b.y() - a.x() * b.z() + a.y() * b.w() + a.z() * b.x(),
                       a.w() * b.z() + a.x() * b.y() - a.y() * b.x() + a.z() * b.w(),
                       a.w() * b.w() - a.x() * b.x() - a.y() * b.y() - a.z() * b.z());
}

/// L(q) with q (x) p = L(q) p.
inline Eigen::Matrix4d quaternionLeftMatrix(const Quaternion4 &q) {
    const double x = q.x(), y = q.y(), z = q.z(), w = q.w();
    Eigen::Matrix4d m;
    m << w, -z, y, x,  //
        z, w, -x, y,   //
        -y, x, w, z,   //
        -x, -y, -z, w;
    return m;
}

/// The matrix of p -> p (x) q.
inline Eigen::Matrix4d quaternionRightMatrix(const Quaternion4 &q) {
    const double x = q.x(), y = q.y(), z = q.z(), w = q.w();
    Eigen::Matrix4d m;
    m << w, z, -y, x,  //
        -z, w, x, y,   //
        y, -x, w, z,   //
        -x, -y, -z, w;
    return m;
}

/// R(q) by the quadratic formula, q as stored.
inline Eigen::Matrix3d rotationMatrix(const Quaternion4 &q) {
    const double x = q.x(), y = q.y(), z = q.z(), w = q.w();
    Eigen::Matrix3d m;
    m << w * w + x * x - y * y - z * z, 2.0 * (x * y - w * z), 2.0 * (x * z + w * y),  //
        2.0 * (x * y + w * z), w * w - x * x + y * y - z * z, 2.0 * (y * z - w * x),    //
        2.0 * (x * z - w * y), 2.0 * (y * z + w * x), w * w - x * x - y * y + z * z;
    return m;
}

/// dR/dx, dR/dy, dR/dz, dR/dw of the quadratic formula.
inline std::array<Eigen::Matrix3d, 4> rotationMatrixDerivative(const Quaternion4 &q) {
    const double x = 2.0 * q.x(), y = 2.0 * q.y(), z = 2.0 * q.z(), w = 2.0 * q.w();
    std::array<Eigen::Matrix3d, 4> d;
    d[0] << x, y, z, y, -x, -w, z, w, -x;
    d[1] << -y, x, w, x, y, z, -w, z, -y;
    d[2] << -z, -w, x, w, -z, y, x, y, z;
    d[3] << w, -z, y, z, w, -x, -y, x, w;
    return d;
}

/// The matrix of v -> v + w t + u x t, t = 2 u x v: I + 2w[u]x + 2[u]x^2.
inline Eigen::Matrix3d crossRotationMatrix(const Quaternion4 &q) {
    const Eigen::Matrix3d u = skew(q.head<3>());
    return Eigen::Matrix3d::Identity() + 2.0 * q.w() * u + 2.0 * u * u;
}

/// v + w t + u x t with t = 2 u x v: q applied to v as stored.
inline Eigen::Vector3d rotate(const Quaternion4 &q, const Eigen::Vector3d &v) {
    const Eigen::Vector3d u = q.head<3>();
    const Eigen::Vector3d t = 2.0 * u.cross(v);
    return v + q.w() * t + u.cross(t);
}

/// d rotate(q, v) / d(x, y, z, w), 3x4.
inline Eigen::Matrix<double, 3, 4> rotateDerivative(const Quaternion4 &q, const Eigen::Vector3d &v) {
    const Eigen::Vector3d u = q.head<3>();
    Eigen::Matrix<double, 3, 4> d;
    d.leftCols<3>() = -2.0 * q.w() * skew(v) +
                      2.0 * (u.dot(v) * Eigen::Matrix3d::Identity() + u * v.transpose() - 2.0 * v * u.transpose());
    d.col(3) = 2.0 * u.cross(v);
    return d;
}

/// d rotate(q*, v) / d(x, y, z, w) of q: the inverse rotation differentiated
/// with respect to the stored quaternion.
inline Eigen::Matrix<double, 3, 4> inverseRotateDerivative(const Quaternion4 &q, const Eigen::Vector3d &v) {
    const Eigen::Vector3d u = q.head<3>();
    Eigen::Matrix<double, 3, 4> d;
    d.leftCols<3>() = 2.0 * q.w() * skew(v) +
                      2.0 * (u.dot(v) * Eigen::Matrix3d::Identity() + u * v.transpose() - 2.0 * v * u.transpose());
    d.col(3) = -2.0 * u.cross(v);
    return d;
}

/// Rotation vector to quaternion; jacobian (optional) d q / d v, 4x3.
Quaternion4 so3Exp(const Eigen::Vector3d &v, Eigen::Matrix<double, 4, 3> *jacobian = nullptr);

/// Quaternion to rotation vector. q need not be normalised, but the formula
/// assumes it is; q and -q give the same vector. jacobian (optional) d v / dq, 3x4.
Eigen::Vector3d so3Log(const Quaternion4 &q, Eigen::Matrix<double, 3, 4> *jacobian = nullptr);

/// 0.5 so3Log(qb* (x) qa); jacobian (optional) with respect to qa, 3x4.
Eigen::Vector3d halfRotationError(const Quaternion4 &qa, const Quaternion4 &qb,
                                  Eigen::Matrix<double, 3, 4> *jacobian = nullptr);

/// 1 / (a sqrt(b)).
inline double inverseScaledSqrt(double a, double b) { return 1.0 / (a * std::sqrt(b)); }

}  // namespace optimization
}  // namespace slam

#endif
