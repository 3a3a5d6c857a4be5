// The SLAM and point-cloud handlers of a session that runs without SLAM,
// depth or lidar processing.

#include "odometry/point_cloud_handler.hpp"
#include "odometry/slam_handler.hpp"

namespace odometry {
namespace {

// Does no SLAM work: each override ignores its inputs and answers with a constant or an empty
// member, so calls can come in any order.
class NullSlamHandler : public SlamHandler {
public:
    bool process(EKF &, TrackStore &, VioAdapter &, ExternalPoseState *, GnssState *, VisualUpdate &, int,
                 SyncedSample &, const std::vector<tracker::Frame *> &, const TrackerControl::Output &, bool,
                 bool *inputQueued) override {
        // The flag is optional, hence the null check; when given it is overwritten, so the caller
        // does not read a stale value.
        if (inputQueued) *inputQueued = false;
        return false;
    }
    const std::vector<MapPoint> &mapPoints() const override { return mapPoints_; }
    const MapPointIndex &mapPointIndex() const override { return index_; }
    std::shared_ptr<const slam::MeshData> latestMesh() const override { return nullptr; }
    bool isAligned() const override { return false; }
    void connectDebugAPI() override {}

private:
    // Stays empty for the handler's whole life; it exists because mapPoints() returns a reference,
    // which needs an object that outlives the call.
    const std::vector<MapPoint> mapPoints_;
    const MapPointIndex index_;
};

// Holds no state, and its empty overrides leave the caller's clouds, frame sets and track output
// exactly as passed in.
class NullPointCloudHandler : public PointCloudHandler {
public:
    void processLidar(const VioAdapter &, LidarBuffer &, util::PointCloud &, int, double,
                      const Eigen::Matrix4d &) override {}
    void colorizeDepthCloud(tracker::FrameSet &, const std::vector<tracker::Frame *> &) override {}
    void computeDepth(tracker::FrameSet &) override {}
    // The feature vector is not cleared either, so entries already in it remain.
    void triangulateTrackPoints(const VioAdapter &, const TrackStore &, const tracker::Camera &,
                                const std::vector<tracker::Frame *> &, tracker::FrameSet &,
                                std::vector<PointFeature> &) override {}
    void attachTrackDepths(tracker::FrameSet &, const std::vector<tracker::Frame *> &,
                           TrackerControl::Output &) override {}
    void connectDebugAPI(DebugAPI *) override {}
};

}  // namespace

// SlamHandler::build also returns this handler, newly made on each call and owned by the caller.
std::unique_ptr<SlamHandler> SlamHandler::buildNull() { return std::make_unique<NullSlamHandler>(); }

std::unique_ptr<PointCloudHandler> PointCloudHandler::buildNull() { return std::make_unique<NullPointCloudHandler>(); }

}  // namespace odometry
