// Construction of the filter: initial mean and covariance, the precomputed
// trail matrices and the inertial model.

#include <cmath>

#include "odometry/ekf_implementation.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace odometry {

namespace {

using Triplet = Eigen::Triplet<double>;

Eigen::SparseMatrix<double> sparseFromTriplets(int n, const std::vector<Triplet> &triplets) {
    Eigen::SparseMatrix<double> m(n, n);
    m.setFromTriplets(triplets.begin(), triplets.end());
    m.makeCompressed();
    return m;
}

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
    for (Eigen::MatrixXd *m : {&measurementJacobian, &covarianceTimesJacobian, &gain, &josephWork, &work,
                               &innovationCovariance, &measurementNoise})
        m->setZero(n, n);
    residual = Eigen::VectorXd::Zero(n);
    meanWork = Eigen::VectorXd::Zero(n);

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

    // Augmentation: new state = A_j · old state. The current pose becomes trail
    // slot 0, slots 0 .. j - 1 move back one place, slot j is dropped.
    const int pos = layout.index(EkfVariable::POS);
    const int ori = layout.index(EkfVariable::ORI);
    augmentationMatrices.reserve(std::size_t(camPoseCount));
    std::vector<Triplet> triplets;
    triplets.reserve(std::size_t(n));
    for (int j = 0; j < camPoseCount; ++j) {
        triplets.clear();
        for (int i = 0; i < cam; ++i) triplets.emplace_back(i, i, 1.0);
        for (int k = 0; k < 3; ++k) triplets.emplace_back(cam + k, pos + k, 1.0);
        for (int k = 0; k < 4; ++k) triplets.emplace_back(cam + 3 + k, ori + k, 1.0);
        for (int i = cam; i < cam + 7 * j; ++i) triplets.emplace_back(i + 7, i, 1.0);
        for (int i = cam + 7 * j + 7; i < n; ++i) triplets.emplace_back(i, i, 1.0);
        augmentationMatrices.push_back(sparseFromTriplets(n, triplets));
    }

    // Removal of the newest pose: slot k + 1 moves to slot k, the last slot becomes zero.
    const int trailEnd = n - extraStateSize;
    triplets.clear();
    for (int i = 0; i < cam; ++i) triplets.emplace_back(i, i, 1.0);
    for (int i = cam; i + 7 < trailEnd; ++i) triplets.emplace_back(i, i + 7, 1.0);
    for (int i = trailEnd; i < n; ++i) triplets.emplace_back(i, i, 1.0);
    trailShift = sparseFromTriplets(n, triplets);

    // A tiny variance keeps the new slot 0 from being exactly singular with the current pose.
    triplets.clear();
    if (camPoseCount > 0)
        for (int i = cam; i < cam + 7; ++i) triplets.emplace_back(i, i, 1e-12 * varianceScale);
    augmentationNoise = sparseFromTriplets(n, triplets);

    // Last: the model keeps a copy of the final initial covariance.
    inertial = buildInertialModel(parameters, covariance_, cam);
}

}  // namespace odometry
