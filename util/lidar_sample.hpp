#ifndef LUMORIX_UTIL_LIDAR_SAMPLE_HPP
#define LUMORIX_UTIL_LIDAR_SAMPLE_HPP

// One lidar scan as it travels from the SDK interface or the replay to the
// odometry (pooled, shared). Default value all zero; copies copy the points.

#include <cstdint>
#include <vector>

namespace util {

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
    /// Lidar model code: 0 Livox MID-70, 1 Ouster OS0-64, 2 Hesai PandarXT-32,
    /// 3 RoboSense M1, 4 RoboSense M1 XYZIRT.
    int model = 0;
    /// Start time of the scan and time of its latest point, seconds.
    double time = 0.0;
    double endTime = 0.0;
    std::vector<LidarPoint> points;
};

}  // namespace util

#endif
