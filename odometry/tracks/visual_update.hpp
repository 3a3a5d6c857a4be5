#ifndef LUMORIX_ODOMETRY_VISUAL_UPDATE_HPP
#define LUMORIX_ODOMETRY_VISUAL_UPDATE_HPP

// The visual update: corrects the inertial state filter with the feature
// tracks of one camera frame set.
//
// For every candidate track, in an order drawn by score (filter points first),
// a 3-D point is formed: triangulated from the track's stored observations
// against the filter's camera-pose trail, taken from the filter's own extra
// point blocks, or taken from a SLAM map point. The point's reprojection
// residual and its Jacobian against the filter state are gated with the
// filter's Mahalanobis test and applied track by track or stacked in batches.
// Accepted tracks may become points inside the filter state; tracks that fail
// are reported so that the tracker can drop them.
//
// Pixel-valued noise and gate settings are divided by the focal length of the
// frame set's first camera. A gate widened by a rejection stays widened for the
// rest of that call only.
//
// One object serves one odometry session, in the thread that processes its
// samples; it owns the session's one random generator (std::mt19937 seeded
// with `randomSeed`), whose state carries over from frame to frame.

#include <array>
#include <cstddef>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "odometry/tracks/visual_update_stats.hpp"
#include "slam/records/slam.hpp"
#include "tracker/records/feature.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

class EKF;
class TrackStore;
class VioAdapter;
struct DebugAPI;
struct FrameVisualization;
struct Parameters;
struct PointFeature;
struct SlamKeyFrameMatch;
struct VpsSample;

/// Outcome counters of the candidates (kept only with `visualUpdateStatistics`).
struct VisualUpdateStatistics {
    /// Outcome codes:
    ///  0 passed the gate (updated, stacked or turned into a filter point)
    ///  1 too few selected observations
    ///  2 failed in an earlier frame
    ///  3 triangulation failed or the point lies outside the distance window
    ///  4 residual Jacobian failed
    ///  5 rejected by the RMS test
    ///  6 rejected by the chi-square test
    ///  7 not used
    ///  8 anything else, including candidates left when the loop stopped early
    static constexpr int codeCount = 9;
    bool enabled = false;
    int frameCandidates = 0;
    int totalCandidates = 0;
    std::array<int, codeCount> frameCounts{};
    std::array<int, codeCount> totalCounts{};
};

class VisualUpdate {
public:
    using MapPoint = slam::Slam::Result::MapPoint;

    /// `parameters` must outlive the object.
    static std::unique_ptr<VisualUpdate> build(const Parameters &parameters);

    virtual ~VisualUpdate() = default;

    /// Stores the debug object (null disconnects). Its hooks hear of every
    /// track about to form a point, of every track applied by its own filter
    /// update and, through the triangulation, of triangulated points.
    virtual void connectDebugAPI(DebugAPI *debugApi) = 0;

    /// One frame set's inputs to `update`. Every pointer must be set.
    struct FrameInput {
        /// Passed on to the debug hooks only.
        const VioAdapter *adapter = nullptr;
        /// The frame set's frames; camera index c is (*frames)[c]. Must not be empty.
        const std::vector<tracker::Frame *> *frames = nullptr;
        /// This frame's tracker output; the candidates index into it.
        const std::vector<tracker::Feature> *features = nullptr;
        /// The SLAM handler's map points and its index from track id to map
        /// point; map points act as candidates only with `fixedMap` and
        /// `slamVioCouplingMode` 3.
        const std::vector<MapPoint> *mapPoints = nullptr;
        const std::unordered_map<int, int> *slamTrackIndex = nullptr;
        /// Tracks are triangulated on this frame (otherwise only filter-point
        /// and map-point tracks are used, stacked in a batch).
        bool visualUpdateFrame = false;
        /// Only then may tracks become filter points.
        bool trackingGood = false;
        /// When given, one entry per track that formed a point.
        FrameVisualization *visualization = nullptr;
    };

    /// What `update` writes. Every pointer must be set.
    struct FrameOutput {
        /// Cleared, then one entry per track of the first camera whose point
        /// was formed (kind 1 triangulated, 2 filter point, 3 map point, 4
        /// rejected by the gate). The track that reaches a per-frame limit is
        /// applied but not listed.
        std::vector<PointFeature> *results = nullptr;
        /// Indices into the features; reordered in place (the order the tracks
        /// were examined in).
        std::vector<std::size_t> *candidates = nullptr;
        /// Reset, then filled.
        VisualUpdateStats *counts = nullptr;
    };

    /// Updates the filter with one frame set's tracks. `store`: frames[0]
    /// already holds this frame's observations (track intake).
    ///
    /// Afterwards the filter is corrected and its covariance symmetrized, the
    /// store's `used` flags are set and mono tracks' newest depths filled in.
    virtual void update(EKF &ekf, TrackStore &store, const FrameInput &input, const FrameOutput &output) = 0;

    /// The outcome counters (all zero unless `visualUpdateStatistics` is set).
    virtual const VisualUpdateStatistics &statistics() const = 0;

    /// Fuses one visual-positioning sample (odometry/tracks/vps_update.hpp): returns
    /// 0 when a match was applied or the sample had none, 1 when none was
    /// applied, 2 when the sample is too far in time from every stored frame,
    /// 3 when `vpsCameraIndex` names no frame (warned once per object).
    virtual int vpsUpdate(EKF &ekf, const TrackStore &store, const std::vector<tracker::Frame *> &frames,
                          const VpsSample &sample, FrameVisualization *visualization) = 0;

    /// Feeds one SLAM result back into the filter by `slamVioCouplingMode`
    /// (odometry/tracks/slam_result_fusion.hpp), drawing from the session's random
    /// generator. keyFrames: the result's key frames still in the store.
    virtual void updateTrackPoints(EKF &ekf, TrackStore &store, const std::vector<tracker::Frame *> &frames,
                                   const slam::Slam::Result &result,
                                   const std::vector<SlamKeyFrameMatch> &keyFrames) = 0;
};

// ---- candidate ordering, shared with the tests ------------------------------

/// Scoring weight of one candidate track: 1, or 10 for a track SLAM knows in
/// coupling modes 3 and 4; times the mono weight for a track seen by one
/// camera only; divided by the depth term with `scoreByDepth`; times the
/// store's motion score for scoring method 1. Any method other than 1 and 2 is
/// fatal ("invalid scoring method").
float candidateWeight(const TrackStore &store, const tracker::Feature &feature,
                      const std::unordered_map<int, int> &slamTrackIndex, const Parameters &parameters);

/// Weighted draw without replacement: the candidate list becomes the draw
/// order. Each draw takes u = (r1 + r2·2³²) / 2⁶⁴ from two successive raw
/// 32-bit outputs of `rng` and picks the first candidate whose running weight
/// (float) exceeds u·sum; zero weights come last, and once the remaining
/// weights sum to zero or less the rest is taken from the front without
/// consuming random numbers. `weights` are aligned with `candidates` and are
/// permuted; `drawn` is scratch.
void weightedDraw(std::vector<std::size_t> &candidates, std::vector<float> &weights, std::mt19937 &rng,
                  std::vector<std::size_t> &drawn);

/// Fisher-Yates from the back: for i = n - 1 .. 1, swap c[i] with
/// c[rng() mod (i + 1)] (raw 32-bit outputs).
void shuffleCandidates(std::vector<std::size_t> &candidates, std::mt19937 &rng);

}  // namespace odometry

#endif
