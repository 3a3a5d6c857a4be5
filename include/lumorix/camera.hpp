#ifndef LUMORIX_CAMERA_HPP
#define LUMORIX_CAMERA_HPP

// Camera models as the caller sees them, and camera poses.

#include <memory>

#include <Eigen/Core>
#include <Eigen/LU>

#include "lumorix/types.hpp"

namespace lumorix {

/// A camera model: maps pixels to viewing rays and back. Immutable; may be
/// shared between threads and outputs.
class Camera {
public:
    /// The unit viewing ray through `pixel` in camera coordinates (x right,
    /// y down, z forward). `ray` is written whatever the result; false when the
    /// pixel lies outside the model's valid domain.
    virtual bool pixelToRay(const PixelCoordinates &pixel, Vector3d &ray) const = 0;
    /// The pixel of a ray (or camera-frame point) of any positive length.
    /// `pixel` is written whatever the result; false when the ray cannot be
    /// projected (behind the camera, outside the field of view).
    virtual bool rayToPixel(const Vector3d &ray, PixelCoordinates &pixel) const = 0;
    /// [[fx, 0, cx], [0, fy, cy], [0, 0, 1]] of the image the camera describes
    /// (the undistorted image for a camera that undistorts or rectifies).
    virtual Matrix3d getIntrinsicMatrix() const = 0;
    /// The OpenGL projection matrix of the intrinsics and image size for the
    /// given near and far clipping distances.
    virtual Matrix4d getProjectionMatrixOpenGL(double nearClip, double farClip) const = 0;
    virtual ~Camera() = default;

    /// A pinhole camera without distortion: focal lengths K[0][0], K[1][1],
    /// principal point K[0][2], K[1][2]; the other elements are ignored. Width
    /// and height must be positive (fatal otherwise).
    static std::unique_ptr<Camera> buildPinhole(const Matrix3d &intrinsicMatrix, int width, int height);
};

/// The pose of one camera and its model.
struct CameraPose {
    /// The camera-to-world pose.
    Pose pose;
    std::shared_ptr<const Camera> camera;

    /// The camera-to-world transform, exactly pose.asMatrix().
    Matrix4d getCameraToWorldMatrix() const { return pose.asMatrix(); }

    /// The inverse of the camera-to-world transform (a general 4x4 inverse).
    Matrix4d getWorldToCameraMatrix() const {
        using RowMajor4 = Eigen::Matrix<double, 4, 4, Eigen::RowMajor>;
        const Matrix4d m = getCameraToWorldMatrix();
        Matrix4d inverse;
        Eigen::Map<RowMajor4> result(&inverse[0][0]);
        result = Eigen::Map<const RowMajor4>(&m[0][0]).inverse();
        return inverse;
    }

    Vector3d getPosition() const { return pose.position; }

    /// The world ray of a pixel: `origin` is the camera position, `direction`
    /// the camera ray rotated to world coordinates. Both are written whatever
    /// the result, which is the camera model's validity of the pixel.
    bool pixelToWorld(const PixelCoordinates &pixel, Vector3d &origin, Vector3d &direction) const {
        origin = pose.position;
        Vector3d ray;
        const bool ok = camera->pixelToRay(pixel, ray);
        const Matrix4d m = getCameraToWorldMatrix();
        direction.x = m[0][0] * ray.x + m[0][1] * ray.y + m[0][2] * ray.z;
        direction.y = m[1][0] * ray.x + m[1][1] * ray.y + m[1][2] * ray.z;
        direction.z = m[2][0] * ray.x + m[2][1] * ray.y + m[2][2] * ray.z;
        return ok;
    }

    /// The pixel of a world point; false when the camera cannot see it.
    bool worldToPixel(const Vector3d &point, PixelCoordinates &pixel) const {
        const Matrix4d m = getWorldToCameraMatrix();
        Vector3d p;
        p.x = m[0][0] * point.x + m[0][1] * point.y + m[0][2] * point.z + m[0][3];
        p.y = m[1][0] * point.x + m[1][1] * point.y + m[1][2] * point.z + m[1][3];
        p.z = m[2][0] * point.x + m[2][1] * point.y + m[2][2] * point.z + m[2][3];
        return camera->rayToPixel(p, pixel);
    }
};

}  // namespace lumorix

#endif
