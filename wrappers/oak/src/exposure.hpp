#ifndef LUMORIX_WRAPPERS_OAK_EXPOSURE_HPP
#define LUMORIX_WRAPPERS_OAK_EXPOSURE_HPP

// Device-facing duties apart from the frame flow: manual exposure commands
// computed from the VIO's automatic-exposure proposals, and the USB link check.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "lumorix/types.hpp"
#include "wrappers/oak/src/configuration.hpp"

namespace lumorix {
namespace daiPlugin {

namespace py = pybind11;

/// Exposure and sensitivity a frame was taken with.
struct ExposureRecord {
    std::uint32_t exposureMicroseconds = 0;
    std::uint32_t iso = 0;
    /// Device seconds.
    double time = 0.0;
};

/// The most recent ExposureRecords (at most kCapacity, oldest first). Safe to
/// use from two threads: the session's worker records, the auto-exposure
/// callback takes.
class ExposureRecords {
public:
    static constexpr size_t kCapacity = 10;

    /// Appends; beyond the capacity the oldest record is dropped.
    void record(const ExposureRecord &record);
    /// Removes every record older than `time` and returns (and removes) the
    /// oldest remaining one when its time equals `time` exactly; otherwise
    /// warns "Could not get exposure time and gain for image with
    /// timestamp=<time>" and returns none.
    std::optional<ExposureRecord> take(double time);
    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::deque<ExposureRecord> records_;
};

struct ManualExposure {
    std::int32_t exposureMicroseconds = 0;
    std::int32_t iso = 0;
};

/// The ISO needed at exposure `exposureMicroseconds` for the frame of `taken`,
/// measured at `brightness`, to reach the mean brightness `target`: single
/// precision, rounded half away from zero, saturated to the int32 range.
std::int32_t requiredIso(const ExposureRecord &taken, std::int32_t target, std::int32_t brightness,
                         std::int64_t exposureMicroseconds);

/// The shortest exposure within [minExposure, maxExposure] whose required ISO
/// does not exceed maxSensitivity (maxExposure when none does, or when the
/// bounds are crossed), and the ISO it needs clamped to the sensitivity
/// bounds. A proposal darker than black (brightness + change < 0) aims at 0.
ManualExposure computeManualExposure(const ExposureRecord &taken, const AutoExposureOutput &proposal);

/// Sends manual exposure commands through the device's control input queue.
/// Holds Python objects: create, use and destroy it with the interpreter lock.
class ExposureControl {
public:
    /// `cameraControl` is a depthai.CameraControl, reused for every command;
    /// `controlQueue` the input queue "lumorix_control".
    ExposureControl(py::object cameraControl, py::object controlQueue);

    ExposureRecords &records() { return records_; }
    /// Turns a proposal for a recorded frame into a manual exposure command;
    /// nothing when the frame was not recorded.
    void onAutoExposure(const AutoExposureOutput &proposal);
    /// cameraControl.setManualExposure(exposure, iso), then controlQueue.send.
    void setManualExposure(int exposureMicroseconds, int iso);

private:
    ExposureRecords records_;
    py::object cameraControl_;
    py::object controlQueue_;
};

/// The warning text for a link of unknown speed.
std::string unknownUsbSpeedText();
/// The error text for a link slower than USB 3 "SUPER".
std::string lowUsbSpeedText(const std::string &speedName);

/// Asks the device for its USB speed: an unknown speed warns (unless
/// silenceUsbWarnings); a speed below SUPER throws std::runtime_error with
/// ensureSufficientUsbSpeed, else warns (unless silenceUsbWarnings).
void checkUsbSpeed(const py::object &device, const Configuration &config);

}  // namespace daiPlugin
}  // namespace lumorix

#endif
