#ifndef LUMORIX_TESTING_GROUND_TRUTH_HPP
#define LUMORIX_TESTING_GROUND_TRUTH_HPP

// Ground truth of a sequence as CSV, for trajectory-error benchmarks.
//
// File format: a header line "time,px,py,pz,qw,qx,qy,qz", then one line per
// pose: time in seconds, position in world metres, and the orientation as a
// unit quaternion (w first) that maps local (IMU or camera) coordinates to
// world coordinates, like the SDK's output poses. Numbers are printed with 17
// significant digits, so they read back exactly.

#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "testing/rig.hpp"
#include "testing/trajectory.hpp"

namespace synthetic {

struct GroundTruthPose {
    double time = 0.0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();  ///< local to world
};

/// IMU poses of the trajectory at the given IMU times.
std::vector<GroundTruthPose> imuGroundTruth(const Trajectory &trajectory, const std::vector<double> &times);
/// Poses of camera `index` of the rig for images with the given frame stamps
/// (the time column holds the stamps).
std::vector<GroundTruthPose> cameraGroundTruth(const Trajectory &trajectory, const Rig &rig, int index,
                                               const std::vector<double> &frameStamps);

/// Writes the CSV; fatal "cannot write ground truth file <path>" when the file
/// cannot be written.
void writeGroundTruthCsv(const std::string &path, const std::vector<GroundTruthPose> &poses);

}  // namespace synthetic

#endif
