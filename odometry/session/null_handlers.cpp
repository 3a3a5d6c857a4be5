// The SLAM handler of a session that runs without SLAM.

#include "odometry/session/slam_handler.hpp"

namespace odometry {
namespace {

// Stands in wherever a SlamHandler is required, so callers need no null checks: it ignores its
// inputs and reports no map, no mesh and no alignment.
class NullSlamHandler : public SlamHandler {
public:
    bool process(EKF &, TrackStore &, VioAdapter &, ExternalPoseState *, GnssState *, VisualUpdate &, int,
                 SyncedSample &, const std::vector<tracker::Frame *> &, const TrackerControl::Output &, bool,
                 bool *inputQueued) override {
        // Written on every call, so a caller never reads a stale value from its own flag.
        if (inputQueued) *inputQueued = false;
        return false;
    }
    const std::vector<MapPoint> &mapPoints() const override { return mapPoints_; }
    const MapPointIndex &mapPointIndex() const override { return index_; }
    std::shared_ptr<const slam::MeshData> latestMesh() const override { return nullptr; }
    bool isAligned() const override { return false; }
    void connectDebugAPI() override {}

private:
    // Real members because the accessors return references; being const, they stay empty.
    const std::vector<MapPoint> mapPoints_;
    const MapPointIndex index_;
};

}  // namespace

std::unique_ptr<SlamHandler> SlamHandler::buildNull() { return std::make_unique<NullSlamHandler>(); }

}  // namespace odometry
