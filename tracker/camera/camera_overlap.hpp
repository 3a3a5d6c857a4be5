#ifndef LUMORIX_TRACKER_CAMERA_CAMERA_OVERLAP_HPP
#define LUMORIX_TRACKER_CAMERA_CAMERA_OVERLAP_HPP

// Where one frame's image lies in another frame's image.
//
// Both frames need a camera and a camera record (image size and IMU-to-camera
// transform). Distances are metres along the unit ray; a negative distance
// means infinity (only the rotations of the transforms matter then).

#include <cstddef>

#include <Eigen/Core>

#include "tracker/camera/frame.hpp"
#include "tracker/records/overlap_rect.hpp"

namespace tracker {

/// Unprojects `pixel` of frame `a`, places it at `distance` along the ray,
/// moves it into frame `b` and projects it. True when the result `otherPixel`
/// lies inside b's image (0 <= x < width, 0 <= y < height); `otherPixel` is
/// (+inf, +inf) when nothing could be projected.
bool projectIntoOtherFrame(const Eigen::Vector2d &pixel, Eigen::Vector2d &otherPixel, const Frame &a,
                           const Frame &b, float distance);

/// Estimates the part of b's image that a sees from the midpoints of a's four
/// image edges: each midpoint that projects into b tightens one side of the
/// rectangle, the other sides keep b's full extent. `rect` gets indices j
/// (frame a) and k (frame b). True when at least one midpoint tightened it.
bool computeOverlapRect(std::size_t j, std::size_t k, const Frame &a, const Frame &b, OverlapRect &rect,
                        float distance);

}  // namespace tracker

#endif
