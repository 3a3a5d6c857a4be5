#include "theia/upright_two_point.hpp"

#include <cmath>

#include "theia/polynomial.hpp"

namespace theia {
namespace {

void normalizeUnlessZero(Eigen::Vector3d &v) {
    const double n2 = v.squaredNorm();
    if (n2 > 0) v /= std::sqrt(n2);
}

int solveOrdered(const Eigen::Vector3d &a, const Eigen::Vector3d &X1, const Eigen::Vector3d &X2,
                 const Eigen::Vector3d &r1, const Eigen::Vector3d &r2, Eigen::Quaterniond rotations[2],
                 Eigen::Vector3d translations[2]) {
    // A rotation about a keeps components along a: lambda1 = tau * lambda2 + kappa.
    const double rho1 = a.dot(r1);
    const double rho2 = a.dot(r2);
    const double tau = rho2 / rho1;
    const Eigen::Vector3d dw = X1 - X2;
    const double kappa = a.dot(dw) / rho1;
    // It keeps lengths: |lambda1 r1 - lambda2 r2|^2 = |X1 - X2|^2, a quadratic in lambda2.
    const double gamma = r1.dot(r2);
    const double A = tau * (tau - 2 * gamma) + 1;
    const double B = 2 * kappa * (tau - gamma);
    const double C = kappa * kappa - dw.squaredNorm();
    double roots[2];
    const int rootCount = SolveQuadratic(A, B, C, roots);

    Eigen::Vector3d e1 = a.cross(dw);
    normalizeUnlessZero(e1);
    Eigen::Vector3d e2 = e1.cross(a);
    normalizeUnlessZero(e2);

    int count = 0;
    for (int i = 0; i < rootCount; ++i) {
        const double lambda2 = roots[i];
        const double lambda1 = tau * lambda2 + kappa;
        // Strict tests; a non-finite depth (parallel rays, a = b = 0) is no solution.
        if (!(lambda2 > 0 && lambda1 > 0) || !std::isfinite(lambda1) || !std::isfinite(lambda2))
            continue;
        const Eigen::Vector3d dc = lambda1 * r1 - lambda2 * r2;
        const double theta = std::atan2(e1.dot(dc), e2.dot(dc));
        const Eigen::Vector3d v = std::sin(0.5 * theta) * a;
        const double w = std::cos(0.5 * theta);
        const Eigen::Vector3d vx = v.cross(X1);
        const Eigen::Vector3d rotated = X1 + 2 * w * vx + 2 * v.cross(vx);
        rotations[count] = Eigen::Quaterniond(w, v.x(), v.y(), v.z());
        translations[count] = lambda1 * r1 - rotated;
        ++count;
    }
    return count;
}

}  // namespace

int UprightTwoPointPose(const Eigen::Vector3d &axis, const Eigen::Vector3d &worldPoint1,
                        const Eigen::Vector3d &worldPoint2, const Eigen::Vector3d &ray1,
                        const Eigen::Vector3d &ray2, Eigen::Quaterniond rotations[2],
                        Eigen::Vector3d translations[2]) {
    // The first ray carries the depth relation and must not be perpendicular to the axis.
    if (std::abs(axis.dot(ray1)) < 1e-9) {
        if (std::abs(axis.dot(ray2)) > 1e-9)
            return solveOrdered(axis, worldPoint2, worldPoint1, ray2, ray1, rotations, translations);
        return 0;
    }
    return solveOrdered(axis, worldPoint1, worldPoint2, ray1, ray2, rotations, translations);
}

}  // namespace theia
