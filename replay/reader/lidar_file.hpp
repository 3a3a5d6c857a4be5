#ifndef LUMORIX_REPLAY_LIDAR_FILE_HPP
#define LUMORIX_REPLAY_LIDAR_FILE_HPP

// Lidar scans of a recording: one binary file per scan, fixed-size
// little-endian records without header, laid out by the lidar model.
//
//   model                  bytes  fields (offset: type)
//   Livox MID-70           19     0,4,8 x,y,z f32; 12 u32 time offset ns; 16 u8 reflectivity
//   Ouster OS0-64          48     0,4,8 x,y,z f32; 16 f32 intensity; 20 u32 time offset ns;
//                                 24 u16 reflectivity; points at the origin are dropped
//   Hesai PandarXT-32      48     0,4,8 x,y,z f32; 16 f32 intensity; 24 f64 time s; 32 u16 ring;
//                                 missing rings become invalid placeholder points
//   RoboSense M1           32     0,4,8 x,y,z f32; 16 f32 intensity; 24 f64 time s;
//                                 intensity 0 dropped; times shifted so that the first
//                                 point is at the line's time
//   RoboSense M1 XYZIRT    23     0,4,8 x,y,z f32; 12 u8 intensity; 13 u16 ring; 15 f64 time s;
//                                 intensity 0 dropped; start at the earliest point, plus
//                                 the configured time offset
// A trailing partial record is ignored.

#include <string>

#include "util/lidar_sample.hpp"

namespace replay {

/// The record size of a lidar model code; 0 for an unknown code.
int lidarRecordSize(int model);

/// Decodes the bytes of one scan file. `lineTime` is the time of the lidar
/// line; `timeOffset` (seconds) applies to RoboSense M1 XYZIRT scans.
util::LidarSample decodeLidarScan(const std::string &bytes, int model, double lineTime, double timeOffset);

/// True when `name` is one of the five model names.
bool isLidarModelName(const std::string &name);

}  // namespace replay

#endif
