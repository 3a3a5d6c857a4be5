#ifndef LUMORIX_ODOMETRY_CONTROL_HPP
#define LUMORIX_ODOMETRY_CONTROL_HPP

// The odometry control: every input of a VIO session reaches the odometry
// through it and every odometry output leaves through its output callback.
//
// Inside, IMU samples are optionally screened for anomalies, gyroscope and
// accelerometer samples are paired, every stream is put into time order by the
// sample synchroniser, and each synchronised sample drives the back end. The
// control decides the tracking status reported to the caller, rebuilds the
// back end when initialisation times out or tracking is lost, and decides
// which outputs are delivered. With the low-latency front end, outputs pass
// through that stage and are delivered by flushOutputs.
//
// Life of a frame (a stereo pair given to lumorix::Vio::addStereoFrame):
// 1. The SDK session (api/internal_api_implementation.cpp) records the pair,
//    runs automatic exposure and the frame count, then its frame intake
//    (api/frame_intake.cpp) fills one pooled tracker::FrameSet: tracker images
//    built from the caller's pixels, or one grey copy per image on the
//    frame-set road; the calibrated cameras; the frame-set configuration. The
//    caller's memory is free again when the call returns.
// 2. addFrames hands the set to the sample synchroniser, which attaches it to
//    the IMU sample of its moment (the caller goes on to flushOutputs).
// 3. On the processing thread the back end (session.cpp) predicts the filter
//    to that sample, the tracker control tracks features in the set, the
//    track store and the visual update correct the filter, and SLAM takes
//    its key frames; the back end fills an Output.
// 4. The control settles the tracking status and delivers the Output through
//    the output callback (directly, or through the low-latency front end and
//    flushOutputs). The SDK session's callback converts it into the output
//    frame, records it and queues it for the output processor, whose delivery
//    thread calls the caller's output callback. The frame set returns to its
//    pool when the back end and SLAM release it.
//
// Threads: the input operations may be called from the caller's threads.
// The back end runs on the processing thread (the "vio" thread, or the thread
// that adds an IMU sample when there is none); frame and trigger outputs are
// delivered from there, front-end outputs from the thread calling
// flushOutputs. statusString may be called from any thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "lumorix/types.hpp"
#include "odometry/session/back_end.hpp"
#include "odometry/session/sample_sync.hpp"

namespace tracker {
class FrameSet;
}
namespace util {
struct LidarSample;
}

namespace odometry {

class FrontEnd;
class OutputSink;
struct Output;
struct Parameters;

class Control : public BackEndBase {
public:
    /// Receives each delivered output; the record is only valid during the
    /// call (copy it to keep it). An empty callback skips delivery.
    using OutputCallback = std::function<void(const Output &output)>;
    /// Makes a back end. `old` is null for the first one; otherwise it is the
    /// back end being replaced by a reset, to be taken over.
    using BackEndFactory =
        std::function<std::unique_ptr<BackEnd>(const Parameters &parameters, OutputSink *outputSink,
                                               std::unique_ptr<BackEnd> old)>;
    using FrontEndFactory = std::function<std::unique_ptr<FrontEnd>(const Parameters &parameters)>;

    /// Replaceable makers of the parts; an empty one means the default
    /// (BackEnd::build / BackEnd::rebuild, FrontEnd::build).
    struct Factories {
        BackEndFactory backEnd;
        FrontEndFactory frontEnd;
    };

    /// Builds the control over `parameters` (which must outlive it). Starts the
    /// "vio" thread when `vioThread` is set. `outputSink` is only handed
    /// to the back end; it may be null.
    static std::unique_ptr<Control> build(const Parameters &parameters, OutputCallback outputCallback,
                                          OutputSink *outputSink, Factories factories = {});

    /// Stops the processing thread (dropping queued samples) and destroys the
    /// parts.
    ~Control() override = default;

    // BackEndBase: the first three hand a task to the processing thread and
    // return without waiting.
    void lockBiases() override = 0;
    void conditionOnLastPose() override = 0;
    /// The debug object must outlive the control.
    void connectDebugAPI(DebugAPI &debugApi) override = 0;
    /// The back end's status text; empty without a back end.
    std::string statusString() const override = 0;

    /// Rebuilds the back end, keeping the current position and orientation
    /// when `keepPose`. Nothing happens before the back end has a time. Call
    /// it on the processing thread only (from a task or an output callback).
    virtual void reset(bool keepPose) = 0;
    /// rad/s.
    virtual void addGyro(double time, const Eigen::Vector3d &gyroscope) = 0;
    /// m/s².
    virtual void addAcc(double time, const Eigen::Vector3d &accelerometer) = 0;
    /// East-north-up position (metres) and its covariance.
    virtual void addGnss(double time, const Eigen::Vector3d &enuPosition, const Eigen::Matrix3d &covariance) = 0;
    virtual void addLidar(std::shared_ptr<util::LidarSample> sample) = 0;
    /// Metres; relative to the first altitude with `relativeAltitude`.
    virtual void addAltitude(double time, float altitude) = 0;
    virtual void addVps(double time, const std::vector<lumorix::CameraRayTo3DMatch> &matches) = 0;
    virtual void addPose(const SampleSync::PoseSample &pose) = 0;
    /// Delivers the outputs the low-latency front end has ready (nothing
    /// without one), from the calling thread.
    virtual void flushOutputs() = 0;
    virtual void addFrames(std::shared_ptr<tracker::FrameSet> frameSet) = 0;
    /// Asks for an output at `time` carrying `tag`.
    virtual void addTrigger(double time, int tag) = 0;
    /// Runs `task` on the back end in the processing thread and returns after
    /// it has run (or when the control stops). The task may capture the
    /// caller's locals by reference.
    virtual void enqueueAndWaitVisualizationHelper(std::function<void(const BackEnd &backEnd)> task) = 0;
};

}  // namespace odometry

#endif
