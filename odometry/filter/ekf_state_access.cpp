// State access, whole-state transforms, clock, diagnostics.

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include "odometry/filter/ekf_implementation.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"
#include "util/transform.hpp"

namespace odometry {

namespace {

// Matrix of q ↦ q ⊗ d for quaternions stored (w, x, y, z).
Eigen::Matrix4d rightProductMatrix(const Eigen::Vector4d &d) {
    Eigen::Matrix4d m;
    m << d[0], -d[1], -d[2], -d[3],  //
        d[1], d[0], d[3], -d[2],      //
        d[2], -d[3], d[0], d[1],      //
        d[3], d[2], -d[1], d[0];
    return m;
}

}  // namespace

Eigen::Vector3d EKFImplementation::position() const { return mean.segment<3>(layout.index(EkfVariable::POS)); }
Eigen::Vector3d EKFImplementation::velocity() const { return mean.segment<3>(layout.index(EkfVariable::VEL)); }
Eigen::Vector4d EKFImplementation::orientation() const { return mean.segment<4>(layout.index(EkfVariable::ORI)); }
Eigen::Vector3d EKFImplementation::gyroscopeBias() const { return mean.segment<3>(layout.index(EkfVariable::BGA)); }
Eigen::Vector3d EKFImplementation::accelerometerBias() const {
    return mean.segment<3>(layout.index(EkfVariable::BAA));
}

Eigen::Vector3d EKFImplementation::accelerometerTransform() const {
    const int bat = layout.index(EkfVariable::BAT);
    return bat < 0 ? Eigen::Vector3d::Ones() : Eigen::Vector3d(mean.segment<3>(bat));
}

Eigen::Vector3d EKFImplementation::gyroscopeBiasVariance() const {
    return covariance_.diagonal().segment<3>(layout.index(EkfVariable::BGA));
}

Eigen::Vector3d EKFImplementation::accelerometerBiasVariance() const {
    return covariance_.diagonal().segment<3>(layout.index(EkfVariable::BAA));
}

Eigen::Vector3d EKFImplementation::accelerometerTransformVariance() const {
    const int bat = layout.index(EkfVariable::BAT);
    return bat < 0 ? Eigen::Vector3d::Zero() : Eigen::Vector3d(covariance_.diagonal().segment<3>(bat));
}

Eigen::Matrix3d EKFImplementation::positionCovariance() const {
    const int pos = layout.index(EkfVariable::POS);
    return covariance_.block<3, 3>(pos, pos);
}

Eigen::Matrix3d EKFImplementation::velocityCovariance() const {
    const int vel = layout.index(EkfVariable::VEL);
    return covariance_.block<3, 3>(vel, vel);
}

double EKFImplementation::speed() const { return velocity().norm(); }

double EKFImplementation::horizontalSpeed() const { return velocity().head<2>().norm(); }

double EKFImplementation::timeShift() const {
    const int sft = layout.index(EkfVariable::SFT);
    return sft < 0 ? 0.0 : mean[sft];
}

void EKFImplementation::initializeOrientation(const Eigen::Vector3d &acc) {
    gateProductsValid = false;
    const double norm = acc.norm();
    if (!(norm > 0.0) || !std::isfinite(norm)) {
        util::warn("initializeOrientation(): unusable accelerometer sample (%g, %g, %g), orientation kept", acc.x(),
                   acc.y(), acc.z());
        return;
    }
    // R(q) maps world to IMU coordinates, so R(q)·(0, 0, 1) must be the measured
    // direction of the specific force (the opposite of gravity).
    const Eigen::Quaterniond q = Eigen::Quaterniond::FromTwoVectors(Eigen::Vector3d::UnitZ(), acc / norm);
    const Eigen::Vector4d wxyz(q.w(), q.x(), q.y(), q.z());
    for (int j = -1; j < camPoseCount; ++j) mean.segment<4>(layout.trailOrientationIndex(j)) = wxyz;
    const int ori = layout.index(EkfVariable::ORI);
    const double stddev = parameters.odometry.initialOrientationUncertainty;
    // Isotropic in the three rotation directions, nothing along the norm.
    covariance_.block<4, 4>(ori, ori) =
        stddev * stddev * varianceScale * (Eigen::Matrix4d::Identity() - wxyz * wxyz.transpose());
    normalizeQuaternions(false);
}

void EKFImplementation::initializeAtRest(const Eigen::Vector3d &position, const Eigen::Vector3d &meanAcc,
                                         const Eigen::Vector3d &meanGyro, double gyroVariance) {
    gateProductsValid = false;
    const double norm = meanAcc.norm();
    if (!position.allFinite() || !meanGyro.allFinite() || !(norm > 0.0) || !std::isfinite(norm) ||
        !(gyroVariance >= 0.0) || !std::isfinite(gyroVariance)) {
        util::warn("initializeAtRest(): unusable input, state kept");
        return;
    }
    const CoreParameters &p = parameters.odometry;
    const int n = stateSize_;
    const int cam = layout.index(EkfVariable::CAM);
    const int pos = layout.index(EkfVariable::POS);
    const int vel = layout.index(EkfVariable::VEL);
    const int ori = layout.index(EkfVariable::ORI);
    const int bga = layout.index(EkfVariable::BGA);
    const int baa = layout.index(EkfVariable::BAA);
    const int trailEnd = cam + 7 * camPoseCount;

    const Eigen::Vector3d u = meanAcc / norm;
    const Eigen::Quaterniond rotation = Eigen::Quaterniond::FromTwoVectors(Eigen::Vector3d::UnitZ(), u);
    const Eigen::Vector4d q(rotation.w(), rotation.x(), rotation.y(), rotation.z());
    mean.segment<3>(pos) = position;
    mean.segment<3>(vel).setZero();
    mean.segment<4>(ori) = q;
    mean.segment<3>(bga) = meanGyro;
    for (int j = 0; j < camPoseCount; ++j) {
        mean.segment<3>(layout.trailPositionIndex(j)) = position;
        mean.segment<4>(layout.trailOrientationIndex(j)) = q;
    }

    // The inertial block from the initial uncertainties; other blocks keep
    // only their own variances.
    Eigen::MatrixXd inertialBlock = Eigen::MatrixXd::Zero(cam, cam);
    for (int i = 0; i < cam; ++i) inertialBlock(i, i) = covariance_(i, i);
    inertialBlock.block<3, 3>(pos, pos).diagonal().setConstant(p.initialPositionUncertainty *
                                                               p.initialPositionUncertainty * varianceScale);
    inertialBlock.block<3, 3>(vel, vel).diagonal().setConstant(p.initialVelocityUncertainty *
                                                               p.initialVelocityUncertainty * varianceScale);
    // The levelling leaves the tilt uncertain; the heading is the world
    // frame's by definition (as the position is), so it gets no variance: the
    // filter cannot observe it, and a variance there would only let later
    // updates turn it.
    const double o = p.initialOrientationUncertainty;
    const Eigen::Vector4d heading(-q[3], q[2], -q[1], q[0]);  // q ⊗ (0, 0, 0, 1): turning about the vertical
    inertialBlock.block<4, 4>(ori, ori) =
        o * o * varianceScale *
        (Eigen::Matrix4d::Identity() - q * q.transpose() - heading * heading.transpose());
    inertialBlock.block<3, 3>(bga, bga).diagonal().setConstant(gyroVariance * varianceScale);
    const double b = p.initialAccelerometerBiasUncertainty;
    inertialBlock.block<3, 3>(baa, baa).diagonal().setConstant(b * b * varianceScale);

    // Trail entry i takes the current pose's entry: the device has not moved.
    auto source = [&](int i) {
        if (i < cam) return i;
        if (i >= trailEnd) return -1;
        const int k = (i - cam) % 7;
        return k < 3 ? pos + k : ori + (k - 3);
    };
    Eigen::MatrixXd extraBlock = covariance_.bottomRightCorner(n - trailEnd, n - trailEnd);
    covariance_.setZero();
    for (int c = 0; c < trailEnd; ++c) {
        const int sc = source(c);
        for (int r = 0; r < trailEnd; ++r) covariance_(r, c) = inertialBlock(source(r), sc);
    }
    for (int i = cam; i < trailEnd; ++i) covariance_(i, i) += 1e-12 * varianceScale;
    covariance_.bottomRightCorner(n - trailEnd, n - trailEnd) = extraBlock;

    // The mean specific force measures the tilt and the accelerometer bias
    // together: at rest it reads R(q)·g plus the bias, so the levelling's tilt
    // error is the horizontal bias over g, no more. Conditioning the prior on
    // that reading gives the tilt the variance the bias prior and the reading
    // support, correlated with the bias, in place of the isotropic
    // initialOrientationUncertainty, which the first updates would otherwise
    // swing through: a tilt swing of a degree and back turns the heading, at
    // second order, by hundredths of a degree that the covariance, with no
    // heading variance, cannot hold. One sample's noise stands for the mean's
    // (the standstill averages many, and vibration adds to them). No heading
    // correction (the heading is the world frame's).
    const double a = accelerometerNoise_;
    updateMeanAcceleration(meanAcc, a * a);
    normalizeQuaternions(false);
    symmetrizeCovariance();
}

void EKFImplementation::setImuNoise(double accelerometer, double gyroscope) {
    const CoreParameters &p = parameters.odometry;
    accelerometerNoise_ = std::isfinite(accelerometer) ? std::max(accelerometer, p.accelerometerNoise) : p.accelerometerNoise;
    gyroscopeNoise_ = std::isfinite(gyroscope) ? std::max(gyroscope, p.gyroscopeNoise) : p.gyroscopeNoise;
    inertial->setImuNoise(accelerometerNoise_, gyroscopeNoise_);
}

void EKFImplementation::translateTo(const Eigen::Vector3d &target) {
    const Eigen::Vector3d offset = target - position();
    for (int j = -1; j < camPoseCount; ++j) mean.segment<3>(layout.trailPositionIndex(j)) += offset;
}

void EKFImplementation::transformPose(const Eigen::Vector3d &targetPosition, const Eigen::Vector4d &targetOrientation,
                                      int poseIndex) {
    gateProductsValid = false;
    checkPoseIndex(poseIndex);
    const Eigen::Vector4d referenceOrientation = poseTrailOrientation(poseIndex);
    const Eigen::Vector3d referencePosition = poseTrailPosition(poseIndex);
    const Eigen::Vector4d d = util::quaternionProduct(util::quaternionConjugate(referenceOrientation), targetOrientation);
    const Eigen::Matrix3d M = util::quaternionToRotation(d).transpose();
    const Eigen::Vector3d t = targetPosition - M * referencePosition;
    const Eigen::Matrix4d D = rightProductMatrix(d);

    // The Jacobian is the identity except for 3 x 3 blocks M (positions,
    // velocity) and 4 x 4 blocks D (quaternions) on the diagonal, so J·x and
    // J·P·Jᵀ are applied block by block: O(n²) instead of two dense n³ products.
    const int n = stateSize_;
    auto applyRows3 = [&](int start) {
        mean.segment<3>(start) = M * mean.segment<3>(start);
        for (int c = 0; c < n; ++c) covariance_.block<3, 1>(start, c) = M * covariance_.block<3, 1>(start, c);
    };
    auto applyRows4 = [&](int start) {
        mean.segment<4>(start) = D * mean.segment<4>(start);
        for (int c = 0; c < n; ++c) covariance_.block<4, 1>(start, c) = D * covariance_.block<4, 1>(start, c);
    };
    auto applyColumns3 = [&](int start) {
        for (int r = 0; r < n; ++r)
            covariance_.block<1, 3>(r, start) = covariance_.block<1, 3>(r, start) * M.transpose();
    };
    auto applyColumns4 = [&](int start) {
        for (int r = 0; r < n; ++r)
            covariance_.block<1, 4>(r, start) = covariance_.block<1, 4>(r, start) * D.transpose();
    };
    const int vel = layout.index(EkfVariable::VEL);
    for (int j = -1; j < camPoseCount; ++j) {
        applyRows3(layout.trailPositionIndex(j));
        applyRows4(layout.trailOrientationIndex(j));
    }
    applyRows3(vel);
    for (int j = -1; j < camPoseCount; ++j) {
        applyColumns3(layout.trailPositionIndex(j));
        applyColumns4(layout.trailOrientationIndex(j));
    }
    applyColumns3(vel);

    translateTo(t + position());
}

void EKFImplementation::getInertialState(Eigen::VectorXd *meanOut, Eigen::MatrixXd *covarianceOut) const {
    const int cam = layout.index(EkfVariable::CAM);
    *meanOut = mean.head(cam);
    *covarianceOut = covariance_.topLeftCorner(cam, cam);
}

void EKFImplementation::setInertialState(const Eigen::VectorXd &meanIn, const Eigen::MatrixXd &covarianceIn) {
    gateProductsValid = false;
    const int cam = layout.index(EkfVariable::CAM);
    LUMORIX_CHECK(meanIn.size() >= cam && covarianceIn.rows() >= cam && covarianceIn.cols() >= cam,
                  "setInertialState(): inertial block of size %d given a mean of %d and a %dx%d covariance", cam,
                  int(meanIn.size()), int(covarianceIn.rows()), int(covarianceIn.cols()));
    mean.head(cam) = meanIn.head(cam);
    covariance_.topLeftCorner(cam, cam) = covarianceIn.topLeftCorner(cam, cam);
    trailTimeStamps.clear();
}

void EKFImplementation::freezeBiases() {
    gateProductsValid = false;
    for (EkfVariable v : {EkfVariable::BGA, EkfVariable::BAA, EkfVariable::BAT}) {
        const int start = layout.index(v);
        if (start < 0) continue;
        covariance_.middleRows<3>(start).setZero();
        covariance_.middleCols<3>(start).setZero();
    }
}

void EKFImplementation::projectOrientationCovariance(int start, const Eigen::Matrix4d &J) {
    gateProductsValid = false;
    const int n = stateSize_;
    for (int c = 0; c < n; ++c) covariance_.block<4, 1>(start, c) = J * covariance_.block<4, 1>(start, c);
    // The columns mirror the rows, so that a symmetric P stays symmetric to the last bit.
    for (int r = 0; r < n; ++r)
        if (r < start || r >= start + 4) covariance_.block<1, 4>(r, start) = covariance_.block<4, 1>(start, r).transpose();
    Eigen::Matrix4d B = covariance_.block<4, 4>(start, start) * J.transpose();
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) B(i, j) = B(j, i);
    covariance_.block<4, 4>(start, start) = B;
}

