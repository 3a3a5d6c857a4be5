#ifndef LUMORIX_ODOMETRY_VISUAL_UPDATE_STATS_HPP
#define LUMORIX_ODOMETRY_VISUAL_UPDATE_STATS_HPP

// The per-frame result of the visual update, read by the tracking quality
// estimator and by the session (which hands the rejected tracks back to the
// tracker).

#include <vector>

namespace odometry {

struct VisualUpdateStats {
    /// Tracks the update tried to apply.
    int tried = 0;
    /// Tracks that updated the filter.
    int successful = 0;
    /// Tracks to drop from the tracker.
    std::vector<int> rejectedTrackIds;

    /// Zeroes the counts and empties the list, keeping its storage.
    void clear() {
        tried = 0;
        successful = 0;
        rejectedTrackIds.clear();
    }
};

}  // namespace odometry

#endif
