#ifndef LUMORIX_WRAPPERS_OAK_CONFIGURATION_HPP
#define LUMORIX_WRAPPERS_OAK_CONFIGURATION_HPP

// The settings record of the OAK (DepthAI) plugin. Plain data: the pipeline
// copies it, the session copies it again.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "lumorix/types.hpp"

namespace lumorix {
namespace daiPlugin {

/// Plugin and VIO configuration variables.
struct Configuration {
    bool useStereo = true;
    /// Forced on by the pipeline when a mapper callback or aprilTagPath is given.
    bool useSlam = false;
    /// Track features on the device's vision processor.
    bool useFeatureTracker = true;
    bool fastVio = false;
    bool forceRectified = false;
    bool forceUnrectified = false;
    bool useColor = false;
    bool useGrayDepth = false;
    std::string mapSavePath;
    std::string mapLoadPath;
    bool useVioAutoExposure = false;
    std::string aprilTagPath;
    bool meshRectification = false;     // deprecated, read nowhere
    bool depthScaleCorrection = false;  // deprecated, read nowhere
    bool extendedDisparity = false;
    /// IMU batching off (batch threshold and maximum batch reports 0).
    bool fastImu = false;
    bool useReaderThread = true;      // deprecated, read nowhere
    std::uint32_t imuFrequencyHz = 0;  // deprecated: a non-zero value only warns
    std::uint32_t accFrequencyHz = 500;
    std::uint32_t gyroFrequencyHz = 400;
    bool ensureSufficientUsbSpeed = true;
    bool silenceUsbWarnings = false;
    std::uint32_t monoQueueSize = 8;
    std::uint32_t depthQueueSize = 20;
    std::uint32_t imuQueueSize = 50;
    /// With useSlam and useFeatureTracker, one full image in every N frames is
    /// passed on for SLAM; must be above 0 when useSlam is set.
    std::int32_t keyframeCandidateEveryNthFrame = 6;
    /// Mono camera resolution, "400p" or "800p".
    std::string inputResolution = "400p";
    std::string recordingFolder;
    bool recordingOnly = false;
    /// No camera nodes and no VIO, only the IMU (for recording).
    bool disableCameras = false;
    /// IMU-to-GNSS-antenna offset written into the calibration; shared by copies.
    std::shared_ptr<Vector3d> imuToGnss;
    /// Extra VIO configuration keys and values, written into the generated
    /// configuration after a check that they cannot break its lines. The keys
    /// "isRae" and "useRaeBackCameras" are plugin switches instead.
    std::map<std::string, std::string> internalParameters;
};

}  // namespace daiPlugin
}  // namespace lumorix

#endif
