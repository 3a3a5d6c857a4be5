// Unified omnidirectional camera and cylindrical target camera.

#include <cmath>

#include "tracker/camera/camera_models.hpp"
#include "util/logging.hpp"

namespace tracker {

// ---------------------------------------------------------------- omnidirectional

OmnidirCamera::OmnidirCamera(const api::CameraIntrinsics &intrinsics, int width, int height)
    : CameraBase(intrinsics, width, height), coefficients(intrinsics.distortionCoefficients) {
    // Stored as a cosine so that both mappings can compare it directly with the z of a unit
    // vector, without an acos.
    cosHalfFieldOfView = std::cos(camera_detail::halfAngle(intrinsics.fieldOfView));
    // Checked before the indexing below, which fixes the order k1, k2, skew, xi, p1, p2.
    LUMORIX_ASSERT(coefficients.size() == 6, 88);
    k1 = coefficients[0];
    k2 = coefficients[1];
    setSkew(coefficients[2]);
    xi = coefficients[3];
    p1 = coefficients[4];
    p2 = coefficients[5];
    // With xi in [0, 1] the radicand 1 + (1 - xi * xi) * r2 in pixelToRay is at least 1, so its
    // root is real.
    LUMORIX_ASSERT(xi >= 0.0 && xi <= 1.0, 97);
}

// Works in place on the point after the division by z + xi. With k1 = -0.21, k2 = 0.045 and r2 =
// 1, a is 0.835 and da is -0.12.
void OmnidirCamera::distort(Eigen::Vector2d &point, Eigen::Matrix2d *jacobian) const {
    const double x = point.x(), y = point.y();
    const double r2 = x * x + y * y;
    const double a = 1.0 + r2 * (k1 + r2 * k2);
    const double da = k1 + 2.0 * k2 * r2;  // da / d(r2)
    camera_detail::applyRadialTangential(point, r2, a, da, p1, p2, jacobian);
}

// Runs rayToPixel backwards: camera matrix, distortion, then the lift onto the sphere. `ray` is
// written only on success.
bool OmnidirCamera::pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const {
    const Eigen::Vector3d h = inverseCameraMatrix * Eigen::Vector3d(pixel.x(), pixel.y(), 1.0);
    const Eigen::Vector2d m = h.head<2>() / h.z();
    Eigen::Vector2d n;
    if (!camera_detail::invertDistortion(m, n, [this](Eigen::Vector2d &p, Eigen::Matrix2d *j) { distort(p, j); })) {
        return false;
    }
    const double r2 = n.squaredNorm();
    // Lift the normalized point onto the unit sphere seen from (0, 0, -xi).
    const double z = (std::sqrt(1.0 + (1.0 - xi * xi) * r2) - xi * r2) / (r2 + 1.0);
    // The negated comparison also rejects a NaN z. For xi = 1 and n = (1, 0), z is 0 and the ray
    // becomes (1, 0, 0), which needs a field of view of at least 180 degrees.
    if (!(z >= cosHalfFieldOfView)) return false;
    // Multiplying by xi + z undoes the division in rayToPixel, so the result has unit length
    // without being normalized.
    const Eigen::Vector3d r((xi + z) * n.x(), (xi + z) * n.y(), z);
    if (!r.allFinite()) return false;
    ray = r;
    return true;
}

bool OmnidirCamera::rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel, Jacobian *jacobian) const {
    const double n2 = ray.squaredNorm();
    if (!(n2 > 1e-10)) return false;
    const double n = std::sqrt(n2);
    const Eigen::Vector3d u = ray / n;
    if (!(u.z() >= cosHalfFieldOfView)) return false;
    // Only reachable with a field of view beyond 180 degrees: the projection
    // centre would lie on or in front of the ray.
    if (!(u.z() + xi > 1e-12)) return false;
    // For u = (0.6, 0, 0.8) and xi = 0.82, b is 1 / 1.62 and d.x about 0.370.
    const double b = 1.0 / (u.z() + xi);
    Eigen::Vector2d d(u.x() * b, u.y() * b);
    Eigen::Matrix2d jd;
    distort(d, jacobian ? &jd : nullptr);
    pixel = (cameraMatrix.topRows<2>() * Eigen::Vector3d(d.x(), d.y(), 1.0));
    if (jacobian) {
        Eigen::Matrix<double, 2, 3> M;
        // Derivative of d by u, taking the three components of u as independent; U below adds the
        // effect of the normalization.
        M << b, 0.0, -u.x() * b * b, 0.0, b, -u.y() * b * b;
        // Removes the part along the ray, since a change of length does not move the pixel, and
        // divides by the length of the ray.
        const Eigen::Matrix3d U = (Eigen::Matrix3d::Identity() - u * u.transpose()) / n;
        // Holds the focal lengths and the skew; within this block it hides the distortion
        // coefficient k2.
        const Eigen::Matrix2d k2 = cameraMatrix.topLeftCorner<2, 2>();
        *jacobian = k2 * jd * M * U;
    }
    return true;
}

