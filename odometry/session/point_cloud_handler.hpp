#ifndef LUMORIX_ODOMETRY_POINT_CLOUD_HANDLER_HPP
#define LUMORIX_ODOMETRY_POINT_CLOUD_HANDLER_HPP

// Point clouds and per-track depths that the odometry derives from depth
// images and lidar: stereo or depth-frame depth of a frame set, depths of the
// primary camera's tracks, colours of a frame set's depth cloud, the de-skewed
// lidar cloud of a key frame, and the session's per-frame point list rebuilt
// from triangulated tracks.
//
// The session owns the handler and calls attachTrackDepths and
// triangulateTrackPoints; the SLAM handler calls computeDepth,
// colorizeDepthCloud and processLidar. Used by the one thread that processes
// the session's samples.

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/session/tracker_control.hpp"
#include "slam/records/slam.hpp"

namespace tracker {
class Camera;
class Frame;
class FrameSet;
}  // namespace tracker
namespace util {
struct LidarSample;
struct PointCloud;
}  // namespace util

namespace odometry {

class TrackStore;
class VioAdapter;
struct DebugAPI;
struct Parameters;
struct PointFeature;

using LidarBuffer = std::vector<std::shared_ptr<util::LidarSample>>;

class PointCloudHandler {
public:
    virtual ~PointCloudHandler() = default;
    /// The lidar cloud of the key frame at time t (negative: the newest
    /// buffered sample) in the coordinates of the key-frame camera whose
    /// world-to-camera matrix is `worldToCamera`; `out` is emptied first. The
    /// used sample and the older ones are removed from `buffer`.
    virtual void processLidar(const VioAdapter &adapter, LidarBuffer &buffer, util::PointCloud &out,
                              int frameNumber, double t, const Eigen::Matrix4d &worldToCamera) = 0;
    /// Colours the frame set's depth cloud from its colour image.
    virtual void colorizeDepthCloud(tracker::FrameSet &frameSet, const std::vector<tracker::Frame *> &frames) = 0;
    /// Stereo depth of the frame set, or depth frames made from its tracker frames.
    virtual void computeDepth(tracker::FrameSet &frameSet) = 0;
    /// Rebuilds `points` from the triangulated tracks of the newest store
    /// entry in camera 0.
    virtual void triangulateTrackPoints(const VioAdapter &adapter, const TrackStore &store,
                                        const tracker::Camera &camera, const std::vector<tracker::Frame *> &frames,
                                        tracker::FrameSet &frameSet, std::vector<PointFeature> &points) = 0;
    /// Depths of the primary camera's tracks from the frame set's depth frame.
    virtual void attachTrackDepths(tracker::FrameSet &frameSet, const std::vector<tracker::Frame *> &frames,
                                   TrackerControl::Output &trackerOutput) = 0;
    /// Stores the hooks (not owned; null disconnects).
    virtual void connectDebugAPI(DebugAPI *debugApi) = 0;

    /// The handler over `parameters` (which must outlive it).
    static std::unique_ptr<PointCloudHandler> build(const Parameters &parameters);
};

/// The map points projected into every tracker frame at the current pose:
/// `out` gets one list per frame, in frame order, with one pixel per map point
/// ((-1, -1) where the point does not project).
void projectMapPoints(const VioAdapter &adapter, const std::vector<tracker::Frame *> &frames,
                      const std::vector<slam::Slam::Result::MapPoint> &mapPoints,
                      std::vector<std::vector<Eigen::Vector2f>> &out);

}  // namespace odometry

#endif
