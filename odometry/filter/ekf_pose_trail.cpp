// The trail of past poses: accessors, augmentation, removal, conditioning on
// the oldest pose, extra points.

#include <algorithm>
#include <stdexcept>

#include <Eigen/LU>

#include "odometry/filter/ekf_implementation.hpp"
#include "parameters/parameters.hpp"
#include "util/checked.hpp"
#include "util/logging.hpp"

namespace odometry {

void EKFImplementation::checkPoseIndex(int i) const {
    LUMORIX_CHECK(i >= -1 && i < camPoseCount, "pose index %d outside -1 .. %d", i, camPoseCount - 1);
}

void EKFImplementation::checkExtraPoint(int i) const {
    LUMORIX_CHECK(i >= 0 && 3 * i < extraStateSize, "extra point %d outside 0 .. %d", i, extraStateSize / 3 - 1);
}

int EKFImplementation::poseTrailLength() const { return camPoseCount; }

int EKFImplementation::poseCount() const { return int(trailTimeStamps.size()) + 1; }

Eigen::Vector3d EKFImplementation::poseTrailPosition(int i) const {
    checkPoseIndex(i);
    return mean.segment<3>(layout.trailPositionIndex(i));
}

Eigen::Vector4d EKFImplementation::poseTrailOrientation(int i) const {
    checkPoseIndex(i);
    return mean.segment<4>(layout.trailOrientationIndex(i));
}

double EKFImplementation::poseTrailTimestamp(int i) const {
    if (i == -1) {
        LUMORIX_ASSERT(!untimed, 871);
        return startTime + elapsedTime;
    }
    return util::at(trailTimeStamps, std::size_t(i));
}

void EKFImplementation::augmentPoseTrail(int dropIndex) {
    gateProductsValid = false;
    const int j = dropIndex == -1 ? camPoseCount - 1 : dropIndex;
    if (j < 0 || j >= camPoseCount) throw std::out_of_range("invalid vector subscript");
    LUMORIX_ASSERT(!untimed, 1275);

    // x = A_j·x and P = A_j·P·A_jᵀ, where A_j moves slots 0 .. j - 1 one place
    // back, copies the current pose into slot 0 and drops slot j. A_j only
    // copies entries, so it is applied as copies: first to the columns of P,
    // then, column by column, to the rows.
    const int n = stateSize_;
    const int cam = layout.index(EkfVariable::CAM);
    const int pos = layout.index(EkfVariable::POS);
    const int ori = layout.index(EkfVariable::ORI);
    const int moved = 7 * j;
    auto permute = [&](double *v) {
        std::copy_backward(v + cam, v + cam + moved, v + cam + moved + 7);
        std::copy(v + pos, v + pos + 3, v + cam);
        std::copy(v + ori, v + ori + 4, v + cam + 3);
    };
    permute(mean.data());
    for (int c = cam + moved - 1; c >= cam; --c) covariance_.col(c + 7) = covariance_.col(c);
    covariance_.middleCols<3>(cam) = covariance_.middleCols<3>(pos);
    covariance_.middleCols<4>(cam + 3) = covariance_.middleCols<4>(ori);
    for (int c = 0; c < n; ++c) permute(covariance_.col(c).data());
    // A tiny variance keeps the new slot 0 from being exactly singular with the current pose.
    covariance_.diagonal().segment<7>(cam).array() += 1e-12 * varianceScale;

    // While the trail fills, the dropped (oldest) slot has no time stamp yet.
    if (std::size_t(j) < trailTimeStamps.size()) trailTimeStamps.erase(trailTimeStamps.begin() + j);
    trailTimeStamps.insert(trailTimeStamps.begin(), startTime + elapsedTime);
}

void EKFImplementation::removeNewestPose() {
    gateProductsValid = false;
    LUMORIX_CHECK(!trailTimeStamps.empty(), "removeNewestPose(): the pose trail holds no pose");
    // Slot t + 1 moves to slot t; the last slot becomes zero in mean and covariance.
    const int n = stateSize_;
    const int cam = layout.index(EkfVariable::CAM);
    const int last = cam + 7 * (camPoseCount - 1);
    auto shift = [&](double *v) {
        std::copy(v + cam + 7, v + last + 7, v + cam);
        std::fill(v + last, v + last + 7, 0.0);
    };
    shift(mean.data());
    for (int c = cam; c < last; ++c) covariance_.col(c) = covariance_.col(c + 7);
    covariance_.middleCols<7>(last).setZero();
    for (int c = 0; c < n; ++c) shift(covariance_.col(c).data());
    trailTimeStamps.erase(trailTimeStamps.begin());
}

Eigen::MatrixXd EKFImplementation::poseAugmentationMatrix() const {
    if (camPoseCount <= 0) throw std::out_of_range("invalid vector subscript");
    const int n = stateSize_;
    const int cam = layout.index(EkfVariable::CAM);
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n, n);
    for (int i = 0; i < n; ++i) A(i, i) = 1.0;
    // Slot L - 1 is dropped: every other slot takes its predecessor, slot 0 the current pose.
    for (int i = cam + 7 * camPoseCount - 1; i >= cam + 7; --i) {
        A(i, i) = 0.0;
        A(i, i - 7) = 1.0;
    }
    for (int r = 0; r < 7; ++r) A(cam + r, cam + r) = 0.0;
    for (int r = 0; r < 3; ++r) A(cam + r, layout.index(EkfVariable::POS) + r) = 1.0;
    for (int r = 0; r < 4; ++r) A(cam + 3 + r, layout.index(EkfVariable::ORI) + r) = 1.0;
    return A;
}

