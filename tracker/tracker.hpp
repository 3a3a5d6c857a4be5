#ifndef LUMORIX_TRACKER_TRACKER_HPP
#define LUMORIX_TRACKER_TRACKER_HPP

// The feature tracker: turns the frame sets of a session into feature tracks
// that keep their identity from frame set to frame set.

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tracker/records/feature.hpp"
#include "tracker/records/overlap_rect.hpp"

namespace odometry {
struct DebugAPI;
struct Parameters;
}

namespace tracker {

class FrameSet;

class Tracker {
public:
    /// The input of one `track` call, valid for that call only.
    struct Input {
        /// The current frame set.
        std::shared_ptr<FrameSet> frames;
        /// Overlaps between the tracker frames (may be empty, never null).
        const std::vector<OverlapRect> *overlaps = nullptr;
        /// Motion prediction; the function may be empty.
        const PredictFunction *predict = nullptr;
        /// Camera-to-world transforms of the first tracker frame of the previous
        /// (element 0) and the current (element 1) frame set, from the filter;
        /// null unless upright RANSAC is used.
        const Eigen::Matrix4d *posePrediction = nullptr;
    };

    /// Processes one frame set. The first call only remembers it and leaves
    /// `out` untouched; every later call replaces `out` with the tracks of the
    /// new frame set.
    virtual void track(const Input &input, std::vector<Feature> &out) = 0;
    /// Notes a track for removal: it is dropped at the start of the next
    /// `track` and never output again. Unknown and repeated ids do nothing.
    virtual void removeTrack(int id) = 0;
    /// Stores the debug hooks (not owned; null disconnects) that track lists
    /// are published to. A later call replaces the earlier hooks.
    virtual void connectDebugAPI(odometry::DebugAPI *hooks) = 0;
    virtual ~Tracker() = default;

    /// The KLT tracker over `parameters` (which must outlive it). Its frame
    /// tracker, outlier rejection and statistics are made by the first calls
    /// of `track`.
    static std::unique_ptr<Tracker> build(const odometry::Parameters &parameters);
};

}  // namespace tracker

#endif
