/*
 * Finds the point where two viewing rays come closest to meeting. Both observations become unit
 * rays in camera A's frame, and the norms of three cross products yield the ray depths and the
 * midpoint weights. The derivative pass runs only when its outputs are given, and differentiates
 * those same quantities for one input coordinate at a time. Rejections come before the first
 * write; NaN makes their comparisons false, so such input runs on to the finiteness check.
 */
#include "tracker/geometry/triangulation.hpp"

#include <algorithm>
#include <limits>

#include <Eigen/Geometry>

#include "util/logging.hpp"
#include "util/transform.hpp"

namespace odometry {

bool triangulateTwoView(const Eigen::Vector2d &normalizedA, const Eigen::Vector2d &normalizedB,
                        const Eigen::Matrix4d &cameraBToA, Eigen::Vector3d &point, Eigen::Matrix3d *covariance,
                        Eigen::Matrix<double, 3, 4> *jacobian) {
    LUMORIX_CHECK((covariance == nullptr) == (jacobian == nullptr), "triangulateTwoView: covariance and jacobian go together");
    const Eigen::Matrix3d R = cameraBToA.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = cameraBToA.block<3, 1>(0, 3);
    if (t.squaredNorm() < 1e-6) return false;

    const Eigen::Vector3d fA(normalizedA.x(), normalizedA.y(), 1.0);
    const Eigen::Vector3d fB(normalizedB.x(), normalizedB.y(), 1.0);
    const double normA = fA.norm();
    const double normB = fB.norm();
    const Eigen::Vector3d uA = fA / normA;
    const Eigen::Vector3d uB = fB / normB;
    const Eigen::Vector3d vB = R * uB;

    const Eigen::Vector3d c1 = vB.cross(uA);
    const Eigen::Vector3d c2 = vB.cross(t);
    const Eigen::Vector3d c3 = uA.cross(t);
    // |c1| is the sine of the rays' angle (unit vectors). Rays parallel to
    // rounding leave a residue of a few epsilon whose size depends on how the
    // products were rounded (fused or not): below 64 epsilon (1.4e-14 rad)
    // they count as parallel.
    const double n1 = c1.norm();
    if (n1 <= 64.0 * std::numeric_limits<double>::epsilon()) return false;
    const double n2 = c2.norm();
    const double n3 = c3.norm();

    // Sine rule in the triangle of both centres and the point: a ray's depth is the norm of the
    // other ray crossed with t, over the sine between the rays. With A looking along z, t = (0.1,
    // 0, 0) and B seeing x = -0.1, n2 and n1 are both about 0.0995, so lambdaA is 1.
    const double lambdaB = n3 / n1;
    const double lambdaA = n2 / n1;
    // Norms carry no sign, so the four sign pairs are compared. With A along z, t = (0.1, 0, 0)
    // and B seeing x = +0.1, gap is 0.04 while two negative depths give 0, so the point is
    // rejected.
    const double gap = (t + lambdaB * vB - lambdaA * uA).squaredNorm();
    const double other = std::min({(t + lambdaB * vB + lambdaA * uA).squaredNorm(),
                                   (t - lambdaB * vB - lambdaA * uA).squaredNorm(),
                                   (t - lambdaB * vB + lambdaA * uA).squaredNorm()});
    if (gap > other) return false;

    // Weights the point on B's ray by lambdaA / (lambdaA + lambdaB), so the nearer camera counts
    // more: depths 1 for A and 3 for B give B 0.25. The sum is not zero, since t cannot be
    // parallel to two non-parallel rays.
    const double w = n2 / (n2 + n3);
    const double s = n3 / n1;
    const Eigen::Vector3d sum = vB + uA;
    const Eigen::Vector3d P = w * (t + s * sum);

    if (covariance == nullptr) {
        point = Eigen::Vector3d(P.x() / P.z(), P.y() / P.z(), 1.0 / P.z());
        return point.allFinite();
    }

    Eigen::Matrix3d inverseJacobian;
    point = util::inverseDepthPoint(P, inverseJacobian);
    // Derivative of normalising a vector; columns 0 and 1 suffice because the third component is
    // fixed at 1.
    const Eigen::Matrix3d projectA = (Eigen::Matrix3d::Identity() - uA * uA.transpose()) / normA;
    const Eigen::Matrix3d projectB = (Eigen::Matrix3d::Identity() - uB * uB.transpose()) / normB;
    for (int k = 0; k < 4; ++k) {
        Eigen::Vector3d duA = Eigen::Vector3d::Zero();
        Eigen::Vector3d dvB = Eigen::Vector3d::Zero();
        if (k < 2) {
            duA = projectA.col(k);
        } else {
            dvB = R * projectB.col(k - 2);
        }
        const Eigen::Vector3d dc1 = dvB.cross(uA) + vB.cross(duA);
        const Eigen::Vector3d dc2 = dvB.cross(t);
        const Eigen::Vector3d dc3 = duA.cross(t);
        const double dn1 = c1.dot(dc1) / n1;
        // When t lies along a ray, the norm is zero and has no derivative, so 0 replaces 0/0. n1
        // needs no such guard after the parallel test.
        const double dn2 = n2 > 0.0 ? c2.dot(dc2) / n2 : 0.0;
        const double dn3 = n3 > 0.0 ? c3.dot(dc3) / n3 : 0.0;
        const double dw = (dn2 * n3 - n2 * dn3) / ((n2 + n3) * (n2 + n3));
        const double ds = dn3 / n1 - n3 * dn1 / (n1 * n1);
        const Eigen::Vector3d dP = dw * (t + s * sum) + w * (ds * sum + s * (dvB + duA));
        jacobian->col(k) = inverseJacobian * dP;
    }
    // One triangle mirrored: fused multiply-adds round (i, j) and (j, i) of
    // the product differently.
    const Eigen::Matrix3d product = *jacobian * jacobian->transpose();
    *covariance = product.selfadjointView<Eigen::Lower>();
    return point.allFinite() && covariance->allFinite() && jacobian->allFinite();
}

}  // namespace odometry
