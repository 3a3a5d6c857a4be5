// The measurement gate and the Kalman updates.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "odometry/filter/chi_square_table.hpp"
#include "odometry/filter/ekf_implementation.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"
#include "util/transform.hpp"

namespace odometry {

void EKFImplementation::factorInnovationCovariance(const Eigen::MatrixXd &H, const Eigen::MatrixXd &R) {
    const Eigen::Index k = H.cols();
    LUMORIX_CHECK(k <= stateSize_ && R.rows() == H.rows() && R.cols() == H.rows(),
                  "measurement of %d rows and %d columns with a %dx%d noise matrix for a state of size %d",
                  int(H.rows()), int(k), int(R.rows()), int(R.cols()), stateSize_);
    covarianceTimesJacobian.resize(H.rows(), stateSize_);
    covarianceTimesJacobian.noalias() = H * covariance_.topRows(k);
    innovationCovariance = R;
    innovationCovariance.noalias() += covarianceTimesJacobian.leftCols(k) * H.transpose();
    innovationFactor.compute(innovationCovariance);
}

int EKFImplementation::testMeasurement(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
                                       const Eigen::VectorXd &measured, double stddev, double rmseLimit) {
    const Eigen::Index m = H.rows();
    LUMORIX_CHECK(predicted.size() == m && measured.size() == m,
                  "testMeasurement(): %d Jacobian rows, %d predicted and %d measured values", int(m),
                  int(predicted.size()), int(measured.size()));
    residual = measured - predicted;
    // A non-finite residual must never pass the gate: the update would spread it over the whole state.
    if (!residual.allFinite()) return 3;
    if (rmseLimit >= 0.0 && m > 0 && std::sqrt(residual.squaredNorm() / double(m)) > rmseLimit) return 2;
    if (stddev < 0.0) return 0;
    measurementNoise.setIdentity(m, m);
    measurementNoise *= stddev * stddev * varianceScale;
    factorInnovationCovariance(H, measurementNoise);
    // S carries the factor s; multiplying by s gives the distance in unscaled units.
    solvedResidual = residual;
    innovationFactor.solveInPlace(solvedResidual);
    const double d = varianceScale * residual.dot(solvedResidual);
    if (!std::isfinite(d) || d > chiSquare95(int(m))) return 3;
    return 0;
}

}  // namespace odometry

