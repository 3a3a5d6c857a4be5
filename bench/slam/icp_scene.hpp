#ifndef LUMORIX_BENCH_SLAM_ICP_SCENE_HPP
#define LUMORIX_BENCH_SLAM_ICP_SCENE_HPP

// The key frames the ICP benchmark and slam_icp_clouds register: 11 rendered
// depth scans (160 x 120 rays, 5 mm depth noise, exact normals) with exact
// odometry links, the last key frame's pose then put off by 5 cm / 2 degrees
// of yaw, so refineVioTransform(keyFrame(10), keyFrame(11)) registers scan 11
// against the merged cloud of scans 1-10.
//  - Layout::room: the 6 x 4.5 m test room, the camera drifting along one
//    wall (~7k reference points after the 0.1 m octree);
//  - Layout::hall: a 10 x 7.6 x 3.2 m hall with furniture, the camera turning a
//    full circle in its middle (~30k reference points after the octree).

#include <cmath>
#include <memory>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/icp/icp_test_support.hpp"
#include "slam/map/map_search.hpp"

namespace bench {

enum class IcpLayout { room, hall };

inline std::vector<slam::test::Rectangle> hallScene() {
    std::vector<slam::test::Rectangle> out;
    auto box = [&](const Eigen::Vector3d &lo, const Eigen::Vector3d &hi) { slam::test::addBox(out, lo, hi); };
    box(Eigen::Vector3d(-5.0, -3.8, 0.0), Eigen::Vector3d(5.0, 3.8, 3.2));    // the hall
    box(Eigen::Vector3d(1.5, -2.0, 0.0), Eigen::Vector3d(2.7, -1.2, 0.75));   // tables
    box(Eigen::Vector3d(-2.8, -2.2, 0.0), Eigen::Vector3d(-1.8, -1.0, 0.75));
    box(Eigen::Vector3d(-5.0, 1.5, 0.0), Eigen::Vector3d(-4.4, 3.2, 2.0));    // shelves
    box(Eigen::Vector3d(4.4, -1.0, 0.0), Eigen::Vector3d(5.0, 1.2, 1.6));
    box(Eigen::Vector3d(0.4, -3.8, 0.0), Eigen::Vector3d(1.0, -3.0, 1.2));    // cabinets
    box(Eigen::Vector3d(-3.6, 0.2, 0.0), Eigen::Vector3d(-2.8, 0.9, 1.0));
    box(Eigen::Vector3d(1.2, 1.4, 0.0), Eigen::Vector3d(1.6, 1.8, 3.2));      // pillars
    box(Eigen::Vector3d(-1.6, 1.6, 0.0), Eigen::Vector3d(-1.2, 2.0, 3.2));
    box(Eigen::Vector3d(0.2, 2.9, 0.8), Eigen::Vector3d(2.5, 3.8, 1.5));      // a counter
    return out;
}

struct IcpScene {
    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::unique_ptr<slam::MapSearch> search = slam::MapSearch::create();

    explicit IcpScene(IcpLayout layout = IcpLayout::room) {
        parameters.slam.icpEnabled = true;
        const bool hall = layout == IcpLayout::hall;
        const auto scene = hall ? hallScene() : slam::test::roomScene();
        for (int i = 0; i < 11; ++i) {
            const double s = double(i) / 10.0;
            const util::SE3 pose =
                hall ? slam::test::cameraPose(Eigen::Vector3d(-0.6 + 0.8 * s, -0.4 + 0.5 * s, 1.4),
                                              double(i) * 33.0 * M_PI / 180.0, 0.45 * std::sin(1.9 * double(i)))
                     : slam::test::cameraPose(Eigen::Vector3d(-2.2 + 1.5 * s, -1.0 + 0.8 * s, 1.2), -0.4 + 0.8 * s);
            const int id = i + 1;
            slam::KeyFrame &kf = map->addKeyFrame(id);
            kf.time = double(id);
            kf.pose = pose;
            kf.pointCloud = slam::test::renderScan(scene, pose, 160, 120, 0.005, unsigned(id));
            if (id > 1) {
                map->setPreviousKeyFrame(id, id - 1);
                slam::OdometryLink &link = map->odometryLink(id - 1, id);
                link.type = 1;
                link.relativePose() = pose.inverse() * map->keyFrame(id - 1).pose;
            }
        }
        slam::KeyFrame &current = map->keyFrame(11);
        truth = current.pose;
        const Eigen::Quaterniond yaw(Eigen::AngleAxisd(2.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ()));
        current.pose = util::SE3(current.pose.translation + Eigen::Vector3d(0.04, -0.03, 0.0), yaw * current.pose.rotation);
    }

    /// Key frame 11's true map pose (before the offset).
    util::SE3 truth;
};

}  // namespace bench

#endif
