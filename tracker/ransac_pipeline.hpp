#ifndef LUMORIX_TRACKER_RANSAC_PIPELINE_HPP
#define LUMORIX_TRACKER_RANSAC_PIPELINE_HPP

// Geometric outlier rejection between two frame sets: every camera pair's
// stereo tracks are checked by stereo PnP (or the upright two-point check),
// every single camera's remaining tracks by a rotation-only model with a
// five-point relative pose as second opinion. Rejected tracks keep their
// record; only their statuses become OUTLIER.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "theia/ransac_settings.hpp"
#include "tracker/records/feature.hpp"
#include "tracker/records/overlap_rect.hpp"

namespace odometry {
struct Parameters;
struct TrackerParameters;
}

namespace tracker {

class Frame;

/// The previous and the current pixels of one camera's observations of a set
/// of tracks, entry i of both being the same track.
struct PointListPair {
    const std::vector<Feature::Point> *previous = nullptr;
    const std::vector<Feature::Point> *current = nullptr;
};

class RansacPipeline {
public:
    struct Result {
        /// 0 none (no acceptable single-camera model), 1 rotation-only,
        /// 2 stereo PnP, 3 five-point, 4 upright two-point.
        std::uint8_t method = 0;
        std::size_t inlierCount = 0;
        /// Per track of the set: 1 inlier, 4 outlier. Written by the
        /// single-camera selection only (empty for method 0).
        std::vector<std::int32_t> flags;
    };

    /// Reads the parameters (which must outlive the pipeline) and reseeds the
    /// calling thread's sample-consensus generator with `ransacSeed`.
    static std::unique_ptr<RansacPipeline> build(const odometry::Parameters &parameters);

    virtual ~RansacPipeline() = default;

    /// Checks the tracks carried from `previousTracks` to `currentTracks`
    /// (index-aligned, same length) and sets the statuses of the rejected
    /// observations of `currentTracks` to OUTLIER. A track's camera indices
    /// index `previousFrames` and `currentFrames` (same length). Of the overlap
    /// records only pairs with frameIndex < otherFrameIndex are used.
    /// `posePrediction`: previous and current camera-to-world transforms of the
    /// first camera, or null. An index outside the frame lists throws
    /// std::out_of_range; statuses written before stay.
    virtual void run(const std::vector<Feature> &previousTracks, std::vector<Feature> &currentTracks,
                     const std::vector<const Frame *> &previousFrames, const std::vector<const Frame *> &currentFrames,
                     const std::vector<OverlapRect> *overlaps, const Eigen::Matrix4d *posePrediction) = 0;

    /// The record of the last single-camera selection or successful stereo check.
    virtual const Result &lastResult() const = 0;
};

/// Settings of one of the tracker's RANSAC stages: the stage's own threshold,
/// failure probability and iteration bounds, the shared seed and inlier ratio.
theia::RansacSettings ransacStageSettings(const odometry::TrackerParameters &p, double errorThreshold,
    double failureProbability, int minIterations, int maxIterations, bool useMle);

}  // namespace tracker

#endif