void EKFImplementation::normalizeQuaternions(bool currentOnly) {
    // q ↦ q / |q| has the Jacobian J = (I - u·uᵀ) / |q| with u = q / |q|. The
    // covariance goes through it too: otherwise it keeps a variance along the
    // norm, which no rotation has, and an update whose Jacobian has a
    // component along q (one through R(q) of a non-unit q) moves the other
    // components through their correlation with it, heading among them.
    const int last = currentOnly ? -1 : camPoseCount - 1;
    for (int j = -1; j <= last; ++j) {
        const int start = layout.trailOrientationIndex(j);
        auto q = mean.segment<4>(start);
        const double squaredNorm = q.squaredNorm();
        if (!(squaredNorm > 0.0)) continue;
        const double norm = std::sqrt(squaredNorm);
        q /= norm;
        const Eigen::Vector4d u = q;
        projectOrientationCovariance(start, (Eigen::Matrix4d::Identity() - u * u.transpose()) / norm);
    }
}

void EKFImplementation::resetTime(double t) {
    startTime = t;
    lastTime = t;
    elapsedTime = 0.0;
    untimed = false;
}

bool EKFImplementation::currentTime(double *t) const {
    *t = startTime + elapsedTime;
    return !untimed;
}

bool EKFImplementation::isPositiveSemiDefinite() const {
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(covariance_, Eigen::EigenvaluesOnly);
    if (solver.info() != Eigen::Success) {
        util::warn("isPositiveSemiDefinite(): EigenSolver failed.");
        return false;
    }
    // The quaternion blocks have an exact null direction (along the norm):
    // rounding may leave its eigenvalue a hair below zero.
    const Eigen::VectorXd &values = solver.eigenvalues();
    const double tolerance = 1e-12 * std::max(values.cwiseAbs().maxCoeff(), 1.0);
    return !(values.array() < -tolerance).any();
}

