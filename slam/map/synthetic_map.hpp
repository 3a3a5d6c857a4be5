#ifndef LUMORIX_SLAM_SYNTHETIC_MAP_HPP
#define LUMORIX_SLAM_SYNTHETIC_MAP_HPP

// A seeded, consistent slam::Map with every record kind the map file stores,
// for the tests and benchmarks of the map file and exports (test code only):
// two pinhole cameras (ids 0 and 1), a chain of key frames with odometry
// links, map points observed by two consecutive key frames (two 32-byte
// descriptors each, key points in both cameras), a loop-closure link and an
// external pose on every tenth key frame, and, with `cloudPoints` > 0, a cloud
// per key frame (normals and RGB colours on even ids, positions only on odd).

#include <cstdint>
#include <memory>
#include <random>

#include <Eigen/Geometry>

#include "slam/map/map.hpp"

namespace slam_test {

inline std::unique_ptr<slam::Map> makeSyntheticMap(int keyFrames, int pointsPerKeyFrame, int cloudPoints,
                                                   std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    auto map = slam::Map::create();
    for (int c = 0; c < 2; ++c) {
        slam::Camera &camera = map->addCamera(c);
        camera.pose = util::SE3(Eigen::Vector3d(0.05 * c, 0.0, 0.0), Eigen::Quaterniond::Identity());
        const double parameters[4] = {400.0 + c, 401.0, 320.5, 240.25};
        camera.model = slam::Camera::Model::create(1, parameters, 4);
    }
    // One draw per statement, in the order these maps have always been drawn
    // in (vector components last to first, a pose's rotation before its
    // translation), so that every compiler builds the same map from a seed.
    const auto randomPose = [&] {
        const double qz = u(rng) + 2.0, qy = u(rng), qx = u(rng), qw = u(rng);
        const double z = u(rng), y = u(rng);
        return util::SE3(Eigen::Vector3d(u(rng), y, z), Eigen::Quaterniond(qw, qx, qy, qz).normalized());
    };
    int nextPoint = 1;
    for (int id = 1; id <= keyFrames; ++id) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.time = 0.1 * id + u(rng) * 1e-3;
        keyFrame.pose = randomPose();
        keyFrame.vioPose = randomPose();
        keyFrame.hasVioPrior = id % 3 == 0;
        if (id > 1) {
            map->setPreviousKeyFrame(id, id - 1);
            slam::OdometryLink &link = map->odometryLink(id - 1, id);
            link.type = slam::OdometryLink::kMeasured;
            link.relativePose() = randomPose();
            for (float &v : link.uncertainty()) v = float(u(rng));
        }
        for (int k = 0; k < pointsPerKeyFrame; ++k) {
            const int pointId = nextPoint++;
            slam::MapPoint &point = map->addMapPoint(pointId);
            const double z = 2.0 + u(rng), y = u(rng);
            point.position = Eigen::Vector3d(u(rng), y, z);
            for (int d = 0; d < 2; ++d) {
                slam::DescriptorObservationImpl<32> descriptor;
                for (std::uint8_t &b : descriptor.bytes) b = std::uint8_t(rng());
                descriptor.direction[0] = float(u(rng));
                descriptor.logScaledDistance = float(u(rng));
                map->addDescriptor(pointId, descriptor, 32);
            }
            for (int observer = id; observer >= std::max(1, id - 1); --observer) {
                slam::MapPointObservation &observation = map->addObservation(observer, pointId);
                observation.depth = k % 2 ? -1.0f : float(2.0 + u(rng));
                observation.isStereo = k % 3 == 0;
                for (int c = 0; c < 2; ++c) {
                    slam::MapPointObservation::KeyPoint keyPoint;
                    keyPoint.cameraId = c;
                    const float y = float(240 + 200 * u(rng));
                    keyPoint.point = Eigen::Vector2f(float(320 + 300 * u(rng)), y);
                    observation.keyPoints.push_back(keyPoint);
                }
            }
        }
        if (id % 10 == 0) {
            slam::LoopClosureLink &loop = map->addLoopClosureLink(id, id / 2);
            loop.relativePose = randomPose();
            for (float &v : loop.uncertainty) v = float(u(rng));
            slam::ExternalPoseMeasurement::Data data;
            data.time = keyFrame.time;
            const double z = u(rng), y = u(rng);
            data.position = Eigen::Vector3d(u(rng), y, z);
            data.positionCovariance = Eigen::Matrix3d::Identity() * 0.01;
            data.hasOrientation = true;
            data.orientation = Eigen::Vector4d(0.0, 0.0, 0.0, 1.0);
            data.orientationCovariance = Eigen::Matrix3d::Identity() * 0.02;
            data.keyFrameToMeasurement = Eigen::Matrix4f::Identity();
            map->addExternalPoseMeasurement(id) =
                slam::ExternalPoseMeasurement(slam::ExternalPoseMeasurement::kPrior, data);
        }
        if (cloudPoints > 0) {
            auto cloud = std::make_shared<util::PointCloud>();
            for (int p = 0; p < cloudPoints; ++p) {
                const float z = float(2.0 + u(rng)), y = float(u(rng));
                cloud->positions.emplace_back(float(u(rng)), y, z);
                if (id % 2 == 0) {
                    const float ny = float(u(rng));
                    cloud->normals.emplace_back(Eigen::Vector3f(float(u(rng)), ny, -1.0f).normalized());
                    const std::uint8_t rgb[3] = {std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng())};
                    cloud->colors.addRgb(rgb);
                }
            }
            keyFrame.pointCloud = cloud;
        }
    }
    return map;
}

}  // namespace slam_test

#endif
