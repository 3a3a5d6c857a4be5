// Construction of the filter: initial mean and covariance, scratch storage and
// the inertial model.

#include <algorithm>
#include <cmath>

#include "odometry/filter/ekf_implementation.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace odometry {

namespace {

// A list parameter gives a block's initial mean only when it holds exactly three values.
void setFromList(Eigen::VectorXd &mean, int start, const std::vector<double> &values) {
    if (values.size() == 3) mean.segment<3>(start) = Eigen::Vector3d(values[0], values[1], values[2]);
}

}  // namespace

std::unique_ptr<EKF> EKF::build(const Parameters &parameters) {
    return std::make_unique<EKFImplementation>(parameters);
}

EKFImplementation::EKFImplementation(const Parameters &parameters_)
    : varianceScale(parameters_.odometry.noiseScale * parameters_.odometry.noiseScale),
      // Built in place: assigning a factorisation that never ran copies its unset status.
      innovationFactor(EkfStateLayout(parameters_).stateSize()),
      parameters(parameters_),
      layout(parameters_),
      camPoseCount(parameters_.odometry.cameraTrailLength),
      extraStateSize(3 * parameters_.odometry.extraPointCount),
      stateSize_(int(layout.stateSize())) {
    const CoreParameters &p = parameters.odometry;
    const int n = stateSize_;
    const int cam = layout.index(EkfVariable::CAM);

    mean = Eigen::VectorXd::Zero(n);
    covariance_ = Eigen::MatrixXd::Zero(n, n);
    for (Eigen::MatrixXd *m : {&measurementJacobian, &gain, &josephWork, &work,
                               &innovationCovariance, &measurementNoise})
        m->setZero(n, n);
    residual = Eigen::VectorXd::Zero(n);
    measurementWork = Eigen::VectorXd::Zero(n);
    // Room for the direct updates (up to 7 rows) and the conditioning (7 columns).
    for (Eigen::VectorXd *buffer : {&jacobianBuffer, &productBuffer, &solveBuffer, &gainBuffer, &josephBuffer,
                                   &innovationBuffer, &factorBuffer, &residualBuffer, &gateJacobianBuffer})
        buffer->setZero(8 * std::max(n, 1));
    transportPoses.reserve(std::size_t(camPoseCount + 1));

    // Unit quaternions for the current pose and every trail pose.
    for (int j = -1; j < camPoseCount; ++j) mean[layout.trailOrientationIndex(j)] = 1.0;

    const int bga = layout.index(EkfVariable::BGA);
    const int baa = layout.index(EkfVariable::BAA);
    const int bat = layout.index(EkfVariable::BAT);
    const int sft = layout.index(EkfVariable::SFT);
    setFromList(mean, bga, p.initialGyroscopeBias);
    setFromList(mean, baa, p.initialAccelerometerBias);
    if (bat >= 0) {
        mean.segment<3>(bat).setOnes();
        setFromList(mean, bat, p.initialAccelerometerTransform);
        const double v = p.initialAccelerometerTransformUncertainty;
        covariance_.block<3, 3>(bat, bat).diagonal().setConstant(v * v);
    }
    if (sft >= 0) covariance_(sft, sft) = p.initialTimeShiftUncertainty * p.initialTimeShiftUncertainty;

    auto setDiagonal = [&](int start, int size, double stddev) {
        covariance_.diagonal().segment(start, size).setConstant(stddev * stddev);
    };
    setDiagonal(layout.index(EkfVariable::POS), 3, p.initialPositionUncertainty);
    setDiagonal(layout.index(EkfVariable::VEL), 3, p.initialVelocityUncertainty);
    setDiagonal(layout.index(EkfVariable::ORI), 4, 1.0);
    setDiagonal(bga, 3, p.initialGyroscopeBiasUncertainty);
    setDiagonal(baa, 3, p.initialAccelerometerBiasUncertainty);
    for (int j = 0; j < camPoseCount; ++j) {
        setDiagonal(layout.trailPositionIndex(j), 3, p.initialTrailPositionUncertainty);
        setDiagonal(layout.trailOrientationIndex(j), 4, p.initialTrailOrientationUncertainty);
    }
    covariance_ *= varianceScale;

    // Last: the model keeps a copy of the final initial covariance.
    inertial = buildInertialModel(parameters, covariance_, cam);
    accelerometerNoise_ = p.accelerometerNoise;
    gyroscopeNoise_ = p.gyroscopeNoise;
}

}  // namespace odometry
