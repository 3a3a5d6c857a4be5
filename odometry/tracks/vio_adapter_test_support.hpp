/*
 * Stands in for the estimator with two known poses and a table of points. A test sets the poses
 * and fills the table, then hands the object to code expecting the adapter interface; the
 * transforms and trail queries read the poses, and triangulation is a lookup in the table.
 */
#ifndef LUMORIX_ODOMETRY_VIO_ADAPTER_TEST_SUPPORT_HPP
#define LUMORIX_ODOMETRY_VIO_ADAPTER_TEST_SUPPORT_HPP

// A VIO adapter answering from ground truth, for tests and benchmarks.

#include <map>

#include <Eigen/Core>

#include "odometry/tracks/vio_adapter.hpp"
#include "testing/trajectory.hpp"
#include "util/transform.hpp"

namespace odometry_test {

/// Poses from a trajectory; points only for the tracks it is given.
class TruthAdapter : public odometry::VioAdapter {
public:
    // Slot 0 holds the previous frame and slot 1 the current one. Call this again for each frame,
    // since nothing advances the poses by itself.
    void setPoses(const synthetic::TrajectoryState &previous, const synthetic::TrajectoryState &current) {
        position_[0] = previous.position;
        orientation_[0] = previous.orientation();
        position_[1] = current.position;
        orientation_[1] = current.orientation();
    }

    std::map<int, Eigen::Vector3d> points;

    // Ready even before the poses are set; both are then the identity at the origin.
    bool isReady() const override { return true; }
    Eigen::Matrix4d cameraToWorld(const Eigen::Matrix4d &m) const override {
        return util::poseTimesInverse(position_[1], orientation_[1], m);
    }
    Eigen::Matrix4d trailCameraToWorld(const Eigen::Matrix4d &m) const override {
        return util::poseTimesInverse(position_[0], orientation_[0], m);
    }
    Eigen::Matrix4d worldToCamera(const Eigen::Matrix4d &m) const override {
        return util::matrixTimesInversePose(position_[1], orientation_[1], m);
    }
    Eigen::Matrix4d trailWorldToCamera(const Eigen::Matrix4d &m) const override {
        return util::matrixTimesInversePose(position_[0], orientation_[0], m);
    }
    // The two-pose switch and the distance limits are ignored, so a listed point is returned
    // however near or far it is. For an unlisted track the output stays untouched.
    bool triangulateTrack(int trackId, bool, double, double, double, Eigen::Vector3d *worldPoint) const override {
        const auto it = points.find(trackId);
        if (it == points.end()) return false;
        *worldPoint = it->second;
        return true;
    }
    int trailSize() const override { return 1; }
    // A negative index selects the current pose; every other index gives the previous one, even
    // beyond the reported trail size of 1.
    Eigen::Vector3d trailPosition(int i) const override { return position_[i < 0 ? 1 : 0]; }
    Eigen::Vector4d trailOrientation(int i) const override { return orientation_[i < 0 ? 1 : 0]; }
    double trailTime(int) const override { return 0.0; }
    int trailFrameNumber(int) const override { return 0; }
    // Whatever the time, the answer is the current frame, which the accessors above map to slot 1.
    int nearestTrailIndex(double) const override { return -1; }

private:
    Eigen::Vector3d position_[2] = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
    // Identity rotation, stored w first.
    Eigen::Vector4d orientation_[2] = {Eigen::Vector4d(1, 0, 0, 0), Eigen::Vector4d(1, 0, 0, 0)};
};

}  // namespace odometry_test

#endif
