#ifndef LUMORIX_ODOMETRY_IMU_SAMPLE_SYNC_HPP
#define LUMORIX_ODOMETRY_IMU_SAMPLE_SYNC_HPP

// Pairing of the gyroscope and accelerometer streams into one IMU stream.
//
// The gyroscope leads: every gyroscope sample yields exactly one pair, in time
// order, with the accelerometer sample nearest to it in time (no
// interpolation; ties go to the earlier accelerometer sample). Samples may
// arrive out of order within `imuSyncDepth` gyroscope periods. Nothing is
// dropped: when the accelerometer stops, gyroscope samples wait. A step back
// of either stream's clock by more than kMaxInputGap (sample_sync.hpp) ends the
// old times: the queued gyroscope samples leave at once, each with the nearest
// accelerometer sample of the old times, before any of the new times; the
// accelerometer's old samples are then dropped.
//
// Thread-safe: every operation takes one mutex, so gyroscope and
// accelerometer may be added from different threads.

#include <memory>

#include <Eigen/Core>

namespace odometry {

struct Parameters;

/// A gyroscope sample with the accelerometer sample chosen for it.
struct ImuSample {
    /// Time of the gyroscope sample, the time of the pair (seconds).
    double gyroscopeTime = 0.0;
    double accelerometerTime = 0.0;
    /// rad/s.
    Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();
    /// m/s².
    Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero();
};

class ImuSampleSync {
public:
    /// Empty queues; the parameter record must outlive the object.
    static std::unique_ptr<ImuSampleSync> build(const Parameters &parameters);
    virtual ~ImuSampleSync() = default;
    /// Queues an accelerometer sample.
    virtual void addFollowerSample(double time, const Eigen::Vector3d &accelerometer) = 0;
    /// Queues a gyroscope sample.
    virtual void addLeaderSample(double time, const Eigen::Vector3d &gyroscope) = 0;
    /// Fills `out` and returns true when a pair is ready; call until false.
    virtual bool popSynced(ImuSample &out) = 0;
};

}  // namespace odometry

#endif
