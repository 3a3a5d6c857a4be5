#ifndef LUMORIX_SLAM_LOOP_CLOSURE_HPP
#define LUMORIX_SLAM_LOOP_CLOSURE_HPP

// The place-recognition, relocalisation, loop-closure, point-cloud
// registration and AprilTag components that the SLAM pipeline drives.
//
// The factories below give the null components until those engines are built:
// place recognition finds no match, whole-map localization and loop closure
// fail and no tag is detected. Point-cloud registration (slam::ICP) is built:
// slam/icp/icp.hpp. The pipeline
// treats these answers like any other failure, so a session runs as tracking
// against the local map only. Tests inject scripted components through the
// pipeline's factory seam (slam/sync_slam.hpp).
//
// Single-threaded: every component is used from the SLAM thread only.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "parameters/parameters_fwd.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/icp/icp.hpp"
#include "slam/map_records.hpp"
#include "util/point_cloud.hpp"
#include "util/transform.hpp"

namespace tracker {
class FrameSet;
}

namespace slam {

class Map;
class MapSearch;
class Deduplicator;

/// Counters and recorded items of one loop-closure attempt; the pipeline
/// stores the per-frame closed flag and publishes the items.
struct DebugPublisher::CurrentLoopClosureStats {
    struct Item {
        int kind = 0;
        Eigen::Vector3d from = Eigen::Vector3d::Zero();
        Eigen::Vector3d to = Eigen::Vector3d::Zero();
        float value = 0.0f;
        int count = 0;
        bool flag = false;
    };
    bool closed = false;
    std::vector<Item> items;

    // Loop-closure optimization (written with a debug publisher, except
    // tiltDegrees, written whenever the tilt check runs).
    bool optimizationAttempted = false;
    /// Key frames of the collected chain, anchor included.
    std::uint64_t chainLength = 0;
    bool optimizerFailed = false;
    bool invalidOdometryLinks = false;
    /// Largest tilt against the VIO's gravity found by the check, degrees.
    double tiltDegrees = 0.0;
};

/// Place recognition: map points of the current key frame matched against the
/// map outside its local map.
class ReRecognition {
public:
    struct Result {
        /// The key frame matched, 0 when none. Held as an id: the key frame may
        /// be removed before the result is read.
        int matchedKeyFrameId = 0;
        /// queryIdx the kept map point, trainIdx its duplicate; empty = no match.
        std::vector<cv::DMatch> matches;
        /// Map pose of the current key frame estimated from the matches.
        util::SE3 poseEstimate;

        void clear() {
            matchedKeyFrameId = 0;
            matches.clear();
            poseEstimate = util::SE3();
        }
    };

    virtual ~ReRecognition() = default;
    virtual void matchMapPointsOutsideLocalMap(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                                               bool flag0, bool flag1, Result &result) = 0;
    /// Recognition against every map point with descriptors (single-shot
    /// localization in a loaded map). This default finds nothing.
    virtual void matchWholeMap(const Map &map, const KeyFrame &keyFrame, const Camera &camera, Result &result) {
        (void)map, (void)keyFrame, (void)camera;
        result.clear();
    }
    virtual cv::Mat debugImage(const cv::Mat &image) = 0;

    static std::unique_ptr<ReRecognition> create(const odometry::Parameters &parameters, DebugPublisher *debug);
};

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
    /// matched old map points (trainIdx; queryIdx the current key frame's
    /// point) are fixed and observed by the chain. The result must pass the
    /// optimizer, the tilt against the VIO's gravity, the odometry-link
    /// residuals and, with landmarks, the landmark inlier count; then, with
    /// `apply`, it is written back and the matched points merged. A failed
    /// check leaves the map untouched. A chain that runs out of key frames is
    /// fatal "%sdetached loop closure" ("ICP:    " or "Sparse: ").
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
