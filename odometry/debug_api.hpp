#ifndef LUMORIX_ODOMETRY_DEBUG_API_HPP
#define LUMORIX_ODOMETRY_DEBUG_API_HPP

// Optional debug hooks: a caller-side object that components publish
// intermediate results to. Components never own it; every hook does nothing
// unless overridden.

#include <vector>

#include "tracker/feature.hpp"

namespace odometry {

class DebugAPI {
public:
    virtual ~DebugAPI() = default;
    /// A track list of the feature tracker (current tracks, or new candidates).
    virtual void publishTracks(const std::vector<tracker::Feature> &tracks) { (void)tracks; }
};

}  // namespace odometry

#endif
