#ifndef LUMORIX_UTIL_LIDAR_SAMPLE_HPP
#define LUMORIX_UTIL_LIDAR_SAMPLE_HPP

// One lidar scan as it travels from the SDK interface or the replay to the
// odometry (pooled, shared). Default value all zero; copies copy the points.

#include <cstdint>
#include <string>
#include <vector>

namespace util {

/// Lidar model codes (LidarSample::model, the calibration's lidars).
enum class LidarModel : int {
    LIVOX_MID_70 = 0,           // "Livox MID-70"
    OUSTER_OS0_64 = 1,          // "Ouster OS0-64"
    HESAI_PANDAR_XT_32 = 2,     // "Hesai PandarXT-32"
    ROBOSENSE_M1 = 3,           // "RoboSense M1"
    ROBOSENSE_M1_XYZIRT = 4,    // "RoboSense M1 XYZIRT"
};

/// The code of a lidar model name of calibration documents and recordings,
/// compared exactly (case-sensitive, no trimming). An unknown name is fatal:
/// "Unknown lidar model `<name>`.".
int parseLidarModel(const std::string &name);

struct LidarPoint {
    /// Position in metres, lidar frame.
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    /// Time of the point in seconds.
    double time = 0.0;
    /// Reflectivity as the lidar reports it (0 where the model has none).
    float reflectivity = 0.0f;
    float intensity = 0.0f;
    /// Non-zero when the point holds a measurement.
    uint8_t valid = 0;
};

struct LidarSample {
    /// Lidar model code (LidarModel).
    int model = int(LidarModel::LIVOX_MID_70);
    /// Start time of the scan and time of its latest point, seconds.
    double time = 0.0;
    double endTime = 0.0;
    std::vector<LidarPoint> points;
};

}  // namespace util

#endif
