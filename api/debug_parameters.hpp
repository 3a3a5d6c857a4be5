#ifndef LUMORIX_API_DEBUG_PARAMETERS_HPP
#define LUMORIX_API_DEBUG_PARAMETERS_HPP

// The session's parameter record: the odometry parameters extended by what
// only the SDK interface reads.

#include <functional>
#include <string>
#include <vector>

#include "api/internal_api.hpp"
#include "api/visualization_settings.hpp"
#include "parameters/parameters.hpp"

namespace api {

struct InternalAPI::DebugParameters : odometry::Parameters {
    lumorix::Vio::MapperCallback mapperCallback;
    lumorix::Vio::AutoExposureCallback autoExposureCallback;
    /// Each map file SLAM could not write (BuilderData::mapNotSavedCallback).
    std::function<void(const std::string &path, const std::string &message)> mapNotSavedCallback;
    /// Mode 2, every switch off; replaced only as a whole block.
    VisualizationSettings visualizationSettings;
    std::string recordingFolder;
    bool recordingOnly = false;
    /// Inputs are recorded only while this is on.
    bool recordInputs = true;
    /// Per calibrated camera: the factor its intrinsics were scaled by.
    std::vector<double> cameraScales;
};

}  // namespace api

#endif
