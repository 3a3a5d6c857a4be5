#ifndef LUMORIX_VIO_OUTPUT_HPP
#define LUMORIX_VIO_OUTPUT_HPP

// What a VIO session delivers for every processed frame.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumorix/camera.hpp"
#include "lumorix/types.hpp"

namespace lumorix {

/// The device pose in WGS-84 terms, attached to outputs once the odometry has
/// aligned itself with GNSS fixes. Immutable; any thread may read it.
class GnssVioOutput {
public:
    /// Latitude and longitude (degrees) and altitude (metres) of the output
    /// frame's origin.
    WgsCoordinates coordinates;
    /// Output-frame-to-ENU rotation.
    Quaternion orientation;
    /// ENU velocity, m/s.
    Vector3d velocity;
    Matrix3d enuPositionCovariance{};
    Matrix3d velocityCovariance{};

    /// The pose of camera `cameraIndex` in the east-north-up frame whose origin
    /// is `origin`. Throws std::out_of_range ("invalid vector subscript") for an
    /// index outside the session's cameras.
    virtual CameraPose getEnuCameraPose(int cameraIndex, WgsCoordinates origin) const = 0;
    virtual ~GnssVioOutput() = default;
};

/// One odometry point feature of an output.
struct VioOutputPoint {
    std::int32_t id = 0;
    Vector3d position;
    std::int32_t kind = 0;
};

/// The result of one processed frame (or trigger). Handed out as
/// std::shared_ptr<const VioOutput>; never changed once handed out, so any
/// thread holding it may read it.
class VioOutput {
public:
    TrackingStatus status = TrackingStatus::INIT;
    /// Time, position and orientation (local-to-world) of the output frame.
    Pose pose;
    /// Velocity of the output frame in world coordinates, m/s.
    Vector3d velocity;
    /// Angular velocity, rad/s.
    Vector3d angularVelocity;
    /// Acceleration of the output frame, m/s².
    Vector3d acceleration;
    Matrix3d positionCovariance{};
    Matrix3d velocityCovariance{};
    /// Recent smoothed poses, newest first.
    std::vector<Pose> poseTrail;
    /// The odometry's current point features.
    std::vector<VioOutputPoint> pointCloud;
    /// The caller's tag of the frame (or trigger) this output answers; 0 for an
    /// output that answers neither.
    std::int32_t tag = 0;
    /// Set once GNSS data gave a GNSS-aligned result for this output.
    std::shared_ptr<const GnssVioOutput> globalPose;

    /// The pose and model of camera `cameraIndex` (0 primary, 1 secondary) at
    /// this output's time. Throws std::out_of_range ("invalid vector
    /// subscript") for an index outside the session's cameras, negative ones
    /// included.
    virtual CameraPose getCameraPose(int cameraIndex) const = 0;
    /// The output as one line of compact JSON (no trailing newline).
    virtual std::string asJson() const { return {}; }
    virtual ~VioOutput() = default;
};

}  // namespace lumorix

#endif
