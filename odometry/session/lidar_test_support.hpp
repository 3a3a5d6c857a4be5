#ifndef LUMORIX_ODOMETRY_LIDAR_TEST_SUPPORT_HPP
#define LUMORIX_ODOMETRY_LIDAR_TEST_SUPPORT_HPP

// Synthetic lidar sweeps for tests and benchmarks: a Hesai PandarXT-32 style
// sweep (32 channels, -16 to +15 degrees of elevation; 2000 columns, one per
// 1/2000 of the sweep, stored column by column) of a synthetic::Scene from a
// lidar moving along a synthetic::Trajectory, and a VIO adapter whose pose
// trail is sampled from the same trajectory.

#include <cmath>
#include <vector>

#include <Eigen/Core>

#include "odometry/tracks/vio_adapter.hpp"
#include "testing/scene.hpp"
#include "testing/trajectory.hpp"
#include "util/lidar_sample.hpp"
#include "util/transform.hpp"

namespace odometry_test {

/// The trail poses at the given times (oldest first in `times`), and the
/// current pose at `currentTime`, from a trajectory.
class TrajectoryTrailAdapter : public odometry::VioAdapter {
public:
    struct Pose {
        double time;
        Eigen::Vector3d position;
        Eigen::Vector4d orientation;
    };

    TrajectoryTrailAdapter(const synthetic::Trajectory &motion, const std::vector<double> &times, double currentTime) {
        // poses_[0] is the current pose (index -1), then trail 0 (newest), 1, ...
        poses_.push_back(poseAt(motion, currentTime));
        for (auto it = times.rbegin(); it != times.rend(); ++it) poses_.push_back(poseAt(motion, *it));
    }
    explicit TrajectoryTrailAdapter(std::vector<Pose> currentThenTrail) : poses_(std::move(currentThenTrail)) {}

    static Pose poseAt(const synthetic::Trajectory &motion, double t) {
        const synthetic::TrajectoryState s = motion.at(t);
        return {t, s.position, s.orientation()};
    }

    bool isReady() const override { return true; }
    Eigen::Matrix4d cameraToWorld(const Eigen::Matrix4d &m) const override {
        return util::poseTimesInverse(poses_[0].position, poses_[0].orientation, m);
    }
    Eigen::Matrix4d trailCameraToWorld(const Eigen::Matrix4d &m) const override {
        return util::poseTimesInverse(pose(0).position, pose(0).orientation, m);
    }
    Eigen::Matrix4d worldToCamera(const Eigen::Matrix4d &m) const override {
        return util::matrixTimesInversePose(poses_[0].position, poses_[0].orientation, m);
    }
    Eigen::Matrix4d trailWorldToCamera(const Eigen::Matrix4d &m) const override {
        return util::matrixTimesInversePose(pose(0).position, pose(0).orientation, m);
    }
    bool triangulateTrack(int, bool, double, double, double, Eigen::Vector3d *) const override { return false; }
    int trailSize() const override { return int(poses_.size()) - 1; }
    Eigen::Vector3d trailPosition(int i) const override { return pose(i).position; }
    Eigen::Vector4d trailOrientation(int i) const override { return pose(i).orientation; }
    double trailTime(int i) const override { return pose(i).time; }
    int trailFrameNumber(int i) const override { return i; }
    int nearestTrailIndex(double t) const override {
        int best = -1;
        for (int i = 0; i < trailSize(); ++i) {
            if (std::abs(pose(i).time - t) < std::abs(pose(best).time - t)) best = i;
        }
        return best;
    }

private:
    const Pose &pose(int i) const { return poses_[std::size_t(i + 1)]; }
    std::vector<Pose> poses_;
};

struct HesaiSweep {
    util::LidarSample sample;
    /// Per point: the world point it measured (valid points only).
    std::vector<Eigen::Vector3d> world;
};

/// One sweep starting at `start`, lasting `duration`, from the lidar mounted
/// with `imuToLidar` on the IMU that follows `motion`. Returns beyond
/// `maxRange` or missing the scene are invalid points.
inline HesaiSweep hesaiSweep(const synthetic::Scene &scene, const synthetic::Trajectory &motion,
                             const Eigen::Matrix4d &imuToLidar, double start, double duration = 0.1,
                             double maxRange = 100.0) {
    constexpr int kRows = 32, kColumns = 2000;
    HesaiSweep out;
    out.sample.model = int(util::LidarModel::HESAI_PANDAR_XT_32);
    out.sample.time = start;
    out.sample.points.resize(std::size_t(kRows * kColumns));
    out.world.resize(out.sample.points.size(), Eigen::Vector3d::Zero());
    const Eigen::Matrix4d lidarToImu = imuToLidar.inverse();
    for (int c = 0; c < kColumns; ++c) {
        const double t = start + duration * c / kColumns;
        const synthetic::TrajectoryState s = motion.at(t);
        Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
        imuToWorld.topLeftCorner<3, 3>() = s.imuToWorld;
        imuToWorld.block<3, 1>(0, 3) = s.position;
        const Eigen::Matrix4d lidarToWorld = imuToWorld * lidarToImu;
        const double azimuth = 2.0 * M_PI * c / kColumns;
        for (int r = 0; r < kRows; ++r) {
            const double elevation = (-16.0 + r) * M_PI / 180.0;
            const Eigen::Vector3d d(std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth),
                                    std::sin(elevation));
            const std::size_t index = std::size_t(r + kRows * c);
            util::LidarPoint &p = out.sample.points[index];
            p.time = t;
            const synthetic::Hit hit =
                scene.cast(lidarToWorld.block<3, 1>(0, 3), lidarToWorld.topLeftCorner<3, 3>() * d);
            if (hit.surface < 0 || hit.distance > maxRange) continue;
            const Eigen::Vector3d local = d * hit.distance;
            p.x = float(local.x());
            p.y = float(local.y());
            p.z = float(local.z());
            p.intensity = float(10 * r + c % 7);
            p.valid = 1;
            out.world[index] = (lidarToWorld * local.homogeneous()).head<3>();
        }
        out.sample.endTime = t;
    }
    return out;
}

/// Two walls meeting in a corner at (x, y) = (3, 3), facing the origin:
/// x = 3 (normal -x) and y = 3 (normal -y), z from -3 to 3.
inline synthetic::Scene cornerWalls() {
    return synthetic::Scene({synthetic::Scene::makeSurface(Eigen::Vector3d(3, -10, -3), Eigen::Vector3d(0, 1, 0),
                                                           Eigen::Vector3d(0, 0, 1), 13.0, 6.0, 0.1, 1),
                             synthetic::Scene::makeSurface(Eigen::Vector3d(3, 3, -3), Eigen::Vector3d(-1, 0, 0),
                                                           Eigen::Vector3d(0, 0, 1), 13.0, 6.0, 0.1, 2)});
}

}  // namespace odometry_test

#endif
