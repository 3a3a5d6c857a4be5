// Pinhole (with optional radial distortion and rectification rotation) and
// Brown-Conrady cameras.

#include <cmath>

#include "tracker/camera/camera_models.hpp"
#include "util/logging.hpp"

namespace tracker {

namespace {

// d(x / z, y / z) / d(X, Y, Z).
Eigen::Matrix<double, 2, 3> perspectiveJacobian(const Eigen::Vector3d &p) {
    const double iz = 1.0 / p.z();
    Eigen::Matrix<double, 2, 3> n;
    n << iz, 0.0, -p.x() * iz * iz, 0.0, iz, -p.y() * iz * iz;
    return n;
}

}  // namespace

// ---------------------------------------------------------------- pinhole

PinholeCamera::PinholeCamera(const api::CameraIntrinsics &intrinsics, int width, int height,
                             const Eigen::Matrix3d *rot)
    : CameraBase(intrinsics, width, height), radialCoefficients(intrinsics.distortionCoefficients) {
    if (rot != nullptr && (*rot - Eigen::Matrix3d::Identity()).norm() > 1e-8) {
        hasRotation = true;
        rotation = *rot;
    }
    const std::size_t n = radialCoefficients.size();
    if (n == 3) {
        hasDistortion = true;
        k1 = radialCoefficients[0];
        k2 = radialCoefficients[1];
        k3 = radialCoefficients[2];
    } else {
        LUMORIX_ASSERT(n == 0 || (n == 1 && radialCoefficients[0] == 0.0), 77);
    }
}

void PinholeCamera::distort(Eigen::Vector2d &point, Eigen::Matrix2d *jacobian) const {
    if (!hasDistortion) {
        if (jacobian) jacobian->setIdentity();
        return;
    }
    const double x = point.x(), y = point.y();
    const double r2 = x * x + y * y;
    const double c = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
    if (jacobian) {
        const double e = k1 + r2 * (2.0 * k2 + 3.0 * k3 * r2);
        *jacobian << c + 2.0 * e * x * x, 2.0 * e * x * y, 2.0 * e * x * y, c + 2.0 * e * y * y;
    }
    point *= c;
}

bool PinholeCamera::undistort(Eigen::Vector2d &point) const {
    if (!hasDistortion) return point.allFinite();
    return camera_detail::invertDistortion(point, point,
                                           [this](Eigen::Vector2d &p, Eigen::Matrix2d *j) { distort(p, j); });
}

bool PinholeCamera::pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const {
    Eigen::Vector2d n((pixel.x() - cameraMatrix(0, 2)) / cameraMatrix(0, 0),
                      (pixel.y() - cameraMatrix(1, 2)) / cameraMatrix(1, 1));
    // At a fold of the distortion (det J = 0) Newton leaves the finite numbers;
    // such a pixel has no ray.
    if (!undistort(n)) return false;
    Eigen::Vector3d r(n.x(), n.y(), 1.0);
    r /= std::sqrt(n.squaredNorm() + 1.0);
    if (hasRotation) r = rotation * r;
    if (!r.allFinite()) return false;
    ray = r;
    return true;
}

bool PinholeCamera::rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel, Jacobian *jacobian) const {
    const Eigen::Vector3d p = hasRotation ? Eigen::Vector3d(rotation.transpose() * ray) : ray;
    if (!(p.z() > 0.0)) return false;
    Eigen::Vector2d d(p.x() / p.z(), p.y() / p.z());
    Eigen::Matrix2d jd;
    distort(d, jacobian ? &jd : nullptr);
    pixel = Eigen::Vector2d(cameraMatrix(0, 0) * d.x() + cameraMatrix(0, 2),
                            cameraMatrix(1, 1) * d.y() + cameraMatrix(1, 2));
    if (jacobian) {
        const Eigen::Matrix2d k2 = cameraMatrix.topLeftCorner<2, 2>();
        *jacobian = k2 * jd * perspectiveJacobian(p);
        if (hasRotation) *jacobian = *jacobian * rotation.transpose();
    }
    return true;
}

