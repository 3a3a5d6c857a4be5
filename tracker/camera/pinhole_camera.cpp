// Pinhole (with optional radial distortion and rectification rotation) and
// Brown-Conrady cameras.

#include <cmath>

#include "tracker/camera/camera_models.hpp"
#include "util/logging.hpp"

namespace tracker {

namespace {

// d(x / z, y / z) / d(X, Y, Z).
Eigen::Matrix<double, 2, 3> perspectiveJacobian(const Eigen::Vector3d &p) {
    // For p = (1, 2, 2), iz is 0.5 and the rows are (0.5, 0, -0.25) and (0, 0.5, -0.5). The
    // callers have checked that z is positive.
    const double iz = 1.0 / p.z();
    Eigen::Matrix<double, 2, 3> n;
    n << iz, 0.0, -p.x() * iz * iz, 0.0, iz, -p.y() * iz * iz;
    return n;
}

// Normalized point of a pixel through the skew-free camera matrix K.
Eigen::Vector2d normalizedOfPixel(const Eigen::Matrix3d &K, const Eigen::Vector2d &pixel) {
    // Exact inverse of the last step of distortedPixel. K(0, 1) is read in neither, so a skew
    // would have to be added to both.
    return Eigen::Vector2d((pixel.x() - K(0, 2)) / K(0, 0), (pixel.y() - K(1, 2)) / K(1, 1));
}

// Unit ray through the normalized point n.
Eigen::Vector3d unitRay(const Eigen::Vector2d &n) {
    // The third component starts at 1, so a finite point yields a ray in front of the camera,
    // before any rotation.
    Eigen::Vector3d r(n.x(), n.y(), 1.0);
    r /= std::sqrt(n.squaredNorm() + 1.0);
    return r;
}

// Pixel of the point p (z > 0) whose normalized point d = (x / z, y / z) is
// distorted by `model`.distort and mapped through the skew-free camera matrix K.
// `jacobian` (optional): d(pixel) / d(p).
template <class Model>
Eigen::Vector2d distortedPixel(const Model &model, const Eigen::Matrix3d &K, const Eigen::Vector3d &p,
                               Eigen::Vector2d d, Camera::Jacobian *jacobian) {
    Eigen::Matrix2d jd;
    // d is a copy, so the in-place distortion does not reach the caller. The perspective Jacobian
    // below is therefore taken from p, which is still undistorted.
    model.distort(d, jacobian ? &jd : nullptr);
    if (jacobian) {
        const Eigen::Matrix2d k2 = K.topLeftCorner<2, 2>();
        *jacobian = k2 * jd * perspectiveJacobian(p);
    }
    return Eigen::Vector2d(K(0, 0) * d.x() + K(0, 2), K(1, 1) * d.y() + K(1, 2));
}

}  // namespace

// ---------------------------------------------------------------- pinhole

PinholeCamera::PinholeCamera(const api::CameraIntrinsics &intrinsics, int width, int height,
                             const Eigen::Matrix3d *rot)
    : CameraBase(intrinsics, width, height), radialCoefficients(intrinsics.distortionCoefficients) {
    // Written so that a non-finite rotation is kept: it must fail every
    // mapping rather than pass as the identity.
    if (rot != nullptr && !((*rot - Eigen::Matrix3d::Identity()).norm() <= 1e-8)) {
        // With a NaN entry the norm is NaN, the comparison is false and its negation leads here. A
        // matrix within 1e-8 of the identity is ignored, which spares the mappings a
        // multiplication.
        hasRotation = true;
        rotation = *rot;
    }
    const std::size_t n = radialCoefficients.size();
    // Three coefficients switch the distortion on even if they are all zero; pixelToRay then goes
    // through the iterative inversion.
    if (n == 3) {
        hasDistortion = true;
        k1 = radialCoefficients[0];
        k2 = radialCoefficients[1];
        k3 = radialCoefficients[2];
    } else {
        // A single zero also counts as no distortion. The list is kept as given, so getParameters
        // can return it unchanged.
        LUMORIX_ASSERT(n == 0 || (n == 1 && radialCoefficients[0] == 0.0), 77);
    }
}

// Scales the point by c, a polynomial in r2. The Jacobian is c times the identity plus 2 * e times
// the outer product of the point with itself.
void PinholeCamera::distort(Eigen::Vector2d &point, Eigen::Matrix2d *jacobian) const {
    if (!hasDistortion) {
        // distortedPixel multiplies by this matrix without initializing it, so it has to be set
        // here too.
        if (jacobian) jacobian->setIdentity();
        return;
    }
    const double x = point.x(), y = point.y();
    const double r2 = x * x + y * y;
    // With k1 = 0.1, the others zero and the point (0.5, 0), r2 is 0.25, c is 1.025 and x becomes
    // 0.5125.
    const double c = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
    if (jacobian) {
        // e is the derivative of c by r2. In the example above it is 0.1, and the first Jacobian
        // entry is 1.025 + 0.05 = 1.075.
        const double e = k1 + r2 * (2.0 * k2 + 3.0 * k3 * r2);
        *jacobian << c + 2.0 * e * x * x, 2.0 * e * x * y, 2.0 * e * x * y, c + 2.0 * e * y * y;
    }
    point *= c;
}

bool PinholeCamera::undistort(Eigen::Vector2d &point) const {
    // There is nothing to invert, but an infinite or NaN pixel must still be refused.
    if (!hasDistortion) return point.allFinite();
    // The same vector serves as target and as result, so invertDistortion has to keep working when
    // the two are one object.
    return camera_detail::invertDistortion(point, point,
                                           [this](Eigen::Vector2d &p, Eigen::Matrix2d *j) { distort(p, j); });
}

bool PinholeCamera::pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const {
    Eigen::Vector2d n = normalizedOfPixel(cameraMatrix, pixel);
    // At a fold of the distortion (det J = 0) Newton leaves the finite numbers;
    // such a pixel has no ray.
    if (!undistort(n)) return false;
    Eigen::Vector3d r = unitRay(n);
    // The rotation leads from the frame of the pinhole to that of the returned ray; rayToPixel
    // applies its transpose first.
    if (hasRotation) r = rotation * r;
    if (!camera_detail::isUnitRay(r)) return false;
    // Assigned after the last test, so a failure leaves the caller's ray untouched.
    ray = r;
    return true;
}

bool PinholeCamera::rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel, Jacobian *jacobian) const {
    const Eigen::Vector3d p = hasRotation ? Eigen::Vector3d(rotation.transpose() * ray) : ray;
    // Also rejects a NaN z. Neither a field of view nor the image borders are tested here.
    if (!(p.z() > 0.0)) return false;
    pixel = distortedPixel(*this, cameraMatrix, p, Eigen::Vector2d(p.x() / p.z(), p.y() / p.z()), jacobian);
    // Chain rule for p = transpose(rotation) * ray: distortedPixel differentiates by p, the caller
    // needs the derivative by the ray.
    if (jacobian && hasRotation) *jacobian = *jacobian * rotation.transpose();
    return true;
}

