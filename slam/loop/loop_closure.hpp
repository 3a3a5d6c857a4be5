#ifndef LUMORIX_SLAM_LOOP_CLOSURE_HPP
#define LUMORIX_SLAM_LOOP_CLOSURE_HPP

// The place-recognition, relocalisation, loop-closure, point-cloud
// registration and AprilTag components that the SLAM pipeline drives: place
// recognition (slam/loop/re_recognition.hpp), loop-closure optimisation and the
// localizers (slam/loop/), AprilTag detection (slam/apriltag/) and point-cloud
// registration (slam::ICP, slam/icp/icp.hpp). Tests inject scripted components
// through the pipeline's factory seam (slam/pipeline/sync_slam.hpp).
//
// Single-threaded: every component is used from the SLAM thread only.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "parameters/parameters_fwd.hpp"
#include "slam/records/debug_publisher.hpp"
#include "slam/icp/icp.hpp"
#include "slam/loop/re_recognition.hpp"
#include "slam/map/map_records.hpp"
#include "util/point_cloud.hpp"
#include "util/transform.hpp"

namespace tracker {
class FrameSet;
}

namespace slam {

class Map;
class MapSearch;
class Deduplicator;

/// Whole-map localization of the pending key frame in one shot
/// (slam/loop/single_shot_localizer.cpp): whole-map place recognition, then
/// the key frame takes the recognised pose as its map and VIO pose (with a VIO
/// prior) and its new map points are placed from their depths. Without
/// matches nothing changes.
class Localizer {
public:
    virtual ~Localizer() = default;
    virtual bool localize(Map &map, const Camera &camera, ReRecognition::Result &result) = 0;
    /// The place recognition's debug image.
    virtual cv::Mat debugImage(const cv::Mat &image) = 0;

    /// `reRecognition` must outlive the localizer.
    static std::unique_ptr<Localizer> create(ReRecognition &reRecognition);
};

/// Closes a loop between the current key frame and a target and applies it
/// to the map (slam/loop/loop_closure_optimizer.cpp).
class LoopClosureOptimizer {
public:
    virtual ~LoopClosureOptimizer() = default;
    /// Optimises every key frame of the map (pending included) with the
    /// cameras fixed, against the landmarks, through the checks below; writes
    /// the result back when they pass. `keyFrame` is not used.
    virtual bool optimizeLandmarks(Map &map, const KeyFrame &keyFrame,
                                   DebugPublisher::CurrentLoopClosureStats &stats) = 0;
    /// Optimises the chain of key frames from `current` back to `target` (or
    /// to the first id gap above `maxChainIdGap`, 0 = none) against the fixed
    /// old side: with `icpPose` the current key frame is held there, else the
    /// chain observes the matched old map points (trainIdx; queryIdx the
    /// current key frame's point), which the old key frames that saw them
    /// (fixed) place in the same problem. The result must pass the
    /// optimizer, the tilt against the VIO's gravity, the odometry-link
    /// residuals and, with landmarks, the landmark inlier count; then, with
    /// `apply`, it is written back and the matched points merged, and each
    /// moved key frame's VIO pose (its absolute prior in later optimizations)
    /// takes the key frame's shift and heading change, keeping its tilt, so
    /// that a bundle adjustment after the closure does not pull the chain back
    /// onto the drifted trail. A failed check leaves the map untouched. A
    /// chain that runs out of key frames is fatal "%sdetached loop closure"
    /// ("ICP:    " or "Sparse: ").
    virtual bool optimizeLoopClosure(Map &map, KeyFrame &current, const KeyFrame &target, const util::SE3 *icpPose,
                                     const std::vector<cv::DMatch> &matches, bool apply, int maxChainIdGap,
                                     DebugPublisher::CurrentLoopClosureStats &stats) = 0;

    static std::unique_ptr<LoopClosureOptimizer> create(Deduplicator &deduplicator,
                                                        const odometry::Parameters &parameters,
                                                        DebugPublisher *debug);
};

/// Localization against AprilTag landmarks (slam/loop/landmark_localizer.cpp):
/// on the first success the whole map moves rigidly so that the pending key
/// frame agrees with its first landmark observation; every call then runs the
/// landmark optimization. Consecutive failed optimizations count towards
/// `landmarkMaxFailures`; shouldReset then answers true once and the localizer
/// starts over (not localized) with the cleared map.
class LandmarkLocalizer {
public:
    virtual ~LandmarkLocalizer() = default;
    virtual bool isLocalized() const = 0;
    virtual bool localize(Map &map, ReRecognition::Result &result) = 0;
    /// True asks the pipeline to clear the map.
    virtual bool shouldReset(Map &map) = 0;

    static std::unique_ptr<LandmarkLocalizer> create(const odometry::SlamParameters &parameters,
                                                     LoopClosureOptimizer &loopClosureOptimizer);
};

/// AprilTag detection into the pending key frame.
class AprilTag {
public:
    virtual ~AprilTag() = default;
    virtual void detect(const tracker::FrameSet &frameSet, Map &map) = 0;

    static std::unique_ptr<AprilTag> create(const odometry::Parameters &parameters, DebugPublisher *debug);
};

}  // namespace slam

#endif
