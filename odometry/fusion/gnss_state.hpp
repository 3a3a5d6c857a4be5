#ifndef LUMORIX_ODOMETRY_GNSS_STATE_HPP
#define LUMORIX_ODOMETRY_GNSS_STATE_HPP

// GNSS fusion: relates the odometry's world frame to the east-north-up (ENU)
// frame of the GNSS fixes and feeds fixes to the filter.
//
// Fixes arrive in local ENU metres (the GNSS converter ran before). The first
// accepted fix is remembered with the antenna position the filter predicts at
// that moment. Once both have moved far enough, the yaw and offset between the
// two frames are fixed for the session (a rotation about the up axis plus a
// translation); every later fix is then a position update of the filter, and
// every output can be given in ENU. The antenna sits at `imuToGnss` in the
// IMU frame.
//
// Used by the one thread that processes the session's samples. The ENU
// outputs come from a pool of 100 and travel to other threads in shared
// pointers; holding more than 100 at once is fatal.

#include <memory>

#include "odometry/records/enu_vio_output.hpp"
#include "odometry/records/sensor_samples.hpp"

namespace odometry {

class EKF;
struct Parameters;

class GnssState {
public:
    /// `parameters` must outlive the state.
    static std::unique_ptr<GnssState> build(const Parameters &parameters);

    virtual ~GnssState() = default;

    /// One fix, right after the filter was predicted to its time; `ekf` null
    /// only queues it. Fixes with a non-finite value, or whose horizontal
    /// accuracy exceeds `gnssMaxHorizontalAccuracy` (when positive), are
    /// dropped silently. The others are queued (10 at most, for the SLAM
    /// priors) and, with a filter, either drive the alignment or, once aligned
    /// and with `fuseGnss`, update the filter's current position with the
    /// variance (accuracy · `gnssNoiseScale`)².
    ///
    /// Alignment is made at the first fix farther than
    /// `gnssAlignmentDistance` from the first fix when both the fixes and the
    /// predicted antenna positions have also moved more than half that
    /// distance horizontally: the yaw comes from the horizontal displacements
    /// only, so vertical motion must not decide it. No update is made for the
    /// aligning fix.
    virtual void addSample(const GnssSample &sample, EKF *ekf) = 0;

    /// The filter's current pose, velocity and covariances in ENU; null until
    /// aligned.
    virtual std::shared_ptr<EnuVioOutput> computeOutput(const EKF &ekf) = 0;

    /// Removes and returns the queued fix nearest in time to t, dropping the
    /// older ones (a tie goes to the later fix, distances compared in single
    /// precision); null when the queue is empty.
    virtual std::unique_ptr<GnssSample> takeClosest(double t) = 0;

    /// True once the ENU frame is fixed.
    virtual bool isAligned() const = 0;
    /// The transform from the odometry world frame to ENU (identity before
    /// the alignment).
    virtual Eigen::Matrix4d enuFromOdometry() const = 0;
};

}  // namespace odometry

#endif
