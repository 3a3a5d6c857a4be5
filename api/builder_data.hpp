#ifndef LUMORIX_API_BUILDER_DATA_HPP
#define LUMORIX_API_BUILDER_DATA_HPP

// The record behind lumorix::Vio::Builder. The replay fills `parameters`,
// `cameraScales` and `cameraWidths` itself before it calls build.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumorix/vio.hpp"

struct CommandLineParameters;

namespace api {

using MapNotSavedCallback = std::function<void(const std::string &path, const std::string &message)>;

struct BuilderData : lumorix::Vio::Builder::Data {
    std::string configurationYaml;
    std::string configurationJson;
    std::string calibrationJson;
    std::string recordingFolder;
    /// Moved out by build.
    std::unique_ptr<lumorix::Frontend> frontend;
    /// When set, used as it is: neither configuration text is read.
    std::shared_ptr<CommandLineParameters> parameters;
    /// Width the calibration is scaled to; below 1: not scaled.
    int scaledWidth = -1;
    /// Per camera index: intrinsics scale factor (negative: none given) and
    /// the width of the images the replay delivers (below 1: not given).
    std::vector<double> cameraScales;
    std::vector<int> cameraWidths;
    bool recordingOnly = false;
    lumorix::Vio::MapperCallback mapperCallback;
    lumorix::Vio::AutoExposureCallback autoExposureCallback;
    /// Called with each map file the session's SLAM could not write (the
    /// path, and the message naming the reason, also warned): for the replay
    /// and the dataset runner, which report it to their caller. On the thread
    /// that ends SLAM; not for the public builder.
    MapNotSavedCallback mapNotSavedCallback;
};

/// The builder's record; fatal for a builder that was moved from.
BuilderData &builderData(const lumorix::Vio::Builder &builder);

/// Per calibrated camera, the factor its intrinsics are scaled by (see
/// setCalibrationJSONScaled and the replay's per-camera widths and scales).
/// `calibratedWidths` holds each camera's calibrated imageWidth (below 1: not
/// given). Throws std::runtime_error when a scaled width is set and camera 0
/// has no width.
std::vector<double> cameraScaleFactors(const std::vector<int> &calibratedWidths, int scaledWidth,
                                       const std::vector<double> &cameraScales, const std::vector<int> &cameraWidths);

}  // namespace api

#endif