api::CameraIntrinsics PinholeCamera::getParameters() const { return baseParameters(0, radialCoefficients); }

Eigen::Matrix3d PinholeCamera::getRectificationRotation() const { return rotation; }

// ---------------------------------------------------------------- Brown-Conrady

BrownConradyCamera::BrownConradyCamera(const api::CameraIntrinsics &intrinsics, int width, int height)
    : CameraBase(intrinsics, width, height), coefficients(intrinsics.distortionCoefficients) {
    LUMORIX_ASSERT(coefficients.size() == 8, 102);
    k1 = coefficients[0];
    k2 = coefficients[1];
    p1 = coefficients[2];
    p2 = coefficients[3];
    k3 = coefficients[4];
    k4 = coefficients[5];
    k5 = coefficients[6];
    k6 = coefficients[7];
    halfFieldOfView = camera_detail::halfAngle(intrinsics.fieldOfView);
    cosHalfFieldOfView = std::cos(halfFieldOfView);
    const double t = std::tan(halfFieldOfView);
    tanSquaredHalfFieldOfView = t * t;
}

void BrownConradyCamera::distort(Eigen::Vector2d &point, Eigen::Matrix2d *jacobian) const {
    const double x = point.x(), y = point.y();
    const double r2 = x * x + y * y;
    const double num = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
    const double den = 1.0 + r2 * (k4 + r2 * (k5 + r2 * k6));
    const double a = num / den;
    const double xy = x * y;
    if (jacobian) {
        const double dnum = k1 + r2 * (2.0 * k2 + 3.0 * k3 * r2);
        const double dden = k4 + r2 * (2.0 * k5 + 3.0 * k6 * r2);
        const double da = (dnum * den - num * dden) / (den * den);  // da / d(r2)
        const double cross = 2.0 * xy * da + 2.0 * p1 * x + 2.0 * p2 * y;
        *jacobian << a + 2.0 * x * x * da + 2.0 * p1 * y + 6.0 * p2 * x, cross, cross,
            a + 2.0 * y * y * da + 6.0 * p1 * y + 2.0 * p2 * x;
    }
    point = Eigen::Vector2d(a * x + 2.0 * p1 * xy + p2 * (r2 + 2.0 * x * x),
                            a * y + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * xy);
}

bool BrownConradyCamera::pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const {
    const Eigen::Vector2d target((pixel.x() - cameraMatrix(0, 2)) / cameraMatrix(0, 0),
                                 (pixel.y() - cameraMatrix(1, 2)) / cameraMatrix(1, 1));
    Eigen::Vector2d n;
    if (!camera_detail::invertDistortion(target, n,
                                         [this](Eigen::Vector2d &p, Eigen::Matrix2d *j) { distort(p, j); })) {
        return false;
    }
    Eigen::Vector3d r(n.x(), n.y(), 1.0);
    r /= std::sqrt(n.squaredNorm() + 1.0);
    if (!r.allFinite()) return false;
    ray = r;
    return ray.z() >= cosHalfFieldOfView;
}

bool BrownConradyCamera::rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
                                    Jacobian *jacobian) const {
    if (!(ray.z() > 0.0)) return false;
    Eigen::Vector2d d(ray.x() / ray.z(), ray.y() / ray.z());
    if (d.squaredNorm() > tanSquaredHalfFieldOfView) return false;
    Eigen::Matrix2d jd;
    distort(d, jacobian ? &jd : nullptr);
    pixel = Eigen::Vector2d(cameraMatrix(0, 0) * d.x() + cameraMatrix(0, 2),
                            cameraMatrix(1, 1) * d.y() + cameraMatrix(1, 2));
    if (jacobian) {
        const Eigen::Matrix2d k2 = cameraMatrix.topLeftCorner<2, 2>();
        *jacobian = k2 * jd * perspectiveJacobian(ray);
    }
    return true;
}

api::CameraIntrinsics BrownConradyCamera::getParameters() const { return baseParameters(2, coefficients); }

}  // namespace tracker
