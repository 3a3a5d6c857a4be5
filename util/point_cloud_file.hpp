#ifndef LUMORIX_UTIL_POINT_CLOUD_FILE_HPP
#define LUMORIX_UTIL_POINT_CLOUD_FILE_HPP

// ASCII PLY and PCD files of point clouds, in the layout standard tools
// (MeshLab, CloudCompare, PCL) open and that the SLAM map exports share.
//
// Point lines: each point written in fixed notation with 4 decimals.
//   PLY: "x y z [r g b] [nx ny nz] \n" (every value followed by one space);
//   PCD: "x y z[ rgb]\n", rgb the float32 whose bits are 0x00RRGGBB, written
//        in scientific notation with 18 decimals; PCD files carry no normals.
// Headers are written separately, so that one file may hold the lines of
// several clouds (a map's key frames): write the header for the total count,
// then the points of each cloud.
//
// An optional rigid transform maps cloud coordinates to file coordinates:
// positions p' = R p + t in double precision, normals R n in single
// precision. A cloud without the colours or normals the header announced
// writes zeros in their place. Writers return false when the stream has
// failed. Stateless; safe from any thread on distinct streams.

#include <cstddef>
#include <iosfwd>
#include <string>

#include "util/point_cloud.hpp"
#include "util/transform.hpp"

namespace util {

void writePlyHeader(std::ostream &out, std::size_t count, bool colors, bool normals);
/// The point lines of one cloud; `cloudToFile` may be null (identity).
bool writePlyPoints(std::ostream &out, const PointCloud &cloud, bool colors, bool normals,
                    const SE3 *cloudToFile = nullptr);
void writePcdHeader(std::ostream &out, std::size_t count, bool colors);
bool writePcdPoints(std::ostream &out, const PointCloud &cloud, bool colors, const SE3 *cloudToFile = nullptr);

/// One cloud with its own header: colours when it has them, PLY normals when
/// it has them.
bool writePly(std::ostream &out, const PointCloud &cloud, const SE3 *cloudToFile = nullptr);
bool writePcd(std::ostream &out, const PointCloud &cloud, const SE3 *cloudToFile = nullptr);

/// Writes `cloud` to `path`, PLY or PCD by the suffix ".ply" or ".pcd" (any
/// letter case), whole (writeStreamWhole: the path keeps its previous file on
/// any failure, and no temporary is left). False, with a warning and `error`
/// (when given) naming the path, for another suffix, or a file that could not
/// be opened or written ("cannot write <path>: <the system's reason>").
bool writePointCloudFile(const std::string &path, const PointCloud &cloud, const SE3 *cloudToFile = nullptr,
                         std::string *error = nullptr);

}  // namespace util

#endif
