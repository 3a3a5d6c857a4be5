#ifndef LUMORIX_TRACKER_CAMERA_TEST_SUPPORT_HPP
#define LUMORIX_TRACKER_CAMERA_TEST_SUPPORT_HPP

// Helpers shared by the camera tests and benchmarks.

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "tracker/camera/camera.hpp"
#include "util/bitmap.hpp"

namespace tracker::test {

/// Four Kannala-Brandt coefficients of a wide-angle lens (about 190 degrees
/// across the diagonal at 1280 x 800 with focal length 400).
inline const std::vector<double> kKb4 = {0.012, -0.035, 0.011, -0.0015};

/// Unit ray at angle `theta` from the optical axis and azimuth `phi`.
inline Eigen::Vector3d rayAt(double theta, double phi) {
    return {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
}

inline api::CameraIntrinsics intrinsics(int model, double fx, double fy, double cx, double cy,
                                        std::vector<double> coefficients = {}) {
    api::CameraIntrinsics i;
    i.model = model;
    i.focalLengthX = fx;
    i.focalLengthY = fy;
    i.principalPointX = cx;
    i.principalPointY = cy;
    i.distortionCoefficients = std::move(coefficients);
    return i;
}

/// A smooth 8-bit texture without zeros, so that black output of a remap means
/// "no source".
inline std::unique_ptr<util::Bitmap> smoothTexture(int width, int height, int channels = 1) {
    auto bitmap = util::Bitmap::create(width, height, channels, util::Bitmap::UINT8);
    cv::Mat &mat = bitmap->getMat();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                const double v = 128 + 60 * std::sin(x * 0.031 + c) * std::cos(y * 0.023) + 40 * std::sin((x + y) * 0.011);
                mat.ptr<std::uint8_t>(y)[x * channels + c] = cv::saturate_cast<std::uint8_t>(v);
            }
        }
    }
    return bitmap;
}

/// The 4x4 rigid transform [rotation | translation].
inline Eigen::Matrix4d transform(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation) {
    Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
    t.topLeftCorner<3, 3>() = rotation;
    t.block<3, 1>(0, 3) = translation;
    return t;
}

/// Central-difference d(pixel)/d(ray). False when a probe fails to project.
inline bool numericJacobian(const Camera &camera, const Eigen::Vector3d &ray, Camera::Jacobian &out,
                            double h = 1e-6) {
    for (int j = 0; j < 3; ++j) {
        Eigen::Vector3d plus = ray, minus = ray;
        plus[j] += h;
        minus[j] -= h;
        Eigen::Vector2d pp, pm;
        if (!camera.rayToPixel(plus, pp) || !camera.rayToPixel(minus, pm)) return false;
        out.col(j) = (pp - pm) / (2.0 * h);
    }
    return true;
}

/// Largest entry-wise difference between the analytic and numeric Jacobian,
/// relative to max(1, largest analytic entry).
inline double jacobianError(const Camera &camera, const Eigen::Vector3d &ray, double h = 1e-6) {
    Eigen::Vector2d pixel;
    Camera::Jacobian analytic, numeric;
    if (!camera.rayToPixel(ray, pixel, &analytic)) return 1e9;
    if (!numericJacobian(camera, ray, numeric, h)) return 1e9;
    if (!analytic.allFinite()) return 1e9;
    const double scale = std::max(1.0, analytic.cwiseAbs().maxCoeff());
    return (analytic - numeric).cwiseAbs().maxCoeff() / scale;
}

/// Largest pixel -> ray -> pixel error over a grid of the image (step in pixels).
/// Pixels whose pixelToRay fails are counted in `failures`.
inline double roundTripError(const Camera &camera, int step, int *failures = nullptr) {
    int w, h;
    camera.getImageSize(w, h);
    double worst = 0.0;
    int failed = 0;
    for (int y = 0; y < h; y += step) {
        for (int x = 0; x < w; x += step) {
            const Eigen::Vector2d pixel(x, y);
            Eigen::Vector3d ray;
            Eigen::Vector2d back;
            if (!camera.pixelToRay(pixel, ray) || !camera.rayToPixel(ray, back)) {
                ++failed;
                continue;
            }
            worst = std::max(worst, (back - pixel).norm());
        }
    }
    if (failures) *failures = failed;
    return worst;
}

}  // namespace tracker::test

#endif
