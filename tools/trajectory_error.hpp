#ifndef LUMORIX_TOOLS_TRAJECTORY_ERROR_HPP
#define LUMORIX_TOOLS_TRAJECTORY_ERROR_HPP

// Accuracy of an estimated trajectory against ground truth, as VIO is
// usually compared: the estimate is aligned to the truth by the four degrees
// of freedom VIO cannot observe (a rotation about gravity, the z axis, and a
// translation), fitted by least squares to the whole trajectory; then the
// position RMSE and the final position error in % of the travelled path.

#include <vector>

#include <Eigen/Core>

namespace trajectory_error {

struct TimedPosition {
    double time = 0.0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

struct Result {
    /// Estimate samples that found a truth sample (interpolated) at their time.
    int matched = 0;
    /// Yaw (radians) and translation of the alignment: aligned = Rz(yaw) p + t.
    double yaw = 0.0;
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    /// Metres.
    double rmse = 0.0;
    double finalError = 0.0;
    /// Length of the truth path over the matched interval, metres.
    double pathLength = 0.0;
    /// finalError / pathLength * 100 (0 for a path of length 0).
    double finalErrorPercent = 0.0;
};

/// The yaw-and-translation fit of `from` onto `to` (pairs, same length).
void align4Dof(const std::vector<Eigen::Vector3d> &from, const std::vector<Eigen::Vector3d> &to, double &yaw,
               Eigen::Vector3d &translation);

/// Pairs each estimate sample with the truth linearly interpolated at its
/// time (truth sorted by time; samples outside it, or between truth samples
/// more than `maxGap` seconds apart, are skipped), aligns and measures. Fewer
/// than two pairs give a result with matched < 2 and zero errors.
Result evaluate(const std::vector<TimedPosition> &estimate, const std::vector<TimedPosition> &truth,
                double maxGap = 0.1);

}  // namespace trajectory_error

#endif
