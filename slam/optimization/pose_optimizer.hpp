#ifndef LUMORIX_SLAM_OPTIMIZATION_POSE_OPTIMIZER_HPP
#define LUMORIX_SLAM_OPTIMIZATION_POSE_OPTIMIZER_HPP

// Refines the pose of one key frame (normally the pending one) against the map.
//
// Tracking: a scratch copy of the key frame, its fixed predecessor and the
// fixed map points it observes (seen by at least two key frames, with
// descriptors) is solved with only the key frame's pose free; observations the
// solution shows to be outliers are removed from the map and the new pose is
// copied back. With `withoutMapPoints` only the pose constraints between the
// key frame and its predecessor drive the solution.
//
// Pose graph: when the key frame carries an absolute external pose, every key
// frame is re-solved from its pose constraints (no map points) and written back
// with applySlice; key frames that moved by at least 1 cm or 1 degree carry
// their map points rigidly.
//
// Threads: none; used from the SLAM thread. Its scratch map, slice and sets
// are reused across runs.

#include <memory>

#include <opencv2/core/mat.hpp>

#include "parameters/parameters_fwd.hpp"
#include "slam/map/map.hpp"

namespace slam {

class MapOptimizer;

class PoseOptimizer {
public:
    /// The parameters are read on every call: they must outlive the optimizer.
    static std::unique_ptr<PoseOptimizer> create(const odometry::Parameters &parameters);
    static std::unique_ptr<PoseOptimizer> create(odometry::Parameters &&) = delete;  // would dangle
    virtual ~PoseOptimizer() = default;

    /// True when `keyFrame` (a key frame of `map`) got a new pose. False, with
    /// the pose unchanged, when the solver failed, too few map points entered
    /// the problem or too few inliers remained (outlier observations are then
    /// already removed).
    virtual bool optimize(Map &map, KeyFrame &keyFrame, bool withoutMapPoints) = 0;
    /// A copy of the image: nothing is drawn.
    virtual cv::Mat copyMatrix(const Map &map, const cv::Mat &image, const KeyFrame &keyFrame) = 0;
    virtual bool debugMapPointFlag(int mapPointId) const = 0;
    /// Whether the last tracking run with map points found the point an outlier.
    virtual bool isOutlier(int mapPointId) const = 0;
    /// The owned map optimizer (its residual walks describe the last solve).
    virtual MapOptimizer &mapOptimizer() = 0;
};

}  // namespace slam

#endif
