#ifndef LUMORIX_WRAPPERS_OAK_RESOLUTION_HPP
#define LUMORIX_WRAPPERS_OAK_RESOLUTION_HPP

// Camera resolutions by name, and the device script that decimates frames for
// SLAM. Pure functions: the DepthAI values are named by their member names
// (resolved through the depthai module by the pipeline).

#include <cstdint>
#include <string>

namespace lumorix {
namespace daiPlugin {

struct MonoResolution {
    std::int32_t width = 0;
    std::int32_t height = 0;
    /// Member of depthai.MonoCameraProperties.SensorResolution ("THE_400_P").
    std::string sensorResolution;
};

struct ColorResolution {
    std::int32_t width = 0;
    std::int32_t height = 0;
    /// Member of depthai.ColorCameraProperties.SensorResolution ("THE_1080_P").
    std::string sensorResolution;
    std::int32_t previewWidth = 0;
    std::int32_t previewHeight = 0;
};

/// "400p" 640 x 400, "800p" 1280 x 800 (exact texts); anything else throws
/// std::runtime_error "... invalid or unsupported mono input resolution <text>".
MonoResolution getMonoResolution(const std::string &text);

/// "4K" 3840 x 2160, "1080p" 1920 x 1080; preview 640 x 360 for mono height 400,
/// 1280 x 720 for 800. Other texts throw "... invalid or unsupported color input
/// resolution <text>"; another height warns "unsuitable mono height" and throws
/// "... cannot find suitable color resolution".
ColorResolution getColorResolution(std::int32_t monoHeight, const std::string &text);

/// Python source for a device Script node: every input frame gives one output
/// with the same sequence number and device time; the first frame and every
/// Nth after it keep their pixels, the others are sent as an empty frame.
std::string frameDecimationScript(std::int32_t everyNthFrame);

}  // namespace daiPlugin
}  // namespace lumorix

#endif
