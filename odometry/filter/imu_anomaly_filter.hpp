#ifndef LUMORIX_ODOMETRY_IMU_ANOMALY_FILTER_HPP
#define LUMORIX_ODOMETRY_IMU_ANOMALY_FILTER_HPP

// Screens one IMU stream (gyroscope or accelerometer) for short spikes.
//
// A sample farther than maxJump from the last accepted sample is held back as
// suspect. When the stream comes back within maxJump, the held samples are
// discarded as a spike; when maxSuspectSamples samples are held and one more
// jump sample arrives, the change is genuine and all of them are released in
// arrival order. Output keeps arrival order; samples are only ever dropped,
// never reordered. While suspects are held nothing is released.
//
// A sample with a non-finite component is dropped: it is neither passed on nor
// used as the reference.
//
// Not thread-safe: one filter is fed by the thread that delivers its stream.

#include <memory>

#include <Eigen/Core>

namespace odometry {

struct ImuAnomalyFilter {
    /// maxJump in the stream's own unit (rad/s or m/s²); a distance of exactly
    /// maxJump is no jump.
    static std::unique_ptr<ImuAnomalyFilter> build(double maxJump, unsigned maxSuspectSamples);

    virtual ~ImuAnomalyFilter() = default;
    /// Feeds one sample (time in seconds; the time plays no part in the test).
    virtual void addSample(double t, const Eigen::Vector3d &v) = 0;
    /// Removes the oldest released sample into (t, v) and returns true; false,
    /// writing nothing, while suspects are held or nothing is released. Call it
    /// until it returns false after every addSample.
    virtual bool pop(double *t, Eigen::Vector3d *v) = 0;
};

}  // namespace odometry

#endif
