#ifndef LUMORIX_TRACKER_FRAME_TRACKERS_HPP
#define LUMORIX_TRACKER_FRAME_TRACKERS_HPP

// The frame trackers that do the image work of the tracker: they carry the
// previous frame set's tracks into the current one and detect new corners.
//
//   TrackerLegacy  one primary and optionally one secondary camera, driven
//                  through the frame set's data images (their own optical
//                  flow and detectors)
//   TrackerMulti   any number of cameras with bitmaps, each tracked in its
//                  own pyramid, with second observations matched into
//                  overlapping cameras
//
// `track` gets `tracks` as an element-by-element copy of `previousTracks`
// (frame numbers already set to the current frame set's) and rewrites each
// record's camera indices, statuses and points in place: same count, order,
// ids and ages. `detect` replaces `candidates` with fresh records (id -1) of
// new corners, kept `minSpacing` pixels from the good primary points of
// `previousTracks`. The visualization record may be null. A frame tracker is
// used by one thread at a time.

#include <cstddef>
#include <memory>
#include <vector>

#include "parameters/parameters_fwd.hpp"
#include "tracker/records/feature.hpp"
#include "tracker/tracker.hpp"

namespace odometry {
struct FrameVisualization;
}

namespace tracker {

class FrameSet;

class TrackerLegacy {
public:
    virtual ~TrackerLegacy();
    virtual void track(const Tracker::Input &input, std::shared_ptr<FrameSet> previous,
                       const std::vector<Feature> &previousTracks, std::vector<Feature> &tracks,
                       odometry::FrameVisualization *visualization) = 0;
    virtual void detect(const Tracker::Input &input, const std::vector<Feature> &previousTracks,
                        std::vector<Feature> &candidates, int minSpacing,
                        odometry::FrameVisualization *visualization) = 0;

    /// `frameCount` (1 or 2) is the number of tracker frames of the frame set
    /// that caused the build. `parameters` must outlive the tracker.
    static std::unique_ptr<TrackerLegacy> build(std::size_t frameCount, const odometry::Parameters &parameters);
};

class TrackerMulti {
public:
    virtual ~TrackerMulti();
    virtual void track(const Tracker::Input &input, FrameSet &previous, const std::vector<Feature> &previousTracks,
                       std::vector<Feature> &tracks, odometry::FrameVisualization *visualization) = 0;
    /// Unlike the legacy tracker's, the candidates come unmatched (second
    /// observations NONE, camera -1) in the order they are to be adopted;
    /// `matchCandidates` matches any range of them, so a caller needing a few
    /// new tracks matches only a leading part. A candidate's match does not
    /// depend on which others are matched with it.
    virtual void detect(const Tracker::Input &input, const std::vector<Feature> &previousTracks,
                        std::vector<Feature> &candidates, int minSpacing,
                        odometry::FrameVisualization *visualization) = 0;
    /// Matches candidates [begin, end) of the current frame set (the one
    /// `detect` was given) into overlapping cameras.
    virtual void matchCandidates(const Tracker::Input &input, std::vector<Feature> &candidates, std::size_t begin,
                                 std::size_t end) = 0;

    /// Built with the first frame set that has effective frames: the frame
    /// count and sizes of its tracker frames fix the detectors and their masks
    /// for the session. `overlaps` (not null, may be empty) and `parameters`
    /// must outlive the tracker.
    static std::unique_ptr<TrackerMulti> build(const FrameSet &frames, const std::vector<OverlapRect> *overlaps,
                                               const odometry::Parameters &parameters);
};

}  // namespace tracker

#endif