void EKFImplementation::symmetrizeCovariance() {
    gateProductsValid = false;
    work.resize(stateSize_, stateSize_);
    work.noalias() = 0.5 * (covariance_ + covariance_.transpose());
    covariance_.swap(work);
}

void EKFImplementation::setState(const Eigen::VectorXd &x) {
    LUMORIX_CHECK(x.size() == stateSize_, "setState(): state of size %d given %d entries", stateSize_,
                  int(x.size()));
    mean = x;
}

void EKFImplementation::setCovariance(const Eigen::MatrixXd &P) {
    gateProductsValid = false;
    LUMORIX_CHECK(P.rows() == stateSize_ && P.cols() == stateSize_,
                  "setCovariance(): state of size %d given a %dx%d matrix", stateSize_, int(P.rows()),
                  int(P.cols()));
    covariance_ = P;
}

Eigen::MatrixXd EKFImplementation::inertialTransitionMatrix() const { return inertial->transitionMatrix(); }

std::string EKFImplementation::debugString() const {
    std::ostringstream text;
    const struct {
        EkfVariable variable;
        int size;
    } blocks[] = {{EkfVariable::POS, 3}, {EkfVariable::VEL, 3}, {EkfVariable::ORI, 4}, {EkfVariable::BGA, 3},
                  {EkfVariable::BAA, 3}, {EkfVariable::BAT, 3}, {EkfVariable::SFT, 1}};
    for (const auto &block : blocks) {
        const int start = layout.index(block.variable);
        if (start < 0) continue;
        text << ekfVariableName(block.variable) << ' ';
        text << std::setprecision(3);
        for (int i = 0; i < block.size; ++i) text << mean[start + i] << ' ';
        const auto variances = covariance_.diagonal().segment(start, block.size);
        if ((variances.array() < 0.0).any()) text << " [NEGATIVE VARIANCE] ";
        text << std::setprecision(2) << " [" << std::sqrt(variances.maxCoeff()) << "], ";
        if (block.variable == EkfVariable::ORI) text << "\n ";
    }
    text << std::fixed << std::setprecision(3) << "t " << elapsedTime;
    if (stationary) text << " [stat.]";
    return text.str();
}

}  // namespace odometry
