#ifndef LUMORIX_SLAM_TRIANGULATOR_HPP
#define LUMORIX_SLAM_TRIANGULATOR_HPP

// Triangulation of new map points from two viewing rays.

#include <Eigen/Core>

namespace slam {

/// The point seen along unit bearing `a` in frame A and unit bearing `b` in
/// frame B, where `bToA` maps frame-B coordinates into frame A. The point is
/// written in frame A, between the two rays, pulled towards the ray of the
/// smaller depth. False when the rays are parallel, the result is not finite,
/// either ray meets the point behind its camera (some other choice of signs
/// brings the rays closer), or |point| is not in (minDistance, maxDistance].
bool triangulateRayPair(const Eigen::Vector3d &a, const Eigen::Vector3d &b, const Eigen::Matrix4d &bToA,
                        Eigen::Vector3d &point, double minDistance, double maxDistance);

}  // namespace slam

#endif
