// Kannala-Brandt fisheye cameras with 4 and with 18 coefficients.

#include <algorithm>
#include <cmath>

#include <Eigen/LU>

#include "tracker/camera/camera_models.hpp"
#include "util/logging.hpp"

namespace tracker {

namespace {

// The radial polynomial theta (1 + k1 t^2 + k2 t^4 + k3 t^6 + k4 t^8) of both
// Kannala-Brandt models and its derivative d/dtheta.
double radialPolynomial(double theta, double k1, double k2, double k3, double k4, double &derivative) {
    const double t2 = theta * theta;
    derivative = 1.0 + t2 * (3.0 * k1 + t2 * (5.0 * k2 + t2 * (7.0 * k3 + t2 * 9.0 * k4)));
    return theta * (1.0 + t2 * (k1 + t2 * (k2 + t2 * (k3 + t2 * k4))));
}

}  // namespace

// ---------------------------------------------------------------- four coefficients

FisheyeCamera::FisheyeCamera(const api::CameraIntrinsics &intrinsics, int width, int height)
    : CameraBase(intrinsics, width, height) {
    const std::vector<double> &c = intrinsics.distortionCoefficients;
    // Two or three values: the missing higher-order terms are 0.
    hasDistortion = c.size() >= 2;
    if (hasDistortion) {
        k1 = c[0];
        k2 = c[1];
        k3 = c.size() > 2 ? c[2] : 0.0;
        k4 = c.size() > 3 ? c[3] : 0.0;
    }
    maxAngle = camera_detail::halfAngle(intrinsics.fieldOfView);
    maxRadius = distortAngle(maxAngle);
    // A hundredth of a pixel in normalized units.
    newtonTolerance = 0.01 / ((cameraMatrix(0, 0) + cameraMatrix(1, 1)) * 0.5);
    if (hasDistortion) {
        // Start angles for the inversion: each entry starts from the previous
        // entry's angle plus the radius step.
        const double step = maxRadius / kInverseTableSize;
        double theta = 0.0;
        inverseTable.reserve(kInverseTableSize);
        for (int i = 0; i < kInverseTableSize; ++i) {
            theta = undistort((i + 0.5) * step, theta);
            inverseTable.push_back(theta);
            theta += step;
        }
    }
}

double FisheyeCamera::distortAngle(double theta, double *derivative) const {
    if (!hasDistortion) {
        if (derivative) *derivative = 1.0;
        return theta;
    }
    double d;
    const double r = radialPolynomial(theta, k1, k2, k3, k4, d);
    if (derivative) *derivative = d;
    return r;
}

double FisheyeCamera::undistort(double r, double start) const {
    double theta = start;
    for (int i = 0; i < 20; ++i) {
        double derivative;
        const double value = distortAngle(theta, &derivative);
        const double delta = (value - r) / derivative;
        theta -= delta;
        if (!std::isfinite(theta)) return -1.0;
        if (std::abs(delta) < newtonTolerance) return std::max(theta, 0.0);
    }
    return -1.0;
}

bool FisheyeCamera::pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const {
    const Eigen::Vector2d d = (inverseCameraMatrix * Eigen::Vector3d(pixel.x(), pixel.y(), 1.0)).head<2>();
    const double rd = d.norm();
    if (!std::isfinite(rd)) return false;
    const Eigen::Vector2d direction = rd > 0.0 ? Eigen::Vector2d(d / rd) : Eigen::Vector2d::Zero();
    bool result = true;
    double theta;
    if (rd > maxRadius) {
        result = false;
        theta = maxAngle;
    } else if (!hasDistortion) {
        theta = rd;
    } else {
        const int n = kInverseTableSize;
        // rd / maxRadius lies in [0, 1] here unless the calibration is not finite.
        const double fraction = rd / maxRadius;
        const int index = fraction > 0.0 ? std::min(n - 1, int(std::floor(n * fraction))) : 0;
        theta = undistort(rd, inverseTable[index]);
        if (theta < 0.0) {
            if (!warned.exchange(true, std::memory_order_relaxed)) {
                util::warn("undistort() did not converge.");
            }
            theta = rd;
        }
    }
    const double s = std::sin(theta);
    ray = Eigen::Vector3d(s * direction.x(), s * direction.y(), std::cos(theta));
    return result;
}

bool FisheyeCamera::isValidPixel(const Eigen::Vector2d &pixel) const {
    Eigen::Vector3d ray;
    return isInsideImage(pixel) && pixelToRay(pixel, ray);
}

bool FisheyeCamera::rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel, Jacobian *jacobian) const {
    if (!(ray.z() > 0.0)) return false;
    const double x = ray.x(), y = ray.y(), z = ray.z();
    const double rho = std::sqrt(x * x + y * y);
    // atan2 is the angle acos(z / |ray|) without acos's loss of precision near the axis.
    const double theta = std::atan2(rho, z);
    if (!(theta <= maxAngle)) return false;
    double dr;
    const double r = distortAngle(theta, &dr);
    const double g = rho > 0.0 ? r / rho : 0.0;
    const double fx = cameraMatrix(0, 0), fy = cameraMatrix(1, 1);
    pixel = Eigen::Vector2d(fx * g * x + cameraMatrix(0, 2), fy * g * y + cameraMatrix(1, 2));
    if (jacobian) {
        // m = g (x, y) with g = r(theta) / rho. Near the axis g and the factor h
        // of d g / d(x, y) are replaced by their limits (r'(0) = 1): the exact
        // formulas are 0/0 on the axis although the map is smooth there.
        const double n2 = x * x + y * y + z * z;
        double gj, h;
        if (theta < 1e-7) {
            gj = 1.0 / z;
            h = (2.0 * k1 - 2.0 / 3.0) / (z * z * z);
        } else {
            gj = g;
            h = (dr * z * rho / n2 - r) / (rho * rho * rho);
        }
        Eigen::Matrix<double, 2, 3> jm;
        jm << gj + x * x * h, x * y * h, -x * dr / n2, x * y * h, gj + y * y * h, -y * dr / n2;
        jacobian->row(0) = fx * jm.row(0);
        jacobian->row(1) = fy * jm.row(1);
    }
    return true;
}

