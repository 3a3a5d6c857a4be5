#ifndef LUMORIX_SLAM_MAP_FILE_HPP
#define LUMORIX_SLAM_MAP_FILE_HPP

// The binary map file: every persisted field of a slam::Map, little-endian
// and packed, behind a version string that must equal the build's version.
//
// Layout (int32 counts; a count <= 0 means no records; a pose is 16 float64,
// the 4x4 matrix in column-major order):
//   version   int32 length, one int32 per character
//   descriptors  D x {int32 index, 32 bytes, 3 float32 direction, float32 logScaledDistance}
//   map points   M x {int32 id, 3 float64 position, int32 K, K int32 descriptor indices}
//   cameras      C x {int32 id, pose, int32 type, int32 P, P float64 parameters}
//   key frames   N x {int32 id, float64 time, pose, vioPose, uint8 hasVioPrior,
//                     int32 previous, int32 link flag [pose, 18 float32],
//                     int32 O x {float32 depth, uint8 stereo, int32 map point,
//                                int32 Q x {int32 camera, float32 x, float32 y}},
//                     int32 L x {int32 from, int32 to, pose, 18 float32},
//                     cloud: int32 P points, int32 normals (0 or P), int32 colours (0 or P, 3 bytes),
//                     uint8 prior flag [273-byte kind-1 external pose]}
// A link's 18 float32 (the odometry link after its relative pose, each loop
// closure's after its own) are its covariance: the 3x3 rotation block, then
// the 3x3 position block, each column by column, both in the axes of the
// link's first key frame (the previous key frame of an odometry link, `from`
// of a loop closure), those of the residual they weigh. The relative pose
// maps the first key frame's coordinates into the second's.
// An empty map is 44 bytes. Camera ids below 1,000,000 get 1,000,000 added on
// reading (in the camera section and in every key point), so cameras of a
// loaded map stay apart from live ones; ids already offset are kept.
//
// The reader trusts nothing in the file: every count is checked against the
// bytes left in the stream before anything is allocated (a stream that cannot
// seek has no known end: its records go into storage that grows as they
// arrive), and it refuses (returns false) whatever would make a map that the
// pipeline cannot use: a version other than this build's, negative counts,
// ids out of order or repeated, non-finite values, a rotation block that is
// not a rotation, flag bytes other than 0 and 1, a key frame earlier than its
// previous one or whose previous one is not the key frame read just before
// it, an odometry link without a previous key frame, an observation without
// key points, repeated, or of a map point, descriptor or camera not read
// before it, a loop closure that does not start at its key frame or ends at
// no key frame, camera models with unusable parameters, normal or colour
// counts other than 0 or the point count, map points no key frame observes,
// and key frames without map points (or the reverse). What it accepts passes
// the map's consistency check, and is written back the same way: once saved,
// a loaded map saves to the same bytes. Clouds get their centroids back.
// Key frames read are marked `loaded`.
//
// Threads: none; the map is used by the calling thread only.

#include <iosfwd>
#include <string>

namespace slam {

class Map;

/// The version string of the files this build writes and reads.
const char *mapFileVersion();

/// Writes the whole map; without point clouds each key frame carries three
/// zero counts. False when the stream failed.
bool writeBinaryMap(const Map &map, std::ostream &out, bool withPointClouds);

/// Empties `map` and fills it from the stream. False when the stream ended
/// early, the version is not mapFileVersion() or the file is inconsistent
/// (the map is then partly filled). Never ends the process.
bool readBinaryMap(Map &map, std::istream &in);

/// Reads the whole map file at `path` as loadMap would: empty when it loads,
/// else the message loadMap would end the process with ("failed to open %s
/// for reading", "Binary map version (%s) must be the same as the SDK version
/// (%s) in %s", "failed to read map from %s"). Every message names the file
/// and is UTF-8: the bytes of the path that are not UTF-8 are written \xNN,
/// and the file's version is quoted as util::quoteBytes does, up to 32 bytes.
std::string mapFileError(const std::string &path);

/// Saves by the path's ending: ".csv", ".ply", ".pcd" (".sparse.xyz" for the
/// map points only) are text exports; "stem._" writes stem.pcd and stem.bin
/// (a binary map without clouds); anything else is a binary map with clouds.
/// Each file is written whole (util::writeFileWhole: a failed save leaves the
/// file that was there and no temporary). Returns only on success; a failure
/// ends the process with "failed to open <path> for writing: <reason>",
/// "failed to write map to <path>: <reason>" (the system's text for the first
/// call that failed, "No space left on device", "File too large", ...) or
/// util::writeFileWhole's "cannot <step> <path>: <reason>".
void saveMap(const Map &map, const std::string &path);
/// As saveMap, but a file that cannot be written is reported as a warning
/// and returned ("the map was not saved to <path>: <reason>"; empty on
/// success), not the end of the process: the session that saves its map at
/// the end keeps its other results, and its caller is told.
std::string trySaveMap(const Map &map, const std::string &path);

/// The name beside `path` under which the map of a session's segment
/// `segment` (1, 2, ...) is kept: the number goes before the ending that
/// chooses the format, "map.bin" -> "map.1.bin", "points.sparse.ply" ->
/// "points.1.sparse.ply", "stem._" -> "stem.1._", "map" -> "map.1".
std::string segmentMapPath(const std::string &path, int segment);

/// Copies the map saved at `path` (both files of "stem._") to the files of
/// `copy`, each written whole. The error naming the file and the reason;
/// empty on success.
std::string copySavedMap(const std::string &path, const std::string &copy);

/// Loads a binary map file into `map`. Returns only on success; otherwise the
/// fatal error of mapFileError's text (sessions check the file with
/// mapFileError when they are built).
void loadMap(Map &map, const std::string &path);

/// Reads the version string at the start of a binary map file (what a file
/// cut short holds of it). False when the file cannot be opened.
bool readMapFileVersion(const std::string &path, std::string &version);

}  // namespace slam

#endif