void EKFImplementation::conditionOnLastPose() {
    gateProductsValid = false;
    if (camPoseCount <= 0 || trailTimeStamps.size() < std::size_t(camPoseCount)) {
        util::warn("trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose");
        return;
    }
    // The oldest slot a .. a + 6 is conditioned out of every other entry (the
    // extra points included, so that P stays positive semi-definite):
    // P_rr -= P_ra·P_aa⁻¹·P_raᵀ; then the slot is decoupled with a large variance.
    const int n = stateSize_;
    const int a = n - extraStateSize - 7;
    const Eigen::Matrix<double, 7, 7> inverse = covariance_.block<7, 7>(a, a).inverse();
    if (!inverse.allFinite()) {
        util::warn("conditionOnLastPose(): the oldest pose's covariance is singular, skipping conditionOnLastPose");
        return;
    }
    trailTimeStamps.pop_back();
    Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, 7>> columns(scratch(productBuffer, 7 * n), n, 7);
    Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, 7>> gainColumns(scratch(gainBuffer, 7 * n), n, 7);
    columns = covariance_.middleCols<7>(a);
    gainColumns.noalias() = columns * inverse;
    covariance_.noalias() -= gainColumns * columns.transpose();
    covariance_.middleRows<7>(a).setZero();
    covariance_.middleCols<7>(a).setZero();
    const double stddev = parameters.odometry.conditionedPoseStd;
    covariance_.block<7, 7>(a, a).diagonal().setConstant(stddev * stddev * varianceScale);
}

int EKFImplementation::extraPointIndex(int i) const {
    if (i == -1) return -1;
    return stateSize_ - extraStateSize + 3 * i;
}

Eigen::Vector3d EKFImplementation::extraPoint(int i) const {
    checkExtraPoint(i);
    return mean.segment<3>(extraPointIndex(i));
}

void EKFImplementation::resetExtraPoint(int i, const Eigen::Vector3d &point) {
    gateProductsValid = false;
    checkExtraPoint(i);
    const int k = extraPointIndex(i);
    covariance_.middleRows<3>(k).setZero();
    covariance_.middleCols<3>(k).setZero();
    const double stddev = parameters.odometry.extraPointUncertainty;
    covariance_.block<3, 3>(k, k).diagonal().setConstant(stddev * stddev * varianceScale);
    mean.segment<3>(k) = point;
}

}  // namespace odometry
