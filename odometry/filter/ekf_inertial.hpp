#ifndef LUMORIX_ODOMETRY_EKF_INERTIAL_HPP
#define LUMORIX_ODOMETRY_EKF_INERTIAL_HPP

// The inertial models of the filter: the IMU propagation of the state mean and
// covariance behind one interface. Two kinds exist:
//  - EKFInertialImpl<N>: extended-Kalman propagation whose inertial Jacobians
//    have the inertial size N (16, 17, 19 or 20, the layout's CAM) fixed at
//    compile time, so the per-sample Jacobian arithmetic does not allocate;
//  - UKFInertialImpl: unscented propagation of the whole state augmented by
//    the accelerometer and gyroscope noise.
//
// Only the filter builds a model (buildInertialModel), owns it and calls it,
// from the one thread that runs the filter. Every noise variance is stored
// multiplied by noiseScale², like every variance of the filter.
//
// Noise channels of both models: 0-2 accelerometer noise, 3-5 gyroscope
// noise; the fixed-size model adds 6-8 gyroscope-bias and 9-11
// accelerometer-bias random walks, which its propagation fills.

#include <memory>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "odometry/filter/ekf_state_layout.hpp"

namespace odometry {

struct Parameters;

struct EKFInertial {
    virtual ~EKFInertial() = default;

    /// Advances mean and covariance in place by dt seconds with one IMU sample
    /// (gyroscope in rad/s, accelerometer in m/s², IMU frame).
    virtual void propagate(double dt, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer,
                           bool stationary, Eigen::VectorXd *mean, Eigen::MatrixXd *covariance,
                           const EkfStateLayout *layout) = 0;

    /// The per-sample standard deviations of the accelerometer (m/s²) and
    /// gyroscope (rad/s) noise that the following propagations use, in place
    /// of the configured ones.
    virtual void setImuNoise(double accelerometer, double gyroscope) = 0;

    /// The state-transition matrix of the last propagation: for the fixed-size
    /// model the n x n identity with its last F in the top-left N x N block
    /// (zero before the first propagation); empty (0 x 0) for the unscented one.
    virtual Eigen::MatrixXd transitionMatrix() const = 0;
};

/// The model the filter uses: the unscented one when `useUnscentedPropagation`
/// is set, else the fixed-size one for `inertialSize` (the layout's CAM).
/// Any other inertial size is fatal: "EKFInertial support not compiled for size %d.".
/// `covariance` is the filter's initial covariance (n x n).
std::unique_ptr<EKFInertial> buildInertialModel(const Parameters &parameters, const Eigen::MatrixXd &covariance,
                                                int inertialSize);

template <int N>
class EKFInertialImpl final : public EKFInertial {
public:
    static_assert(N == 16 || N == 17 || N == 19 || N == 20, "inertial sizes of the state layout");
    using NoiseMatrix = Eigen::Matrix<double, 12, 12>;
    using TransitionJacobian = Eigen::Matrix<double, N, N>;
    using NoiseJacobian = Eigen::Matrix<double, N, 12>;

    /// The parameter record must outlive the model.
    EKFInertialImpl(const Parameters &parameters, const Eigen::MatrixXd &covariance);

    void propagate(double dt, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer,
                   bool stationary, Eigen::VectorXd *mean, Eigen::MatrixXd *covariance,
                   const EkfStateLayout *layout) override;
    void setImuNoise(double accelerometer, double gyroscope) override;
    Eigen::MatrixXd transitionMatrix() const override;

    /// Scaled covariance of the twelve noise inputs (channels above).
    const NoiseMatrix &noiseCovariance() const { return noiseCovariance_; }
    const TransitionJacobian &transitionJacobian() const { return transitionJacobian_; }
    const NoiseJacobian &noiseJacobian() const { return noiseJacobian_; }
    int stateSize() const { return stateSize_; }

private:
    // Rows of F that differ from the identity: POS, VEL and ORI (0 .. 9).
    static constexpr int kMovingRows = 10;

    /// X ← F·X in place for the N inertial rows of `columns` columns of P
    /// (column j at X + j·stride).
    void multiplyLeft(double *X, Eigen::Index stride, Eigen::Index columns) const;
    /// Y ← Y·Fᵀ in place for `rows` rows of the N inertial columns of P
    /// (column j at Y + j·stride).
    void multiplyRight(double *Y, Eigen::Index stride, Eigen::Index rows);

    const Parameters *parameters_;
    int stateSize_;
    double varianceScale_;
    int transformIndex_ = -1;  // BAT of the last propagation's layout, -1 when absent
    // Scratch for the new orientation rows of one block: 4 x max(N, n - N).
    Eigen::VectorXd crossWork_;
    NoiseMatrix noiseCovariance_;
    TransitionJacobian transitionJacobian_;
    NoiseJacobian noiseJacobian_;
};

extern template class EKFInertialImpl<16>;
extern template class EKFInertialImpl<17>;
extern template class EKFInertialImpl<19>;
extern template class EKFInertialImpl<20>;

/// Symmetric unscented transform (2L sigma points of weight 1 / 2L, spread
/// √L, no centre point) of the IMU motion model. The sigma points are drawn
/// from the covariance divided by the variance scale s (the noise likewise) and
/// the propagated covariance is scaled back by s: with s = 1 this is the plain
/// transform, and at the default scale the points stay where the model is
/// meant to be evaluated instead of hundreds of standard deviations away.
/// The square root is the Cholesky factor, or an LDLᵀ-based root when the
/// covariance is only semi-definite. Biases, BAT, SFT, the trail and the extra
/// points pass through unchanged (no decay, no random walk); the stationary
/// flag is ignored.
class UKFInertialImpl final : public EKFInertial {
public:
    UKFInertialImpl(const Parameters &parameters, const Eigen::MatrixXd &covariance);

    void propagate(double dt, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer,
                   bool stationary, Eigen::VectorXd *mean, Eigen::MatrixXd *covariance,
                   const EkfStateLayout *layout) override;
    void setImuNoise(double accelerometer, double gyroscope) override;
    Eigen::MatrixXd transitionMatrix() const override { return Eigen::MatrixXd(); }

    std::int64_t stateSize() const { return stateSize_; }
    /// L = n + 6: the state, then accelerometer noise (3) and gyroscope noise (3).
    std::int64_t augmentedSize() const { return augmentedSize_; }
    const Eigen::VectorXd &augmentedMean() const { return augmentedMean_; }
    /// Scaled; its bottom-right 6 x 6 block holds the IMU noise and never changes.
    const Eigen::MatrixXd &augmentedCovariance() const { return augmentedCovariance_; }
    /// n x 2L: per column one propagated sigma point minus the predicted mean.
    const Eigen::MatrixXd &sigmaPoints() const { return sigmaPoints_; }
    const Eigen::Vector3d &gravityVector() const { return gravityVector_; }

private:
    std::int64_t stateSize_;
    std::int64_t augmentedSize_;
    Eigen::VectorXd augmentedMean_;
    Eigen::MatrixXd augmentedCovariance_;
    double varianceScale_;
    Eigen::LLT<Eigen::MatrixXd> augmentedFactor_;
    // Square root of a covariance that is only semi-definite (frozen biases,
    // empty extra points): P = Πᵀ·L·D·Lᵀ·Π gives the root Πᵀ·L·√max(D, 0).
    Eigen::LDLT<Eigen::MatrixXd> semiDefiniteFactor_;
    Eigen::MatrixXd factorWork_;
    Eigen::VectorXd sigmaPoint_;
    Eigen::MatrixXd sigmaPoints_;
    Eigen::Vector3d gravityVector_;
};

}  // namespace odometry

#endif
