#ifndef LUMORIX_WRAPPERS_OAK_CALIBRATION_HPP
#define LUMORIX_WRAPPERS_OAK_CALIBRATION_HPP

// Calibration JSON for the VIO, read from the factory calibration an OAK
// device stores: intrinsics, distortion, extrinsics, stereo rectification and
// the board name, which selects the IMU-to-camera transform.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <pybind11/pybind11.h>

#include "wrappers/oak/src/compact_json.hpp"
#include "wrappers/oak/src/configuration.hpp"

namespace lumorix {
namespace daiPlugin {

namespace py = pybind11;

using Matrix4 = std::array<std::array<double, 4>, 4>;

struct ImageSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

/// What the session needs besides the calibration text.
struct DeviceCalibration {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    std::string calibrationJson;
    /// Colour camera (CAM_A) to camera 0, rectification included; the
    /// identity when the colour camera is camera 0 (useColor).
    Eigen::Matrix4d rgbToPrimary = Eigen::Matrix4d::Identity();
    /// The colour camera's intrinsic matrix at colorImageSize.
    Eigen::Matrix3d colorIntrinsics = Eigen::Matrix3d::Identity();
    std::vector<float> colorDistortion;
    ImageSize monoImageSize;
    /// Member name of depthai.MonoCameraProperties.SensorResolution.
    std::string monoSensorResolution;
    ImageSize colorSensorSize;
    /// Member name of depthai.ColorCameraProperties.SensorResolution.
    std::string colorSensorResolution;
    /// The colour images the session receives: the preview with useColor.
    ImageSize colorImageSize;
    /// Metres per unit of the device's depth images.
    double depthScale = 0.001;
};

/// The IMU-to-primary-camera transform: `imuToCameraLeft` when its
/// bottom-right element is not 0 (NaN included), else the board's by name
/// prefix ("BW", "DM" or "OAK-D-S2", "RAE"); an unknown name warns and takes
/// the "BW" one. A caller matrix with a NaN or infinite element throws
/// std::runtime_error (kErrorPrefix).
Eigen::Matrix4d boardImuToCamera(const std::string &boardName, const Matrix4 &imuToCameraLeft);

/// Writes the members "model":"brown-conrady" and "distortionCoefficients"
/// with exactly eight numbers: the first eight, zeros for missing ones. Warns
/// when fewer than eight are given, or when a coefficient beyond the eighth is
/// not 0.
void writeDistortionCoefficients(CompactJson &json, const std::vector<float> &coefficients);

/// A 4x4 matrix as an array of four rows.
void matrixJson(CompactJson &json, const Eigen::Matrix4d &m);

/// A depthai n x n matrix (3 or 4) as a 4x4, each number read as a float; the
/// last column above the diagonal corner is multiplied by `scale` (0.01 turns
/// the device's centimetres into metres); identity outside the n x n block.
/// Anything but a sequence of n sequences of n numbers finite as floats throws
/// std::runtime_error (kErrorPrefix) "device calibration, <source>: ..." with
/// the row and column.
Eigen::Matrix4d matrixFromList(const py::handle &list, float scale, int n, const std::string &source);

/// Reads the device calibration (device.readCalibration()) and builds the
/// calibration JSON: {"cameras":[...],"auxiliary":[colour camera],"imuToGnss":[...]},
/// "auxiliary" only without useColor, "imuToGnss" only when set. On boards
/// flagged isRae the colour resolution is "720p", which no lookup knows: the
/// call fails there with "invalid or unsupported color input resolution 720p".
/// Throws std::runtime_error (kErrorPrefix); Python errors raised inside the
/// device's calls propagate.
///
/// What the device returns is checked before it is used, and a refusal reads
/// "device calibration, camera <socket>, <call>: <field> ..." (extrinsics:
/// "cameras <from> and <to>, ..."; the board name: "eepromToJson(): ..."):
/// matrices of the wrong shape, entries that are no number or not finite as a
/// float, extrinsics and rectification rotations that are not rigid,
/// distortion coefficients that are no number (the first eight also finite),
/// focal lengths outside 1/100 to 100 times the image size along their axis and
/// principal points more than 100 image sizes off, for every camera read:
/// the colour camera (CAM_A) in every configuration but on isRae boards. A
/// board name that is not a text is refused when the board table is consulted
/// (no caller imuToCameraLeft).
DeviceCalibration buildCalibrationJson(const Configuration &config, const Matrix4 &imuToCameraLeft,
                                       const py::object &device);

}  // namespace daiPlugin
}  // namespace lumorix

#endif
