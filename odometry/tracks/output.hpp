#ifndef LUMORIX_ODOMETRY_OUTPUT_HPP
#define LUMORIX_ODOMETRY_OUTPUT_HPP

// The per-sample result of the odometry. The back end fills one record for
// each processed frame and each trigger, the odometry control decides whether
// it is delivered, and the SDK interface turns it into a public VIO output.
//
// A plain value type: its producer builds it on the stack and hands it on by
// constant reference; a copy shares the objects held through shared pointers.
// Quaternions are stored w, x, y, z (the odometry's order).

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "lumorix/types.hpp"

namespace reconstruction {
struct Mesh;
}

namespace odometry {

/// The back end's tracking status codes (Output::status). They are not the
/// public lumorix::TrackingStatus values, which number differently (there 2 is
/// LOST_TRACKING): trackingStatusLabel converts.
struct BackEndStatus {
    enum : std::int32_t {
        /// Not initialised (or waiting for the external pose lock).
        INIT = 0,
        /// Tracking, but held back until SLAM has aligned its map; reported as INIT.
        ALIGNING = 1,
        TRACKING = 2,
        LOST = 3,
    };
};

class EKF;
class TrackStore;
struct EnuVioOutput;
struct FrameVisualization;

/// One point of the session's point cloud.
struct PointFeature {
    /// Track id (or minus the map-point id for SLAM points without a track).
    int id = 0;
    /// Where the point comes from (the producers' own codes).
    int kind = 0;
    /// Latest pixel in the first camera; (-1, -1) when unknown.
    float x = -1.0f;
    float y = -1.0f;
    /// World position, metres.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

struct Output {
    /// One pose of the trail (also the type of the current pose).
    struct PoseTrailPose {
        double time = 0.0;
        std::int32_t frameNumber = 0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        /// w, x, y, z.
        Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    };
    using PoseTrail = std::vector<PoseTrailPose>;

    /// Time of the processed frame, or the trigger time.
    double time = 0.0;
    /// Tag of the frame set or trigger this record answers.
    std::int32_t tag = 0;
    /// Focal length of the primary camera; -1 without a processed frame.
    float focalLength = -1.0f;
    bool stationaryVisual = false;
    bool stationaryImu = false;
    /// Back-end tracking status, a BackEndStatus code.
    std::int32_t status = 0;
    /// GNSS-anchored pose, when the GNSS state produced one.
    std::shared_ptr<EnuVioOutput> enuOutput;
    Eigen::Vector3f angularVelocity = Eigen::Vector3f::Zero();
    /// Written only by a connected debug hook.
    Eigen::Vector3f acceleration = Eigen::Vector3f::Zero();
    std::shared_ptr<std::vector<PointFeature>> pointFeatures;
    std::shared_ptr<FrameVisualization> frameVisualization;
    /// The mesh the SLAM handler published last; empty without SLAM.
    std::shared_ptr<const reconstruction::Mesh> slamOutput;
    /// Recent poses, newest first.
    std::shared_ptr<PoseTrail> poseTrail;
    /// The current pose. Named with a trailing underscore, as are the other
    /// fields below, so the readers can carry the plain names.
    PoseTrailPose pose_{-1.0, -1, Eigen::Vector3d::Zero(), Eigen::Vector4d::Zero()};
    Eigen::Vector3d velocity_ = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance_ = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d velocityCovariance_ = Eigen::Matrix3d::Zero();
    Eigen::Vector3d gyroscopeBiasMean_ = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerBiasMean_ = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerTransformMean_ = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroscopeBiasVariance_ = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerBiasVariance_ = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerTransformVariance_ = Eigen::Vector3d::Zero();

    // Readers.
    Eigen::Vector3d position() const { return pose_.position; }
    /// w, x, y, z.
    Eigen::Vector4d orientation() const { return pose_.orientation; }
    Eigen::Vector3d velocity() const { return velocity_; }
    Eigen::Matrix3d positionCovariance() const { return positionCovariance_; }
    Eigen::Matrix3d velocityCovariance() const { return velocityCovariance_; }
    Eigen::Vector3d gyroscopeBiasMean() const { return gyroscopeBiasMean_; }
    Eigen::Vector3d accelerometerBiasMean() const { return accelerometerBiasMean_; }
    Eigen::Vector3d accelerometerTransformMean() const { return accelerometerTransformMean_; }
    Eigen::Vector3d gyroscopeBiasVariance() const { return gyroscopeBiasVariance_; }
    Eigen::Vector3d accelerometerBiasVariance() const { return accelerometerBiasVariance_; }
    Eigen::Vector3d accelerometerTransformVariance() const { return accelerometerTransformVariance_; }
    PoseTrailPose pose() const { return pose_; }
    int poseFrameNumber() const { return pose_.frameNumber; }

    /// Number of trail entries; 0 without a trail.
    int poseTrailSize() const;
    /// One field of trail entry i. An index outside 0 .. size - 1, or a record
    /// without a trail, throws std::out_of_range "invalid vector subscript".
    double poseTrailTime(int i) const;
    Eigen::Vector3d poseTrailPosition(int i) const;
    Eigen::Vector4d poseTrailOrientation(int i) const;
    int poseTrailFrameNumber(int i) const;

    // Writers.
    void setPosition(const Eigen::Vector3d &p) { pose_.position = p; }
    void setOrientation(const Eigen::Vector4d &q) { pose_.orientation = q; }
    void setVelocity(const Eigen::Vector3d &v) { velocity_ = v; }
    void setPoseTrail(std::shared_ptr<PoseTrail> trail) { poseTrail = std::move(trail); }
    /// Nothing without a trail. Grows the trail to index + 1 entries when it is
    /// shorter (new entries zero), then writes time, position and orientation
    /// into the LAST entry (its frame number is left alone). Callers append with
    /// consecutive indices starting at the current size.
    void addPoseTrailPose(int index, double time, const Eigen::Vector3d &position,
        const Eigen::Vector4d &orientation);
    /// Copies the filter state into the record and fills `trail` (emptied
    /// first) from the filter's pose trail stamped with the store's frame times.
    void fillFromEkf(const EKF &ekf, const TrackStore &store, std::shared_ptr<PoseTrail> trail);

private:
    const PoseTrailPose &trailEntry(int i) const;
};

/// The public status of a back-end status: INIT and ALIGNING are INIT,
/// TRACKING is TRACKING, LOST is LOST_TRACKING. Any other value is fatal
/// ("invalid label").
lumorix::TrackingStatus trackingStatusLabel(int status);

}  // namespace odometry

#endif
