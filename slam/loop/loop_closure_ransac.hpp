#ifndef LUMORIX_SLAM_LOOP_LOOP_CLOSURE_RANSAC_HPP
#define LUMORIX_SLAM_LOOP_LOOP_CLOSURE_RANSAC_HPP

// Geometric check of tentative matches between the current key frame's map
// points and old map points. Each match becomes a correspondence between the
// current key frame's key point (normalised image point, in the given camera)
// and the old map point's world position; the pose finder (util::FindPose,
// PROSAC over the matches sorted by ascending descriptor distance) estimates
// the camera pose, and only the inlier matches are kept, each map point used
// at most once.
//
// Matches are cv::DMatch records: queryIdx = map point of the current key
// frame, trainIdx = the old map point, distance = Hamming distance in bits.
//
// One call at a time per object; the map is only read. The lists, the id set
// and the pose finder's result are kept between calls, so steady use does not
// allocate.

#include <array>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/types.hpp>

#include "parameters/parameters_fwd.hpp"
#include "util/transform.hpp"

namespace slam {

class Map;
class DebugPublisher;
struct Camera;
struct KeyFrame;

class LoopClosureRansac {
public:
    /// One match as the debug output shows it.
    struct DebugPair {
        Eigen::Vector3f oldPoint = Eigen::Vector3f::Zero();
        Eigen::Vector3f currentPoint = Eigen::Vector3f::Zero();
        /// The old point moved by the estimated correction of the key frame.
        Eigen::Vector3f movedOldPoint = Eigen::Vector3f::Zero();
        bool inlier = false;
    };

    struct Result {
        /// World to the matching camera, as estimated; written on success only.
        util::SE3 pose;
        /// The pose finder refined its pose on the inliers (least-squares PnP)
        /// or aligned the inlier point sets; written by every run.
        bool refined = false;
        // The fields below are filled only with a debug publisher.
        std::vector<DebugPair> debugPairs;
        /// The pose finder's 4 x 4 pose, column-major; identity when not set.
        std::array<float, 16> debugPose = identity();
        /// Auxiliary list of the pose finder (the landed finder has none).
        std::vector<float> debugPoseFinderList;
        /// The pose finder's sample-consensus and aligned camera-to-world
        /// poses, column-major. Kept from the previous run without a publisher.
        std::array<std::array<float, 16>, 2> debugPoseFinderBlock = {identity(), identity()};
        bool pnpRefined = false;
        bool pointSetAligned = false;

        static std::array<float, 16> identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }
    };

    virtual ~LoopClosureRansac() = default;

    /// Sorts `matches` by ascending distance (stable), checks them against the
    /// key frame's observations in `camera`, and leaves in `matches` the kept
    /// inliers in that order, or nothing when the pose finder fails or keeps
    /// fewer than loopClosureMinInliers. `out.pose` is left unchanged on
    /// failure. An observation of the key frame without key points is a fatal
    /// internal check ("x:<n>").
    virtual void run(const Map &map, const KeyFrame &keyFrame, const Camera &camera, std::vector<cv::DMatch> &matches,
                     Result &out) = 0;

    /// `parameters` must outlive the object; `debugPublisher` may be null.
    static std::unique_ptr<LoopClosureRansac> create(const odometry::Parameters &parameters,
                                                     DebugPublisher *debugPublisher);
};

}  // namespace slam

#endif
