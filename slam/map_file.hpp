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
// An empty map is 44 bytes. Camera ids below 1,000,000 get 1,000,000 added on
// reading (in the camera section and in every key point), so cameras of a
// loaded map stay apart from live ones; ids already offset are kept.
//
// The reader trusts nothing in the file: every count is bounded by the bytes
// left in the stream, key frames must come in ascending id with a previous key
// frame already read (and no odometry link from key frame 0), observed map
// points, descriptor indices and key-point cameras must have been read, and
// camera models must carry their model's parameter count. A violation makes
// it return false, as a short stream does.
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
/// early or the file is inconsistent (the map is then partly filled). A
/// version other than mapFileVersion() is a fatal error.
bool readBinaryMap(Map &map, std::istream &in);

/// Saves by the path's ending: ".csv", ".ply", ".pcd" (".sparse.xyz" for the
/// map points only) are text exports; "stem._" writes stem.pcd and stem.bin
/// (a binary map without clouds); anything else is a binary map with clouds.
/// Returns only on success.
void saveMap(const Map &map, const std::string &path);
/// As saveMap, but a file that cannot be written is reported as a warning
/// ("the map was not saved to <path>: <reason>") and false, not the end of
/// the process: the session that saves its map at the end keeps its other
/// results.
bool trySaveMap(const Map &map, const std::string &path);

/// Loads a binary map file into `map`. Returns only on success; otherwise the
/// fatal error "failed to open %s for reading" or "failed to read map from %s".
void loadMap(Map &map, const std::string &path);

/// Reads the version string at the start of a binary map file (what a file
/// cut short holds of it). False when the file cannot be opened.
bool readMapFileVersion(const std::string &path, std::string &version);

}  // namespace slam

#endif
