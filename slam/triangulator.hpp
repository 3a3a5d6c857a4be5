#ifndef LUMORIX_SLAM_TRIANGULATOR_HPP
#define LUMORIX_SLAM_TRIANGULATOR_HPP

// Triangulation of new map points from two viewing rays, and the creation of
// map points from ORB key points seen by two key frames.

#include <cstddef>
#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "slam/descriptors.hpp"
#include "util/transform.hpp"

namespace slam {

class Map;
struct Camera;
struct KeyFrame;

/// The point seen along unit bearing `a` in frame A and unit bearing `b` in
/// frame B, where `bToA` maps frame-B coordinates into frame A. The point is
/// written in frame A, between the two rays, pulled towards the ray of the
/// smaller depth. False when the rays are parallel, the result is not finite,
/// either ray meets the point behind its camera (some other choice of signs
/// brings the rays closer), or |point| is not in (minDistance, maxDistance].
bool triangulateRayPair(const Eigen::Vector3d &a, const Eigen::Vector3d &b, const Eigen::Matrix4d &bToA,
                        Eigen::Vector3d &point, double minDistance, double maxDistance);

/// Creates map points for a new key frame from its ORB key points. Each new
/// point gets the next id of the shared counter, one observation by the key
/// frame (depth, the key point in camera 0's model coordinates) and one
/// 32-byte descriptor per level of its key point. Points of the map's pending
/// key frame are pending; otherwise they are stored.
///
/// Single-threaded; working lists are reused between calls.
class Triangulator {
public:
    virtual ~Triangulator() = default;

    /// Two-view triangulation with a single camera. Each match pairs a current
    /// key point (queryIdx) with a previous key point (trainIdx);
    /// `relativePose` maps the previous key frame's coordinates into the new
    /// one's. A match is accepted when the rays meet in front of both cameras,
    /// the point projects into both, and the larger squared error on the
    /// normalised image plane is at most triangulationMaxError^2. On return
    /// `matches` holds the accepted matches with that error as distance, by
    /// ascending error, each key point in at most one match (lowest error
    /// first). Returns the number of map points created (before that pruning).
    virtual std::size_t triangulateKeyFrame(Map &map, const Camera &camera0, float focalLength,
                                            std::vector<cv::DMatch> &matches,
                                            const std::vector<MultiLevelKeyPoint> &previousKeyPoints,
                                            const std::vector<MultiLevelKeyPoint> &currentKeyPoints,
                                            const util::SE3 &relativePose, KeyFrame &keyFrame) = 0;

    /// `nextMapPointId` and `parameters` must outlive the object.
    static std::unique_ptr<Triangulator> create(int &nextMapPointId, const odometry::Parameters &parameters);
};

}  // namespace slam

#endif
