#ifndef LUMORIX_TRACKER_CAMERA_DEPTH_FRAME_HPP
#define LUMORIX_TRACKER_CAMERA_DEPTH_FRAME_HPP

// Depth attached to a camera image: a 16-bit depth image times a depth scale
// (RGB-D), or a disparity map of a rectified stereo pair interpreted by a
// StereoDisparity. One interface answers both: the depth or 3-D point at a
// camera pixel, the point at a depth-image pixel, and a point cloud of the
// whole image with optional normals.
//
// Points are in the frame of `camera` (x right, y down, z forward), metres.
// Lookups report "no depth" through a negative result and never read outside
// the depth image.
//
// Depth frames come from pools ("depth frame") and are used by one thread at a
// time; the point cloud is computed on first request after each `set`.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters_fwd.hpp"
#include "tracker/camera/camera.hpp"
#include "util/bitmap.hpp"
#include "util/point_cloud.hpp"

namespace tracker {

class Frame;
class StereoDisparity;

class DepthFrame {
public:
    virtual ~DepthFrame() = default;

    /// Prepares the frame for new depth: the image size the depth serves
    /// (camera pixels), metres per 16-bit unit, whether the depth image is
    /// registered to the camera image (`aligned` non-zero; sizes may differ and
    /// are scaled) or belongs to `depthCamera`, and the two IMU-to-camera
    /// transforms (imuToDepthCamera may be null: identity between the two).
    /// Drops the depth data and empties the cached point cloud.
    virtual void set(std::int32_t width, std::int32_t height, double depthScale, std::int32_t aligned,
                     std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera,
                     const Eigen::Matrix4d *imuToCamera, const Eigen::Matrix4d *imuToDepthCamera) = 0;
    /// The depth data: a 16-bit unsigned single-channel depth image when
    /// `source` is null (fatal otherwise), else a disparity map of `source`
    /// (not owned; must outlive the use).
    virtual void setDepthSource(std::shared_ptr<util::Bitmap> depth, StereoDisparity *source) = 0;
    /// Distance in metres from the camera centre to the surface seen at the
    /// camera pixel; negative when there is none.
    virtual float getDepth(const Eigen::Vector2f &pixel) const = 0;
    /// The 3-D point seen at the camera pixel and its squared distance;
    /// negative (point not written) when there is none. Unaligned depth is
    /// searched along the pixel's epipolar line in the depth image.
    virtual float getPoint(const Eigen::Vector2f &pixel, Eigen::Vector3f &point) const = 0;
    /// Points of every `pointCloudStride`-th depth pixel within the distance
    /// window, with normals when asked; cached until the next `set`.
    virtual std::shared_ptr<util::PointCloud> getPointCloud() = 0;
    virtual bool hasDepth() const = 0;
    virtual std::shared_ptr<const Camera> getCamera() const = 0;
    virtual std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const = 0;
    virtual double getDepthScale() const = 0;
    virtual std::shared_ptr<const Camera> getDepthCamera() const = 0;
    /// As getPoint at an integer camera pixel, read at the matching depth pixel
    /// (no epipolar search); the point is written only when there is one.
    virtual void getPointAt(std::int32_t x, std::int32_t y, Eigen::Vector3f &point) const = 0;
    /// The point at a depth-image pixel and its squared distance; negative when none.
    virtual float getDepthAt(std::int32_t x, std::int32_t y, Eigen::Vector3f &point) const = 0;

    /// A new depth frame without depth, reading the point-cloud and
    /// triangulation settings from `parameters` (which must outlive it).
    static std::unique_ptr<DepthFrame> create(const odometry::Parameters &parameters);
};

/// Attaches stereo depth to frame sets that carry a rectified pair.
class DepthFrameFactory {
public:
    virtual ~DepthFrameFactory() = default;
    /// When frame 0 has no depth frame yet, frames 0 and 1 both have a bitmap
    /// and frame 0 holds a rectified pair's disparity-to-depth matrix: computes
    /// the disparity of frames 0 and 1 and attaches it to frame 0 as a pooled
    /// depth frame. Otherwise nothing happens.
    virtual void attachStereoDepth(const std::vector<Frame *> &frames) = 0;

    static std::unique_ptr<DepthFrameFactory> build(const odometry::Parameters &parameters);
};

}  // namespace tracker

#endif
