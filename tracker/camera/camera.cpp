/*
 * Selects and constructs a concrete camera model from calibration data, and supplies the behaviour
 * the models share. The factory checks the image size, then dispatches on the model code and, for
 * two of the codes, on the coefficient count. The shared base holds the camera matrix together
 * with its inverse, and the two are always updated as a pair. Conversion to a normalized point is
 * layered on the virtual ray mapping, so it works for each model without an override.
 */
#include "tracker/camera/camera.hpp"

#include <cmath>

#include <Eigen/LU>

#include "tracker/camera/camera_models.hpp"
#include "util/logging.hpp"

namespace tracker {

Camera::~Camera() = default;

bool Camera::pixelToNormalized(const Eigen::Vector2d &pixel, Eigen::Vector2d &normalized) const {
    Eigen::Vector3d ray;
    if (!pixelToRay(pixel, ray)) return false;
    // Wide models can return rays at or behind the image plane, where x / z has no usable meaning.
    // The negated comparison refuses a NaN z as well.
    if (!(ray.z() > 0.0)) return false;
    normalized = Eigen::Vector2d(ray.x() / ray.z(), ray.y() / ray.z());
    return true;
}

std::unique_ptr<Camera> Camera::build(const api::CameraIntrinsics &intrinsics, int width, int height,
                                      const Eigen::Matrix3d *rectificationRotation) {
    // A camera without pixels cannot be validated against or undistorted into;
    // such a size only comes from a broken calibration or frame record.
    LUMORIX_CHECK(width > 0 && height > 0, "camera image size %d x %d is not positive", width, height);
    const std::size_t n = intrinsics.distortionCoefficients.size();
    switch (CameraModel(intrinsics.model)) {
    case CameraModel::PINHOLE:
        // Eight coefficients under the pinhole code mean the rational model, which takes no
        // rotation; three radial ones, for example, go on to the pinhole class.
        if (n == 8) {
            LUMORIX_ASSERT(rectificationRotation == nullptr, 137);
            return std::make_unique<BrownConradyCamera>(intrinsics, width, height);
        }
        return std::make_unique<PinholeCamera>(intrinsics, width, height, rectificationRotation);
    case CameraModel::KANNALA_BRANDT:
        LUMORIX_ASSERT(rectificationRotation == nullptr, 530);
        if (n == 18) return std::make_unique<FullKannalaBrandtCamera>(intrinsics, width, height);
        return std::make_unique<FisheyeCamera>(intrinsics, width, height);
    case CameraModel::BROWN_CONRADY:
        LUMORIX_ASSERT(rectificationRotation == nullptr, 137);
        return std::make_unique<BrownConradyCamera>(intrinsics, width, height);
    case CameraModel::CYLINDRICAL:
        return std::make_unique<CylindricalCamera>(intrinsics, width, height, rectificationRotation);
    case CameraModel::OMNIDIRECTIONAL:
        LUMORIX_ASSERT(rectificationRotation == nullptr, 161);
        return std::make_unique<OmnidirCamera>(intrinsics, width, height);
    }
    // Codes outside the enumeration end here.
    LUMORIX_FATAL("unrecognized camera model %d", int(intrinsics.model));
}

CameraBase::CameraBase(const api::CameraIntrinsics &intrinsics, int width, int height)
    : width(width), height(height) {
    cameraMatrix << intrinsics.focalLengthX, 0.0, intrinsics.principalPointX, 0.0, intrinsics.focalLengthY,
        intrinsics.principalPointY, 0.0, 0.0, 1.0;
    inverseCameraMatrix = cameraMatrix.inverse();
}

// The base constructor leaves the skew at 0, so a model that has one must call this before using
// either matrix.
void CameraBase::setSkew(double skew) {
    cameraMatrix(0, 1) = skew;
    inverseCameraMatrix = cameraMatrix.inverse();
}

// For a width of 640, x = 639.4 rounds to 639 and is inside, while 639.5 rounds to 640 and is
// outside. At the left edge -0.4 rounds to negative zero, which passes, and -0.5 rounds to -1,
// which does not.
bool CameraBase::isInsideImage(const Eigen::Vector2d &pixel) const {
    // std::round rounds halves away from zero; NaN fails every comparison.
    const double rx = std::round(pixel.x());
    const double ry = std::round(pixel.y());
    return rx >= 0.0 && rx < double(width) && ry >= 0.0 && ry < double(height);
}

bool CameraBase::isValidPixel(const Eigen::Vector2d &pixel) const { return isInsideImage(pixel); }

double CameraBase::getFocalLength() const { return (cameraMatrix(0, 0) + cameraMatrix(1, 1)) * 0.5; }

void CameraBase::getImageSize(int &w, int &h) const {
    w = width;
    h = height;
}

Eigen::Matrix3d CameraBase::getRectificationRotation() const { return Eigen::Matrix3d::Identity(); }

// The skew entry of the matrix is not copied, so a skewed model has to carry it in the
// coefficients it passes.
api::CameraIntrinsics CameraBase::baseParameters(CameraModel model, std::vector<double> coefficients) const {
    api::CameraIntrinsics intrinsics;
    intrinsics.focalLengthX = cameraMatrix(0, 0);
    intrinsics.focalLengthY = cameraMatrix(1, 1);
    intrinsics.principalPointX = cameraMatrix(0, 2);
    intrinsics.principalPointY = cameraMatrix(1, 2);
    intrinsics.model = std::int32_t(model);
    intrinsics.distortionCoefficients = std::move(coefficients);
    return intrinsics;
}

}  // namespace tracker
