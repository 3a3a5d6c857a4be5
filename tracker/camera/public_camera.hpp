#ifndef LUMORIX_TRACKER_CAMERA_PUBLIC_CAMERA_HPP
#define LUMORIX_TRACKER_CAMERA_PUBLIC_CAMERA_HPP

// The public camera handle (lumorix::Camera) that the SDK, the replay and
// SLAM's mapping outputs give the application; lumorix::Camera::buildPinhole
// makes one as well.

#include <memory>

#include "lumorix/camera.hpp"

namespace tracker {

class Camera;

/// A public camera forwarding to a shared, immutable tracker camera model.
class PublicCamera : public lumorix::Camera {
public:
    explicit PublicCamera(std::shared_ptr<const tracker::Camera> camera);

    bool pixelToRay(const lumorix::PixelCoordinates &pixel, lumorix::Vector3d &ray) const override;
    bool rayToPixel(const lumorix::Vector3d &ray, lumorix::PixelCoordinates &pixel) const override;
    lumorix::Matrix3d getIntrinsicMatrix() const override;
    lumorix::Matrix4d getProjectionMatrixOpenGL(double nearClip, double farClip) const override;

    const std::shared_ptr<const tracker::Camera> &trackerCamera() const { return camera; }

private:
    std::shared_ptr<const tracker::Camera> camera;
};

}  // namespace tracker

#endif
