#ifndef LUMORIX_ODOMETRY_SLAM_HANDLER_HPP
#define LUMORIX_ODOMETRY_SLAM_HANDLER_HPP

// The bridge between the filter session and SLAM: picks key-frame candidates
// among the processed frames, submits them to SLAM after a delay, takes the
// results back, keeps the SLAM map points (in odometry coordinates) and the
// newest mesh, aligns the session's coordinate transformer, and drives the
// point-cloud handler for depth and lidar clouds.
//
// The session calls `process` once per sample with a frame set and reads the
// map points, their index, the mesh and the aligned flag afterwards. Used by
// the one thread that processes the session's samples.

#include <memory>
#include <unordered_map>
#include <vector>

#include "odometry/session/point_cloud_handler.hpp"
#include "odometry/session/tracker_control.hpp"
#include "slam/records/slam.hpp"

namespace reconstruction {
struct Mesh;
}
namespace tracker {
class Frame;
}

namespace odometry {

class CoordinateTransformer;
class EKF;
class ExternalPoseState;
class GnssState;
class PointCloudHandler;
class TrackStore;
class VioAdapter;
class VisualUpdate;
struct SessionResources;
struct SyncedSample;

class SlamHandler {
public:
    using MapPoint = slam::Slam::Result::MapPoint;
    /// Track id -> position of its map point in mapPoints().
    using MapPointIndex = std::unordered_map<int, int>;

    /// One frame's SLAM step. `externalPoseState` and `gnssState` are null
    /// when the session has none; `trackingStatus` is the back-end status (0,
    /// 2 or 3); `mayBeCandidate` is the session's permission to take this
    /// frame as a key-frame candidate; `*inputQueued` is cleared and set when
    /// the frame was queued. True when a SLAM result was applied.
    virtual bool process(EKF &ekf, TrackStore &store, VioAdapter &adapter, ExternalPoseState *externalPoseState,
                         GnssState *gnssState, VisualUpdate &visualUpdate, int trackingStatus, SyncedSample &sample,
                         const std::vector<tracker::Frame *> &frames, const TrackerControl::Output &trackerOutput,
                         bool mayBeCandidate, bool *inputQueued) = 0;
    /// Map points of the last applied result, odometry coordinates.
    virtual const std::vector<MapPoint> &mapPoints() const = 0;
    virtual const MapPointIndex &mapPointIndex() const = 0;
    /// The newest mesh SLAM returned; empty until one came.
    virtual std::shared_ptr<const reconstruction::Mesh> latestMesh() const = 0;
    /// The last applied result was aligned with the map.
    virtual bool isAligned() const = 0;
    /// Reads the debug hooks from the session resources.
    virtual void connectDebugAPI() = 0;
    virtual ~SlamHandler() = default;

    /// The handler of a session: keeps references to the resources, the
    /// transformer and the point-cloud handler, which outlive it. With
    /// `useSlam` it makes the SLAM back end (through the resources'
    /// `slamFactory` when set); without, it only drives the point-cloud
    /// handler and `process` always returns false.
    static std::unique_ptr<SlamHandler> build(SessionResources &resources, CoordinateTransformer &transformer,
                                              PointCloudHandler &pointCloudHandler);
};

/// The uncertainty of filter pose j relative to pose i (indices as the
/// filter's: -1 the current pose): C, pose j's position and quaternion
/// conditioned on pose i, as [s·I | C_pp] with s the Frobenius norm of C's
/// quaternion block and C_pp its position block.
Eigen::Matrix<double, 3, 6> relativePoseUncertainty(const EKF &ekf, int i, int j);

/// How the VIO pose prior of SLAM's map optimisation (the primary camera's
/// pose; its position error and its rotation error, both in the camera's
/// axes) changes with the filter's pose (IMU position, then its world-to-IMU
/// quaternion (w, x, y, z) `q`), at that pose: the rows of the position error,
/// then of the rotation error.
Eigen::Matrix<double, 6, 7> vioPriorJacobian(const Eigen::Vector4d &q, const Eigen::Matrix4d &imuToCamera);

/// The filter's covariance of trail pose i (-1 the current pose) as the VIO
/// pose prior measures it: J Sigma J^T with J = vioPriorJacobian.
Eigen::Matrix<double, 6, 6> vioPoseCovariance(const EKF &ekf, int i, const Eigen::Matrix4d &imuToCamera);

/// The SLAM handler's lidar buffer step: appends the samples whose model is
/// `modelFilter` (negative: every sample), then drops from the front the
/// samples that start before `oldestTime` (when `hasOldest`) and those beyond
/// the newest 15.
void bufferLidarSamples(LidarBuffer &buffer, const std::vector<std::shared_ptr<util::LidarSample>> &samples,
                        int modelFilter, bool hasOldest, double oldestTime);

}  // namespace odometry

#endif
