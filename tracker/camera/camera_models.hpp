#ifndef LUMORIX_TRACKER_CAMERA_CAMERA_MODELS_HPP
#define LUMORIX_TRACKER_CAMERA_CAMERA_MODELS_HPP

// The concrete camera models behind tracker::Camera. Construct them through
// tracker::Camera::build; the classes are visible for the factory and for tests
// of the distortion functions. Notation: (x, y) = (X / Z, Y / Z) is the
// normalized point of a ray (X, Y, Z), r2 = x^2 + y^2.

#include <atomic>
#include <cmath>
#include <vector>

#include <Eigen/Core>

#include "tracker/camera/camera.hpp"

namespace tracker {

/// Pinhole camera with optional radial distortion c = 1 + k1 r2 + k2 r2^2 + k3 r2^3
/// and an optional rectification rotation.
class PinholeCamera final : public CameraBase {
public:
    /// `rotation` is kept when it differs from the identity by more than 1e-8
    /// (Frobenius norm). Coefficients: empty, a single 0.0 or exactly three
    /// values; otherwise fatal "x:77".
    PinholeCamera(const api::CameraIntrinsics &intrinsics, int width, int height,
                  const Eigen::Matrix3d *rotation);

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override;
    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
                    Jacobian *jacobian = nullptr) const override;
    api::CameraIntrinsics getParameters() const override;
    Eigen::Matrix3d getRectificationRotation() const override;

    /// Radial distortion of a normalized point in place; `jacobian` (optional)
    /// is d(distorted)/d(undistorted) at the undistorted point.
    void distort(Eigen::Vector2d &point, Eigen::Matrix2d *jacobian = nullptr) const;
    /// Newton inversion of distort. False when the result is not finite.
    bool undistort(Eigen::Vector2d &point) const;

private:
    bool hasDistortion = false;
    std::vector<double> radialCoefficients;
    double k1 = 0, k2 = 0, k3 = 0;
    bool hasRotation = false;
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
};

/// Rational radial and tangential distortion, coefficients k1, k2, p1, p2, k3,
/// k4, k5, k6 (the order of OpenCV's eight-coefficient model).
class BrownConradyCamera final : public CameraBase {
public:
    /// Fatal "x:102" unless exactly eight coefficients are given.
    BrownConradyCamera(const api::CameraIntrinsics &intrinsics, int width, int height);

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override;
    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
                    Jacobian *jacobian = nullptr) const override;
    api::CameraIntrinsics getParameters() const override;

    void distort(Eigen::Vector2d &point, Eigen::Matrix2d *jacobian = nullptr) const;

private:
    std::vector<double> coefficients;
    double k1, k2, p1, p2, k3, k4, k5, k6;
    double cosHalfFieldOfView;
    double tanSquaredHalfFieldOfView;
};

/// Equidistant Kannala-Brandt fisheye: r(theta) = theta (1 + k1 t^2 + k2 t^4 +
/// k3 t^6 + k4 t^8), theta the angle from the optical axis and r the normalized
/// radius.
class FisheyeCamera final : public CameraBase {
public:
    /// Fewer than two coefficients: no distortion. Two or three: the missing
    /// ones are 0.
    FisheyeCamera(const api::CameraIntrinsics &intrinsics, int width, int height);

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override;
    bool isValidPixel(const Eigen::Vector2d &pixel) const override;
    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
                    Jacobian *jacobian = nullptr) const override;
    api::CameraIntrinsics getParameters() const override;

    /// r(theta) and, optionally, dr/dtheta.
    double distortAngle(double theta, double *derivative = nullptr) const;
    /// Newton solution of distortAngle(theta) = r from `start`, stopping at a
    /// hundredth of a pixel. Returns max(theta, 0), or -1 when it does not
    /// converge within 20 steps or leaves the finite numbers.
    double undistort(double r, double start) const;

    static constexpr int kInverseTableSize = 50;

private:
    bool hasDistortion = false;
    double k1 = 0, k2 = 0, k3 = 0, k4 = 0;
    double maxAngle;
    double maxRadius;
    double newtonTolerance;
    std::vector<double> inverseTable;
    /// The non-convergence warning is printed once per camera: the undistorter
    /// inverts once per target pixel and a bad calibration must not flood the log.
    mutable std::atomic<bool> warned{false};
};

/// Generic Kannala-Brandt model with 18 coefficients: radial k1..k4, asymmetric
/// radial l1..l3 with angular factors i1..i4, tangential m1..m3 with angular
/// factors j1..j4.
class FullKannalaBrandtCamera final : public CameraBase {
public:
    FullKannalaBrandtCamera(const api::CameraIntrinsics &intrinsics, int width, int height);

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override;
    bool isValidPixel(const Eigen::Vector2d &pixel) const override;
    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
                    Jacobian *jacobian = nullptr) const override;
    api::CameraIntrinsics getParameters() const override;

    /// Distorted normalized point of the (x, y) components of a unit ray.
    /// `jacobian` (optional): derivative with respect to (x, y). False outside the
    /// unit disc, beyond the half field of view or at z <= 0.
    bool project(const Eigen::Vector2d &unitXY, Eigen::Vector2d &distorted,
                 Eigen::Matrix2d *jacobian = nullptr) const;

private:
    double c[18];
    double maxAngle;
};

