// The IMU motion model and its two propagations of mean and covariance.

#include "odometry/filter/ekf_inertial.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "parameters/parameters.hpp"
#include "util/logging.hpp"
#include "util/transform.hpp"

namespace odometry {

namespace {

// Ω(u): Ω(u)·q is the Hamilton product (0, u) ⊗ q for q stored (w, x, y, z).
Eigen::Matrix4d omega(const Eigen::Vector3d &u) {
    Eigen::Matrix4d m;
    m << 0.0, -u.x(), -u.y(), -u.z(),  //
        u.x(), 0.0, -u.z(), u.y(),      //
        u.y(), u.z(), 0.0, -u.x(),      //
        u.z(), -u.y(), u.x(), 0.0;
    return m;
}

// exp(-(dt/2)·Ω(w)) in closed form: Ω(w)² = -|w|²·I, so with θ = |w|·dt/2 the
// exponential is cos θ·I - (dt/2)·(sin θ / θ)·Ω(w).
Eigen::Matrix4d orientationStep(const Eigen::Vector3d &w, double dt) {
    const double halfDt = 0.5 * dt;
    const double theta = w.norm() * halfDt;
    const double theta2 = theta * theta;
    // sin θ / θ; below 1e-4 the two-term series is exact to rounding.
    const double sinc = theta < 1e-4 ? 1.0 - theta2 / 6.0 : std::sin(theta) / theta;
    return std::cos(theta) * Eigen::Matrix4d::Identity() - (halfDt * sinc) * omega(w);
}

// One step of the motion model on a state vector (segments at the layout's
// indices) for a sample held over the step: the orientation by the step A
// (not normalised); the specific force rotated to the world at the step's
// middle, where Ah (the half step) puts the orientation, so that the rotation
// during the step does not turn the force it carries by half a step's angle;
// and the velocity and the position integrated exactly for that constant
// acceleration (p += v·dt + a·dt²/2, v += a·dt). `force` is the bias- and
// scale-corrected accelerometer reading. Returns R at the step's middle.
template <typename Vector>
Eigen::Matrix3d moveState(Vector &x, const EkfStateLayout &layout, const Eigen::Matrix4d &A, const Eigen::Matrix4d &Ah,
                          const Eigen::Vector3d &force, const Eigen::Vector3d &gravity, double dt) {
    const int pos = layout.index(EkfVariable::POS);
    const int vel = layout.index(EkfVariable::VEL);
    const int ori = layout.index(EkfVariable::ORI);
    const Eigen::Vector4d q0 = x.template segment<4>(ori);
    const Eigen::Matrix3d R = util::quaternionToRotation(Ah * q0);
    const Eigen::Vector3d acceleration = R.transpose() * force + gravity;
    x.template segment<3>(pos) += dt * x.template segment<3>(vel) + (0.5 * dt * dt) * acceleration;
    x.template segment<3>(vel) += dt * acceleration;
    x.template segment<4>(ori) = A * q0;
    return R;
}

// Per-sample variance of a bias random walk with mean decay rate λ (s⁻¹):
// σ²·s·(1 - e^(-2λdt)) / (2λ), whose limit for λ → 0 is σ²·s·dt.
double randomWalkVariance(double stddev, double decay, double dt, double scale) {
    const double v = stddev * stddev * scale;
    return decay > 0.0 ? v * (1.0 - std::exp(-2.0 * decay * dt)) / (2.0 * decay) : v * dt;
}

}  // namespace

template <int N>
EKFInertialImpl<N>::EKFInertialImpl(const Parameters &parameters, const Eigen::MatrixXd &covariance)
    : parameters_(&parameters),
      stateSize_(int(covariance.rows())),
      varianceScale_(parameters.odometry.noiseScale * parameters.odometry.noiseScale),
      crossWork_(Eigen::VectorXd::Zero(4 * std::max(N, stateSize_ - N))),
      noiseCovariance_(NoiseMatrix::Zero()),
      transitionJacobian_(TransitionJacobian::Zero()),
      noiseJacobian_(NoiseJacobian::Zero()) {
    const CoreParameters &p = parameters.odometry;
    setImuNoise(p.accelerometerNoise, p.gyroscopeNoise);
}

template <int N>
void EKFInertialImpl<N>::setImuNoise(double accelerometer, double gyroscope) {
    noiseCovariance_.template block<3, 3>(0, 0).diagonal().setConstant(accelerometer * accelerometer * varianceScale_);
    noiseCovariance_.template block<3, 3>(3, 3).diagonal().setConstant(gyroscope * gyroscope * varianceScale_);
}

template <int N>
Eigen::MatrixXd EKFInertialImpl<N>::transitionMatrix() const {
    Eigen::MatrixXd f = Eigen::MatrixXd::Identity(stateSize_, stateSize_);
    f.template topLeftCorner<N, N>() = transitionJacobian_;
    return f;
}

template <int N>
void EKFInertialImpl<N>::propagate(double dt, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer,
                                   bool stationary, Eigen::VectorXd *meanPtr, Eigen::MatrixXd *covariancePtr,
                                   const EkfStateLayout *layout) {
    Eigen::VectorXd &x = *meanPtr;
    Eigen::MatrixXd &P = *covariancePtr;
    LUMORIX_CHECK(P.rows() == stateSize_ && P.cols() == stateSize_ && x.size() == stateSize_,
                  "inertial model of state size %d given a mean of %d and a %dx%d covariance", stateSize_,
                  int(x.size()), int(P.rows()), int(P.cols()));
    const CoreParameters &p = parameters_->odometry;
    const int vel = layout->index(EkfVariable::VEL);
    const int ori = layout->index(EkfVariable::ORI);
    const int bga = layout->index(EkfVariable::BGA);
    const int baa = layout->index(EkfVariable::BAA);
    const int bat = layout->index(EkfVariable::BAT);
    const int pos = layout->index(EkfVariable::POS);
    transformIndex_ = bat;

    TransitionJacobian &F = transitionJacobian_;
    NoiseJacobian &G = noiseJacobian_;
    F.setIdentity();
    G.setZero();

    const bool accelerometerWalk = p.accelerometerBiasRandomWalk > 0.0;
    const bool gyroscopeWalk = p.gyroscopeBiasRandomWalk > 0.0;
    if (accelerometerWalk)
        noiseCovariance_.template block<3, 3>(9, 9).diagonal().setConstant(
            randomWalkVariance(p.accelerometerBiasRandomWalk, p.accelerometerBiasDecay, dt, varianceScale_));
    if (gyroscopeWalk)
        noiseCovariance_.template block<3, 3>(6, 6).diagonal().setConstant(
            randomWalkVariance(p.gyroscopeBiasRandomWalk, p.gyroscopeBiasDecay, dt, varianceScale_));

    G.template block<3, 3>(bga, 6).setIdentity();
    G.template block<3, 3>(baa, 9).setIdentity();

    if (stationary && p.freezeWhileStationary) {
        // The mean is frozen and F = I: only the bias variances grow.
        P.template block<3, 3>(bga, bga) += noiseCovariance_.template block<3, 3>(6, 6);
        P.template block<3, 3>(baa, baa) += noiseCovariance_.template block<3, 3>(9, 9);
        return;
    }

    const Eigen::Vector4d q0 = x.template segment<4>(ori);
    const Eigen::Vector3d rate = gyroscope - x.template segment<3>(bga);
    const Eigen::Matrix4d A = orientationStep(rate, dt);
    const Eigen::Matrix4d Ah = orientationStep(rate, 0.5 * dt);
    Eigen::Vector3d force = accelerometer;
    if (bat >= 0) force = force.cwiseProduct(x.template segment<3>(bat));
    force -= x.template segment<3>(baa);
    const Eigen::Matrix3d R = moveState(x, *layout, A, Ah, force, Eigen::Vector3d(0.0, 0.0, -p.gravity), dt);
    if (accelerometerWalk) x.template segment<3>(baa) *= std::exp(-p.accelerometerBiasDecay * dt);
    if (gyroscopeWalk) x.template segment<3>(bga) *= std::exp(-p.gyroscopeBiasDecay * dt);

    // Transition Jacobian. The velocity moves by dt·(R(qh)ᵀ·force + g) with
    // the middle orientation qh = Ah·q0, the position by dt/2 times that on
    // top of dt·v: every position row but the velocity's is dt/2 times the
    // velocity row.
    std::array<Eigen::Matrix3d, 4> dR;
    util::quaternionToRotationWithDerivatives(Ah * q0, dR);
    Eigen::Matrix<double, 3, 4> velocityByMiddle;
    for (int k = 0; k < 4; ++k) velocityByMiddle.col(k) = dt * dR[std::size_t(k)].transpose() * force;
    const Eigen::Matrix<double, 3, 4> velocityByOrientation = velocityByMiddle * Ah;
    F.template block<3, 3>(pos, vel) = dt * Eigen::Matrix3d::Identity();
    F.template block<3, 4>(vel, ori) = velocityByOrientation;
    F.template block<4, 4>(ori, ori) = A;

    // Noise Jacobian: the accelerometer noise enters the specific force; the
    // gyroscope's turns the orientation, A·(∂M/∂w)·q0 to first order for the
    // step M = -(dt/2)·Ω(w), and the middle orientation by the same for half
    // the step.
    const Eigen::Matrix3d Rt = R.transpose();
    G.template block<3, 3>(vel, 0) = dt * Rt;
    Eigen::Matrix<double, 4, 3> orientationByRate, middleByRate;
    for (int k = 0; k < 3; ++k) {
        orientationByRate.col(k) = A * (-0.5 * dt * omega(Eigen::Vector3d::Unit(k))) * q0;
        middleByRate.col(k) = Ah * (-0.25 * dt * omega(Eigen::Vector3d::Unit(k))) * q0;
    }
    G.template block<4, 3>(ori, 3) = orientationByRate;
    G.template block<3, 3>(vel, 3) = velocityByMiddle * middleByRate;
    F.template block<3, 3>(vel, bga) = -G.template block<3, 3>(vel, 3);
    F.template block<4, 3>(ori, bga) = -orientationByRate;
    F.template block<3, 3>(vel, baa) = -dt * Rt;
    if (bat >= 0) F.template block<3, 3>(vel, bat) = dt * Rt * accelerometer.asDiagonal();
    const double half = 0.5 * dt;
    F.template block<3, 4>(pos, ori) = half * F.template block<3, 4>(vel, ori);
    F.template block<3, 3>(pos, bga) = half * F.template block<3, 3>(vel, bga);
    F.template block<3, 3>(pos, baa) = half * F.template block<3, 3>(vel, baa);
    if (bat >= 0) F.template block<3, 3>(pos, bat) = half * F.template block<3, 3>(vel, bat);
    G.template block<3, 6>(pos, 0) = half * G.template block<3, 6>(vel, 0);

    // Covariance: F·P·Fᵀ touches only the inertial rows and columns. F is the
    // identity except in the rows of POS, VEL and ORI, whose few non-zero
    // blocks are applied directly: from the left to the columns of the
    // inertial block and of P(I, T), from the right to the rows of the
    // inertial block and of P(T, I). The trail block P(T, T) is untouched.
    static_assert(kMovingRows == 10, "POS, VEL and ORI lead the inertial block");
    const Eigen::Index n = stateSize_, m = n - N;
    double *data = P.data();
    multiplyLeft(data, n, N);
    multiplyRight(data, n, N);
    // Q is diagonal: G·Q·Gᵀ = (G·diag(Q))·Gᵀ.
    const NoiseJacobian GQ = G * noiseCovariance_.diagonal().asDiagonal();
    P.template topLeftCorner<N, N>().noalias() += GQ.lazyProduct(G.transpose());
    if (m > 0) {
        multiplyLeft(data + N * n, n, m);
        multiplyRight(data + N, n, m);
    }
}

template <int N>
void EKFInertialImpl<N>::multiplyLeft(double *X, Eigen::Index stride, Eigen::Index columns) const {
    // Column by column: x ← F·x for the N inertial entries of each column.
    const TransitionJacobian &F = transitionJacobian_;
    const int pos = 0, vel = 3, ori = 6, bga = 10, baa = 13, bat = transformIndex_;
    const double dt = F(pos, vel);
    const Eigen::Matrix<double, 3, 4> velocityByOrientation = F.template block<3, 4>(vel, ori);
    const Eigen::Matrix3d velocityByGyroscopeBias = F.template block<3, 3>(vel, bga);
    const Eigen::Matrix3d velocityByAccelerometerBias = F.template block<3, 3>(vel, baa);
    const Eigen::Matrix3d velocityByTransform =
        bat >= 0 ? Eigen::Matrix3d(F.template block<3, 3>(vel, std::max(bat, 0))) : Eigen::Matrix3d::Zero();
    const Eigen::Matrix4d A = F.template block<4, 4>(ori, ori);
    const Eigen::Matrix<double, 4, 3> orientationByGyroscopeBias = F.template block<4, 3>(ori, bga);
    for (Eigen::Index c = 0; c < columns; ++c) {
        Eigen::Map<Eigen::Matrix<double, N, 1>> x(X + c * stride);
        const Eigen::Matrix<double, kMovingRows, 1> old = x.template head<kMovingRows>();
        Eigen::Vector3d velocity = old.template segment<3>(vel) + velocityByOrientation * old.template segment<4>(ori) +
                                   velocityByGyroscopeBias * x.template segment<3>(bga) +
                                   velocityByAccelerometerBias * x.template segment<3>(baa);
        if (bat >= 0) velocity += velocityByTransform * x.template segment<3>(std::max(bat, 0));
        // The position rows are dt·VEL plus dt/2 times the velocity row's other terms.
        x.template segment<3>(pos) +=
            dt * old.template segment<3>(vel) + (0.5 * dt) * (velocity - old.template segment<3>(vel));
        x.template segment<3>(vel) = velocity;
        x.template segment<4>(ori) = A * old.template segment<4>(ori) + orientationByGyroscopeBias * x.template segment<3>(bga);
    }
}

template <int N>
void EKFInertialImpl<N>::multiplyRight(double *Y, Eigen::Index stride, Eigen::Index rows) {
    // Y ← Y·Fᵀ for a block of `rows` rows and the N inertial columns: column
    // operations on contiguous columns. The old VEL feeds POS and the old ORI
    // feeds VEL, so the columns are replaced in the order POS, VEL, ORI; the
    // position columns take dt/2 of the velocity columns' increments.
    const TransitionJacobian &F = transitionJacobian_;
    const int pos = 0, vel = 3, ori = 6, bga = 10, baa = 13, bat = transformIndex_;
    auto column = [&](int j) { return Eigen::Map<Eigen::VectorXd>(Y + j * stride, rows); };
    const double dt = F(pos, vel);
    for (int i = 0; i < 3; ++i) column(pos + i) += dt * column(vel + i);
    for (int i = 0; i < 3; ++i) {
        auto v = column(vel + i);
        Eigen::Map<Eigen::VectorXd> increment(crossWork_.data(), rows);
        increment = F(vel + i, ori) * column(ori) + F(vel + i, ori + 1) * column(ori + 1) +
             F(vel + i, ori + 2) * column(ori + 2) + F(vel + i, ori + 3) * column(ori + 3);
        increment += F(vel + i, bga) * column(bga) + F(vel + i, bga + 1) * column(bga + 1) +
                     F(vel + i, bga + 2) * column(bga + 2);
        increment += F(vel + i, baa) * column(baa) + F(vel + i, baa + 1) * column(baa + 1) +
                     F(vel + i, baa + 2) * column(baa + 2);
        if (bat >= 0)
            increment += F(vel + i, bat) * column(bat) + F(vel + i, bat + 1) * column(bat + 1) +
                         F(vel + i, bat + 2) * column(bat + 2);
        v += increment;
        column(pos + i) += (0.5 * dt) * increment;
    }
    Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, 4>> orientation(crossWork_.data(), rows, 4);
    for (int i = 0; i < 4; ++i)
        orientation.col(i) = F(ori + i, ori) * column(ori) + F(ori + i, ori + 1) * column(ori + 1) +
                             F(ori + i, ori + 2) * column(ori + 2) + F(ori + i, ori + 3) * column(ori + 3) +
                             F(ori + i, bga) * column(bga) + F(ori + i, bga + 1) * column(bga + 1) +
                             F(ori + i, bga + 2) * column(bga + 2);
    for (int i = 0; i < 4; ++i) column(ori + i) = orientation.col(i);
}

template class EKFInertialImpl<16>;
template class EKFInertialImpl<17>;
template class EKFInertialImpl<19>;
template class EKFInertialImpl<20>;

UKFInertialImpl::UKFInertialImpl(const Parameters &parameters, const Eigen::MatrixXd &covariance)
    : stateSize_(covariance.rows()),
      augmentedSize_(covariance.rows() + 6),
      augmentedMean_(Eigen::VectorXd::Zero(augmentedSize_)),
      augmentedCovariance_(Eigen::MatrixXd::Zero(augmentedSize_, augmentedSize_)),
      varianceScale_(parameters.odometry.noiseScale * parameters.odometry.noiseScale),
      augmentedFactor_(augmentedSize_),
      semiDefiniteFactor_(augmentedSize_),
      factorWork_(Eigen::MatrixXd::Zero(augmentedSize_, augmentedSize_)),
      sigmaPoint_(Eigen::VectorXd::Zero(augmentedSize_)),
      sigmaPoints_(Eigen::MatrixXd::Zero(stateSize_, 2 * augmentedSize_)),
      gravityVector_(0.0, 0.0, -parameters.odometry.gravity) {
    setImuNoise(parameters.odometry.accelerometerNoise, parameters.odometry.gyroscopeNoise);
}

void UKFInertialImpl::setImuNoise(double accelerometer, double gyroscope) {
    auto noise = augmentedCovariance_.bottomRightCorner<6, 6>();
    noise.diagonal().head<3>().setConstant(accelerometer * accelerometer * varianceScale_);
    noise.diagonal().tail<3>().setConstant(gyroscope * gyroscope * varianceScale_);
}

void UKFInertialImpl::propagate(double dt, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer,
                                bool /*stationary*/, Eigen::VectorXd *meanPtr, Eigen::MatrixXd *covariancePtr,
                                const EkfStateLayout *layout) {
    Eigen::VectorXd &x = *meanPtr;
    Eigen::MatrixXd &P = *covariancePtr;
    const Eigen::Index n = stateSize_, L = augmentedSize_;
    LUMORIX_CHECK(P.rows() == n && P.cols() == n && x.size() == n,
                  "inertial model of state size %d given a mean of %d and a %dx%d covariance", int(n),
                  int(x.size()), int(P.rows()), int(P.cols()));
    augmentedMean_.head(n) = x;
    augmentedCovariance_.topLeftCorner(n, n) = P;

    // Square root of the augmented covariance in unscaled units.
    factorWork_.noalias() = (1.0 / varianceScale_) * augmentedCovariance_;
    augmentedFactor_.compute(factorWork_);
    if (augmentedFactor_.info() == Eigen::Success) {
        factorWork_ = augmentedFactor_.matrixLLT();  // L in the lower triangle
        factorWork_.triangularView<Eigen::StrictlyUpper>().setZero();
    } else {
        semiDefiniteFactor_.compute(factorWork_);
        factorWork_ = semiDefiniteFactor_.matrixLDLT();  // unit L below, D on the diagonal
        for (Eigen::Index j = 0; j < L; ++j) {
            const double root = std::sqrt(std::max(semiDefiniteFactor_.vectorD()[j], 0.0));
            factorWork_(j, j) = 1.0;
            factorWork_.col(j).tail(L - j) *= root;
        }
        factorWork_.triangularView<Eigen::StrictlyUpper>().setZero();
        factorWork_ = semiDefiniteFactor_.transpositionsP().transpose() * factorWork_;
    }

    const int bga = layout->index(EkfVariable::BGA);
    const int baa = layout->index(EkfVariable::BAA);
    const int bat = layout->index(EkfVariable::BAT);
    const double spread = std::sqrt(double(L));
    x.setZero();
    for (Eigen::Index j = 0; j < 2 * L; ++j) {
        const double sign = j < L ? spread : -spread;
        sigmaPoint_ = augmentedMean_ + sign * factorWork_.col(j % L);
        const Eigen::Vector3d rate = gyroscope - sigmaPoint_.segment<3>(bga) + sigmaPoint_.segment<3>(n + 3);
        Eigen::Vector3d force = accelerometer;
        if (bat >= 0) force = force.cwiseProduct(sigmaPoint_.segment<3>(bat));
        force += sigmaPoint_.segment<3>(n) - sigmaPoint_.segment<3>(baa);
        moveState(sigmaPoint_, *layout, orientationStep(rate, dt), orientationStep(rate, 0.5 * dt), force,
                  gravityVector_, dt);
        sigmaPoints_.col(j) = sigmaPoint_.head(n);
        x += sigmaPoint_.head(n);
    }
    x /= double(2 * L);

    // P = s · Σ (X_j - x)(X_j - x)ᵀ / 2L, accumulated in the lower triangle.
    sigmaPoints_.colwise() -= x;
    P.setZero();
    P.selfadjointView<Eigen::Lower>().rankUpdate(sigmaPoints_, varianceScale_ / double(2 * L));
    for (Eigen::Index j = 1; j < n; ++j) P.col(j).head(j) = P.row(j).head(j).transpose();
}

std::unique_ptr<EKFInertial> buildInertialModel(const Parameters &parameters, const Eigen::MatrixXd &covariance,
                                                int inertialSize) {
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
