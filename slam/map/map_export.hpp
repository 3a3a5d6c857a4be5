#ifndef LUMORIX_SLAM_MAP_EXPORT_HPP
#define LUMORIX_SLAM_MAP_EXPORT_HPP

// Text exports of a slam::Map: ASCII point clouds (CSV, PLY, PCD) that
// standard tools open, and a JSON-lines file of key-frame poses and loop
// closures for debugging.
//
// Two point sets can be exported:
//  - dense: the clouds of the key frames in ascending id, each point mapped to
//    map coordinates by its key frame's `pose` (positions in double precision,
//    normals rotated in single precision);
//  - sparse: the stored map points in ascending id.
// The sparse set is written when `sparse` is set or when no key frame holds a
// cloud point. PLY and PCD announce colours (PLY also normals) when any cloud
// has them, CSV when the first cloud has them; a cloud lacking announced
// colours or normals writes zeros for them, so the file stays well formed.
//
// The writers return false when the stream has failed (checked after each
// key frame's points and after the sparse listing). Threads: none; the map
// is read only and must not change during the call.

#include <iosfwd>
#include <string>

#include <Eigen/Core>

namespace slam {

class Map;

/// Format selectors of writeTextMap.
enum TextMapFormat { kTextMapPcd = 0, kTextMapCsv = 1, kTextMapPly = 2 };

bool writeCsv(const Map &map, bool sparse, std::ostream &out);
bool writePly(const Map &map, bool sparse, std::ostream &out);
bool writePcd(const Map &map, bool sparse, std::ostream &out);

/// Writes `path` in `format` (see TextMapFormat), whole (util::writeFileWhole:
/// the path keeps its previous file on any failure). Fatal errors: "failed to
/// open <path> for writing: <reason>", "Unkown text format!", "failed to write
/// map to <path>: <reason>", the reason being the system's text for the first
/// call that failed.
void writeTextMap(const Map &map, const std::string &path, int format, bool sparse);
/// As writeTextMap, but an open or write failure is returned as that text
/// instead of ending the process (empty on success).
std::string writeTextMapFile(const Map &map, const std::string &path, int format, bool sparse);

/// "#rrggbb" of the three values.
std::string colorToHex(int r, int g, int b);

/// One compact JSON object per stored key frame, ascending id: "time", "id",
/// "position" and "orientation" of pose * inverse(imuToCamera) *
/// inverse(imuToOutput), and, when the key frame has loop-closure links,
/// "loopClosureIds" and "loopClosureLinkColors" (red at weight 0, green at 1).
/// Written whole (util::writeStreamWhole); empty on success, else the message
/// naming the path and the system's reason ("cannot write <path>: <reason>").
std::string writeDebugMapJson(const Map &map, const Eigen::Matrix4d &imuToOutput,
                              const Eigen::Matrix4d &imuToCamera, const std::string &path);

}  // namespace slam

#endif
