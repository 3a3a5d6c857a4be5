#ifndef LUMORIX_ODOMETRY_TRAIL_CAMERA_POSES_HPP
#define LUMORIX_ODOMETRY_TRAIL_CAMERA_POSES_HPP

// World poses of the cameras behind a track's observations, taken from the
// filter's current pose and pose trail, and the projection of a point into
// those cameras with its Jacobian against the whole filter state.
//
// For a filter pose (p, q) and a camera with IMU-to-camera transform [Rc tc]:
// the world-to-camera rotation is A = Rc R(q), the camera centre is
// c = p - Aᵀ tc, and a world point X has camera coordinates A (X - c).
// Observation (f, camera) uses filter pose f - 1 (f = 0: the current pose) and
// the extrinsics of `frames[camera]`, the current frame set's frame of that
// camera. Everything runs in the thread that processes the session's samples.

#include <vector>

#include <Eigen/Core>

#include "odometry/filter/ekf_state_layout.hpp"
#include "odometry/records/triangulation_records.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

class EKF;

/// One record per pair, in pair order: centre, rotation, the rotation's
/// derivatives by (w, x, y, z) of the pose quaternion and the camera
/// translation; `hasStereoPoint` false, the stereo fields untouched. `out` is
/// cleared first. A camera index beyond `frames` throws std::out_of_range.
void trailCameraPoses(const EKF &ekf, const std::vector<tracker::Frame *> &frames,
                      const std::vector<FrameCameraPair> &pairs, std::vector<TrailCameraPose> &out);

/// Centre and world-to-camera rotation of one observation's camera.
void trailCameraPose(const EKF &ekf, const std::vector<tracker::Frame *> &frames, const FrameCameraPair &pair,
                     Eigen::Vector3d &center, Eigen::Matrix3d &rotation);

/// One call of projectionJacobian; the pointed-to lists hold one entry per
/// observation and must outlive the call.
struct ProjectionJacobianInput {
    /// The point (world) with its derivatives against the observation poses;
    /// empty Jacobian lists treat it as fixed.
    const TriangulationResult *point = nullptr;
    /// Image velocity of each observation (normalized units per second); read
    /// only for the time-shift column.
    const std::vector<Eigen::Vector2d> *velocities = nullptr;
    const std::vector<TrailCameraPose> *poses = nullptr;
    const std::vector<FrameCameraPair> *observations = nullptr;
    /// Column count when `truncateColumns` is clear.
    int stateSize = 0;
    /// Only as many leading columns as the touched blocks need.
    bool truncateColumns = false;
    /// State index of the point's own block when the point is part of the state, else -1.
    int extraPointIndex = -1;
    /// Fill the time-shift column (when the state has one and the point carries Jacobians).
    bool useTimeShift = false;
};

/// The input for a known world point (the filter holds no state for it, its
/// Jacobian lists are empty): truncated columns, no time-shift column.
inline ProjectionJacobianInput knownPointInput(const TriangulationResult &point,
                                               const std::vector<Eigen::Vector2d> &velocities,
                                               const std::vector<TrailCameraPose> &poses,
                                               const std::vector<FrameCameraPair> &observations, int stateSize) {
    ProjectionJacobianInput input;
    input.point = &point;
    input.velocities = &velocities;
    input.poses = &poses;
    input.observations = &observations;
    input.stateSize = stateSize;
    input.truncateColumns = true;
    return input;
}

/// Projects the point into every observation camera: `predicted` (2 rows per
/// observation, normalized coordinates) and its Jacobian H against the filter
/// state (2m x k; the columns missing from a truncated H count as zero). With
/// truncated columns and the time-shift column written, the width reaches
/// the time-shift column. Storage is reused when the sizes do not change.
/// Returns 0; 1 when the point has zero (or not finite) depth in some camera;
/// 2 when it lies behind some camera (the first offending observation
/// decides; H and `predicted` are then partly filled). Lists shorter than
/// `poses` throw std::out_of_range.
int projectionJacobian(const ProjectionJacobianInput &in, Eigen::MatrixXd &H, Eigen::VectorXd &predicted,
                       const EkfStateLayout &layout);
/// The width of projectionJacobian's H for this input.
int projectionJacobianColumns(const ProjectionJacobianInput &in, const EkfStateLayout &layout);
/// projectionJacobian into views the caller sized: H of 2m x
/// projectionJacobianColumns(in), `predicted` of 2m (m = in.poses->size()),
/// e.g. blocks of grow-only scratch.
int projectionJacobian(const ProjectionJacobianInput &in, Eigen::Ref<Eigen::MatrixXd> H,
                       Eigen::Ref<Eigen::VectorXd> predicted, const EkfStateLayout &layout);

/// Views (sized by the caller like H) that receive H's factors H = B + F·G
/// (EKF::JacobianFactors): `sparse` B (2m x k) the derivatives through each
/// observation's own pose (and its image motion for the time shift), `left`
/// F (2m x 3) each projection's derivative against the point and `right` G
/// (3 x k) the point's derivative against the state (zero for a fixed point).
struct ProjectionJacobianFactors {
    Eigen::Ref<Eigen::MatrixXd> sparse;
    Eigen::Ref<Eigen::MatrixXd> left;
    Eigen::Ref<Eigen::MatrixXd> right;
};
/// projectionJacobian that also writes H's factors (with H's status: partly
/// filled when it is not 0).
int projectionJacobian(const ProjectionJacobianInput &in, Eigen::Ref<Eigen::MatrixXd> H,
                       Eigen::Ref<Eigen::VectorXd> predicted, const EkfStateLayout &layout,
                       ProjectionJacobianFactors &factors);

}  // namespace odometry

#endif
