#ifndef LUMORIX_TYPES_HPP
#define LUMORIX_TYPES_HPP

// Plain public records shared by the SDK interface and the core utilities.
// They hold data only: no invariants are checked on construction, and every
// field is value-initialised so that a default-constructed record is zero.

#include <cstdint>

namespace lumorix {

/// One proposal of the automatic-exposure controller, handed to the callback
/// installed with the session builder's auto-exposure callback. Filled
/// completely by the controller; read-only for the callback.
struct AutoExposureOutput {
    /// Proposed exposure change in brightness units, -255 to 255; positive means brighter.
    std::int32_t exposureChange = 0;
    /// Measured mean gray level of the frame, 0 to 255.
    std::uint8_t brightness = 0;
    /// Shortest and longest exposure time in microseconds (passed through from the parameters).
    std::uint32_t minExposure = 0;
    std::uint32_t maxExposure = 0;
    /// Lowest and highest sensor sensitivity, ISO (passed through from the parameters).
    std::uint32_t minSensitivity = 0;
    std::uint32_t maxSensitivity = 0;
    /// Time of the measured frame in seconds.
    double time = 0.0;
    /// The tag given with the measured frame.
    std::int32_t tag = 0;
};

/// A WGS-84 position: latitude and longitude in degrees, altitude in metres.
struct WgsCoordinates {
    double latitude = 0.0;
    double longitude = 0.0;
    double altitude = 0.0;
};

}  // namespace lumorix

#endif
