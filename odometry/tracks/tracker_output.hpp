#ifndef LUMORIX_ODOMETRY_TRACKER_OUTPUT_HPP
#define LUMORIX_ODOMETRY_TRACKER_OUTPUT_HPP

// What the tracker control hands to the track store for one frame set: the
// trackers' tracks and descriptors with the control's motion flags.

#include "tracker/descriptor_records.hpp"

namespace odometry {

/// The tracks of one frame set, their descriptors (written by the
/// descriptor tracker) and the control's motion flags.
struct TrackerOutput : tracker::DescriptorTrackerOutput {
    /// The tracked rays do not show the camera standing still.
    bool moving = true;
    /// The camera has been still for at least `visualStationarityMinDuration` seconds.
    bool stationaryLong = false;
    /// Seconds since the previous frame set; 0 for the first one.
    double frameInterval = 0.0;
    // clear() empties the lists and the descriptor size; the three flags stay.
};

}  // namespace odometry

#endif
