#ifndef LUMORIX_TYPES_HPP
#define LUMORIX_TYPES_HPP

// Plain public records shared by the SDK interface and the core utilities.
// They hold data only: no invariants are checked on construction, and every
// field is value-initialised so that a default-constructed record is zero.

#include <cstddef>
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

/// A feature tracked outside the system: its track id and pixel position in
/// the camera image.
struct MonocularFeature {
    std::int32_t id = 0;
    float x = 0.0f;
    float y = 0.0f;
};

/// One camera's frame of an InputFrameSet. The pointers are the caller's and
/// are read during the call that takes the frame set only.
struct InputFrame {
    /// A list of extra records handed with the frame.
    struct ExtraData {
        /// First record.
        const void *data = nullptr;
        /// Number of records.
        std::size_t count = 0;
    };

    /// First pixel; null when the frame has no image.
    const void *data = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
    /// Distance between rows in bytes; 0 or less means packed rows.
    std::int32_t stride = 0;
    /// A lumorix::ColorFormat value.
    std::int32_t colorFormat = 0;
    /// The image is a depth image.
    bool isDepth = false;
    /// Metres per unit of a depth value.
    float depthScale = 1.0f;
    /// Features tracked outside the system, and their count.
    const MonocularFeature *features = nullptr;
    std::size_t featureCount = 0;
    /// Extra records of the kind `extraDataType` names; null when none.
    const ExtraData *extraData = nullptr;
    /// 7: FREAK descriptor records of 84 bytes each (64 descriptor bytes,
    /// float x, float y, int32 track id, 4 unused bytes, int32 scale).
    std::int32_t extraDataType = 0;
};

/// The frames of several cameras taken at one time instant.
struct InputFrameSet {
    /// First frame and number of frames.
    const InputFrame *frames = nullptr;
    std::size_t frameCount = 0;
    /// Time in seconds.
    double time = 0.0;
    /// The caller's tag, handed back with the output made for this input.
    std::int32_t tag = 0;
};

}  // namespace lumorix

#endif