/// Unified omnidirectional (sphere) model with mirror parameter xi, radial k1,
/// k2, tangential p1, p2 and a skewed camera matrix. Coefficients k1, k2, skew,
/// xi, p1, p2.
class OmnidirCamera final : public CameraBase {
public:
    /// Fatal "x:88" unless six coefficients are given, "x:97" when xi is
    /// outside [0, 1].
    OmnidirCamera(const api::CameraIntrinsics &intrinsics, int width, int height);

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override;
    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
                    Jacobian *jacobian = nullptr) const override;
    api::CameraIntrinsics getParameters() const override;

    void distort(Eigen::Vector2d &point, Eigen::Matrix2d *jacobian = nullptr) const;

private:
    std::vector<double> coefficients;
    double k1, k2, xi, p1, p2;
    double cosHalfFieldOfView;
};

/// Cylindrical target camera: the column maps linearly to the azimuth around
/// the vertical axis, the row to the height on the unit cylinder.
class CylindricalCamera final : public CameraBase {
public:
    /// `rotation` is used as given (identity when null).
    CylindricalCamera(const api::CameraIntrinsics &intrinsics, int width, int height,
                      const Eigen::Matrix3d *rotation);

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override;
    /// Only the row is tested against the image: the horizontal extent is
    /// limited by the half field of view.
    bool isValidPixel(const Eigen::Vector2d &pixel) const override;
    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
                    Jacobian *jacobian = nullptr) const override;
    api::CameraIntrinsics getParameters() const override;
    Eigen::Matrix3d getRectificationRotation() const override;

private:
    Eigen::Matrix3d rotation;
    double halfFieldOfView;
};

namespace camera_detail {

/// True when `ray` is finite and of unit length: what a successful pixelToRay
/// hands out. Pixels far outside the image overflow the squared norm of the
/// unnormalized ray, and dividing by it then yields the zero vector; a
/// non-finite rectification rotation yields NaN. The tolerance only absorbs the
/// rounding of a rotation read from a file.
inline bool isUnitRay(const Eigen::Vector3d &ray) {
    return std::abs(ray.squaredNorm() - 1.0) <= 1e-3;  // NaN fails too
}

/// Newton inversion of a 2-D distortion D: finds p with D(p) = target, starting
/// at p = target; stops after a step of length at most 1e-5 or after 100 steps
/// (non-convergence is not reported). False when the result is not finite.
template <class Distort>
bool invertDistortion(const Eigen::Vector2d &target, Eigen::Vector2d &point, const Distort &distort) {
    Eigen::Vector2d p = target;
    for (int i = 0; i < 100; ++i) {
        Eigen::Vector2d d = p;
        Eigen::Matrix2d j;
        distort(d, &j);
        const double det = j(0, 0) * j(1, 1) - j(0, 1) * j(1, 0);
        const Eigen::Vector2d r = target - d;
        const Eigen::Vector2d step((j(1, 1) * r.x() - j(0, 1) * r.y()) / det,
                                   (-j(1, 0) * r.x() + j(0, 0) * r.y()) / det);
        p += step;
        if (!p.allFinite()) return false;
        if (step.norm() <= 1e-5) break;
    }
    point = p;
    return true;
}

/// Radial factor `a` and tangential coefficients p1, p2 applied to the
/// normalized point (x, y) in place, in OpenCV's layout:
///   x' = a x + 2 p1 x y + p2 (r2 + 2 x^2),  y' = a y + p1 (r2 + 2 y^2) + 2 p2 x y.
/// `r2` = x^2 + y^2; `da` = da / d(r2), read only for the `jacobian` (optional),
/// d(x', y') / d(x, y).
inline void applyRadialTangential(Eigen::Vector2d &point, double r2, double a, double da, double p1, double p2,
                                  Eigen::Matrix2d *jacobian) {
    const double x = point.x(), y = point.y();
    const double xy = x * y;
    if (jacobian) {
        const double cross = 2.0 * xy * da + 2.0 * p1 * x + 2.0 * p2 * y;
        *jacobian << a + 2.0 * x * x * da + 2.0 * p1 * y + 6.0 * p2 * x, cross, cross,
            a + 2.0 * y * y * da + 6.0 * p1 * y + 2.0 * p2 * x;
    }
    point = Eigen::Vector2d(a * x + 2.0 * p1 * xy + p2 * (r2 + 2.0 * x * x),
                            a * y + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * xy);
}

/// Half field of view in radians of a field of view in degrees.
inline double halfAngle(float fieldOfViewDegrees) {
    return double(fieldOfViewDegrees) * 0.5 / 180.0 * 3.14159265358979323846;
}

/// Size of the undistorted or rectified image of a width x height source:
/// `frameWidth` wide when positive, the height scaled alike (single precision,
/// rounded), else the source size. `scale` is the target over the source width.
struct TargetSize {
    int width;
    int height;
    float scale;
};
inline TargetSize targetSize(int width, int height, int frameWidth) {
    TargetSize size{width, height, 1.0f};
    if (frameWidth > 0) {
        size.width = frameWidth;
        size.scale = float(frameWidth) / float(width);
        size.height = int(float(height) * size.scale + 0.5f);
    }
    return size;
}

}  // namespace camera_detail

}  // namespace tracker

#endif
