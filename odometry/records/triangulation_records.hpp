#ifndef LUMORIX_ODOMETRY_TRIANGULATION_RECORDS_HPP
#define LUMORIX_ODOMETRY_TRIANGULATION_RECORDS_HPP

// Records exchanged when a feature track becomes one 3-D point: the stored
// observations that name it, one camera pose per observation, the input of a
// triangulation, its result with the point's derivatives against the camera
// poses and the time shift, and the status codes.
//
// Conventions of every record here:
//  - doubles throughout; small matrices are Eigen's column-major fixed sizes;
//  - a world point X seen by a camera with centre c and world-to-camera
//    rotation A has camera coordinates A (X - c);
//  - an inverse-depth point of camera coordinates (x, y, z) is
//    (x/z, y/z, 1/z) (util::inverseDepthPoint);
//  - quaternion components are in the filter's state order w, x, y, z;
//  - derivatives against a pose come as 3 position columns, then 4 quaternion
//    columns (w, x, y, z), with the time-shift column last.

#include <array>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace odometry {

/// One stored observation of a track: the index of its frame in the track
/// store (0 is the frame being processed, whose pose is the filter's current
/// pose; i >= 1 is the frame of filter trail pose i - 1) and the camera (index
/// into the frame list of the current frame set) that saw it.
struct FrameCameraPair {
    int frameIndex = 0;
    std::uint64_t cameraIndex = 0;

    friend bool operator==(const FrameCameraPair &a, const FrameCameraPair &b) {
        return a.frameIndex == b.frameIndex && a.cameraIndex == b.cameraIndex;
    }
    friend bool operator!=(const FrameCameraPair &a, const FrameCameraPair &b) { return !(a == b); }
};

/// The world pose of the camera behind one observation, optionally with the
/// stereo point that observation carries.
struct TrailCameraPose {
    /// Camera centre in world coordinates.
    Eigen::Vector3d center = Eigen::Vector3d::Zero();
    /// World-to-camera rotation A.
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    /// dA/dq_w, dA/dq_x, dA/dq_y, dA/dq_z against the pose quaternion of the
    /// observation's frame.
    std::array<Eigen::Matrix3d, 4> rotationDerivatives{{Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(),
                                                        Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero()}};
    /// Translation of the camera's IMU-to-camera transform.
    Eigen::Vector3d cameraTranslation = Eigen::Vector3d::Zero();
    /// Set when the stereo fields below carry the observation's stereo point.
    bool hasStereoPoint = false;
    /// The stereo point in the view-0 camera of its frame, inverse-depth form.
    Eigen::Vector3d stereoPoint = Eigen::Vector3d::Zero();
    /// d stereoPoint / d(view-0 x, view-0 y, view-1 x, view-1 y), normalized coordinates.
    Eigen::Matrix<double, 3, 4> stereoPointJacobian = Eigen::Matrix<double, 3, 4>::Zero();
    /// Covariance of `stereoPoint`.
    Eigen::Matrix3d stereoPointCovariance = Eigen::Matrix3d::Zero();
};

/// `TriangulationInput::selectionKind` of an observation list in stereo
/// layout: first the view-0 observation of each selected frame, then the
/// view-1 observation of the same frames in the same order.
constexpr std::uint32_t kStereoSelection = 1;

/// One track to triangulate, built by the visual update. The pointed-to lists
/// hold one entry per observation, in the order of `observations`, and must
/// outlive the call.
struct TriangulationInput {
    std::vector<FrameCameraPair> observations;
    /// Normalized image coordinates of each observation.
    const std::vector<Eigen::Vector2d> *rays = nullptr;
    /// Image velocity of each observation, normalized units per second.
    const std::vector<Eigen::Vector2d> *velocities = nullptr;
    /// Camera pose of each observation.
    const std::vector<TrailCameraPose> *poses = nullptr;
    /// Result of the track store's frame selection (1: stereo layout).
    std::uint32_t selectionKind = 0;
    /// Every observation carries a stereo point.
    bool allObservationsHaveStereoPoint = false;
    /// When false the variants may skip the Jacobians (the stereo-point fusion
    /// always computes them).
    bool computeJacobians = true;
    /// Fill the time-shift column (normally a copy of estimateTimeShift).
    bool computeTimeShiftJacobian = false;
};

/// The triangulated point, owned by the caller and reused from track to track.
/// Both Jacobian vectors are either empty (the point is treated as fixed) or
/// hold exactly one entry per observation. On a failure status the fields may
/// hold a failed estimate or stale entries and must not be used.
struct TriangulationResult {
    /// The point in world coordinates.
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
    /// dX/dp per observation (p the position of the observation's pose).
    std::vector<Eigen::Matrix3d> positionJacobians;
    /// dX/dq per observation, columns w, x, y, z.
    std::vector<Eigen::Matrix<double, 3, 4>> orientationJacobians;
    /// dX/dt against the camera-to-IMU time shift.
    Eigen::Vector3d timeShiftJacobian = Eigen::Vector3d::Zero();
};

/// Outcome of a triangulation; a byte.
enum class TriangulationStatus : std::uint8_t {
    SUCCESS = 0,           ///< `point` is valid (and the Jacobians, when requested)
    KNOWN_POINT = 1,       ///< the point came from the filter or SLAM instead
    BEHIND_CAMERA = 2,     ///< the point lies behind at least one observation camera
    DEGENERATE = 3,        ///< no usable information or an ill-conditioned system
    NOT_CONVERGED = 4,     ///< the iteration limit was reached
    OUT_OF_RANGE = 5,      ///< the point's distance from the first camera is outside the window
    AT_CAMERA_CENTER = 6,  ///< the point equals the first observation's camera centre
};

}  // namespace odometry

#endif
