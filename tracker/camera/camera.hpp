#ifndef LUMORIX_TRACKER_CAMERA_CAMERA_HPP
#define LUMORIX_TRACKER_CAMERA_CAMERA_HPP

// Camera models: the mapping between image pixels and viewing rays.
//
// Coordinates: a pixel is (x to the right, y down) in pixels, integer values at
// pixel centres. A ray is a 3-vector in the camera frame (x right, y down,
// z forward). Every pixelToRay returns a ray of unit length; every rayToPixel
// accepts a ray of any positive length and its result does not depend on the
// length.
//
// Cameras are immutable after construction and carry no caches: every
// operation is const and may run concurrently on any thread. They are shared as
// std::shared_ptr<const Camera>. The mapping operations allocate nothing.

#include <cstdint>
#include <memory>

#include <Eigen/Core>

#include "parameters/camera_calibration.hpp"

namespace tracker {

/// The camera model codes of api::CameraIntrinsics::model (stored as integers
/// in calibrations and records).
enum class CameraModel : std::int32_t {
    PINHOLE = 0,         // 8 coefficients: Brown-Conrady
    KANNALA_BRANDT = 1,  // 18 coefficients: the full Kannala-Brandt model
    BROWN_CONRADY = 2,
    CYLINDRICAL = 3,
    OMNIDIRECTIONAL = 4,
};

class Camera {
public:
    using Jacobian = Eigen::Matrix<double, 2, 3>;

    virtual ~Camera();

    /// Unit ray through the pixel, in the camera's own (unrectified) frame: a
    /// rectification rotation, when the model carries one, is already applied.
    /// False when the pixel lies outside the model's domain (field of view,
    /// failed inversion, a pixel so far out that its ray is lost to overflow).
    /// Whether `ray` is written on false depends on the model: Brown-Conrady and
    /// the four-coefficient fisheye write the ray (the fisheye clamps it to the
    /// half field of view) when only the field of view refuses it; the pinhole,
    /// the 18-coefficient fisheye, the omnidirectional and the cylindrical model
    /// leave it untouched. A ray that is not finite and of unit length is never
    /// reported as success.
    virtual bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const = 0;

    /// True when the pixel lies in the image (coordinates rounded half away from
    /// zero) and, for the models that need it, maps to a ray.
    virtual bool isValidPixel(const Eigen::Vector2d &pixel) const = 0;

    /// Projects a ray given in the camera's own frame. False when the ray cannot
    /// be projected (behind the camera, outside the field of view); `pixel` and
    /// `jacobian` are then not to be used. `jacobian` (optional) receives
    /// d(pixel)/d(ray) with respect to the ray as passed (not a normalized copy).
    virtual bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
                            Jacobian *jacobian = nullptr) const = 0;

    /// (fx + fy) / 2, pixels.
    virtual double getFocalLength() const = 0;

    /// Image size in pixels as given to the factory.
    virtual void getImageSize(int &width, int &height) const = 0;

    /// Intrinsics describing the model. `fieldOfView` keeps its default and the
    /// rectification rotation is not part of the record: building a camera from
    /// its own parameters reproduces the mapping only for a camera with the
    /// default field of view and no rotation.
    virtual api::CameraIntrinsics getParameters() const = 0;

    /// Rotation R with ray_camera = R * ray_rectified; identity unless the model
    /// carries a rectification rotation (pinhole and cylindrical).
    virtual Eigen::Matrix3d getRectificationRotation() const = 0;

    /// Normalized image point (x / z, y / z) of the pixel's ray. False when
    /// pixelToRay fails or the ray's z is not positive.
    bool pixelToNormalized(const Eigen::Vector2d &pixel, Eigen::Vector2d &normalized) const;

    /// Builds the model selected by `intrinsics.model` and the number of
    /// distortion coefficients:
    ///   0 with 8 coefficients: Brown-Conrady; 0 otherwise: pinhole (0, a single
    ///     0.0, or 3 radial coefficients);
    ///   1 with 18 coefficients: full Kannala-Brandt; 1 otherwise: four-coefficient
    ///     Kannala-Brandt (fewer than 2 values: no distortion; 2 or 3 values: the
    ///     missing ones are 0);
    ///   2: Brown-Conrady (8 coefficients k1, k2, p1, p2, k3, k4, k5, k6);
    ///   3: cylindrical (coefficients ignored);
    ///   4: omnidirectional (6 coefficients k1, k2, skew, xi, p1, p2).
    /// `rectificationRotation` (may be null) is accepted by the pinhole and the
    /// cylindrical models only. Width and height must be positive.
    /// Fatal errors: "x:77" (pinhole coefficients), "x:102" (Brown-Conrady
    /// coefficients), "x:88" (omnidirectional coefficients), "x:97" (xi outside
    /// [0, 1]), "x:137" / "x:530" / "x:161" (rotation given to a Brown-Conrady /
    /// Kannala-Brandt / omnidirectional camera; tested before the coefficients),
    /// "unrecognized camera model %d", and a non-positive image size.
    static std::unique_ptr<Camera> build(const api::CameraIntrinsics &intrinsics, int width, int height,
                                         const Eigen::Matrix3d *rectificationRotation = nullptr);
};

/// Fields and operations common to every model.
class CameraBase : public Camera {
public:
    bool isValidPixel(const Eigen::Vector2d &pixel) const override;
    double getFocalLength() const override;
    void getImageSize(int &width, int &height) const override;
    Eigen::Matrix3d getRectificationRotation() const override;

protected:
    CameraBase(const api::CameraIntrinsics &intrinsics, int width, int height);

    /// The base pixel rule: round(x), round(y) (halves away from zero) inside
    /// [0, width) x [0, height).
    bool isInsideImage(const Eigen::Vector2d &pixel) const;
    /// Sets the skew entry of the camera matrix and recomputes the inverse.
    void setSkew(double skew);
    /// The four intrinsic values of cameraMatrix, model and coefficients.
    api::CameraIntrinsics baseParameters(CameraModel model, std::vector<double> coefficients) const;

    const int width;
    const int height;
    /// K = [fx, s, cx; 0, fy, cy; 0, 0, 1].
    Eigen::Matrix3d cameraMatrix;
    Eigen::Matrix3d inverseCameraMatrix;
};

}  // namespace tracker

#endif
