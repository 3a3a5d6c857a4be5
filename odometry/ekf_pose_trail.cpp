// The trail of past poses: accessors, augmentation, removal, extra points.

#include "odometry/ekf_implementation.hpp"
#include "parameters/parameters.hpp"
#include "util/checked.hpp"
#include "util/logging.hpp"

namespace odometry {

// Index -1 is the current pose and 0 the newest past one. With camPoseCount 3 the accepted range
// is -1 to 2.
void EKFImplementation::checkPoseIndex(int i) const {
    LUMORIX_CHECK(i >= -1 && i < camPoseCount, "pose index %d outside -1 .. %d", i, camPoseCount - 1);
}

void EKFImplementation::checkExtraPoint(int i) const {
    LUMORIX_CHECK(i >= 0 && 3 * i < extraStateSize, "extra point %d outside 0 .. %d", i, extraStateSize / 3 - 1);
}

int EKFImplementation::poseTrailLength() const { return camPoseCount; }

// Counts the current pose plus the past poses that have a time stamp, so it grows as the trail
// fills, while poseTrailLength() is the fixed number of slots.
int EKFImplementation::poseCount() const { return int(trailTimeStamps.size()) + 1; }

Eigen::Vector3d EKFImplementation::poseTrailPosition(int i) const {
    checkPoseIndex(i);
    return mean.segment<3>(layout.trailPositionIndex(i));
}

Eigen::Vector4d EKFImplementation::poseTrailOrientation(int i) const {
    checkPoseIndex(i);
    return mean.segment<4>(layout.trailOrientationIndex(i));
}

// The current pose takes its time from the clock, which must have been set. Past poses read their
// stored stamp, and slots not yet filled have none even though checkPoseIndex() accepts them.
double EKFImplementation::poseTrailTimestamp(int i) const {
    if (i == -1) {
        LUMORIX_ASSERT(!untimed, 871);
        return startTime + elapsedTime;
    }
    return util::at(trailTimeStamps, std::size_t(i));
}

// Pushes the current pose onto the front of the trail and gives up slot dropIndex, or the oldest
// slot for -1. One prepared matrix A per slot does the shifting: the mean becomes A·x and the
// covariance A·P·Aᵀ plus augmentationNoise.
void EKFImplementation::augmentPoseTrail(int dropIndex) {
    const int j = dropIndex == -1 ? camPoseCount - 1 : dropIndex;
    const SparseMatrix &A = util::at(augmentationMatrices, std::size_t(j));
    LUMORIX_ASSERT(!untimed, 1275);

    // noalias() writes straight into its destination, so each product needs a buffer that is not
    // one of its operands; the swap then avoids a copy.
    meanWork.noalias() = A * mean;
    mean.swap(meanWork);
    josephWork.resize(stateSize_, stateSize_);
    josephWork.noalias() = covariance_ * A.transpose();
    work.resize(stateSize_, stateSize_);
    work.noalias() = A * josephWork;
    work += augmentationNoise;
    covariance_.swap(work);

    // While the trail fills, the dropped (oldest) slot has no time stamp yet.
    if (std::size_t(j) < trailTimeStamps.size()) trailTimeStamps.erase(trailTimeStamps.begin() + j);
    // Must follow the erase, because j refers to the old order. Dropping j = 1 from stamps {5, 4,
    // 3} at time 6 gives {5, 3}, then {6, 5, 3}.
    trailTimeStamps.insert(trailTimeStamps.begin(), startTime + elapsedTime);
}

// Applies trailShift to mean and covariance without adding noise, then drops the front stamp so
// that stamps and slots stay aligned.
void EKFImplementation::removeNewestPose() {
    LUMORIX_CHECK(!trailTimeStamps.empty(), "removeNewestPose(): the pose trail holds no pose");
    meanWork.noalias() = trailShift * mean;
    mean.swap(meanWork);
    josephWork.resize(stateSize_, stateSize_);
    josephWork.noalias() = covariance_ * trailShift.transpose();
    work.resize(stateSize_, stateSize_);
    work.noalias() = trailShift * josephWork;
    covariance_.swap(work);
    trailTimeStamps.erase(trailTimeStamps.begin());
}

Eigen::MatrixXd EKFImplementation::poseAugmentationMatrix() const {
    return Eigen::MatrixXd(util::at(augmentationMatrices, std::size_t(camPoseCount - 1)));
}

// Extra points fill the last extraStateSize entries, three each: with 44 states and one point,
// point 0 starts at 41. The value -1 is passed through, and no range check is made here.
int EKFImplementation::extraPointIndex(int i) const {
    if (i == -1) return -1;
    return stateSize_ - extraStateSize + 3 * i;
}

Eigen::Vector3d EKFImplementation::extraPoint(int i) const {
    checkExtraPoint(i);
    return mean.segment<3>(extraPointIndex(i));
}

void EKFImplementation::resetExtraPoint(int i, const Eigen::Vector3d &point) {
    checkExtraPoint(i);
    const int k = extraPointIndex(i);
    // Clearing the rows and columns removes all correlation with the old point. The new variance
    // has to be written afterwards, or it would be wiped too.
    covariance_.middleRows<3>(k).setZero();
    covariance_.middleCols<3>(k).setZero();
    const double stddev = parameters.odometry.extraPointUncertainty;
    covariance_.block<3, 3>(k, k).diagonal().setConstant(stddev * stddev * varianceScale);
    mean.segment<3>(k) = point;
}

}  // namespace odometry
