/*
 * Sets up the inertial part of the odometry filter: the noise covariances, Jacobians and work
 * matrices that a linearised (EKF) or a sigma-point (UKF) model starts from. buildInertialModel()
 * picks the model from the parameters and the inertial state size, and the constructors size
 * everything from the full covariance and fill in the sensor noise. No motion is computed here,
 * since propagate() ends in a fatal error in both models, so the Jacobians keep their initial
 * zeros.
 */
#include "odometry/ekf_inertial.hpp"

#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace odometry {

template <int N>
EKFInertialImpl<N>::EKFInertialImpl(const Parameters &parameters, const Eigen::MatrixXd &covariance)
    : parameters_(&parameters),
      stateSize_(int(covariance.rows())),
      varianceScale_(parameters.odometry.noiseScale * parameters.odometry.noiseScale),
      covarianceWork_(covariance),
      noiseCovariance_(NoiseMatrix::Zero()),
      transitionJacobian_(TransitionJacobian::Zero()),
      noiseJacobian_(NoiseJacobian::Zero()) {
    const CoreParameters &p = parameters.odometry;
    // Noise order is accelerometer (0-2), then gyroscope (3-5); the remaining diagonal entries
    // stay zero. Sensor values are standard deviations, hence the squares.
    noiseCovariance_.template block<3, 3>(0, 0).diagonal().setConstant(p.accelerometerNoise * p.accelerometerNoise);
    noiseCovariance_.template block<3, 3>(3, 3).diagonal().setConstant(p.gyroscopeNoise * p.gyroscopeNoise);
    noiseCovariance_ *= varianceScale_;
}

template <int N>
Eigen::MatrixXd EKFInertialImpl<N>::transitionMatrix() const {
    // Only the leading N x N block comes from the Jacobian; the rest of the state maps to itself.
    // The covariance given to the constructor must therefore have at least N rows.
    Eigen::MatrixXd f = Eigen::MatrixXd::Identity(stateSize_, stateSize_);
    f.template topLeftCorner<N, N>() = transitionJacobian_;
    return f;
}

template <int N>
void EKFInertialImpl<N>::propagate(double, const Eigen::Vector3d &, const Eigen::Vector3d &, bool,
                                   Eigen::VectorXd *, Eigen::MatrixXd *, const EkfStateLayout *) {
    // The IMU motion model is not part of this build yet: refuse loudly rather
    // than leave the state silently unpropagated.
    LUMORIX_FATAL("EKFInertialImpl<%d>::propagate is not available in this build", N);
}

// The member definitions live in this source file, so only these sizes link elsewhere. Keep the
// list in step with the switch in buildInertialModel().
template class EKFInertialImpl<16>;
template class EKFInertialImpl<17>;
template class EKFInertialImpl<19>;
template class EKFInertialImpl<20>;

UKFInertialImpl::UKFInertialImpl(const Parameters &parameters, const Eigen::MatrixXd &covariance)
    : stateSize_(covariance.rows()),
      augmentedSize_(covariance.rows() + 6),
      augmentedMean_(Eigen::VectorXd::Zero(augmentedSize_)),
      augmentedCovariance_(Eigen::MatrixXd::Zero(augmentedSize_, augmentedSize_)),
      sigmaPoint_(Eigen::VectorXd::Zero(augmentedSize_)),
      sigmaPoints_(Eigen::MatrixXd::Zero(stateSize_, 2 * augmentedSize_)),
      gravityVector_(0.0, 0.0, -parameters.odometry.gravity) {
    const CoreParameters &p = parameters.odometry;
    const double scale = p.noiseScale * p.noiseScale;
    // This is a view, so the writes land in augmentedCovariance_. The six noise entries follow the
    // state: with 157 states they sit at 157-162.
    auto noise = augmentedCovariance_.bottomRightCorner<6, 6>();
    noise.diagonal().head<3>().setConstant(p.accelerometerNoise * p.accelerometerNoise * scale);
    noise.diagonal().tail<3>().setConstant(p.gyroscopeNoise * p.gyroscopeNoise * scale);
}

void UKFInertialImpl::propagate(double, const Eigen::Vector3d &, const Eigen::Vector3d &, bool, Eigen::VectorXd *,
                                Eigen::MatrixXd *, const EkfStateLayout *) {
    LUMORIX_FATAL("UKFInertialImpl::propagate is not available in this build");
}

std::unique_ptr<EKFInertial> buildInertialModel(const Parameters &parameters, const Eigen::MatrixXd &covariance,
                                                int inertialSize) {
    // The flag is tested before the size, so inertialSize has no effect on the unscented model.
    if (parameters.odometry.useUnscentedPropagation) return std::make_unique<UKFInertialImpl>(parameters, covariance);
    switch (inertialSize) {
    case 16: return std::make_unique<EKFInertialImpl<16>>(parameters, covariance);
    case 17: return std::make_unique<EKFInertialImpl<17>>(parameters, covariance);
    case 19: return std::make_unique<EKFInertialImpl<19>>(parameters, covariance);
    case 20: return std::make_unique<EKFInertialImpl<20>>(parameters, covariance);
    default: break;
    }
    LUMORIX_FATAL("EKFInertial support not compiled for size %d.", inertialSize);
}

}  // namespace odometry