api::CameraIntrinsics FisheyeCamera::getParameters() const { return baseParameters(CameraModel::KANNALA_BRANDT, {k1, k2, k3, k4}); }

// ---------------------------------------------------------------- eighteen coefficients

namespace {

struct AsymmetricTerm {
    double value;
    double dTheta;
    double dCos;
    double dSin;
};

// (a1 t + a2 t^3 + a3 t^5) (b1 cos phi + b2 sin phi + b3 cos 2phi + b4 sin 2phi)
// with cos 2phi = 1 - 2 sin^2 phi and sin 2phi = 2 sin phi cos phi; derivatives
// treat cos phi and sin phi as independent inputs.
AsymmetricTerm asymmetricTerm(double a1, double a2, double a3, double b1, double b2, double b3, double b4,
                              double theta, double cosPhi, double sinPhi) {
    const double t2 = theta * theta;
    const double f = theta * (a1 + t2 * (a2 + t2 * a3));
    const double df = a1 + t2 * (3.0 * a2 + 5.0 * a3 * t2);
    const double g = b1 * cosPhi + b2 * sinPhi + b3 * (1.0 - 2.0 * sinPhi * sinPhi) + b4 * (2.0 * sinPhi * cosPhi);
    const double dgCos = b1 + 2.0 * b4 * sinPhi;
    const double dgSin = b2 - 4.0 * b3 * sinPhi + 2.0 * b4 * cosPhi;
    return {f * g, df * g, f * dgCos, f * dgSin};
}

}  // namespace

FullKannalaBrandtCamera::FullKannalaBrandtCamera(const api::CameraIntrinsics &intrinsics, int width, int height)
    : CameraBase(intrinsics, width, height) {
    LUMORIX_ASSERT(intrinsics.distortionCoefficients.size() == 18, 530);
    std::copy(intrinsics.distortionCoefficients.begin(), intrinsics.distortionCoefficients.end(), c);
    maxAngle = camera_detail::halfAngle(intrinsics.fieldOfView);
}

