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

#include "odometry/session/tracker_control.hpp"
#include "slam/slam.hpp"

namespace slam {
struct MeshData;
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
    virtual std::shared_ptr<const slam::MeshData> latestMesh() const = 0;
    /// The last applied result was aligned with the map.
    virtual bool isAligned() const = 0;
    /// Reads the debug hooks from the session resources.
    virtual void connectDebugAPI() = 0;
    virtual ~SlamHandler() = default;

    /// The handler of a session: keeps references to the resources, the
    /// transformer and the point-cloud handler, which outlive it.
    static std::unique_ptr<SlamHandler> build(SessionResources &resources, CoordinateTransformer &transformer,
                                              PointCloudHandler &pointCloudHandler);
    /// A handler without SLAM: never a candidate, no map points, no mesh, not aligned.
    static std::unique_ptr<SlamHandler> buildNull();
};

}  // namespace odometry

#endif
