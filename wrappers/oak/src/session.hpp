#ifndef LUMORIX_WRAPPERS_OAK_SESSION_HPP
#define LUMORIX_WRAPPERS_OAK_SESSION_HPP
// A VIO session on a live OAK device: one worker thread polls the device
// queues through the interpreter, groups camera messages, calls the raw-data
// hooks and feeds the VIO; outputs wait in a queue that the caller polls.
#include <memory>

#include <pybind11/pybind11.h>

#include "lumorix/camera.hpp"
#include "lumorix/types.hpp"
#include "lumorix/vio_output.hpp"

namespace lumorix {
namespace daiPlugin {

namespace py = pybind11;

class Pipeline;

/// Errors are std::runtime_error with kErrorPrefix. An error inside the worker
/// (a hook or a depthai call raising, an image of the wrong size, a device
/// queue giving None in place of a message, which names the queue) stops the
/// worker, wakes every waiter and is thrown by the next call of hasOutput,
/// getOutput, waitForOutput or an input operation. A worker stopped so no
/// longer holds the device: a new session may be started on it.
class Session {
public:
    /// True when an output is queued.
    virtual bool hasOutput() = 0;
    /// The oldest queued output, or null; never waits.
    virtual std::shared_ptr<const VioOutput> getOutput() = 0;
    /// Waits (with the interpreter lock released) for the oldest output.
    /// Throws "terminated during waitForOutput (not safe)" when the session
    /// is closed meanwhile or already.
    virtual std::shared_ptr<const VioOutput> waitForOutput() = 0;
    /// Always throws.
    virtual bool work() = 0;
    /// Passed on to the VIO; after close they throw "session is closed".
    virtual void addTrigger(double time, int tag) = 0;
    virtual void addAbsolutePose(const Pose &pose, const Matrix3d &positionCovariance,
                                 double orientationVariance) = 0;
    virtual void addGnss(double time, const WgsCoordinates &position, const Matrix3d &enuPositionCovariance) = 0;
    /// The colour camera's pose at an output: camera 0's pose times the
    /// colour-to-primary transform, with the colour camera's pinhole model.
    virtual CameraPose getRgbCameraPose(const VioOutput &output) const = 0;
    /// Calls `visit` (Python's visitproc) on each raw-data hook the session
    /// holds, for the cycle collector, and returns the first non-zero result.
    /// The interpreter lock is held.
    virtual int traverseHooks(visitproc visit, void *arg) const = 0;
    /// Drops the hooks, which are not called from then on; never waits. The
    /// interpreter lock is held.
    virtual void clearHooks() = 0;
    /// Closes when still open, then releases the Python references (taking
    /// the interpreter lock for that).
    virtual ~Session() = default;
    /// Stops the worker, wakes every waiter, destroys the VIO. Works with or
    /// without the interpreter lock (released while joining). Later calls do
    /// nothing. Must not be called from a hook (the worker's own thread).
    /// With a recording, once all of that is done, throws (kErrorPrefix) "the
    /// recording was not written whole: Couldn't write <path>: <reason>; ..."
    /// when any of its files was not (a full device, say); each was also
    /// warned about as it was found. Destruction without close() only warns.
    virtual void close() = 0;
};

/// True on the calling thread while it is the worker of a live session (a
/// hook runs there): close() from there would wait for itself.
bool insideSessionWorker();

}  // namespace daiPlugin
}  // namespace lumorix

#endif