bool FullKannalaBrandtCamera::project(const Eigen::Vector2d &unitXY, Eigen::Vector2d &distorted,
                                      Eigen::Matrix2d *jacobian) const {
    const double x = unitXY.x(), y = unitXY.y();
    const double s = x * x + y * y;
    if (!(s <= 1.0)) return false;
    const double z = std::sqrt(1.0 - s);
    const double rho = std::sqrt(s);
    const double theta = std::atan2(rho, z);
    if (theta > maxAngle || !(z > 0.0)) return false;
    if (rho < 1e-6) {
        distorted = unitXY;
        if (jacobian) jacobian->setIdentity();
        return true;
    }
    const double cosPhi = x / rho, sinPhi = y / rho;
    double dRadial;
    const double radial = radialPolynomial(theta, c[0], c[1], c[2], c[3], dRadial);
    const AsymmetricTerm a = asymmetricTerm(c[4], c[5], c[6], c[10], c[11], c[12], c[13], theta, cosPhi, sinPhi);
    const AsymmetricTerm t = asymmetricTerm(c[7], c[8], c[9], c[14], c[15], c[16], c[17], theta, cosPhi, sinPhi);
    const double R = radial + a.value;
    const double T = t.value;
    distorted = Eigen::Vector2d(R * cosPhi - T * sinPhi, R * sinPhi + T * cosPhi);
    if (jacobian) {
        // Chain through theta(rho), cos phi and sin phi.
        const double dThetaDx = cosPhi / z, dThetaDy = sinPhi / z;  // d asin(rho) = d rho / z
        const double dCosDx = sinPhi * sinPhi / rho, dCosDy = -cosPhi * sinPhi / rho;
        const double dSinDx = -cosPhi * sinPhi / rho, dSinDy = cosPhi * cosPhi / rho;
        const double RTheta = dRadial + a.dTheta;
        const double dRdx = RTheta * dThetaDx + a.dCos * dCosDx + a.dSin * dSinDx;
        const double dRdy = RTheta * dThetaDy + a.dCos * dCosDy + a.dSin * dSinDy;
        const double dTdx = t.dTheta * dThetaDx + t.dCos * dCosDx + t.dSin * dSinDx;
        const double dTdy = t.dTheta * dThetaDy + t.dCos * dCosDy + t.dSin * dSinDy;
        (*jacobian)(0, 0) = dRdx * cosPhi + R * dCosDx - dTdx * sinPhi - T * dSinDx;
        (*jacobian)(0, 1) = dRdy * cosPhi + R * dCosDy - dTdy * sinPhi - T * dSinDy;
        (*jacobian)(1, 0) = dRdx * sinPhi + R * dSinDx + dTdx * cosPhi + T * dCosDx;
        (*jacobian)(1, 1) = dRdy * sinPhi + R * dSinDy + dTdy * cosPhi + T * dCosDy;
    }
    return true;
}

bool FullKannalaBrandtCamera::rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
                                         Jacobian *jacobian) const {
    const double n2 = ray.squaredNorm();
    if (!(ray.z() > 0.0) || !(n2 > 0.0)) return false;
    const double n = std::sqrt(n2);
    const Eigen::Vector3d u = ray / n;
    Eigen::Vector2d d;
    Eigen::Matrix2d jp;
    if (!project(u.head<2>(), d, jacobian ? &jp : nullptr)) return false;
    const double fx = cameraMatrix(0, 0), fy = cameraMatrix(1, 1);
    pixel = Eigen::Vector2d(fx * d.x() + cameraMatrix(0, 2), fy * d.y() + cameraMatrix(1, 2));
    if (jacobian) {
        const Eigen::Matrix<double, 2, 3> U =
            ((Eigen::Matrix3d::Identity() - u * u.transpose()) / n).topRows<2>();
        const Eigen::Matrix2d k2 = Eigen::Vector2d(fx, fy).asDiagonal();
        *jacobian = k2 * jp * U;
    }
    return true;
}

bool FullKannalaBrandtCamera::pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const {
    const Eigen::Vector2d target((pixel.x() - cameraMatrix(0, 2)) / cameraMatrix(0, 0),
                                 (pixel.y() - cameraMatrix(1, 2)) / cameraMatrix(1, 1));
    if (!target.allFinite()) return false;
    // Start from the equidistant guess theta = |target| rather than from the
    // target itself: distorted radii reach about pi / 2 in a fisheye image, and a
    // start outside the unit disc would refuse every pixel beyond about 57 degrees.
    const double rd = target.norm();
    Eigen::Vector2d p = target;
    if (rd > 1e-12) p = target * (std::sin(std::min(rd, maxAngle - 1e-3)) / rd);
    for (int i = 0;;) {
        Eigen::Vector2d projected;
        Eigen::Matrix2d j;
        if (!project(p, projected, &j)) return false;
        const double det = j.determinant();
        if (!(std::abs(det) >= 1e-5)) return false;
        const Eigen::Vector2d residual = target - projected;
        p += j.inverse() * residual;
        if (!(residual.squaredNorm() > 1e-10) || ++i >= 100) break;
    }
    const double s = p.squaredNorm();
    if (!(s <= 1.0)) return false;
    ray = Eigen::Vector3d(p.x(), p.y(), std::sqrt(1.0 - s));
    return true;
}

bool FullKannalaBrandtCamera::isValidPixel(const Eigen::Vector2d &pixel) const {
    Eigen::Vector3d ray;
    return isInsideImage(pixel) && pixelToRay(pixel, ray);
}

api::CameraIntrinsics FullKannalaBrandtCamera::getParameters() const {
    return baseParameters(CameraModel::KANNALA_BRANDT, std::vector<double>(c, c + 18));
}

}  // namespace tracker
