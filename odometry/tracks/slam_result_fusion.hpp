#ifndef LUMORIX_ODOMETRY_SLAM_RESULT_FUSION_HPP
#define LUMORIX_ODOMETRY_SLAM_RESULT_FUSION_HPP

// Feeding SLAM results back into the filter (SLAM coupled to the odometry).
//
// By `slamVioCouplingMode`:
//  1  every map point is reprojected into all listed key frames through the
//     SLAM key-frame poses, and the filter is updated with those
//     reprojections against its trail poses;
//  2  the map points' own observations in the listed key frames are used
//     (points that belong to a tracker track are left to the visual update);
//  4  map points of tracker tracks seed the filter's extra point blocks;
//  5  the SLAM key-frame poses constrain the trail poses (absolute or
//     relative pose updates), 6 the same only after an ICP refinement.
// In modes 1 and 2, when no map point could be used, the filter is instead
// moved rigidly so that the first listed key frame's pose takes the SLAM
// position and heading (keeping the filter's roll and pitch).
//
// Runs in the thread that processes the session's samples; the visual update
// object owns the scratch and the session's random generator and calls it
// (VisualUpdate::updateTrackPoints).

#include <cstdint>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "odometry/filter/ekf.hpp"
#include "odometry/records/triangulation_records.hpp"
#include "slam/records/slam.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

class DebugHooks;
class TrackStore;
struct Parameters;

/// A key frame of a SLAM result whose frame is still in the track store.
struct SlamKeyFrameMatch {
    /// Track-store index of the key frame's frame (trail pose frameIndex - 1).
    int frameIndex = 0;
    /// Index in the result's `keyFrames`.
    std::uint64_t keyFrameIndex = 0;
    /// The frame's number.
    int frameNumber = 0;
};

/// Storage reused from call to call.
struct SlamFusionScratch {
    std::vector<std::size_t> order;
    std::vector<FrameCameraPair> pairs;
    std::vector<Eigen::Vector2d> velocities;
    std::vector<TrailCameraPose> poses;
    TriangulationResult result;
    Eigen::MatrixXd jacobian;
    Eigen::VectorXd predicted;
    Eigen::VectorXd measured;
    std::vector<const slam::Slam::Result::KeyFrame *> keyFrames;
    std::vector<EKF::PoseMeasurement> poseMeasurements;
};

/// Fuses one SLAM result. frames: the current frame set's frames (must not be
/// empty): frames[0] gives the focal length that divides the pixel settings
/// and the IMU-to-camera transform. keyFrames: the result's key frames still
/// in the store, in the result's order. Nothing happens unless the result
/// reports `localized`. `rng` is the session's generator (the map points are
/// visited in a shuffled order); `hooks` may be null. `maxSlamPointUpdates`
/// below 1 is fatal. Indices outside the result's lists throw
/// std::out_of_range.
///
/// Sound behaviour beyond the plain reading of the modes: in mode 1 a map
/// point at non-positive depth in any listed key frame is skipped; in mode 2
/// a map point none of whose observations lies in a listed key frame is
/// skipped (and not counted as used); in mode 4 a track that already holds a
/// point slot is re-seeded in that slot instead of taking a second one.
void updateTrackPoints(EKF &ekf, TrackStore &store, const std::vector<tracker::Frame *> &frames,
                       const slam::Slam::Result &result, const std::vector<SlamKeyFrameMatch> &keyFrames,
                       const Parameters &parameters, std::mt19937 &rng, DebugHooks *hooks, SlamFusionScratch &scratch);

}  // namespace odometry

#endif
