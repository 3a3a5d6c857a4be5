#ifndef LUMORIX_TRACKER_CAMERA_FRAME_CAMERA_INFO_HPP
#define LUMORIX_TRACKER_CAMERA_FRAME_CAMERA_INFO_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "tracker/records/overlap_rect.hpp"

namespace tracker {

/// Rolling-shutter timing of a camera.
struct RollingShutter {
    /// Readout time of one image in seconds; 0 for a global shutter.
    double shutterRollTimeSeconds = 0.0;
    bool rollingShutterLeftToRight = false;
};

/// One camera of a frame-set configuration: the record a frame points to once
/// the configuration has been built on its frame set.
struct FrameCameraInfo {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    /// The frame position this record belongs to.
    std::uint64_t cameraIndex = 0;
    /// Image size in pixels; -1 until known.
    std::int32_t width = -1;
    std::int32_t height = -1;
    /// Maps IMU coordinates into this camera's frame.
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();
    RollingShutter rollingShutter;
    /// Copy of the frame's index list.
    std::vector<std::size_t> indexList;
    /// The frame is an undistorted or rectified copy of another frame.
    bool derived = false;
    /// Position of the frame a derived frame was made from; -1 none.
    std::int32_t sourceFrameIndex = -1;
    /// Overlaps of this frame with other frames, rectangles in the other frame's pixels.
    std::vector<OverlapRect> overlaps;
};

}  // namespace tracker

#endif
