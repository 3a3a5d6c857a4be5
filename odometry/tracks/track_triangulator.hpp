#ifndef LUMORIX_ODOMETRY_TRACK_TRIANGULATOR_HPP
#define LUMORIX_ODOMETRY_TRACK_TRIANGULATOR_HPP

// Track triangulation: one 3-D world point per feature track, with the point's
// derivatives against the camera pose behind every observation and the
// camera-to-IMU time shift, so that the visual update does not treat the point
// as known.
//
// Three variants share the records of triangulation_records.hpp:
//  - stereo-point fusion, for tracks whose every observation carries a stereo
//    point: the information-weighted mean of the stereo points carried into
//    one reference camera in inverse-depth form;
//  - iterative refinement (the default): Gauss-Newton in inverse depth
//    anchored in the first observation's camera, started from the two-pose
//    triangulation of the first and last observation, differentiated forward
//    through every iteration;
//  - linear triangulation (`linearTriangulation`): the closed-form multi-view
//    midpoint.
// `TrackTriangulator::triangulateTrack` picks one of them.
//
// Derivative conventions: per observation 3 position columns, then 4
// quaternion columns (w, x, y, z); the camera centre is held fixed while a
// quaternion varies in the stereo-point fusion, the linear and the two-pose
// triangulation and for the first observation of the iterative refinement (its
// other observations include the centre's dependence on the quaternion
// through the IMU-to-camera translation).
//
// Numeric failures are statuses, never exceptions. Lists shorter than the
// observations they must describe throw std::out_of_range
// ("invalid vector subscript").

#include <cstddef>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "odometry/records/triangulation_records.hpp"
#include "parameters/parameters_fwd.hpp"

namespace odometry {

class DebugHooks;

/// The closed-form multi-view midpoint: the point with the smallest sum of
/// squared distances to every observation ray (both views of a stereo layout
/// count). Reads `poses`, `rays` and, for the time-shift derivative,
/// `velocities`; with `computeJacobians` writes the Jacobians (centre held
/// fixed for the quaternion columns), otherwise leaves them as they were.
/// Returns 0 (SUCCESS), 2 (BEHIND_CAMERA) or 3 (DEGENERATE: fewer than two
/// usable rays, parallel rays or a non-finite point; the reciprocal condition
/// of the normal matrix is below 1e-12). Pure and reentrant.
TriangulationStatus triangulateLinear(const TriangulationInput &input, TriangulationResult &result);

/// Owns the work storage of the stereo-point fusion and the iterative
/// refinement. NOT re-entrant and not thread-safe: one object serves the
/// visual update of one session, in the thread that processes frames; every
/// call reuses the same work matrices. Steady-state calls do not allocate once
/// the work matrices and the result's vectors have reached the size of the
/// longest track.
class TrackTriangulator {
public:
    /// `parameters` must outlive the object. The iterative refinement's work
    /// areas are sized for 2 (cameraTrailLength + 1) observations, the most a
    /// track can have; longer tracks grow them.
    explicit TrackTriangulator(const CoreParameters &parameters);

    /// The one entry point of the visual update. With `useStereoPoints` and
    /// every observation carrying a stereo point: the stereo-point fusion;
    /// otherwise the iterative refinement, or the linear triangulation when
    /// `linearTriangulation` is set (its point then goes to
    /// `hooks->triangulatedPoint` whatever its status). A status 0 with a
    /// non-finite point is reported as 3. `hooks` may be null.
    TriangulationStatus triangulateTrack(const TriangulationInput &input, TriangulationResult &result,
                                         DebugHooks *hooks);

    /// Stereo-point fusion. Pairs each observation with the first later one of
    /// the same frame; the first observation of pair 0 is the reference camera.
    /// Returns 0, 2 (point written, Jacobians untouched) or 3 (no same-frame
    /// pair, no usable pair or a non-finite weight, covariance or point;
    /// `result` untouched). Always computes the Jacobians; the time-shift
    /// column only with `estimateTimeShift`. Hooks: one candidate per pair with
    /// a usable stereo point, the final point on success.
    TriangulationStatus triangulateFromStereoPoints(const TriangulationInput &input, TriangulationResult &result,
                                                    DebugHooks *hooks);

    /// Iterative inverse-depth refinement. Returns 0 or 2 (point and, when
    /// requested, Jacobians written), 3 (ill-conditioned normal matrix at
    /// convergence) or 4 (no convergence within `triangulationMaxIterations`),
    /// both with `point` = the starting point in reference-camera coordinates,
    /// or 6 (the point is the reference camera's centre). Hooks: a candidate
    /// for the start and after every update, the final point on success.
    TriangulationStatus triangulateIterative(const TriangulationInput &input, TriangulationResult &result,
                                             DebugHooks *hooks);

    /// Work storage, for inspection by tests. The matrices only grow; a call
    /// uses their leading columns.
    const Eigen::Matrix<double, 3, Eigen::Dynamic> &gradientJacobian() const { return gradientJacobian_; }
    const Eigen::Matrix<double, 3, Eigen::Dynamic> &hessianJacobian() const { return hessianJacobian_; }
    const Eigen::Matrix<double, 3, Eigen::Dynamic> &pointJacobian() const { return pointJacobian_; }
    const Eigen::Matrix<double, 3, Eigen::Dynamic> &informationVectorJacobian() const {
        return informationVectorJacobian_;
    }
    const Eigen::Matrix<double, 3, Eigen::Dynamic> &informationMatrixJacobian() const {
        return informationMatrixJacobian_;
    }
    const std::vector<std::pair<std::size_t, std::size_t>> &stereoPairs() const { return stereoPairs_; }

private:
    const CoreParameters *parameters_;
    /// Iterative refinement: d(gradient)/d(parameter), one column per parameter.
    Eigen::Matrix<double, 3, Eigen::Dynamic> gradientJacobian_;
    /// Iterative refinement: d(normal matrix)/d(parameter), one 3x3 block per parameter.
    Eigen::Matrix<double, 3, Eigen::Dynamic> hessianJacobian_;
    /// Iterative refinement: d(estimate)/d(parameter), then d(point)/d(parameter).
    Eigen::Matrix<double, 3, Eigen::Dynamic> pointJacobian_;
    /// Stereo-point fusion: d(information vector)/d(parameter).
    Eigen::Matrix<double, 3, Eigen::Dynamic> informationVectorJacobian_;
    /// Stereo-point fusion: d(information matrix)/d(parameter), one 3x3 block per parameter.
    Eigen::Matrix<double, 3, Eigen::Dynamic> informationMatrixJacobian_;
    /// Stereo-point fusion: observation index pairs of one frame each.
    std::vector<std::pair<std::size_t, std::size_t>> stereoPairs_;
    /// Stereo-point fusion: frame indices already paired, kept sorted.
    std::vector<int> pairedFrames_;
};

}  // namespace odometry

#endif
