/*
 * Adapts the tracker's camera models to the public camera interface. The mappings convert the
 * public structs to Eigen vectors, forward to the shared model and pass its success flag back with
 * the result. The matrix getters derive their values from the model's parameters on each call, and
 * buildPinhole wraps a newly built model in the same adapter.
 */
#include "tracker/camera/public_camera.hpp"

#include <utility>

#include <Eigen/Core>

#include "tracker/camera/camera.hpp"

namespace tracker {

PublicCamera::PublicCamera(std::shared_ptr<const tracker::Camera> camera) : camera(std::move(camera)) {}

bool PublicCamera::pixelToRay(const lumorix::PixelCoordinates &pixel, lumorix::Vector3d &ray) const {
    // Some models leave their output untouched on failure: start from zero so
    // that the caller always gets a defined ray.
    Eigen::Vector3d r = Eigen::Vector3d::Zero();
    const bool ok = camera->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), r);
    ray = {r.x(), r.y(), r.z()};
    return ok;
}

bool PublicCamera::rayToPixel(const lumorix::Vector3d &ray, lumorix::PixelCoordinates &pixel) const {
    // Gives the caller (-1, -1) when the model fails without writing a pixel.
    Eigen::Vector2d p = Eigen::Vector2d::Constant(-1.0);
    const bool ok = camera->rayToPixel(Eigen::Vector3d(ray.x, ray.y, ray.z), p);
    pixel = {float(p.x()), float(p.y())};
    return ok;
}

lumorix::Matrix3d PublicCamera::getIntrinsicMatrix() const {
    const api::CameraIntrinsics k = camera->getParameters();
    // Holds focal lengths and principal point only; skew and distortion are not part of it.
    return {{{k.focalLengthX, 0.0, k.principalPointX}, {0.0, k.focalLengthY, k.principalPointY}, {0.0, 0.0, 1.0}}};
}

lumorix::Matrix4d PublicCamera::getProjectionMatrixOpenGL(double n, double f) const {
    const api::CameraIntrinsics k = camera->getParameters();
    int width = 0, height = 0;
    camera->getImageSize(width, height);
    const double w = width, h = height;
    // Clip w is +z and y is flipped. With n = 1 and f = 3 the third row is 2 * z - 3, which after
    // division by z gives -1 at z = 1 and 1 at z = 3. n and f must differ.
    return {{{2 * k.focalLengthX / w, 0.0, 2 * k.principalPointX / w - 1, 0.0},
             {0.0, -2 * k.focalLengthY / h, 1 - 2 * k.principalPointY / h, 0.0},
             {0.0, 0.0, (f + n) / (f - n), -2 * f * n / (f - n)},
             {0.0, 0.0, 1.0, 0.0}}};
}

}  // namespace tracker

// Reads four entries of k; a skew in k[0][1] is ignored.
std::unique_ptr<lumorix::Camera> lumorix::Camera::buildPinhole(const Matrix3d &k, int width, int height) {
    api::CameraIntrinsics intrinsics;
    intrinsics.focalLengthX = k[0][0];
    intrinsics.focalLengthY = k[1][1];
    intrinsics.principalPointX = k[0][2];
    intrinsics.principalPointY = k[1][2];
    intrinsics.model = 0;
    std::shared_ptr<const tracker::Camera> camera = tracker::Camera::build(intrinsics, width, height);
    return std::make_unique<tracker::PublicCamera>(std::move(camera));
}
