#ifndef LUMORIX_ODOMETRY_FRONT_END_HPP
#define LUMORIX_ODOMETRY_FRONT_END_HPP

// The low-latency front end: answers frame times and triggers from IMU dead
// reckoning anchored at the newest back-end output, so that delivered outputs
// do not wait for the back end. Built by the odometry control only with
// `lowLatencyFrontEnd`; the control then routes IMU samples, triggers, frame
// visualizations and back-end outputs through it and delivers what
// `popOutput` yields.
//
// An answer is the state after the last IMU sample before its time (no
// interpolation), stamped with that time, and is made in the input call
// whose IMU sample covers it (one answer per call). While no back-end output
// merges, the IMU samples and pending triggers kept are bounded by
// `imuBufferSize` and `triggerBufferSize`: the oldest is dropped, with a
// warning on the first drop and every 1000th.
//
// Input operations come from the caller's threads, addBackEndOutput and
// setTimeShift from the processing thread, popOutput from the caller's
// thread: implementations are thread-safe.

#include <memory>

namespace odometry {

struct FrameVisualization;
struct ImuSample;
struct Output;
struct Parameters;

class FrontEnd {
public:
    virtual ~FrontEnd() = default;
    /// A paired IMU sample, as soon as it is formed.
    virtual void addImu(const ImuSample &sample) = 0;
    /// A back-end output and whether the control would deliver it.
    virtual void addBackEndOutput(const Output &output, bool deliverable) = 0;
    /// Seconds subtracted from frame times.
    virtual void setTimeShift(double seconds) = 0;
    /// A frame set's time, tag and visualization (taken over; may be null).
    /// Every frame time is also answered as a trigger.
    virtual void addFrameVisualization(double time, int tag, std::unique_ptr<FrameVisualization> visualization) = 0;
    virtual void addTrigger(double time, int tag) = 0;
    /// Moves the oldest ready output into `out` and returns true; false when
    /// none is ready.
    virtual bool popOutput(Output &out) = 0;

    /// The front end over a copy of `parameters` (never null).
    static std::unique_ptr<FrontEnd> build(const Parameters &parameters);
};

}  // namespace odometry

#endif
