/*
 * Lets SDK callers use the tracker's camera model through the public camera interface, while
 * internal code gets the same model back through trackerCamera().
 */
#ifndef LUMORIX_API_CAMERA_IMPL_HPP
#define LUMORIX_API_CAMERA_IMPL_HPP

#include <memory>

#include "api/internal_api.hpp"
#include "lumorix/camera.hpp"

namespace tracker {
// A forward declaration is enough here, since shared_ptr can hold an incomplete type.
class Camera;
}

namespace api {

/// A public camera forwarding to a shared, immutable tracker camera model.
class InternalAPI::CameraImpl : public lumorix::Camera {
public:
    explicit CameraImpl(std::shared_ptr<const tracker::Camera> camera);

    bool pixelToRay(const lumorix::PixelCoordinates &pixel, lumorix::Vector3d &ray) const override;
    bool rayToPixel(const lumorix::Vector3d &ray, lumorix::PixelCoordinates &pixel) const override;
    lumorix::Matrix3d getIntrinsicMatrix() const override;
    lumorix::Matrix4d getProjectionMatrixOpenGL(double nearClip, double farClip) const override;

    // Returns a reference to the member: copy the pointer to keep the model beyond this object's
    // life.
    const std::shared_ptr<const tracker::Camera> &trackerCamera() const { return camera; }

private:
    std::shared_ptr<const tracker::Camera> camera;
};

}  // namespace api

#endif