api::CameraIntrinsics PinholeCamera::getParameters() const { return baseParameters(CameraModel::PINHOLE, radialCoefficients); }

Eigen::Matrix3d PinholeCamera::getRectificationRotation() const { return rotation; }

// ---------------------------------------------------------------- Brown-Conrady

BrownConradyCamera::BrownConradyCamera(const api::CameraIntrinsics &intrinsics, int width, int height)
    : CameraBase(intrinsics, width, height), coefficients(intrinsics.distortionCoefficients) {
    // Guards the indexing below. The tangential p1 and p2 sit between k2 and k3, so the radial
    // terms are not contiguous.
    LUMORIX_ASSERT(coefficients.size() == 8, 102);
    k1 = coefficients[0];
    k2 = coefficients[1];
    p1 = coefficients[2];
    p2 = coefficients[3];
    k3 = coefficients[4];
    k4 = coefficients[5];
    k5 = coefficients[6];
    k6 = coefficients[7];
    const double halfFieldOfView = camera_detail::halfAngle(intrinsics.fieldOfView);
    cosHalfFieldOfView = std::cos(halfFieldOfView);
    // Lets rayToPixel compare squared lengths without a root or an arctangent. A half angle of 60
    // degrees gives 3; the test presumes less than 90 degrees, since beyond that the square
    // shrinks again.
    const double t = std::tan(halfFieldOfView);
    tanSquaredHalfFieldOfView = t * t;
}

// The radial factor is a quotient of two cubics in r2: k1 to k3 form the numerator, k4 to k6 the
// denominator, which must not reach zero.
void BrownConradyCamera::distort(Eigen::Vector2d &point, Eigen::Matrix2d *jacobian) const {
    const double x = point.x(), y = point.y();
    const double r2 = x * x + y * y;
    const double num = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
    const double den = 1.0 + r2 * (k4 + r2 * (k5 + r2 * k6));
    const double a = num / den;
    double da = 0.0;  // da / d(r2)
    if (jacobian) {
        const double dnum = k1 + r2 * (2.0 * k2 + 3.0 * k3 * r2);
        const double dden = k4 + r2 * (2.0 * k5 + 3.0 * k6 * r2);
        // Quotient rule, evaluated only when a Jacobian is wanted.
        da = (dnum * den - num * dden) / (den * den);
    }
    camera_detail::applyRadialTangential(point, r2, a, da, p1, p2, jacobian);
}

bool BrownConradyCamera::pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const {
    const Eigen::Vector2d target = normalizedOfPixel(cameraMatrix, pixel);
    Eigen::Vector2d n;
    if (!camera_detail::invertDistortion(target, n,
                                         [this](Eigen::Vector2d &p, Eigen::Matrix2d *j) { distort(p, j); })) {
        return false;
    }
    const Eigen::Vector3d r = unitRay(n);
    if (!camera_detail::isUnitRay(r)) return false;
    ray = r;
    // The ray is already stored at this point, so a false result may come with a unit ray outside
    // the field of view. The earlier failures leave it untouched.
    return ray.z() >= cosHalfFieldOfView;
}

bool BrownConradyCamera::rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
                                    Jacobian *jacobian) const {
    // Must come before the division by z.
    if (!(ray.z() > 0.0)) return false;
    Eigen::Vector2d d(ray.x() / ray.z(), ray.y() / ray.z());
    // Tested on the undistorted point, because far outside the field of view the distortion can
    // fold points back into the image.
    if (d.squaredNorm() > tanSquaredHalfFieldOfView) return false;
    pixel = distortedPixel(*this, cameraMatrix, ray, d, jacobian);
    return true;
}

api::CameraIntrinsics BrownConradyCamera::getParameters() const { return baseParameters(CameraModel::BROWN_CONRADY, coefficients); }

}  // namespace tracker
