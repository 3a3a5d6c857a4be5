#ifndef LUMORIX_SLAM_LOOP_CLOSURE_HPP
#define LUMORIX_SLAM_LOOP_CLOSURE_HPP

// The place-recognition, relocalisation, loop-closure, point-cloud
// registration and AprilTag components that the SLAM pipeline drives.
//
// The factories below give the null components until those engines are built:
// whole-map localization and loop closure fail and no tag is detected. Place
// recognition (slam/loop/re_recognition.hpp) and point-cloud registration
// (slam::ICP, slam/icp/icp.hpp) are built. The pipeline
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
#include "slam/loop/re_recognition.hpp"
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
