#ifndef LUMORIX_REPLAY_REFERENCE_TRACKS_HPP
#define LUMORIX_REPLAY_REFERENCE_TRACKS_HPP

// Reference tracks of a recording for the pose view: the poses of other
// sources (ground truth, AR frameworks, the recorded outputs, ...) and the
// GNSS fixes, read from data.jsonl.

#include <map>
#include <string>
#include <vector>

#include "api/pose_history.hpp"

namespace odometry {
struct Parameters;
}
namespace lumorix {
class Visualization;
}

namespace replay {

struct ReferenceTracks {
    /// Poses by source id (1 ground truth, 5 ARKit, 6 recorded output, 8 GNSS
    /// ENU, 9 altitude, 10 VPS, 11 external pose, ...).
    std::map<int, api::PoseHistoryHandler::Trail> poses;
    /// Fixes by source id (7 GNSS, 8 RTK GNSS, 9 altitude).
    std::map<int, std::vector<api::PoseHistoryHandler::GnssSample>> gnss;
};

/// Reads the tracks of a data.jsonl file; empty when it cannot be opened.
/// Lines holding "gyro", "acce" or "frames" anywhere are skipped unparsed.
/// Throws std::runtime_error for a line that is not JSON or holds a malformed
/// pose or fix.
ReferenceTracks readReferenceTracks(const std::string &jsonlPath);

/// Loads the tracks of `jsonlPath` into `view` when it is the pose view.
void loadReferenceTracks(lumorix::Visualization &view, const std::string &jsonlPath,
                         const odometry::Parameters &parameters);

}  // namespace replay

#endif
