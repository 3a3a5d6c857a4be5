/*
 * Maps the session parameters onto the arguments of a track triangulation.
 */
#include "odometry/tracks/vio_adapter.hpp"

#include "parameters/parameters.hpp"

namespace odometry {

bool VioAdapter::triangulateTrackDefault(const VioAdapter &adapter, int trackId, const Parameters &parameters,
                                         bool noTwoPose, Eigen::Vector3d *worldPoint) {
    const CoreParameters &core = parameters.odometry;
    // The minimum distance is passed twice: as the two-pose limit and as the lower range limit,
    // which also covers stored points.
    return adapter.triangulateTrack(trackId, !parameters.tracker.useStereo && !noTwoPose,
                                    core.triangulationMinDistance, core.triangulationMinDistance,
                                    core.triangulationMaxDistance, worldPoint);
}

}  // namespace odometry