namespace odometry {

namespace {

template <int M>
using Square = Eigen::Matrix<double, M, M>;
template <int M>
using Column = Eigen::Matrix<double, M, 1>;
template <int M>
using RowsMap = Eigen::Map<Eigen::Matrix<double, M, Eigen::Dynamic>>;
template <int M>
using ColumnsMap = Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, M>>;

// P += sign·L·R for an n x M left and an M x n right factor. A single row goes
// column by column: Eigen's outer product would copy the row into a heap temporary.
template <int M, typename Left, typename Right>
void addProduct(Eigen::MatrixXd &P, const Left &left, const Right &right, double sign) {
    if constexpr (M == 1) {
        for (Eigen::Index c = 0; c < P.cols(); ++c) P.col(c) += (sign * right(0, c)) * left.col(0);
    } else if (sign < 0.0) {
        P.noalias() -= left * right;
    } else {
        P.noalias() += left * right;
    }
}

// The sign of a measured quaternion that agrees with the reference: a is kept
// when |c + a|² > |c - a|², i.e. when c·a > 0.
Eigen::Vector4d alignedQuaternion(const Eigen::Vector4d &a, const Eigen::Vector4d &c) {
    return (c + a).squaredNorm() > (c - a).squaredNorm() ? a : Eigen::Vector4d(-a);
}

}  // namespace

double *EKFImplementation::scratch(Eigen::VectorXd &buffer, Eigen::Index size) {
    if (buffer.size() < size) buffer.resize(size);
    return buffer.data();
}

template <int M, typename Jacobian>
void EKFImplementation::kalmanStep(const Jacobian &H, const Column<M> &r, const Square<M> &R, bool joseph) {
    const Eigen::Index m = H.rows(), k = H.cols(), n = stateSize_;
    LUMORIX_CHECK(k <= n && r.size() == m && R.rows() == m && R.cols() == m,
                  "measurement of %d rows and %d columns for a state of size %d", int(m), int(k), int(n));
    // H·P over the first k rows of P, and S = H·P·Hᵀ + R.
    RowsMap<M> HP(scratch(productBuffer, m * n), m, n);
    HP.noalias() = H * covariance_.topRows(k);
    Square<M> localS;
    Eigen::LDLT<Square<M>> localFactor;
    Square<M> *S = &localS;
    Eigen::LDLT<Square<M>> *factor = &localFactor;
    if constexpr (M == Eigen::Dynamic) {
        S = &innovationCovariance;
        factor = &innovationFactor;
    }
    *S = R;
    S->noalias() += HP.leftCols(k) * H.transpose();

    // K = P·Hᵀ·S⁻¹ = (S⁻¹·H·P)ᵀ.
    RowsMap<M> solved(scratch(solveBuffer, m * n), m, n);
    if constexpr (M == 1) {
        // A scalar S: a division, with the factorisation's rule that a pivot
        // at or below the smallest normalised double counts as zero.
        const double pivot = (*S)(0, 0);
        if (std::abs(pivot) > std::numeric_limits<double>::min())
            solved = HP / pivot;
        else
            solved.setZero();
    } else {
        factor->compute(*S);
        solved = HP;
        factor->solveInPlace(solved);
    }
    ColumnsMap<M> K(scratch(gainBuffer, n * m), n, m);
    K = solved.transpose();
    if (headingLocked_) {
        // No correction along any pose's heading; any gain is exact in the Joseph form.
        for (int j = -1; j < camPoseCount; ++j) {
            const int start = layout.trailOrientationIndex(j);
            const Eigen::Vector4d q = mean.segment<4>(start);
            // q ⊗ (0, 0, 0, 1): the direction in which q turns about the world's vertical.
            Eigen::Vector4d t(-q[3], q[2], -q[1], q[0]);
            const double norm = t.norm();
            if (!(norm > 0.0)) continue;
            t /= norm;
            for (Eigen::Index c = 0; c < m; ++c) {
                auto k = K.col(c).template segment<4>(start);
                k -= t * t.dot(k);
            }
        }
        joseph = true;
    }

    mean.noalias() += K * r;
    addProduct<M>(covariance_, K, HP, -1.0);
    if (joseph) {
        // (I - K·H)·P·(I - K·H)ᵀ + K·R·Kᵀ = A·P + (K·R - A·P·Hᵀ)·Kᵀ with A·P = P - K·H·P.
        ColumnsMap<M> W(scratch(josephBuffer, n * m), n, m);
        W.noalias() = covariance_.leftCols(k) * H.transpose();
        W = -W;
        W.noalias() += K * R;
        addProduct<M>(covariance_, W, K.transpose(), 1.0);
    }
}

template <int M>
void EKFImplementation::blockUpdate(int column, const Column<M> &y, const Square<M> &R) {
    const int k = column + (M == Eigen::Dynamic ? int(y.size()) : M);
    const Eigen::Index m = y.size();
    RowsMap<M> H(scratch(jacobianBuffer, m * k), m, k);
    H.setZero();
    H.rightCols(m).setIdentity();
    const Column<M> r = y - mean.segment(column, m);
    kalmanStep<M>(H, r, R, parameters.odometry.useJosephForm);
    normalizeQuaternions(true);
}

void EKFImplementation::updateVelocity(const Eigen::Vector3d &v, double variance) {
    if (!v.allFinite() || !std::isfinite(variance)) {
        measurementWarning.warn("updateVelocity(): non-finite measurement skipped");
        return;
    }
    blockUpdate<3>(layout.index(EkfVariable::VEL), v, variance * varianceScale * Eigen::Matrix3d::Identity());
}

void EKFImplementation::updateZeroVelocity(double variance) {
    zeroVelocityDone = true;
    const HeadingLock lock(*this);
    updateVelocity(Eigen::Vector3d::Zero(), variance);
}

void EKFImplementation::applyInitialZeroVelocityPrior() {
    if (zeroVelocityDone) return;
    const CoreParameters &p = parameters.odometry;
    const double t = elapsedTime;
    if (t > p.initialZeroVelocityDuration || t - lastZeroVelocityPriorTime < p.initialZeroVelocityInterval) return;
    lastZeroVelocityPriorTime = t;
    // The prior's standard deviation grows by e every time constant.
    const double variance =
        p.initialZeroVelocityVariance * varianceScale * std::exp(2.0 * t / p.initialZeroVelocityTimeConstant);
    const HeadingLock lock(*this);
    blockUpdate<3>(layout.index(EkfVariable::VEL), Eigen::Vector3d::Zero(), variance * Eigen::Matrix3d::Identity());
}

void EKFImplementation::updateGyroscopeBias(const Eigen::Vector3d &bias, double variance) {
    if (!bias.allFinite() || !std::isfinite(variance)) {
        measurementWarning.warn("updateGyroscopeBias(): non-finite measurement skipped");
        return;
    }
    const HeadingLock lock(*this);
    blockUpdate<3>(layout.index(EkfVariable::BGA), bias, variance * varianceScale * Eigen::Matrix3d::Identity());
}

void EKFImplementation::updateHorizontalSpeed(double speed, double variance) {
    if (!std::isfinite(speed) || !std::isfinite(variance)) {
        measurementWarning.warn("updateHorizontalSpeed(): non-finite measurement skipped");
        return;
    }
    const int vel = layout.index(EkfVariable::VEL);
    const double h = horizontalSpeed();
    if (h <= 1e-7) return;
    // d|v_xy| / dv = (v_x, v_y) / h.
    RowsMap<1> H(scratch(jacobianBuffer, vel + 2), 1, vel + 2);
    H.setZero();
    H(0, vel) = mean[vel] / h;
    H(0, vel + 1) = mean[vel + 1] / h;
    kalmanStep<1>(H, Column<1>(speed - h), Square<1>(variance * varianceScale), false);
    normalizeQuaternions(true);
}

void EKFImplementation::updatePosition(const Eigen::Vector3d &p, const Eigen::Matrix3d &covariance, int poseIndex) {
    checkPoseIndex(poseIndex);
    if (!p.allFinite() || !covariance.allFinite()) {
        measurementWarning.warn("updatePosition(): non-finite measurement skipped");
        return;
    }
    blockUpdate<3>(layout.trailPositionIndex(poseIndex), p, varianceScale * covariance);
    symmetrizeCovariance();
}

void EKFImplementation::updatePositionIsotropic(const Eigen::Vector3d &p, double variance, int poseIndex) {
    updatePosition(p, variance * Eigen::Matrix3d::Identity(), poseIndex);
}

void EKFImplementation::updateAltitude(float z, double stddev, int poseIndex) {
    checkPoseIndex(poseIndex);
    if (!std::isfinite(z) || !std::isfinite(stddev)) {
        measurementWarning.warn("updateAltitude(): non-finite measurement skipped");
        return;
    }
    blockUpdate<1>(layout.trailPositionIndex(poseIndex) + 2, Column<1>(double(z)),
                   Square<1>(stddev * stddev * varianceScale));
    symmetrizeCovariance();
}

void EKFImplementation::updateOrientation(const Eigen::Vector4d &q, double variance) {
    if (!q.allFinite() || !std::isfinite(variance)) {
        measurementWarning.warn("updateOrientation(): non-finite measurement skipped");
        return;
    }
    const int ori = layout.index(EkfVariable::ORI);
    blockUpdate<4>(ori, alignedQuaternion(q, mean.segment<4>(ori)),
                   variance * varianceScale * Eigen::Matrix4d::Identity());
    normalizeQuaternions(false);
    symmetrizeCovariance();
}

void EKFImplementation::updatePoses(const std::vector<PoseMeasurement> &poses, double variance, bool useOrientation) {
    const int count = int(poses.size());
    if (count == 0) return;
    for (const PoseMeasurement &pose : poses) {
        checkPoseIndex(pose.poseIndex);
        if (!pose.position.allFinite() || !pose.orientation.allFinite() || !std::isfinite(variance)) {
            measurementWarning.warn("updatePoses(): non-finite measurement skipped");
            return;
        }
    }
    const int m = 7 * count;
    measurementJacobian.setZero(m, stateSize_);
    measurementWork.setZero(m);
    for (int j = 0; j < count; ++j) {
        const PoseMeasurement &pose = poses[std::size_t(j)];
        measurementJacobian.block<3, 3>(7 * j, layout.trailPositionIndex(pose.poseIndex)).setIdentity();
        measurementWork.segment<3>(7 * j) = pose.position;
        if (useOrientation) {
            measurementJacobian.block<4, 4>(7 * j + 3, layout.trailOrientationIndex(pose.poseIndex)).setIdentity();
            measurementWork.segment<4>(7 * j + 3) =
                alignedQuaternion(pose.orientation, poseTrailOrientation(pose.poseIndex));
        }
    }
    applyPoseListUpdate(m, variance);
}

void EKFImplementation::applyPoseListUpdate(int m, double variance) {
    residual = measurementWork;
    residual.noalias() -= measurementJacobian * mean;
    measurementNoise.setIdentity(m, m);
    measurementNoise *= variance * varianceScale;
    kalmanStep<Eigen::Dynamic>(measurementJacobian, residual, measurementNoise, parameters.odometry.useJosephForm);
    normalizeQuaternions(false);
    symmetrizeCovariance();
}

void EKFImplementation::updateRelativePoses(const std::vector<PoseMeasurement> &poses, double variance,
                                            bool useOrientation) {
    const int count = int(poses.size());
    if (count < 2) return;
    for (const PoseMeasurement &pose : poses) {
        checkPoseIndex(pose.poseIndex);
        if (!pose.position.allFinite() || !pose.orientation.allFinite() || !std::isfinite(variance)) {
            measurementWarning.warn("updateRelativePoses(): non-finite measurement skipped");
            return;
        }
    }
    const int m = 7 * (count - 1);
    measurementJacobian.setZero(m, stateSize_);
    measurementWork.setZero(m);
    for (int k = 1; k < count; ++k) {
        const PoseMeasurement &from = poses[std::size_t(k - 1)];
        const PoseMeasurement &to = poses[std::size_t(k)];
        const int t = 7 * (k - 1);
        // Blocks are added: a pair on one pose measures nothing instead of an absolute position.
        measurementJacobian.block<3, 3>(t, layout.trailPositionIndex(from.poseIndex)).diagonal().array() -= 1.0;
        measurementJacobian.block<3, 3>(t, layout.trailPositionIndex(to.poseIndex)).diagonal().array() += 1.0;
        measurementWork.segment<3>(t) = to.position - from.position;
        if (useOrientation) {
            measurementJacobian.block<4, 4>(t + 3, layout.trailOrientationIndex(from.poseIndex))
                .diagonal()
                .array() -= 1.0;
            measurementJacobian.block<4, 4>(t + 3, layout.trailOrientationIndex(to.poseIndex)).diagonal().array() +=
                1.0;
            measurementWork.segment<4>(t + 3) = alignedQuaternion(to.orientation, poseTrailOrientation(to.poseIndex)) -
                                                alignedQuaternion(from.orientation, poseTrailOrientation(from.poseIndex));
        }
    }
    applyPoseListUpdate(m, variance);
}

void EKFImplementation::updateMeanAcceleration(const Eigen::Vector3d &meanAcc, double variance) {
    // h(x) = b_a - T∘a - R(q)·g must be 0.
    const int ori = layout.index(EkfVariable::ORI);
    const int baa = layout.index(EkfVariable::BAA);
    const int bat = layout.index(EkfVariable::BAT);
    const int k = 3 + std::max(baa, bat);
    const Eigen::Vector3d g(0.0, 0.0, -parameters.odometry.gravity);
    const Eigen::Vector3d a = bat >= 0 ? Eigen::Vector3d(mean.segment<3>(bat).cwiseProduct(meanAcc)) : meanAcc;
    std::array<Eigen::Matrix3d, 4> dR;
    const Eigen::Matrix3d R = util::quaternionToRotationWithDerivatives(mean.segment<4>(ori), dR);
    const Eigen::Vector3d r = -(mean.segment<3>(baa) - a - R * g);
    RowsMap<3> H(scratch(jacobianBuffer, 3 * k), 3, k);
    H.setZero();
    H.block<3, 3>(0, baa).setIdentity();
    if (bat >= 0) H.block<3, 3>(0, bat) = -Eigen::Matrix3d(meanAcc.asDiagonal());
    for (int j = 0; j < 4; ++j) H.col(ori + j) = -dR[std::size_t(j)] * g;
    const HeadingLock lock(*this);
    kalmanStep<3>(H, r, variance * varianceScale * Eigen::Matrix3d::Identity(), false);
}

void EKFImplementation::update(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
                               const Eigen::VectorXd &measured, double stddev) {
    const Eigen::Index m = H.rows();
    LUMORIX_CHECK(predicted.size() == m && measured.size() == m,
                  "update(): %d Jacobian rows, %d predicted and %d measured values", int(m), int(predicted.size()),
                  int(measured.size()));
    residual = measured - predicted;
    if (!residual.allFinite() || !H.allFinite() || !std::isfinite(stddev)) {
        measurementWarning.warn("update(): non-finite measurement skipped");
        return;
    }
    measurementNoise.setIdentity(m, m);
    measurementNoise *= stddev * stddev * varianceScale;
    meanBeforeUpdate = mean;
    kalmanStep<Eigen::Dynamic>(H, residual, measurementNoise, parameters.odometry.useJosephForm);
    transportUnobservable(meanBeforeUpdate);
    normalizeQuaternions(false);
}

}  // namespace odometry
