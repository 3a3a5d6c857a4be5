#ifndef LUMORIX_TYPES_HPP
#define LUMORIX_TYPES_HPP

// Plain public records shared by the SDK interface and the core utilities.
// They hold data only: no invariants are checked on construction, and every
// field is value-initialised so that a default-constructed record is zero.
//
// Conventions: metres, seconds, radians; pixels with the origin at the image's
// top-left corner. A public matrix is an array of rows (m[r][c] is row r,
// column c). A public quaternion stores x, y, z, w (Hamilton convention). A
// pose's orientation maps local (device or camera) coordinates to world
// coordinates.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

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

/// 4x4 and 3x3 matrices as arrays of rows.
using Matrix4d = std::array<std::array<double, 4>, 4>;
using Matrix3d = std::array<std::array<double, 3>, 3>;
static_assert(sizeof(Matrix3d) == 9 * sizeof(double) && sizeof(Matrix4d) == 16 * sizeof(double),
              "matrices are contiguous row-major arrays");

struct Vector3d {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

struct Vector3f {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

struct Quaternion {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double w = 0.0;
};

struct Pose {
    /// Seconds.
    double time = 0.0;
    Vector3d position;
    /// Local-to-world rotation.
    Quaternion orientation;

    /// The local-to-world transform. The quaternion is used as it is, not
    /// normalised: a quaternion of norm s scales the rotation block by s², and an
    /// all-zero quaternion gives an all-zero block.
    Matrix4d asMatrix() const {
        const double w = orientation.w, x = orientation.x, y = orientation.y, z = orientation.z;
        return {{{w * w + x * x - y * y - z * z, 2 * x * y - 2 * w * z, 2 * x * z + 2 * w * y, position.x},
                 {2 * x * y + 2 * w * z, w * w - x * x + y * y - z * z, 2 * y * z - 2 * w * x, position.y},
                 {2 * x * z - 2 * w * y, 2 * y * z + 2 * w * x, w * w - x * x - y * y + z * z, position.z},
                 {0.0, 0.0, 0.0, 1.0}}};
    }

    /// Largest element of |RᵀR − I| that fromMatrix accepts in a rotation block R.
    static constexpr double kRotationTolerance = 1e-3;

    /// The pose of a local-to-world transform: `time`, the position from
    /// rows 0 to 2 of column 3, the orientation the unit quaternion of the
    /// upper-left 3x3 block R (normalised, so that asMatrix gives back a
    /// rotation within kRotationTolerance of R). Row 3 is not read. Throws
    /// std::invalid_argument when an element read is not finite, or when R is
    /// not a rotation: an element of |RᵀR − I| above kRotationTolerance
    /// (a scaled or sheared block) or det R <= 0 (a reflection).
    static Pose fromMatrix(double time, const Matrix4d &m);
};

namespace detail {

/// The quaternion of the upper-left 3x3 block of `m` (largest-pivot method),
/// not normalised and unchecked.
inline Quaternion blockQuaternion(const Matrix4d &m) {
    Quaternion out;
    const double trace = m[0][0] + m[1][1] + m[2][2];
    if (trace > 0.0) {
        const double r = std::sqrt(trace + 1.0);
        out.w = r / 2;
        out.x = (m[2][1] - m[1][2]) * 0.5 / r;
        out.y = (m[0][2] - m[2][0]) * 0.5 / r;
        out.z = (m[1][0] - m[0][1]) * 0.5 / r;
    } else {
        // Largest diagonal element i, then j, k cyclically.
        int i = m[1][1] > m[0][0] ? 1 : 0;
        if (m[2][2] > m[i][i]) i = 2;
        const int j = (i + 1) % 3;
        const int k = (j + 1) % 3;
        double q[3];
        const double r = std::sqrt(m[i][i] - m[j][j] - m[k][k] + 1.0);
        q[i] = r / 2;
        out.w = (m[k][j] - m[j][k]) * 0.5 / r;
        q[j] = (m[j][i] + m[i][j]) * 0.5 / r;
        q[k] = (m[k][i] + m[i][k]) * 0.5 / r;
        out.x = q[0];
        out.y = q[1];
        out.z = q[2];
    }
    return out;
}

/// Pose::fromMatrix without its checks and without normalising: for the
/// transforms the SDK composes itself (output poses with calibrated
/// extrinsics), whose rotation blocks are rotations up to the calibration's
/// own tolerance and which must never fail on an output thread.
inline Pose poseOfMatrix(double time, const Matrix4d &m) {
    Pose pose;
    pose.time = time;
    pose.position = {m[0][3], m[1][3], m[2][3]};
    pose.orientation = blockQuaternion(m);
    return pose;
}

}  // namespace detail

inline Pose Pose::fromMatrix(double time, const Matrix4d &m) {
    const auto refuse = [](const char *what, double value) {
        char text[256];
        std::snprintf(text, sizeof(text), "Pose.fromMatrix: %s %g", what, value);
        throw std::invalid_argument(text);
    };
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            if (!std::isfinite(m[r][c])) refuse("the matrix holds a value that is not finite:", m[r][c]);
        }
    }
    double error = 0.0;
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            const double dot = m[0][a] * m[0][b] + m[1][a] * m[1][b] + m[2][a] * m[2][b];
            error = std::max(error, std::abs(dot - (a == b ? 1.0 : 0.0)));
        }
    }
    if (!(error <= kRotationTolerance)) {
        char what[160];
        std::snprintf(what, sizeof(what),
                      "the upper-left 3x3 block is not a rotation (tolerance %g on |R^T R - I|), its largest element:",
                      kRotationTolerance);
        refuse(what, error);
    }
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (!(det > 0.0)) refuse("the upper-left 3x3 block is a reflection, not a rotation: its determinant is", det);
    Pose pose = detail::poseOfMatrix(time, m);
    Quaternion &q = pose.orientation;
    const double norm = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    q = {q.x / norm, q.y / norm, q.z / norm, q.w / norm};
    return pose;
}

struct PixelCoordinates {
    float x = 0.0f;
    float y = 0.0f;
};

/// A feature tracked by the caller, seen by one camera.
struct MonocularFeature {
    std::int32_t id = 0;
    PixelCoordinates point;
};

/// A feature tracked by the caller, seen by both cameras of a stereo pair.
struct StereoFeature {
    std::int32_t id = 0;
    PixelCoordinates left;
    PixelCoordinates right;
};

/// A camera ray matched to a known 3-D point (visual positioning input).
struct CameraRayTo3DMatch {
    /// Direction of the ray in the camera's coordinates.
    Vector3d ray;
    /// The matching point in world coordinates, metres.
    Vector3d point;
};

enum class TrackingStatus : std::int32_t {
    INIT = 0,
    TRACKING = 1,
    LOST_TRACKING = 2,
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
