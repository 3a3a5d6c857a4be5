#include "odometry/tracks/track_triangulator.hpp"

#include <algorithm>

#include "parameters/parameters.hpp"
#include "tracker/records/debug_api.hpp"

namespace odometry {

TrackTriangulator::TrackTriangulator(const CoreParameters &parameters) : parameters_(&parameters) {
    // 7 columns per observation for the 2 (L + 1) observations a stereo track
    // can have over the current frame and the trail, plus the time shift.
    const Eigen::Index trail = std::max<Eigen::Index>(0, parameters.cameraTrailLength);
    const Eigen::Index columns = 14 * trail + 15;
    gradientJacobian_ = Eigen::Matrix<double, 3, Eigen::Dynamic>::Zero(3, columns);
    hessianJacobian_ = Eigen::Matrix<double, 3, Eigen::Dynamic>::Zero(3, 3 * columns);
}

TriangulationStatus TrackTriangulator::triangulateTrack(const TriangulationInput &input, TriangulationResult &result,
                                                        DebugHooks *hooks) {
    TriangulationStatus status;
    if (input.allObservationsHaveStereoPoint && parameters_->stereoInitialization) {
        status = triangulateFromStereoPoints(input, result, hooks);
    } else if (!parameters_->linearTriangulation) {
        status = triangulateIterative(input, result, hooks);
    } else {
        status = triangulateLinear(input, result);
        if (hooks != nullptr) hooks->triangulatedPoint(result.point.cast<float>());
    }
    // One guard for the visual update, whatever a variant lets through.
    if (status == TriangulationStatus::SUCCESS && !result.point.allFinite()) status = TriangulationStatus::DEGENERATE;
    return status;
}

}  // namespace odometry
