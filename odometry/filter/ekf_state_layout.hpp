#ifndef LUMORIX_ODOMETRY_EKF_STATE_LAYOUT_HPP
#define LUMORIX_ODOMETRY_EKF_STATE_LAYOUT_HPP

// Where each block of the inertial filter's flat state vector begins.
//
// The filter keeps its whole state in one vector of doubles (with one dense
// covariance). In order: the inertial blocks POS, VEL, ORI, BGA, BAA and the
// optional BAT and SFT, then from CAM the trail of past poses (7 entries each:
// position, then the quaternion w, x, y, z; pose 0 is the newest), then the
// extra 3-vectors. The layout is computed once from the parameter record and
// never changes; it is a plain value, safe to copy and to read from any thread.

#include <cstdint>

namespace odometry {

struct Parameters;

/// The state blocks. Each value prints as its three-letter name (ekfVariableName).
enum class EkfVariable : int {
    POS = 0,  ///< position, 3 entries, world frame (m)
    VEL = 1,  ///< velocity, 3 entries, world frame (m/s)
    ORI = 2,  ///< orientation quaternion, 4 entries w, x, y, z; R(q) maps world to IMU
    BGA = 3,  ///< additive gyroscope bias, 3 entries
    BAA = 4,  ///< additive accelerometer bias, 3 entries
    BAT = 5,  ///< per-axis accelerometer scale factors, 3 entries (optional)
    SFT = 6,  ///< camera-to-IMU time shift, 1 entry (optional)
    CAM = 7,  ///< start of the pose trail, 7 entries per pose
};

/// "POS", "VEL", "ORI", "BGA", "BAA", "BAT", "SFT", "CAM"; "???" for any other value.
const char *ekfVariableName(EkfVariable v);

/// Start indices of the state blocks and the sizes of the trail and the extra block.
struct EkfStateLayout {
    /// Start index per EkfVariable (POS .. CAM); -1 for an absent optional block.
    std::int32_t start[8];
    /// Number of poses in the trail (`cameraTrailLength`).
    std::int64_t trailLength;
    /// Number of extra 3-vectors after the trail (`extraPointCount`).
    std::int64_t extraPointCount;

    /// BAT is present exactly when `initialAccelerometerTransformUncertainty` > 0
    /// (zero, negative and NaN leave it out); SFT exactly when `estimateTimeShift`.
    /// A negative `cameraTrailLength` or `extraPointCount` is a fatal
    /// configuration error (the state size would be meaningless).
    explicit EkfStateLayout(const Parameters &parameters);

    /// Start index of block v (-1 for an absent BAT or SFT). Any value outside
    /// POS .. CAM prints "Lumorix ERROR: Invalid EkfVariable for index()" on
    /// standard error and returns -1; the process goes on.
    int index(EkfVariable v) const;

    /// CAM + 7 · trailLength + 3 · extraPointCount.
    std::int64_t stateSize() const { return start[7] + 7 * trailLength + 3 * extraPointCount; }

    /// Position index of pose i: POS for i = -1 (the current pose), else
    /// CAM + 7i. i is not checked against the trail length.
    int trailPositionIndex(int i) const { return i == -1 ? start[0] : start[7] + 7 * i; }

    /// Quaternion index of pose i: ORI for i = -1, else CAM + 7i + 3. Not checked.
    int trailOrientationIndex(int i) const { return i == -1 ? start[2] : start[7] + 7 * i + 3; }
};

}  // namespace odometry

#endif
