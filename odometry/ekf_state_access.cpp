// State access, whole-state transforms, clock, diagnostics.

#include <cmath>
#include <iomanip>
#include <sstream>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include "odometry/ekf_implementation.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"
#include "util/transform.hpp"

namespace odometry {

namespace {

// Matrix of q ↦ q ⊗ d for quaternions stored (w, x, y, z).
Eigen::Matrix4d rightProductMatrix(const Eigen::Vector4d &d) {
    // The product is linear in q, so one matrix can transform both a quaternion in the mean and
    // its covariance. For d = (1, 0, 0, 0) it is the identity.
    Eigen::Matrix4d m;
    m << d[0], -d[1], -d[2], -d[3],  //
        d[1], d[0], d[3], -d[2],      //
        d[2], -d[3], d[0], d[1],      //
        d[3], d[2], -d[1], d[0];
    return m;
}

// Equals the inverse only for a unit quaternion.
Eigen::Vector4d conjugate(const Eigen::Vector4d &q) { return Eigen::Vector4d(q[0], -q[1], -q[2], -q[3]); }

}  // namespace

Eigen::Vector3d EKFImplementation::position() const { return mean.segment<3>(layout.index(EkfVariable::POS)); }
Eigen::Vector3d EKFImplementation::velocity() const { return mean.segment<3>(layout.index(EkfVariable::VEL)); }
Eigen::Vector4d EKFImplementation::orientation() const { return mean.segment<4>(layout.index(EkfVariable::ORI)); }
Eigen::Vector3d EKFImplementation::gyroscopeBias() const { return mean.segment<3>(layout.index(EkfVariable::BGA)); }
Eigen::Vector3d EKFImplementation::accelerometerBias() const {
    return mean.segment<3>(layout.index(EkfVariable::BAA));
}

// The transform is an optional part of the state, marked absent by a negative index. Ones are then
// returned as the neutral scale, and accelerometerTransformVariance() returns zeros to match.
Eigen::Vector3d EKFImplementation::accelerometerTransform() const {
    const int bat = layout.index(EkfVariable::BAT);
    return bat < 0 ? Eigen::Vector3d::Ones() : Eigen::Vector3d(mean.segment<3>(bat));
}

// Read straight from the stored covariance, so the result still carries the varianceScale factor.
// The same holds for the other variance and covariance accessors.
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

// Levels the filter from one accelerometer sample. A single direction fixes the tilt but not the
// heading, so the shortest rotation is taken: acc = (0, 0, 9.8) gives the identity (1, 0, 0, 0).
void EKFImplementation::initializeOrientation(const Eigen::Vector3d &acc) {
    const double norm = acc.norm();
    // Written as a negation so that a NaN norm is caught along with zero; isfinite() then catches
    // infinity.
    if (!(norm > 0.0) || !std::isfinite(norm)) {
        util::warn("initializeOrientation(): unusable accelerometer sample (%g, %g, %g), orientation kept", acc.x(),
                   acc.y(), acc.z());
        return;
    }
    // R(q) maps world to IMU coordinates, so R(q)·(0, 0, 1) must be the measured
    // direction of the specific force (the opposite of gravity).
    const Eigen::Quaterniond q = Eigen::Quaterniond::FromTwoVectors(Eigen::Vector3d::UnitZ(), acc / norm);
    // Eigen keeps quaternion coefficients as x, y, z, w, while the state holds w first, so they
    // are reordered by name.
    const Eigen::Vector4d wxyz(q.w(), q.x(), q.y(), q.z());
    // The trail gets the same orientation as the current pose, which is index -1.
    for (int j = -1; j < camPoseCount; ++j) mean.segment<4>(layout.trailOrientationIndex(j)) = wxyz;
    const int ori = layout.index(EkfVariable::ORI);
    const double stddev = parameters.odometry.initialOrientationUncertainty;
    // Only the current orientation's own 4 x 4 block is replaced; its cross terms and the trail's
    // blocks keep their values.
    covariance_.block<4, 4>(ori, ori) = stddev * stddev * varianceScale * Eigen::Matrix4d::Identity();
}

// Adds one common offset to the current and all trail positions, so their relative positions
// survive. The covariance is left alone because a constant shift does not change it.
void EKFImplementation::translateTo(const Eigen::Vector3d &target) {
    const Eigen::Vector3d offset = target - position();
    for (int j = -1; j < camPoseCount; ++j) mean.segment<3>(layout.trailPositionIndex(j)) += offset;
}

// Moves the current pose, the trail and the velocity rigidly so that pose poseIndex lands on the
// target. Without rotation, a reference at (1, 0, 0) sent to (5, 0, 0) gives t = (4, 0, 0), and
// another pose at (2, 0, 0) ends at (6, 0, 0).
void EKFImplementation::transformPose(const Eigen::Vector3d &targetPosition, const Eigen::Vector4d &targetOrientation,
                                      int poseIndex) {
    checkPoseIndex(poseIndex);
    // Both values are copied out first, since the loops below overwrite the mean they come from.
    const Eigen::Vector4d referenceOrientation = poseTrailOrientation(poseIndex);
    const Eigen::Vector3d referencePosition = poseTrailPosition(poseIndex);
    // Chosen so that reference ⊗ d = target, which relies on the reference quaternion having unit
    // length. Normalize the quaternions beforehand if they may have drifted.
    const Eigen::Vector4d d = util::quaternionProduct(conjugate(referenceOrientation), targetOrientation);
    const Eigen::Matrix3d M = util::quaternionToRotation(d).transpose();
    const Eigen::Vector3d t = targetPosition - M * referencePosition;
    const Eigen::Matrix4d D = rightProductMatrix(d);

    // The Jacobian is the identity except for 3 x 3 blocks M (positions,
    // velocity) and 4 x 4 blocks D (quaternions) on the diagonal, so J·x and
    // J·P·Jᵀ are applied block by block: O(n²) instead of two dense n³ products.
    const int n = stateSize_;
    // Eigen evaluates these products into a temporary before assigning, which is why a block may
    // appear on both sides. Adding noalias() here would corrupt the result.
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
    // The row pass forms J·x and J·P together, and the column pass multiplies by Jᵀ on the right.
    // The mean is touched in the row pass only, otherwise it would be rotated twice.
    for (int j = -1; j < camPoseCount; ++j) {
        applyRows3(layout.trailPositionIndex(j));
        applyRows4(layout.trailOrientationIndex(j));
    }
    // Velocity is rotated like a position but gets no translation.
    applyRows3(vel);
    for (int j = -1; j < camPoseCount; ++j) {
        applyColumns3(layout.trailPositionIndex(j));
        applyColumns4(layout.trailOrientationIndex(j));
    }
    applyColumns3(vel);

    // position() is already rotated here, so the offset inside translateTo() works out to exactly
    // t for each pose.
    translateTo(t + position());
}

void EKFImplementation::getInertialState(Eigen::VectorXd *meanOut, Eigen::MatrixXd *covarianceOut) const {
    // The entries before CAM form the inertial block; the pose trail starts there.
    const int cam = layout.index(EkfVariable::CAM);
    *meanOut = mean.head(cam);
    *covarianceOut = covariance_.topLeftCorner(cam, cam);
}

// Larger inputs are accepted, but only their leading inertial block is used. The trail's own
// entries stay in the state, yet their time stamps are cleared, so poseCount() goes back to 1.
void EKFImplementation::setInertialState(const Eigen::VectorXd &meanIn, const Eigen::MatrixXd &covarianceIn) {
    const int cam = layout.index(EkfVariable::CAM);
    LUMORIX_CHECK(meanIn.size() >= cam && covarianceIn.rows() >= cam && covarianceIn.cols() >= cam,
                  "setInertialState(): inertial block of size %d given a mean of %d and a %dx%d covariance", cam,
                  int(meanIn.size()), int(covarianceIn.rows()), int(covarianceIn.cols()));
    mean.head(cam) = meanIn.head(cam);
    covariance_.topLeftCorner(cam, cam) = covarianceIn.topLeftCorner(cam, cam);
    trailTimeStamps.clear();
}

// With zero variance and no correlations, a Kalman gain has zero rows for these entries, so
// measurements cannot move them while the covariance stays that way. The bias values themselves
// are kept.
void EKFImplementation::freezeBiases() {
    for (EkfVariable v : {EkfVariable::BGA, EkfVariable::BAA, EkfVariable::BAT}) {
        const int start = layout.index(v);
        if (start < 0) continue;
        covariance_.middleRows<3>(start).setZero();
        covariance_.middleCols<3>(start).setZero();
    }
}

void EKFImplementation::normalizeQuaternions(bool currentOnly) {
    // With currentOnly the loop runs once, for index -1.
    const int last = currentOnly ? -1 : camPoseCount - 1;
    for (int j = -1; j <= last; ++j) {
        // A view into the mean, so the division below changes the state itself. A zero quaternion
        // is left as it is to avoid dividing by zero.
        auto q = mean.segment<4>(layout.trailOrientationIndex(j));
        const double squaredNorm = q.squaredNorm();
        if (squaredNorm > 0.0) q /= std::sqrt(squaredNorm);
    }
}

// Restarts the clock at t and marks the filter as timed, which augmentPoseTrail() and
// poseTrailTimestamp(-1) require. Stamps already in the trail are not shifted.
void EKFImplementation::resetTime(double t) {
    startTime = t;
    lastTime = t;
    elapsedTime = 0.0;
    untimed = false;
}

// The time is written in either case; the return value tells whether the clock was ever set, so
// check it before using *t.
bool EKFImplementation::currentTime(double *t) const {
    *t = startTime + elapsedTime;
    return !untimed;
}

bool EKFImplementation::isPositiveSemiDefinite() const {
    // The solver reads only the lower triangle, so an asymmetric covariance goes unnoticed; call
    // symmetrizeCovariance() first if that matters.
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(covariance_, Eigen::EigenvaluesOnly);
    if (solver.info() != Eigen::Success) {
        util::warn("isPositiveSemiDefinite(): EigenSolver failed.");
        return false;
    }
    // There is no tolerance: an eigenvalue of -1e-18 from rounding already gives false.
    return !(solver.eigenvalues().array() < 0.0).any();
}

void EKFImplementation::symmetrizeCovariance() {
    // The sum goes to a separate buffer because writing in place would overwrite entries that the
    // transpose still has to read.
    work.resize(stateSize_, stateSize_);
    work.noalias() = 0.5 * (covariance_ + covariance_.transpose());
    covariance_.swap(work);
}

void EKFImplementation::setState(const Eigen::VectorXd &x) {
    // Without this check, Eigen would quietly resize the mean on assignment and the layout indices
    // would no longer fit.
    LUMORIX_CHECK(x.size() == stateSize_, "setState(): state of size %d given %d entries", stateSize_,
                  int(x.size()));
    mean = x;
}

void EKFImplementation::setCovariance(const Eigen::MatrixXd &P) {
    LUMORIX_CHECK(P.rows() == stateSize_ && P.cols() == stateSize_,
                  "setCovariance(): state of size %d given a %dx%d matrix", stateSize_, int(P.rows()),
                  int(P.cols()));
    covariance_ = P;
}

// Empty when the unscented model is in use, as that one has no transition matrix.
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
        // Precision counts significant digits here, so 12.3456 prints as 12.3. After std::fixed
        // below it counts decimals.
        text << std::setprecision(3);
        for (int i = 0; i < block.size; ++i) text << mean[start + i] << ' ';
        const auto variances = covariance_.diagonal().segment(start, block.size);
        if ((variances.array() < 0.0).any()) text << " [NEGATIVE VARIANCE] ";
        // Shows one figure per block, its largest standard deviation. If all variances are
        // negative the root is NaN, which the marker above explains.
        text << std::setprecision(2) << " [" << std::sqrt(variances.maxCoeff()) << "], ";
        if (block.variable == EkfVariable::ORI) text << "\n ";
    }
    text << std::fixed << std::setprecision(3) << "t " << elapsedTime;
    if (stationary) text << " [stat.]";
    return text.str();
}

}  // namespace odometry
