#ifndef LUMORIX_ODOMETRY_LIDAR_POINT_CLOUD_HPP
#define LUMORIX_ODOMETRY_LIDAR_POINT_CLOUD_HPP

// One lidar sweep turned into the point cloud of a key frame: points outside
// the range window and the exclusion sector are dropped, columns are thinned
// by `lidarPointStride`, normals are fitted on the Hesai grid when
// `lidarNormalsEnabled`, and every point is de-skewed: moved from the lidar
// frame at its own capture time into the key frame's camera frame with the
// IMU pose interpolated from the filter's pose trail.
//
// Sample layout: a Hesai PandarXT-32 sample (model 2) is a grid of 32 rows
// (channels) by 2000 columns stored column by column (index = row + 32 col,
// missing returns present as invalid points); any other model is one row of
// unorganised points.
//
// De-skewing evaluates the pose once per 0.5 ms of point time, 0.25 ms after
// the first point of that span, so a point is off by at most its speed times
// 0.25 ms. Called on the thread that processes samples; no state of its own.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters_fwd.hpp"
#include "util/lidar_sample.hpp"
#include "util/point_cloud.hpp"

namespace odometry {

class VioAdapter;

/// Scratch storage reused between calls (the caller keeps one per thread).
struct LidarScratch {
    /// A kept point before de-skewing, lidar frame.
    struct Record {
        Eigen::Vector3f position = Eigen::Vector3f::Zero();
        double time = 0.0;
        float intensity = 0.0f;
        Eigen::Vector3f normal = Eigen::Vector3f::Zero();
        /// Index in the sample, to order points of equal time.
        std::uint32_t index = 0;
    };
    std::vector<Record> records;
    std::vector<Eigen::Vector3f> neighbours;
};

/// Fills `out` (emptied first) with the points of `sample` in the camera frame
/// whose world-to-camera matrix is `worldToCamera`, using the lidar's
/// `calibration` and the pose trail of `adapter` (which needs at least one
/// trail pose). Normals for a model other than Hesai are fatal ("Point cloud
/// normal computation only supported for HESAI lidar."). Points whose time
/// precedes the oldest trail pose are dropped; at the first point past the
/// current pose the warning "Lidar times past current pose time" is printed and
/// the rest of the sweep is dropped. `out.centroid` is left zero.
void lidarToPointCloud(const util::LidarSample &sample, const Eigen::Matrix4d &worldToCamera, util::PointCloud &out,
                       const LidarCalibration &calibration, const VioAdapter &adapter, const Parameters &parameters,
                       LidarScratch &scratch);

/// The unit normal of the plane through `points` (the centre included), by the
/// smallest singular direction of their scatter, turned to face the sensor
/// origin as seen from `centre`. False with fewer than 5 points.
bool fitPlaneNormal(const Eigen::Vector3f &centre, const std::vector<Eigen::Vector3f> &points,
                    Eigen::Vector3f &normal);

}  // namespace odometry

#endif
