#ifndef LUMORIX_ODOMETRY_SAMPLE_SYNC_HPP
#define LUMORIX_ODOMETRY_SAMPLE_SYNC_HPP

// The sample synchroniser: puts every sensor stream of a run into one time
// order before the back end sees it.
//
// The back end is driven by IMU samples. Each paired IMU sample becomes one
// SyncedSample, to which the frame set, GNSS fix, altitude, visual-positioning
// sample and lidar scans of that moment are attached, together with the
// external poses and triggers that are due. Every stream is buffered under its
// own bound; drops are reported on standard error, never to the caller.
//
// Processing runs in a thread named "vio" (parameter vioThread) or, without it,
// in the caller's thread that adds an IMU sample or a task; a processing mutex
// then keeps two callers from running the back end at once. Tasks given to
// runInVioThread run on the processing thread, before the next sample.
//
// Breaks in the input. The filter bridges a gap between IMU samples of up to
// kMaxInputGap seconds, as it bridges the interval between two samples. A
// longer gap (the device paused, the IMU stopped, the clock jumped forward) or
// a step back of the clock by more than that marks the first sample after it
// with SyncedSample::restart, after one warning that names the break: the IMU
// missing while frames went on, no input at all, or the clock going back, each
// with its length. Frames from inside the break, which no IMU sample places,
// are dropped; after a step back, whatever was queued from before it is
// dropped. Frames that pile up while the IMU is missing are thinned as on an
// overflow, but reported as missing or late IMU, not as input coming too fast.
// Frames missing while the IMU goes on are only named (the IMU carries the
// pose, and the frames that come back correct it or lose the track).

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "lumorix/types.hpp"
#include "odometry/records/sensor_samples.hpp"
#include "odometry/session/imu_sample_sync.hpp"

namespace tracker {
class FrameSet;
}
namespace util {
struct LidarSample;
}

namespace odometry {

struct Parameters;

/// The longest break in the input, in seconds, that the filter bridges: a gap
/// between IMU samples or a step back of the clock. It is also how long an
/// estimate stays TRACKING without a correction.
constexpr double kMaxInputGap = 1.0;

/// What the back end receives for one IMU sample. Every field is empty or
/// false unless something was attached at this release.
struct SyncedSample {
    ImuSample imu;
    std::shared_ptr<tracker::FrameSet> frameSet;
    bool hasGnss = false;
    GnssSample gnss;
    bool hasAltitude = false;
    AltitudeSample altitude;
    bool hasVps = false;
    VpsSample vps;
    std::vector<std::shared_ptr<util::LidarSample>> lidarSamples;
    /// The first sample after a break in the input the filter cannot bridge:
    /// the estimate restarts here, keeping the last pose.
    bool restart = false;
};

class SampleSync {
public:
    /// An external absolute pose.
    using PoseSample = ExternalPoseSample;

    struct Trigger {
        double time = 0.0;
        std::int32_t tag = 0;
    };

    /// Called on the processing thread, without the synchroniser's lock, for
    /// each released sample with the poses and triggers due with it. Returns
    /// true once the consumer wants triggers released.
    using Callback = std::function<bool(
        SyncedSample &sample, const std::vector<PoseSample> &poses, const std::vector<Trigger> &triggers)>;

    /// A synchroniser over `parameters` (which must outlive it). Starts the
    /// "vio" thread when `vioThread` is set. An empty callback throws
    /// std::bad_function_call.
    static std::unique_ptr<SampleSync> build(const Parameters &parameters, Callback callback);

    /// Stops and joins the "vio" thread (a sample being processed is finished
    /// first); queued data and a pending task are dropped.
    virtual ~SampleSync() = default;
    /// Queues a frame set. Its time is corrected by the time shift in place and
    /// its frame number written. May block in blocking-replay mode.
    virtual void addFrames(std::shared_ptr<tracker::FrameSet> frameSet) = 0;
    /// Queues an IMU sample; without the "vio" thread, processes everything
    /// that is then ready, in this thread.
    virtual void addImu(const ImuSample &sample) = 0;
    virtual void addGnss(double time, const Eigen::Vector3d &enuPosition, const Eigen::Matrix3d &covariance) = 0;
    virtual void addLidar(std::shared_ptr<util::LidarSample> sample) = 0;
    virtual void addAltitude(double time, float altitude) = 0;
    /// The time is corrected by the time shift.
    virtual void addVps(double time, const std::vector<lumorix::CameraRayTo3DMatch> &matches) = 0;
    virtual void addTrigger(double time, int tag) = 0;
    virtual void addPose(const PoseSample &pose) = 0;
    /// Seconds subtracted from the times of frame sets and visual-positioning
    /// samples added from now on.
    virtual void setTimeShift(double seconds) = 0;
    /// Runs `task` on the processing thread before the next sample, even when
    /// no sample is ever ready. Called on the processing thread itself (from
    /// the callback or a task) it runs the task at once. With `wait`, returns
    /// once the task has run, or when the synchroniser stops.
    virtual void runInVioThread(std::function<void()> task, bool wait) = 0;
};

}  // namespace odometry

#endif
