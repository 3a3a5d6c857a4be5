#ifndef LUMORIX_SLAM_LOOP_RE_RECOGNITION_HPP
#define LUMORIX_SLAM_LOOP_RE_RECOGNITION_HPP

// Place recognition: does the key frame just made show a place the map already
// holds, which old key frame is it, which of the key frame's map points are
// old map points, and where is the key frame really?
//
// The chain: candidate map points (outside the key frame's local map, old
// enough, facing the camera), descriptor matching against them, a first
// loop-closure RANSAC, matches added by reprojection search with its pose, a
// second RANSAC, and votes of the matched old map points for the key frames
// that see them. Each stage has a count threshold; a failure reports a status
// code (1 to 5) to the debug publisher:
//   1 no candidate map points;
//   2 too few matches after the first RANSAC (loopClosureMinInliers);
//   3 too few matches after adding reprojection matches
//     (loopClosureMinReprojectionMatches);
//   4 too few matches after the second RANSAC (loopClosureMinFinalInliers), or
//     its pose finder neither refined nor aligned its pose: with both
//     pnpDlsRefinement and pnpPointSetAlignment off every recognition ends here;
//   5 no key frame has loopClosureMinVotes votes from matches (only key frames
//     at least loopClosureMinTimeGap older than the key frame vote; key frames
//     of a loaded map are on another session's clock and always vote).
// Codes 0, 6 and 7 (attempt begun, optimisation failed, loop closed) are the
// SLAM pipeline's.
//
// Matches are cv::DMatch records: queryIdx = map point of the current key
// frame, trainIdx = the old map point, imgIdx -1, distance = Hamming bits.
//
// Results depend on the map and the key frame only: every workspace is emptied
// before use. The map is never changed.
//
// One call at a time per object, from the SLAM thread; the workspaces are kept
// between calls, so steady use does not allocate.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "parameters/parameters_fwd.hpp"
#include "slam/records/debug_publisher.hpp"
#include "slam/loop/loop_closure_ransac.hpp"
#include "util/transform.hpp"

namespace slam {

class Map;
struct Camera;
struct KeyFrame;

/// Counters and flags of one loop-closure attempt: place recognition writes
/// the first ten fields (with a debug publisher), loop-closure optimisation
/// the rest; the pipeline adds its per-frame closed flag and recorded items.
struct DebugPublisher::CurrentLoopClosureStats {
    struct Item {
        int kind = 0;
        Eigen::Vector3d from = Eigen::Vector3d::Zero();
        Eigen::Vector3d to = Eigen::Vector3d::Zero();
        float value = 0.0f;
        int count = 0;
        bool flag = false;
    };

    /// Map points of the current key frame (all cameras) with descriptors.
    std::uint64_t keyFrameMapPointsWithDescriptors = 0;
    std::uint64_t candidateMapPoints = 0;
    /// Matches after descriptor matching.
    std::uint64_t descriptorMatches = 0;
    /// Matches kept by the first RANSAC.
    std::uint64_t ransacInliers = 0;
    /// Matches after the reprojection matches were added.
    std::uint64_t reprojectionMatches = 0;
    /// Votes of the winning key frame.
    std::uint64_t votes = 0;
    /// Matches kept by the second RANSAC.
    std::uint64_t finalInliers = 0;
    /// Metres between the map positions of the key frame and the winner.
    double votedKeyFrameDistance = 0.0;
    /// The first RANSAC's pose finder refined by PnP / aligned point sets.
    bool pnpRefined = false;
    bool pointSetAligned = false;
    // Written by loop-closure optimisation.
    bool optimizationAttempted = false;
    /// Key frames in the loop chain, anchor included.
    std::uint64_t chainLength = 0;
    bool optimizerFailed = false;
    bool invalidOdometryLinks = false;
    /// Largest tilt found by the tilt check, degrees.
    double tiltDegrees = 0.0;

    // The pipeline's per-frame additions.
    bool closed = false;
    std::vector<Item> items;

    /// Zeroes every field and empties `items`, keeping its storage.
    void reset() {
        std::vector<Item> kept;
        kept.swap(items);
        kept.clear();
        *this = CurrentLoopClosureStats();
        items.swap(kept);
    }
};

class ReRecognition {
public:
    struct Result {
        /// The recognised old key frame, a record of the map searched; null
        /// unless recognition succeeded.
        const KeyFrame *keyFrame = nullptr;
        /// The final matches; empty unless recognition succeeded (exactly when
        /// keyFrame is set).
        std::vector<cv::DMatch> matches;
        /// The first RANSAC; on success a copy of finalRansac.
        LoopClosureRansac::Result ransac;
        LoopClosureRansac::Result finalRansac;
        /// Success came from the reprojection path that starts at the key
        /// frame's own pose, not from descriptor matching.
        bool reprojectionOnly = false;
        /// Map pose of the key frame: its own at the start of every call,
        /// replaced by the estimate on success.
        util::SE3 pose;
        /// Zeroed by every recognition; filled with a debug publisher.
        DebugPublisher::CurrentLoopClosureStats stats;

        /// No key frame, no matches, identity pose, zeroed stats (storage kept).
        void clear() {
            keyFrame = nullptr;
            matches.clear();
            reprojectionOnly = false;
            pose = util::SE3();
            stats.reset();
        }
    };

    virtual ~ReRecognition() = default;

    /// Recognition against the map points outside the key frame's local map
    /// (loop closure and relocalisation). The pipeline passes reprojectFirst
    /// false and matchDescriptors true: reprojectFirst first tries reprojection
    /// search from the key frame's own pose; matchDescriptors runs the
    /// descriptor path.
    virtual void matchMapPointsOutsideLocalMap(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                                               bool reprojectFirst, bool matchDescriptors, Result &result) = 0;
    /// Recognition against every map point with descriptors (single-shot
    /// localization in a loaded map): no local map, time gap or visibility test
    /// for the candidates.
    virtual void matchWholeMap(const Map &map, const KeyFrame &keyFrame, const Camera &camera, Result &result) = 0;
    virtual bool hasDebugOutput() const = 0;
    /// The image itself (shares the pixels).
    virtual cv::Mat debugImage(const cv::Mat &image) = 0;

    /// `parameters` must outlive the object; `debug` may be null.
    static std::unique_ptr<ReRecognition> create(const odometry::Parameters &parameters, DebugPublisher *debug);
};

}  // namespace slam

#endif
