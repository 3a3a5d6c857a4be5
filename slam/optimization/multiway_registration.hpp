#ifndef LUMORIX_SLAM_OPTIMIZATION_MULTIWAY_REGISTRATION_HPP
#define LUMORIX_SLAM_OPTIMIZATION_MULTIWAY_REGISTRATION_HPP

// Drift correction of a whole map with its dense point clouds: the key frames
// are cut into groups of consecutive key frames (multiwayGroupKeyFrames each;
// the last group takes the remainder), each group's clouds are merged in the
// frame of its first key frame (the anchor), every pair of non-neighbouring
// groups whose clouds lie within multiwayMaxGroupDistance is registered by ICP,
// and each registration becomes a loop-closure link between the two anchors.
// The pose graph of all key frames with those links is solved on a scratch
// copy and written back with applySlice.
//
// Single-threaded; the scratch map, slice and optimizer are reused.

#include <functional>
#include <memory>
#include <vector>

#include "parameters/parameters_fwd.hpp"
#include "slam/icp/icp.hpp"

namespace slam {

class Map;
class MapSearch;

class MultiwayRegistration {
public:
    using IcpFactory = std::function<std::unique_ptr<ICP>(const odometry::Parameters &, MapSearch *)>;

    virtual ~MultiwayRegistration() = default;

    /// True when a pose graph with at least one new pair link was solved and
    /// written into `map`; false (map unchanged) with fewer than two groups,
    /// no registered pair, a group size of 0 or a failed solve. A pair whose
    /// anchors have no odometry link to take an uncertainty from is skipped
    /// with a warning; a key frame that cannot be chained to its group's
    /// anchor (no odometry link from its previous key frame) leaves its cloud,
    /// and those of the rest of its group, out.
    virtual bool run(Map &map) = 0;

    /// The links of the last run, from the later group's anchor to the
    /// earlier's. A link's covariance is in the later anchor's axes, those of
    /// its residual: the later anchor's own odometry step (scaled by
    /// loopClosureLinkUncertaintyScale), or, when the later anchor begins a
    /// chain and has none, the earlier anchor's step turned into the later
    /// anchor's axes by the registered relative pose.
    virtual const std::vector<LoopClosureLink> &pairLinks() const = 0;

    /// `parameters` must outlive the object.
    static std::unique_ptr<MultiwayRegistration> create(const odometry::Parameters &parameters,
                                                        const IcpFactory &icp = &ICP::create);
};

}  // namespace slam

#endif