api::CameraIntrinsics OmnidirCamera::getParameters() const { return baseParameters(CameraModel::OMNIDIRECTIONAL, coefficients); }

// ---------------------------------------------------------------- cylindrical

CylindricalCamera::CylindricalCamera(const api::CameraIntrinsics &intrinsics, int width, int height,
                                     const Eigen::Matrix3d *rot)
    : CameraBase(intrinsics, width, height),
      rotation(rot ? *rot : Eigen::Matrix3d::Identity()),
      halfFieldOfView(camera_detail::halfAngle(intrinsics.fieldOfView)) {}

// The inverse camera matrix yields an azimuth in radians and a height on the unit cylinder here,
// not x / z and y / z.
bool CylindricalCamera::pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const {
    const Eigen::Vector2d ah = (inverseCameraMatrix * Eigen::Vector3d(pixel.x(), pixel.y(), 1.0)).head<2>();
    const double a = ah.x(), h = ah.y();
    // The azimuth test is negated so that NaN fails; the height has no bound and needs its own
    // finite check.
    if (!(std::abs(a) <= halfFieldOfView) || !std::isfinite(h)) return false;
    Eigen::Vector3d v(std::sin(a), h, std::cos(a));
    v /= std::sqrt(v.squaredNorm());
    v = rotation * v;
    if (!camera_detail::isUnitRay(v)) return false;
    ray = v;
    return true;
}

// Rows must round into the image, so 479.6 fails for a height of 480, while columns are limited by
// the azimuth alone and not by the width.
bool CylindricalCamera::isValidPixel(const Eigen::Vector2d &pixel) const {
    const double ry = std::round(pixel.y());
    Eigen::Vector3d ray;
    return ry >= 0.0 && ry < double(height) && pixelToRay(pixel, ray);
}

bool CylindricalCamera::rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel, Jacobian *jacobian) const {
    // The transpose inverts the rotation and brings the ray into the cylinder's frame.
    const Eigen::Vector3d p = rotation.transpose() * ray;
    const double q = p.x() * p.x() + p.z() * p.z();
    // On the cylinder axis the azimuth is undefined and the height would divide by zero.
    if (!(q >= 1e-12)) return false;
    const double sq = std::sqrt(q);
    // atan2 covers the full circle and no field of view is tested here, so this can return pixels
    // that pixelToRay refuses.
    const double a = std::atan2(p.x(), p.z());
    const double h = p.y() / sq;
    pixel = cameraMatrix.topRows<2>() * Eigen::Vector3d(a, h, 1.0);
    if (jacobian) {
        Eigen::Matrix<double, 2, 3> A;
        // First row: azimuth by ray, second row: height by ray. For p = (1, 0, 1), q is 2 and the
        // first row is (0.5, 0, -0.5).
        A << p.z() / q, 0.0, -p.x() / q, -p.x() * p.y() / (q * sq), 1.0 / sq, -p.z() * p.y() / (q * sq);
        const Eigen::Matrix2d k2 = cameraMatrix.topLeftCorner<2, 2>();
        *jacobian = k2 * A * rotation.transpose();
    }
    return true;
}

api::CameraIntrinsics CylindricalCamera::getParameters() const { return baseParameters(CameraModel::CYLINDRICAL, {}); }

Eigen::Matrix3d CylindricalCamera::getRectificationRotation() const { return rotation; }

}  // namespace tracker
