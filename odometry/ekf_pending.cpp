// Operations of the filter whose algorithms (IMU prediction, the Kalman
// updates, conditioning on the oldest pose) are not part of this build yet.
// Each refuses loudly instead of leaving the state silently unchanged; nothing
// in the tree calls them.

#include "odometry/ekf_implementation.hpp"
#include "util/logging.hpp"

namespace odometry {

#define LUMORIX_EKF_PENDING(name) LUMORIX_FATAL("odometry::EKF::%s is not available in this build", name)

void EKFImplementation::predict(double, const Eigen::Vector3d &, const Eigen::Vector3d &) {
    LUMORIX_EKF_PENDING("predict");
}
void EKFImplementation::updateVelocity(const Eigen::Vector3d &, double) { LUMORIX_EKF_PENDING("updateVelocity"); }
void EKFImplementation::updateZeroVelocity(double) { LUMORIX_EKF_PENDING("updateZeroVelocity"); }
void EKFImplementation::applyInitialZeroVelocityPrior() { LUMORIX_EKF_PENDING("applyInitialZeroVelocityPrior"); }
void EKFImplementation::updateGyroscopeBias(const Eigen::Vector3d &, double) {
    LUMORIX_EKF_PENDING("updateGyroscopeBias");
}
void EKFImplementation::updateHorizontalSpeed(double, double) { LUMORIX_EKF_PENDING("updateHorizontalSpeed"); }
void EKFImplementation::updatePosition(const Eigen::Vector3d &, const Eigen::Matrix3d &, int) {
    LUMORIX_EKF_PENDING("updatePosition");
}
void EKFImplementation::updatePositionIsotropic(const Eigen::Vector3d &, double, int) {
    LUMORIX_EKF_PENDING("updatePositionIsotropic");
}
void EKFImplementation::updateAltitude(float, double, int) { LUMORIX_EKF_PENDING("updateAltitude"); }
void EKFImplementation::updateOrientation(const Eigen::Vector4d &, double) {
    LUMORIX_EKF_PENDING("updateOrientation");
}
void EKFImplementation::updatePoses(const std::vector<PoseMeasurement> &, double, bool) {
    LUMORIX_EKF_PENDING("updatePoses");
}
void EKFImplementation::updateRelativePoses(const std::vector<PoseMeasurement> &, double, bool) {
    LUMORIX_EKF_PENDING("updateRelativePoses");
}
void EKFImplementation::update(const Eigen::MatrixXd &, const Eigen::VectorXd &, const Eigen::VectorXd &, double) {
    LUMORIX_EKF_PENDING("update");
}
void EKFImplementation::conditionOnLastPose() { LUMORIX_EKF_PENDING("conditionOnLastPose"); }

}  // namespace odometry
