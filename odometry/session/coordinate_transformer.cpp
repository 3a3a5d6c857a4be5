// The coordinate transformer: the output filter that carries the session's
// inertial state into the corrected (SLAM-aligned) output frame.

#include <memory>

#include "odometry/filter/ekf.hpp"
#include "odometry/session/session.hpp"
#include "parameters/parameters.hpp"
#include "util/transform.hpp"

namespace odometry {

CoordinateTransformer::CoordinateTransformer(const Parameters &parameters)
    : outputParameters_(std::make_unique<Parameters>(parameters)) {
    // The output filter carries only the inertial state: a one-pose trail.
    outputParameters_->odometry.cameraTrailLength = 1;
    outputFilter_ = EKF::build(*outputParameters_);
}

CoordinateTransformer::~CoordinateTransformer() = default;

void CoordinateTransformer::syncFromFilter(const EKF &ekf) {
    ekf.getInertialState(&stateMean_, &stateCovariance_);
    outputFilter_->setInertialState(stateMean_, stateCovariance_);
    // With the identity correction nothing moves; skip the covariance
    // transform that would only add rounding.
    if (poseCorrection == Eigen::Matrix4d::Identity()) return;
    const Eigen::Matrix4d v =
        util::matrixTimesInversePose(outputFilter_->position(), outputFilter_->orientation(), imuToCamera);
    Eigen::Vector3d p;
    Eigen::Vector4d q;
    util::relativePose(v * poseCorrection, imuToCamera, p, q);
    outputFilter_->transformPose(p, q, -1);
}

Eigen::Matrix4d CoordinateTransformer::correctPose(const Eigen::Matrix4d &worldToCamera) const {
    return worldToCamera * poseCorrection;
}

}  // namespace odometry
