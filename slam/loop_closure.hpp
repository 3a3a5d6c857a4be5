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
    virtual cv::Mat debugImage(const cv::Mat &image) = 0;

    static std::unique_ptr<ReRecognition> create(const odometry::Parameters &parameters, DebugPublisher *debug);
};

/// Whole-map localization of the newest key frame.
class Localizer {
public:
    virtual ~Localizer() = default;
    /// Sets the pending key frame's map pose on success.
    virtual bool localize(Map &map, const Camera &camera, ReRecognition::Result &result) = 0;
    virtual cv::Mat debugImage(const cv::Mat &image) = 0;

    static std::unique_ptr<Localizer> create(ReRecognition &reRecognition,
                                             const odometry::SlamParameters &parameters);
};

/// Closes a loop between the current key frame and a target and applies it
/// to the map.
class LoopClosureOptimizer {
public:
    virtual ~LoopClosureOptimizer() = default;
    /// `pose`: the current key frame's map pose when known (from ICP), else null.
    virtual bool optimizeLoopClosure(Map &map, KeyFrame &current, KeyFrame &target, const util::SE3 *pose,
                                     const std::vector<cv::DMatch> &matches, bool flag, int chainLength,
                                     DebugPublisher::CurrentLoopClosureStats &stats) = 0;

    static std::unique_ptr<LoopClosureOptimizer> create(Deduplicator &deduplicator,
                                                        const odometry::Parameters &parameters,
                                                        DebugPublisher *debug);
};

/// Localization against AprilTag landmarks.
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
