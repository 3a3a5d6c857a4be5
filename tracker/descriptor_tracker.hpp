#ifndef LUMORIX_TRACKER_DESCRIPTOR_TRACKER_HPP
#define LUMORIX_TRACKER_DESCRIPTOR_TRACKER_HPP

// Tracks features that arrive with ORB (32-byte) or FREAK (64-byte)
// descriptors: consecutive frame sets are linked by descriptor matching around
// the motion prediction, overlapping frames of a set by stereo matching along
// the epipolar curve; continued tracks are screened by the RANSAC pipeline and
// the track count is kept within a budget by spatially balanced culling. Every
// output observation carries its descriptor.
//
// One thread at a time; every call runs to completion before the next.

#include <cstdint>
#include <memory>
#include <vector>

#include "parameters/parameters_fwd.hpp"
#include "tracker/descriptor_records.hpp"
#include "tracker/records/feature.hpp"
#include "tracker/records/overlap_rect.hpp"

namespace odometry {
struct DebugAPI;
struct FrameVisualization;
}  // namespace odometry

namespace tracker {

class Frame;

class DescriptorTracker {
public:
    virtual ~DescriptorTracker();

    /// One frame step over the frame set's tracker frames. `output` is written
    /// (the caller empties it); `visualization` may be null.
    virtual void track(const std::vector<Frame *> &frames, const PredictFunction &predict, double time,
                       std::int32_t frameNumber, DescriptorTrackerOutput &output,
                       odometry::FrameVisualization *visualization) = 0;

    /// Hooks that receive the tracks updated in each frame step when
    /// publishTracksToDebugApi is on; null disconnects.
    virtual void connectDebugAPI(odometry::DebugAPI *debugApi) = 0;

    /// `kind` 1: ORB, 2: FREAK; anything else is fatal. `parameters` must
    /// outlive the tracker; `overlaps` is copied.
    static std::unique_ptr<DescriptorTracker> build(std::int32_t kind, bool bucketedCulling,
                                                    const std::vector<OverlapRect> &overlaps,
                                                    const odometry::Parameters &parameters);
};

}  // namespace tracker

#endif
