/*
 * Converts between rotation vectors and quaternions stored as x, y, z, w, with derivatives when a
 * Jacobian pointer is given. so3Exp and so3Log are inverse to each other for angles below pi, and
 * halfRotationError passes the product of conjugate(q_b) and q_a through so3Log.
 */
#include "slam/optimization/rotation.hpp"

namespace slam {
namespace optimization {

Quaternion4 so3Exp(const Eigen::Vector3d &v, Eigen::Matrix<double, 4, 3> *jacobian) {
    const double t = v.squaredNorm();
    double a, w;
    Eigen::Vector3d g;
    double h;
    if (t < 1e-10) {
        // Second-order series: sin(l/2)/l and cos(l/2) lose all precision here.
        a = 0.5 - t / 48.0;
        w = 1.0 - t / 8.0;
        g = -v / 24.0;
        h = -0.25;
    } else {
        const double l = std::sqrt(t);
        a = std::sin(0.5 * l) / l;
        w = std::cos(0.5 * l);
        const double m = 0.5 * w - a;
        g = m * v / t;
        h = -0.5 * a;
    }
    if (jacobian) {
        jacobian->topRows<3>() = a * Eigen::Matrix3d::Identity() + v * g.transpose();
        jacobian->row(3) = h * v.transpose();
    }
    return Quaternion4(a * v.x(), a * v.y(), a * v.z(), w);
}

Eigen::Vector3d so3Log(const Quaternion4 &q, Eigen::Matrix<double, 3, 4> *jacobian) {
    const double w = q.w();
    // q and -q are one rotation; s selects the one with w >= 0, which keeps the angle within pi.
    const double s = w < 0.0 ? -1.0 : 1.0;
    double c, e;
    // The bound also sends a w rounded slightly above 1 to the other branch, away from acos and
    // the division by n.
    if (s * w < 0.99999) {
        const double angle = std::acos(s * w);
        const double n = 1.0 - w * w;
        c = 2.0 * s * angle / std::sqrt(n);
        e = 2.0 * s * angle * w / (n * std::sqrt(n)) - 2.0 / n;
    } else {
        // Near the identity 2 angle / sin(angle) is 2 to within 7e-6.
        c = 2.0 * s;
        e = 0.0;
    }
    if (jacobian) {
        jacobian->leftCols<3>() = c * Eigen::Matrix3d::Identity();
        jacobian->col(3) = e * q.head<3>();
    }
    return c * q.head<3>();
}

Eigen::Vector3d halfRotationError(const Quaternion4 &qa, const Quaternion4 &qb, Eigen::Matrix<double, 3, 4> *jacobian) {
    const Quaternion4 qbConjugate = conjugate(qb);
    const Quaternion4 d = quaternionProduct(qbConjugate, qa);
    if (!jacobian) return 0.5 * so3Log(d);
    // d is linear in q_a, so the chain rule needs just the left-product matrix. The derivative is
    // by q_a alone.
    Eigen::Matrix<double, 3, 4> logJacobian;
    const Eigen::Vector3d r = 0.5 * so3Log(d, &logJacobian);
    *jacobian = 0.5 * logJacobian * quaternionLeftMatrix(qbConjugate);
    return r;
}

}  // namespace optimization
}  // namespace slam
