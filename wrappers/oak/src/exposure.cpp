/*
 * Answers automatic-exposure proposals with manual exposure commands and checks the speed of the
 * USB link. A proposal's time picks the record of the frame it was computed from, the record and
 * the proposal give an exposure and an ISO, and the pair goes out through the control queue.
 * Records must therefore be stored before the proposal for their frame arrives. The mutex guards
 * the records alone; the Python objects rely on the interpreter lock.
 */
#include "wrappers/oak/src/exposure.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "wrappers/oak/src/depthai_access.hpp"
#include "wrappers/oak/src/messages.hpp"

namespace lumorix {
namespace daiPlugin {

void ExposureRecords::record(const ExposureRecord &record) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
    if (records_.size() > kCapacity) records_.pop_front();
}

std::optional<ExposureRecord> ExposureRecords::take(double time) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The whole deque is scanned, so an older record standing behind a newer one goes too.
        records_.erase(std::remove_if(records_.begin(), records_.end(),
                                      [time](const ExposureRecord &r) { return r.time < time; }),
                       records_.end());
        // The comparison of doubles is exact: a proposal finds its record only when both carry the
        // identical time value.
        if (!records_.empty() && records_.front().time == time) {
            const ExposureRecord found = records_.front();
            records_.pop_front();
            return found;
        }
    }
    // The inner scope has ended, so the warning is printed without holding the mutex.
    warn("Could not get exposure time and gain for image with timestamp=%f\n", time);
    return std::nullopt;
}

size_t ExposureRecords::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
}

std::int32_t requiredIso(const ExposureRecord &taken, std::int32_t target, std::int32_t brightness,
                         std::int64_t exposureMicroseconds) {
    // The sensor's ISO offset: brightness is proportional to exposure x (ISO - offset).
    constexpr float kIsoOffset = 6.9099274f;
    // The product is formed in 64 bits before it becomes a float. The 0.1 added below keeps the
    // divisor above zero for a black frame or a zero exposure.
    const float lit = static_cast<float>(exposureMicroseconds * brightness);
    // A frame taken at 1000 us and ISO 800 with brightness 100 and target 150 needs at 747 us
    // 793.09 * 150000 / 74700.1 + 6.91 = 1599.46, hence ISO 1599.
    const float iso = (static_cast<float>(taken.iso) - kIsoOffset) * static_cast<float>(taken.exposureMicroseconds) *
                          static_cast<float>(target) / (lit + 0.1f) +
                      kIsoOffset;
    const float rounded = std::round(iso);
    // Converting a float outside the int32 range is undefined, so both ends are cut off first. The
    // negated test also catches NaN.
    if (!(rounded < 2147483648.0f)) return std::numeric_limits<std::int32_t>::max();
    if (rounded < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(rounded);
}

ManualExposure computeManualExposure(const ExposureRecord &taken, const AutoExposureOutput &proposal) {
    const std::int32_t brightness = proposal.brightness;
    // A darkening beyond black would otherwise wrap around to a huge target.
    const std::int32_t target = std::max<std::int32_t>(0, brightness + proposal.exposureChange);
    const std::int64_t minExposure = proposal.minExposure;
    const std::int64_t maxExposure = proposal.maxExposure;
    const std::int64_t maxIso = proposal.maxSensitivity;
    std::int64_t exposure;
    // Crossed bounds must not reach std::clamp below, which requires its lower bound not to exceed
    // the upper.
    if (minExposure > maxExposure) {
        exposure = maxExposure;
    } else {
        std::int64_t lo = minExposure, hi = maxExposure;
        // The required ISO falls as the exposure grows, for a taken ISO above the offset.
        // Exposures below lo need too much ISO and those above hi do not, so lo ends on the
        // shortest that fits, or on maxExposure + 1 when none does, which the clamp brings back.
        while (lo <= hi) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            if (requiredIso(taken, target, brightness, mid) > maxIso) {
                lo = mid + 1;
            } else {
                hi = mid - 1;
            }
        }
        exposure = std::clamp(lo, minExposure, maxExposure);
    }
    std::int64_t iso = requiredIso(taken, target, brightness, exposure);
    if (iso < static_cast<std::int64_t>(proposal.minSensitivity)) iso = proposal.minSensitivity;
    // The upper bound is applied last and so wins if the sensitivity bounds are crossed.
    if (iso > maxIso) iso = maxIso;
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    return {static_cast<std::int32_t>(std::min(exposure, kMax)), static_cast<std::int32_t>(std::min(iso, kMax))};
}

ExposureControl::ExposureControl(py::object cameraControl, py::object controlQueue)
    : cameraControl_(std::move(cameraControl)), controlQueue_(std::move(controlQueue)) {}

void ExposureControl::onAutoExposure(const AutoExposureOutput &proposal) {
    // Taking the record consumes it, so a second proposal for the same time only warns and sends
    // nothing.
    const std::optional<ExposureRecord> taken = records_.take(proposal.time);
    if (!taken) return;
    const ManualExposure command = computeManualExposure(*taken, proposal);
    setManualExposure(command.exposureMicroseconds, command.iso);
}

void ExposureControl::setManualExposure(int exposureMicroseconds, int iso) {
    cameraControl_.attr("setManualExposure")(py::int_(exposureMicroseconds), py::int_(iso));
    controlQueue_.attr("send")(cameraControl_);
}

namespace {
const std::string kRule(76, '#');
}

std::string unknownUsbSpeedText() {
    return "UNKNOWN USB SPEED!\n\n" + kRule +
           "\n"
           "If you are using Power over Ethernet (PoE) device, this warning is likely\n"
           "unnecessary. However, if you are seeing this while using USB cable, make\n"
           "sure it and the port is USB 3 or better to ensure sufficient bandwidth.\n"
           "Disable this warning by setting config.silenceUsbWarnings to true.\n" +
           kRule + "\n";
}

std::string lowUsbSpeedText(const std::string &speedName) {
    return "LOW USB SPEED!\n\n" + kRule + "\nYour USB connection speed '" + speedName +
           "' is lower than required.\n"
           "Please check that you have connected the device to an USB 3 port with an\n"
           "undamaged USB 3 cable (blue interior). Speed SUPER or better is recommended.\n"
           "Disable this check by setting config.ensureSufficientUsbSpeed to false.\n" +
           kRule + "\n";
}

void checkUsbSpeed(const py::object &device, const Configuration &config) {
    const py::object speed = device.attr("getUsbSpeed")();
    // An unknown speed returns before the numeric comparison, so it never throws, even with
    // ensureSufficientUsbSpeed set.
    if (speed.equal(daiValue("UsbSpeed.UNKNOWN"))) {
        if (!config.silenceUsbWarnings) warn("%s\n", unknownUsbSpeedText().c_str());
        return;
    }
    const long value = speed.attr("value").cast<long>();
    if (value >= daiValue("UsbSpeed.SUPER").attr("value").cast<long>()) return;
    const std::string text = lowUsbSpeedText(speed.attr("name").cast<std::string>());
    // The throw comes before silenceUsbWarnings is looked at: silencing hides warnings, not this
    // error.
    if (config.ensureSufficientUsbSpeed) fail(text);
    if (!config.silenceUsbWarnings) warn("%s\n", text.c_str());
}

}  // namespace daiPlugin
}  // namespace lumorix
