#ifndef LUMORIX_API_CALIBRATION_HPP
#define LUMORIX_API_CALIBRATION_HPP

// The calibration JSON reader and the session's calibrated camera set.

#include <cstddef>
#include <istream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>
#include <nlohmann/json_fwd.hpp>

#include "parameters/camera_calibration.hpp"

struct CommandLineParameters;
namespace odometry {
struct Parameters;
}

namespace api {

using CameraCalibrationList = std::vector<CameraCalibration, Eigen::aligned_allocator<CameraCalibration>>;
using Matrix4dList = std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>>;

/// Reads a calibration document into `parameters`: replaces the camera list,
/// the lidars and imuToOutput (identity when the document has none), sets
/// imuToGnss when given, and sets forceKannalaBrandtModel (never clears it)
/// when camera 0 or 1 is Kannala-Brandt or omnidirectional.
///
/// Document: {"cameras": [camera...], "lidars": [{"imuToLidar", "model"}...],
/// "imuToOutput": 4x4, "imuToGnss": [x, y, z]}; a camera holds "imuToCamera"
/// (4x4), "model" ("pinhole", "kannala-brandt4", "kannala-brandt18",
/// "brown-conrady", "omnidir") and "focalLengthX/Y", optionally "principalPointX/Y",
/// "distortionCoefficients" or "distortionCoefficient" (the latter wins),
/// "imageWidth", "imageHeight", "shutterRollTimeSeconds",
/// "rollingShutterLeftToRight".
/// Unknown keys are ignored; a null or empty "cameras" or "lidars" is none.
///
/// Every camera the reader accepts can be built by the camera factory (no
/// frame input brings focal lengths of its own): what the factory or the
/// frame intake would end the process on is refused here.
///
/// Throws std::runtime_error, leaving `parameters` unchanged: "Malformed
/// calibration.json file." for text that is not JSON, and otherwise
/// "calibration.json: <problem>" naming the camera and the field: a camera
/// without "imuToCamera", "model", "focalLengthX" or "focalLengthY", a
/// "model" none of the five names (the message gives them), a matrix
/// that is missing or not 4x4, a value of the wrong type or not finite, an
/// "imuToCamera" that is not a rigid transform (last row not 0 0 0 1,
/// rotation block not orthonormal within 0.05 on every element of R^T R - I,
/// or a reflection), a focal length that is not positive, a focal length,
/// principal point or coefficient beyond 1e6 in magnitude, a coefficient list
/// the model cannot take (pinhole: 0, 3 or 8 values or the single 0;
/// brown-conrady: 8; omnidir: 6 with xi, the fourth, in [0, 1];
/// Kannala-Brandt: any), "imuToGnss" without exactly three values, an
/// "imageWidth" or "imageHeight" outside the int range or below 1; and "Multiple lidars with the same
/// model are not supported." or "Unknown lidar model `<name>`.".
void parseCalibrationJson(CommandLineParameters &parameters, std::istream &document);

/// The 4x4 matrix under `key` of `object`, rows as arrays of four finite
/// numbers. Throws std::runtime_error "calibration.json: Json has no key:
/// <key>" or "calibration.json: `<key>` must be a 4x4 matrix." (or names the
/// value that is not a finite number).
Eigen::Matrix4d readJsonMatrix4(const nlohmann::json &object, const std::string &key);

/// Intrinsics given with a frame; a negative value means "use the calibrated
/// value".
struct CameraParameters {
    double focalLengthX = -1.0;
    double focalLengthY = -1.0;
    double principalPointX = -1.0;
    double principalPointY = -1.0;
};

/// The session's calibrated cameras. Read-only after construction; any thread
/// may call the accessors.
class Calibration {
public:
    /// Rolling-shutter timing of one camera.
    struct Timing {
        double shutterRollTimeSeconds = 0.0;
        bool rollingShutterLeftToRight = false;
    };

    /// Throws std::out_of_range ("invalid vector subscript") for an index
    /// outside the cameras.
    virtual Eigen::Matrix4d getImuToCamera(std::size_t cameraIndex) const = 0;
    virtual const Matrix4dList &imuToCameras() const = 0;
    virtual const std::vector<Timing> &cameraTimings() const = 0;
    /// Throws std::out_of_range ("invalid vector subscript") for an index
    /// outside the cameras.
    virtual CameraCalibration getCameraCalibration(std::size_t cameraIndex) const = 0;
    virtual ~Calibration() = default;

    /// Builds the camera set and settles in `parameters`, before the odometry
    /// is built: timeShift (the mean with secondCameraTimeShift when that is
    /// not 0, with a warning when only the second camera had one), imuToOutput
    /// (camera 0's imuToCamera with outputCameraPose), and camera 1's
    /// imuToCamera turned about its optical axis with secondCameraUpsideDown.
    /// Positive focal lengths and principal points of camera i are multiplied
    /// by scales[i] (std::out_of_range when scales is shorter than cameras);
    /// with a scale other than 1 the calibrated image width is scaled too and
    /// the height dropped (scaling says nothing of it).
    static std::unique_ptr<Calibration> create(const CameraCalibrationList &cameras, const std::vector<double> &scales,
                                               odometry::Parameters &parameters);
};

/// The image size (width, height; -1 where unknown) that the intrinsics of
/// `camera` scaled by `scale` are for: as calibrated when the scale is 1,
/// else the width scaled and the height unknown (scaling says nothing of it).
std::pair<int, int> scaledImageSize(const CameraCalibration &camera, double scale);

/// The intrinsics for a frame of camera `cameraIndex` of the given size: the
/// frame's values where given, else the calibrated ones, else (principal
/// point only) the image centre. Camera 1's principal point is mirrored with
/// secondCameraUpsideDown. The model and coefficients are the calibrated
/// camera's, always: forcing the Kannala-Brandt model onto a camera calibrated
/// with another model would misread its coefficients. Fatal when no focal
/// length is known: "No focal lengths found. Please provide values in
/// calibration.json." (the reader refuses such cameras: only a caller that
/// builds its own camera list reaches it).
CameraIntrinsics resolveIntrinsics(const Calibration &calibration, const CameraParameters &frame, int width,
                                   int height, std::size_t cameraIndex, const odometry::Parameters &parameters);

}  // namespace api

#endif
