#ifndef LUMORIX_ODOMETRY_VIO_ADAPTER_HPP
#define LUMORIX_ODOMETRY_VIO_ADAPTER_HPP

// A read-only view of the VIO state: camera poses, the pose trail and
// triangulated track points, for the components that need them without
// knowing the estimator behind (the tracker control, the SLAM and point-cloud
// handlers, the debug hooks).
//
// Conventions:
//  - a pose is the filter's (position p, quaternion q stored w, x, y, z) with
//    R(q) mapping world to IMU coordinates (util::quaternionToRotation);
//  - an IMU-to-camera matrix M maps IMU to camera coordinates (4x4, rigid);
//  - trail index i is the estimator's trail pose i (0 the newest, that of the
//    previous frame); -1 is the current pose wherever an index is accepted;
//  - points are world coordinates in metres.
//
// Used by the one thread that processes the session's samples.

#include <Eigen/Core>

namespace odometry {

struct Parameters;

class VioAdapter {
public:
    /// True when poses and points can be asked for.
    virtual bool isReady() const = 0;
    /// Camera-to-world transform of the camera with IMU-to-camera matrix M at
    /// the current pose: P(current) · M⁻¹.
    virtual Eigen::Matrix4d cameraToWorld(const Eigen::Matrix4d &imuToCamera) const = 0;
    /// The same at trail pose 0 (the previous frame).
    virtual Eigen::Matrix4d trailCameraToWorld(const Eigen::Matrix4d &imuToCamera) const = 0;
    /// World-to-camera transform at the current pose: M · P(current)⁻¹.
    virtual Eigen::Matrix4d worldToCamera(const Eigen::Matrix4d &imuToCamera) const = 0;
    /// The same at trail pose 0.
    virtual Eigen::Matrix4d trailWorldToCamera(const Eigen::Matrix4d &imuToCamera) const = 0;
    /// The track's world point. A stored stereo or depth point of the track
    /// is used first (no distance test); otherwise, when `allowTwoPose`, the
    /// point is triangulated from the track's oldest and newest observations
    /// and refused when it lies behind the older camera or nearer than
    /// `minDistance`. Then refused when minRange > 0 and |p| < minRange, or
    /// maxRange > 0 and |p| > maxRange (|p| measured from the observing
    /// camera). `worldPoint` is written only on success.
    virtual bool triangulateTrack(int trackId, bool allowTwoPose, double minDistance, double minRange,
                                  double maxRange, Eigen::Vector3d *worldPoint) const = 0;
    /// Number of trail poses that have a frame.
    virtual int trailSize() const = 0;
    virtual Eigen::Vector3d trailPosition(int i) const = 0;
    /// w, x, y, z.
    virtual Eigen::Vector4d trailOrientation(int i) const = 0;
    virtual double trailTime(int i) const = 0;
    /// The frame number of trail pose i's frame.
    virtual int trailFrameNumber(int i) const = 0;
    /// The trail index of the frame nearest in time to t; -1 when that is the
    /// current frame.
    virtual int nearestTrailIndex(double t) const = 0;
    virtual ~VioAdapter() = default;

    /// triangulateTrack as the SLAM and point-cloud handlers use it: two-pose
    /// triangulation unless `useStereo` or `noTwoPose`, distances limited to
    /// [triangulationMinDistance, triangulationMaxDistance].
    static bool triangulateTrackDefault(const VioAdapter &adapter, int trackId, const Parameters &parameters,
                                        bool noTwoPose, Eigen::Vector3d *worldPoint);
};

}  // namespace odometry

#endif
