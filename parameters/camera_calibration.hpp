#ifndef LUMORIX_API_CAMERA_CALIBRATION_HPP
#define LUMORIX_API_CAMERA_CALIBRATION_HPP

// The calibration of one camera as the calibration reader builds it from the
// calibration JSON, and the intrinsics record from which camera models are
// built. Plain records: no invariants are checked here; the camera factory and
// the frame intake check what they use.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace api {

/// One camera's intrinsics. A negative focal length or principal point means
/// "not given"; the frame intake then takes the value from elsewhere.
struct CameraIntrinsics {
    /// Focal lengths in pixels.
    double focalLengthX = -1.0;
    double focalLengthY = -1.0;
    /// Principal point in pixels.
    double principalPointX = -1.0;
    double principalPointY = -1.0;
    /// Camera model code: 0 pinhole, 1 Kannala-Brandt, 2 Brown-Conrady,
    /// 3 cylindrical, 4 omnidirectional. Calibration names map as "pinhole" 0,
    /// "kannala-brandt4" and "kannala-brandt18" 1, "brown-conrady" 2, "omnidir" 4;
    /// the cylindrical model has no calibration name.
    std::int32_t model = 0;
    /// Model coefficients in the order the calibration gives them.
    std::vector<double> distortionCoefficients;
    /// Field of view in degrees, used by the Kannala-Brandt, omnidirectional
    /// and cylindrical models. The calibration JSON never sets it.
    float fieldOfView = 180.0f;
};

/// One calibrated camera: where it sits relative to the IMU, its intrinsics,
/// the image width they refer to and its rolling-shutter timing.
struct CameraCalibration {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    /// Maps points from IMU coordinates to this camera's coordinates. All zero
    /// until the calibration reader sets it.
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();
    CameraIntrinsics intrinsics;
    /// Width in pixels of the images the intrinsics refer to; -1 when not given.
    int imageWidth = -1;
    /// Their height in pixels; -1 when not given.
    int imageHeight = -1;
    /// Rolling-shutter readout time in seconds (0 for a global shutter).
    double shutterRollTimeSeconds = 0.0;
    /// Rolling-shutter readout direction.
    bool rollingShutterLeftToRight = false;
};

}  // namespace api

#endif
