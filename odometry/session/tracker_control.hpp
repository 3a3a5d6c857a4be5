#ifndef LUMORIX_ODOMETRY_TRACKER_CONTROL_HPP
#define LUMORIX_ODOMETRY_TRACKER_CONTROL_HPP

// The odometry's owner of the feature trackers and the record the descriptor
// tracker writes.
//
// For each frame set the control picks the tracker (the optical-flow tracker,
// or the descriptor tracker for sets that carry ORB or FREAK descriptors),
// builds it on first need, hands it a motion prediction from the VIO state,
// collects the tracks and tells from the tracked rays whether the camera
// stands still: the rays of every camera are compared with those of the last
// frame that counted as moving, and the camera is still when enough of them
// turned by at most `visualStationarityMaxAngle` degrees.
//
// Used by the one thread that processes the session's samples.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/tracks/tracker_output.hpp"
#include "tracker/descriptor_records.hpp"
#include "tracker/records/descriptor_observation.hpp"
#include "tracker/records/feature.hpp"

namespace tracker {
class Frame;
class FrameSet;
}  // namespace tracker

namespace odometry {

class VioAdapter;
struct DebugAPI;
struct Parameters;

class TrackerControl {
public:
    /// One observation slot of a feature and the two slots of a feature
    /// (records shared with the SLAM input).
    using DescriptorRef = slam::DescriptorRef;
    using FeatureDescriptors = slam::FeatureDescriptors;

    /// The tracks of one frame set, their descriptors and the control's
    /// motion flags.
    using Output = TrackerOutput;

    /// A track's unit ray in its camera's coordinates.
    struct TrackRay {
        std::int32_t id = 0;
        Eigen::Vector3f ray = Eigen::Vector3f::Zero();
    };
    /// One camera's rays, ascending by id, at most one per id.
    using RayList = std::vector<TrackRay>;

    virtual ~TrackerControl() = default;

    /// Tracks one frame set: fills `out` (its lists replaced, the flags
    /// rewritten). `adapter` serves the motion prediction and must be current
    /// for this frame set.
    virtual void apply(const VioAdapter &adapter, std::shared_ptr<tracker::FrameSet> frameSet, Output &out) = 0;
    /// Drops the track from the optical-flow tracker at its next step; nothing
    /// before that tracker exists.
    virtual void removeTrack(int trackId) = 0;
    /// Stores the hooks (not owned; null disconnects) and hands them to every
    /// tracker, now and when built later.
    virtual void connectDebugAPI(DebugAPI *debugApi) = 0;

    /// The record must outlive the control.
    static std::unique_ptr<TrackerControl> build(const Parameters &parameters);

    /// Whether the rays of `current` (per camera) show the camera standing
    /// still against `reference`: false for an empty reference, for fewer
    /// matched ids than `targetFeatureCount` · `visualStationarityMinMatchRatio`
    /// (none matched included), else whether at least the share
    /// `visualStationarityMinStillRatio` of the matched rays turned by at most
    /// `visualStationarityMaxAngle` degrees.
    static bool visualStationarity(const std::vector<RayList> &reference, const std::vector<RayList> &current,
                                   const Parameters &parameters);

    /// The prediction the trackers get: where `points` of frame `from` appear
    /// in frame `to` (each frame at the previous pose when its flag is
    /// non-zero, else at the current one). A point goes through the track's
    /// triangulated world point, else through its ray at distance
    /// `predictionDepth`; a point that cannot be carried is copied. `predicted`
    /// is replaced, one point per input point in input order.
    static void predictPoints(const VioAdapter &adapter, const Parameters &parameters,
                              const std::vector<tracker::Feature::Point> &points, const std::vector<int> &trackIds,
                              const tracker::Frame *from, const tracker::Frame *to, int fromPrevious, int toPrevious,
                              std::vector<tracker::Feature::Point> &predicted);
};

static_assert(sizeof(slam::DescriptorObservationBase) == 20, "five 4-byte values");

}  // namespace odometry

#endif
