#ifndef LUMORIX_ODOMETRY_BACK_END_HPP
#define LUMORIX_ODOMETRY_BACK_END_HPP

// The back end of the odometry: the object that turns synchronised samples
// into odometry outputs. The odometry control drives it one sample at a time
// on the processing thread and replaces it on a reset.
//
// BackEndBase is the common root of the control and of the back end, so the
// control forwards its four maintenance operations unchanged.

#include <memory>
#include <string>

#include <Eigen/Core>

#include "odometry/session/sample_sync.hpp"

namespace odometry {

class OutputSink;

struct DebugAPI;
struct Output;
struct Parameters;

class BackEndBase {
public:
    virtual ~BackEndBase() = default;
    /// Stops the bias estimates from moving any further.
    virtual void lockBiases() = 0;
    /// Conditions the filter on its oldest trail pose.
    virtual void conditionOnLastPose() = 0;
    /// Connects the debug hooks of `debugApi`, which must outlive the object.
    virtual void connectDebugAPI(DebugAPI &debugApi) = 0;
    /// A one- or two-line status text (filter state, trail length, tracking).
    virtual std::string statusString() const = 0;
};

class BackEnd : public BackEndBase {
public:
    /// Processes one synchronised sample. 0: the sample carried no frame set
    /// or a repeated one (`out` untouched); 1: a frame was processed and `out`
    /// filled; 2: as 1, and SLAM produced output for this frame.
    virtual int process(SyncedSample &sample, Output &out) = 0;
    /// An external pose that is due. Only after the first processed sample.
    virtual void addPoseSample(const SampleSync::PoseSample &sample) = 0;
    /// Fills `out` for time t: the current state, or with `interpolate` the
    /// pose interpolated over the pose trail when t is older than now.
    virtual void outputAt(double t, Output &out, bool interpolate) = 0;
    /// Position and orientation (w, x, y, z) to start from: applied with the
    /// first sample (position and heading) and again when tracking first
    /// becomes good (position).
    virtual void setInitialPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) = 0;
    /// The filter's time; false before the first sample.
    virtual bool lastTime(double *t) const = 0;
    /// The estimated camera-IMU time shift, seconds (0 when not estimated).
    virtual double timeShift() const = 0;
    /// The position a reset that keeps the pose restarts from: the last
    /// well-tracked position (or the one given to setInitialPose).
    virtual Eigen::Vector3d initialPosition() const = 0;
    /// Current orientation, w, x, y, z.
    virtual Eigen::Vector4d orientation() const = 0;
    /// A copy of the full state covariance.
    virtual Eigen::MatrixXd covariance() const = 0;
    /// State index of the first extra point block.
    virtual int extraStateIndex() const = 0;
    /// Mean and covariance of the inertial state of the output.
    virtual void outputInertialState(Eigen::VectorXd *mean, Eigen::MatrixXd *covariance) const = 0;

    /// The back end for `parameters` (which must outlive it). The output
    /// processor is only passed on (to SLAM); it may be null.
    static std::unique_ptr<BackEnd> build(const Parameters &parameters, OutputSink *outputSink);
    /// A fresh back end that takes over what outlives a reset (the output
    /// processor, the debug hooks, the shared pools) from `old`. `old` is
    /// destroyed only after the new one is built.
    static std::unique_ptr<BackEnd> rebuild(const Parameters &parameters, std::unique_ptr<BackEnd> old);
};

}  // namespace odometry

#endif
