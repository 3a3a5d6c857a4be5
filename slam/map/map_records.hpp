#ifndef LUMORIX_SLAM_MAP_RECORDS_HPP
#define LUMORIX_SLAM_MAP_RECORDS_HPP

// The plain records of a SLAM map. They are value types owned by the map store
// (slam/map/map.hpp) and refer to each other by id, except for a key frame's
// `previous` pointer and its shared point cloud.
//
// Ids are 32-bit signed. Key-frame and map-point ids are positive; 0 means
// "none". Camera ids are the camera's index in the frame set (a loaded map
// adds 1,000,000); landmark ids are AprilTag ids. The store never invents an
// id.
//
// Frames: a key frame's `pose` and `vioPose` map key-frame (primary-camera
// body) coordinates to map coordinates; a camera's `pose` maps key-frame
// coordinates to that camera's coordinates. A point p seen by camera c of key
// frame k lies at k.pose * c.pose.inverse() * p in the map.

#include <array>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <absl/container/inlined_vector.h>

#include "slam/map/camera.hpp"
#include "slam/records/external_pose_measurement.hpp"
#include "tracker/records/descriptor_observation.hpp"
#include "util/point_cloud.hpp"
#include "util/transform.hpp"

namespace slam {

class Map;

/// One key frame. Copying copies every field: the copy shares the point cloud
/// and keeps the same `previous` pointer.
struct KeyFrame {
    int id = 0;
    /// Number of the input frame the key frame was made from.
    int frameNumber = 0;
    /// Seconds.
    double time = 0.0;
    /// The VIO pose (after the creator's reference correction).
    util::SE3 vioPose;
    /// Pose in the map, changed by the optimizers; the pose reported outside.
    util::SE3 pose;
    /// Map optimisation ties `pose` to `vioPose` with an absolute prior.
    bool hasVioPrior = false;
    /// The odometry's covariance of `vioPose` in the prior's terms (position
    /// error, then rotation error, in the key frame's axes); all zero when
    /// unknown (a loaded key frame, or one whose `vioPose` came from the map).
    /// Map optimisation weighs the prior by it (slam/optimization/map_optimizer.hpp).
    Eigen::Matrix<float, 6, 6> vioPoseCovariance = Eigen::Matrix<float, 6, 6>::Zero();
    /// The key frame before this one in the chain: always a stored key frame of
    /// the same map (never the pending one), or null. Not owned.
    KeyFrame *previous = nullptr;
    /// Dense cloud captured at the key frame, or null.
    std::shared_ptr<util::PointCloud> pointCloud;
    /// Read from a map file: made in an earlier session, whose clock the
    /// time is on (not stored in the file).
    bool loaded = false;
};

/// A 3-D point of the sparse map. Descriptors and observers are kept by the
/// store, keyed by the id.
struct MapPoint {
    int id = 0;
    /// Map coordinates; written by the creator.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

/// An AprilTag whose map pose is known from the tag definition file.
struct Landmark {
    int id = 0;
    /// Tag pose in map coordinates.
    util::SE3 pose;
    /// The four tag corners in map coordinates, in the detector's order.
    std::vector<Eigen::Vector3d> corners;
};

/// One key frame seeing one landmark.
struct LandmarkObservation {
    int landmarkId = -1;
    /// Camera of the key frame that detected the tag.
    int cameraId = 0;
    /// Tag pose estimated by the detector from this observation.
    util::SE3 pose;
    /// The four detected corners in the model coordinates of the camera's model.
    std::vector<Eigen::Vector2f> corners;
    bool hasCornerDepths = false;
    /// Distance of each corner from the camera, when known.
    std::vector<float> cornerDepths;
};

/// One key frame seeing one map point.
struct MapPointObservation {
    struct KeyPoint {
        /// Camera id as in slam::Camera.
        int cameraId = 0;
        /// In the model coordinates of that camera's model.
        Eigen::Vector2f point = Eigen::Vector2f::Zero();
    };

    int mapPointId = 0;
    /// Distance of the point from the first key point's camera along that key
    /// point's unit bearing, metres; negative means unknown.
    float depth = -1.0f;
    /// The depth comes from a stereo match whose second key point is not stored.
    bool isStereo = false;
    /// One entry per camera that saw the point; the first is the depth
    /// reference. One or two entries (a camera pair) live in the record
    /// itself, so that most observations need no list of their own.
    absl::InlinedVector<KeyPoint, 2> keyPoints;

    /// The point in map coordinates from `depth` along the first key point's
    /// bearing: keyFramePose * camera.pose.inverse() * (depth * bearing).
    /// False when depth < 0 or the camera model cannot unproject the key point.
    /// Throws std::out_of_range "invalid map<K, T> key" when the key point's
    /// camera is not in the map; a non-negative depth without key points is the
    /// fatal check x:17.
    bool pointFromDepth(const util::SE3 &keyFramePose, const Map &map, Eigen::Vector3d &out) const;
};

/// The covariance of a relative motion between two key frames A and B: the
/// rotation block (3x3), then the position block (3x3, the covariance of
/// p_B - p_A), each column by column, both in key frame A's camera axes (the
/// axes of the pose-graph residual they weigh).
using Uncertainty = std::array<float, 18>;

/// `u` with both blocks turned into other axes: R C R^T, R taking vectors from
/// the axes `u` is in to the new ones.
Uncertainty rotateUncertainty(const Uncertainty &u, const Eigen::Matrix3d &rotation);

/// The VIO constraint between two key frames, stored under (from, to).
class OdometryLink {
public:
    /// `kMeasured` for a link made from the pose trail (or refined by ICP);
    /// `kCreated` in a link the store has just created. The map optimizer
    /// accepts only `kMeasured`.
    static constexpr int kCreated = 0;
    static constexpr int kMeasured = 1;
    int type = kCreated;

    /// Motion from the first key frame of the pair to the second, as measured
    /// by the VIO.
    const util::SE3 &relativePose() const { return relativePose_; }
    util::SE3 &relativePose() { return relativePose_; }
    /// Two blocks of nine: the pose trail's covariance of the motion between
    /// the two key frames (its steps' terms summed), in the first key frame's
    /// camera axes.
    const Uncertainty &uncertainty() const { return uncertainty_; }
    Uncertainty &uncertainty() { return uncertainty_; }

private:
    util::SE3 relativePose_;
    Uncertainty uncertainty_{};
};

/// A constraint found by loop closure, stored under from, then to.
struct LoopClosureLink {
    int from = 0;
    int to = 0;
    /// All components zero until the caller writes it.
    util::SE3 relativePose{Eigen::Vector3d::Zero(), Eigen::Quaterniond(0.0, 0.0, 0.0, 0.0)};
    Uncertainty uncertainty{};
    double weight = 1.0;
};

}  // namespace slam

#endif
