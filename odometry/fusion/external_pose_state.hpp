#ifndef LUMORIX_ODOMETRY_EXTERNAL_POSE_STATE_HPP
#define LUMORIX_ODOMETRY_EXTERNAL_POSE_STATE_HPP

// External pose fusion and the pose priors of SLAM key frames.
//
// The caller may supply absolute poses (position, orientation, covariances) in
// the odometry's world frame. The first accepted pose aligns the whole filter
// state to it (position and heading; the filter keeps its own roll and
// pitch); later poses correct the position. The 10 most recent poses stay
// queued so that the SLAM handler can attach the one nearest to a key frame as
// that key frame's pose prior, or, failing that, the nearest GNSS fix.
//
// Used by the one thread that processes the session's samples.

#include <memory>
#include <vector>

#include "odometry/fusion/slam_pose_prior.hpp"
#include "odometry/records/sensor_samples.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

class EKF;
class TrackStore;
class VioAdapter;
struct Parameters;

class ExternalPoseState {
public:
    using PoseSample = ExternalPoseSample;

    /// `parameters` must outlive the state.
    static std::unique_ptr<ExternalPoseState> build(const Parameters &parameters);

    virtual ~ExternalPoseState() = default;

    /// One external pose. `ekf` and `store` are the session's filter and track
    /// store, or both null to only queue the sample. Dropped silently: samples
    /// with a non-finite time, position, orientation or position covariance
    /// (an orientation variance that is not finite is no information, and the
    /// sample stays); any sample while locked with
    /// `externalPoseAlignOnly`; with a filter, a sample whose nearest stored
    /// frame lies beyond the pose trail; a sample whose horizontal accuracy
    /// exceeds `externalPoseMaxHorizontalAccuracy` (when positive); a sample
    /// older than the newest queued one (an equal time is accepted). With a
    /// filter and `fuseExternalPose`, the pose of the frame nearest the sample
    /// (the current pose for the newest frame) is then either aligned to the
    /// sample, when not yet locked or with `externalPoseAlwaysRealign` (the
    /// whole state moves rigidly; the filter's roll and pitch stay, position
    /// and heading become the sample's; the state locks), or updated with the
    /// sample position and its covariance times `externalPoseNoiseScale`².
    virtual void addSample(const PoseSample &sample, EKF *ekf, const TrackStore *store) = 0;
    virtual bool isLocked() const = 0;
    /// Unlocks and empties the queue.
    virtual void reset() = 0;
    /// Removes and returns the queued sample nearest in time to t, dropping the
    /// older ones (a tie goes to the later sample, distances compared in
    /// single precision); null when the queue is empty.
    virtual std::unique_ptr<PoseSample> takeClosest(double t) = 0;
};

/// The pose prior of an external pose for the key frame whose frame set's
/// frames are `frames` (frames[0]'s IMU-to-camera matrix is used) and whose
/// pose is `vio`'s trail pose `keyFrameTrailIndex` (0 unless the key frame
/// is completed some frames after its own). The sample is related to the trail pose
/// nearest its time; when that lies beyond the trail the empty record is
/// returned. Covariances are scaled by `externalPoseNoiseScale`²; the
/// orientation is carried with `slamPriorOrientation`, its covariance zeros
/// (no information) for an orientation variance that is not finite. A
/// variance at or below zero is carried as it is: no information for the map
/// either.
SlamPosePrior buildExternalPosePrior(const ExternalPoseSample &sample, const VioAdapter &vio,
                                     const std::vector<tracker::Frame *> &frames, const Parameters &parameters,
                                     int keyFrameTrailIndex = 0);

/// The pose prior of a GNSS fix (ENU position only, covariance scaled by
/// `gnssNoiseScale`²), as buildExternalPosePrior, with the antenna's lever
/// arm appended to `sampleToCamera`.
SlamPosePrior buildGnssPosePrior(const GnssSample &sample, const VioAdapter &vio,
                                 const std::vector<tracker::Frame *> &frames, const Parameters &parameters,
                                 int keyFrameTrailIndex = 0);

}  // namespace odometry

#endif
