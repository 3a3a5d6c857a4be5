#ifndef LUMORIX_SLAM_TRIANGULATOR_HPP
#define LUMORIX_SLAM_TRIANGULATOR_HPP

// Triangulation of new map points from two viewing rays, and the creation of
// map points from ORB key points seen by two key frames.

#include <cstddef>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/types.hpp>

#include <Eigen/Core>

#include "parameters/parameters_fwd.hpp"
#include "slam/features/descriptors.hpp"
#include "tracker/camera/frame_set.hpp"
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

/// The part of camera 0's image that camera 1 also sees, in camera-0 pixels:
/// x0 <= x < x1 and y0 <= y < y1.
struct StereoOverlap {
    float x0 = 0.0f, y0 = 0.0f, x1 = 0.0f, y1 = 0.0f;
    bool contains(const Eigen::Vector2f &p) const { return x0 <= p.x() && p.x() < x1 && y0 <= p.y() && p.y() < y1; }
};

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

    /// Stereo or depth triangulation of camera 0's key points. With a depth
    /// image on frame 0 (and stereoSecondKeyPoint off) each key point takes the
    /// depth at its pixel, accepted in (triangulationMinDistance,
    /// triangulationMaxDistance]. Otherwise the key points are tracked by
    /// pyramidal optical flow into camera 1's image (started at the pixel of a
    /// point at predictionDepth when predictStereoMatch is set) and the two
    /// rays are triangulated within the same distance bounds; a point is kept
    /// when both rays' squared chord errors are at most
    /// triangulationMaxError^2. With matchNonStereoOverlap, key points outside
    /// the stereo overlap go to `nonStereoKeyPoints` instead. On return
    /// `keyPoints` holds exactly the triangulated key points, in order, and
    /// `newMapPointIds` their map-point ids; returns their number. The image
    /// pyramids are the frame set's own when the tracker built them, else built
    /// here from the frame set's first two images.
    virtual std::size_t triangulateMatches(Map &map, const tracker::FrameSet &frameSet, const Camera &camera0,
                                           const Camera &camera1, float focalLength,
                                           std::vector<MultiLevelKeyPoint> &keyPoints,
                                           std::vector<MultiLevelKeyPoint> &nonStereoKeyPoints,
                                           std::vector<int> &newMapPointIds, KeyFrame &keyFrame) = 0;

    /// A copy of the image, for the debug publisher.
    virtual cv::Mat debugImage(const cv::Mat &image) const = 0;

    /// The overlap of camera 1 with camera 0 from a frame set's configuration:
    /// the first overlapping pair (camera 1, camera 0) among the effective
    /// frames (else the data frames). False when there is none.
    static bool findStereoOverlap(const tracker::FrameSet &frameSet, StereoOverlap &overlap);

    /// `nextMapPointId` and `parameters` must outlive the object. Without a
    /// frame set there is no stereo overlap rectangle.
    static std::unique_ptr<Triangulator> create(int &nextMapPointId, const odometry::Parameters &parameters);
    static std::unique_ptr<Triangulator> create(const tracker::FrameSet &firstFrameSet, int &nextMapPointId,
                                                const odometry::Parameters &parameters);
};

}  // namespace slam

#endif
