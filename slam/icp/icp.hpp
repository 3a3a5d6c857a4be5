#ifndef LUMORIX_SLAM_ICP_ICP_HPP
#define LUMORIX_SLAM_ICP_ICP_HPP

// Point-cloud registration of key frames (iterative closest point).
//
// Each operation assembles the clouds of the key frames involved (placed in
// the map frame), registers them with the point-matcher chain and checks the
// result: enough points, enough overlap and a well-conditioned rotation
// estimate. A failed registration comes back with `success` false; nothing
// is thrown for it. Missing normals where the configuration needs them are
// fatal (see slam/icp/icp_clouds.hpp).
//
// One call at a time per instance (the SLAM worker, or the caller's thread for
// the multiway registration); instances share nothing but the parameters.

#include <memory>

#include "parameters/parameters_fwd.hpp"
#include "slam/map/map_records.hpp"
#include "util/point_cloud.hpp"
#include "util/transform.hpp"

namespace slam {

class Map;
class MapSearch;

class ICP {
public:
    struct Result {
        /// The registration ran and was accepted.
        bool success = false;
        /// The second key frame relative to the first (maps the second's
        /// coordinates into the first's): first map pose * transform = the
        /// refined map pose of the second. Unit quaternion. Meaningful only on
        /// success.
        util::SE3 transform;
        /// The odometry-link uncertainty block: copied from the caller by
        /// compute, from the refined link by refineVioTransform; unset
        /// otherwise.
        Uncertainty uncertainty{};
        /// first map pose^-1 * second map pose before the registration.
        util::SE3 initialGuess;
        /// Debug clouds (reference, reading): always empty.
        std::shared_ptr<const util::PointCloud> firstCloud;
        std::shared_ptr<const util::PointCloud> secondCloud;
    };

    virtual ~ICP() = default;

    /// Registers second's cloud against first's (only their ids, map poses and
    /// clouds are read); `uncertainty` is copied into the result.
    virtual Result compute(const KeyFrame &first, const KeyFrame &second, const Uncertainty &uncertainty,
                           float minOverlap, float minEigenRatio, bool force4Dof) = 0;
    /// Refines the odometry link previous -> current: current's cloud against
    /// previous's merged with up to icpVioKeyFrames - 1 predecessors. Fails
    /// when the map has no such link.
    virtual Result refineVioTransform(const Map &map, const KeyFrame &previous, const KeyFrame &current) = 0;
    /// Refines the pose `currentPose` that place recognition estimated for
    /// `current` against the recognised `candidate`; initialGuess comes from
    /// current's map pose.
    virtual Result refineLoopClosureTransform(const Map &map, const KeyFrame &candidate, const KeyFrame &current,
                                              const util::SE3 &currentPose) = 0;
    /// Finds the stored key frame whose cloud lies nearest to current's (within
    /// icpProximityRadius, outside its icpProximitySkipKeyFrames predecessors)
    /// and registers against it. `candidate` is set to that key frame or null;
    /// within loopClosureMinTimeGap seconds of the last success it is left
    /// untouched and the call fails at once.
    virtual Result proximityDetection(const Map &map, const KeyFrame *&candidate, const KeyFrame &current) = 0;

    /// Throws pm::ParameterError when a module parameter is out of range.
    static std::unique_ptr<ICP> create(const odometry::Parameters &parameters, MapSearch *mapSearch);
};

}  // namespace slam

#endif
