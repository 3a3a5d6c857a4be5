#ifndef LUMORIX_SLAM_ICP_ICP_TEST_SUPPORT_HPP
#define LUMORIX_SLAM_ICP_ICP_TEST_SUPPORT_HPP

// Rendered depth scans of a synthetic room for the registration tests: rays
// of a pinhole camera cast against the room's rectangles, the nearest hit
// kept with the hit surface's exact normal (facing the camera). Key frames
// carry these clouds in their own (camera) coordinates.

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "slam/map/map.hpp"
#include "util/point_cloud.hpp"
#include "util/transform.hpp"

namespace slam {
namespace test {

struct Rectangle {
    Eigen::Vector3d origin, u, v;  // corner and the two edges
};

/// Appends the six faces of the axis-aligned box from `lo` to `hi`.
inline void addBox(std::vector<Rectangle> &out, const Eigen::Vector3d &lo, const Eigen::Vector3d &hi) {
    const Eigen::Vector3d s = hi - lo, ex(s.x(), 0, 0), ey(0, s.y(), 0), ez(0, 0, s.z());
    out.push_back({lo, ex, ey});
    out.push_back({lo + ez, ex, ey});
    out.push_back({lo, ey, ez});
    out.push_back({lo + ex, ey, ez});
    out.push_back({lo, ex, ez});
    out.push_back({lo + ey, ex, ez});
}

/// A 6 x 4.5 x 2.6 m room with two boxes and a pillar in it.
inline std::vector<Rectangle> roomScene() {
    std::vector<Rectangle> out;
    auto box = [&](const Eigen::Vector3d &lo, const Eigen::Vector3d &hi) { addBox(out, lo, hi); };
    box(Eigen::Vector3d(-3.0, -2.0, 0.0), Eigen::Vector3d(3.0, 2.5, 2.6));   // the room
    box(Eigen::Vector3d(0.8, -1.2, 0.0), Eigen::Vector3d(1.6, -0.4, 0.75));  // a table-high box
    box(Eigen::Vector3d(-2.0, 1.2, 0.0), Eigen::Vector3d(-1.4, 2.5, 1.8));   // a cupboard
    box(Eigen::Vector3d(1.8, 1.0, 0.0), Eigen::Vector3d(2.1, 1.3, 2.6));     // a pillar
    return out;
}

/// Camera at `position` looking horizontally along `yaw` (radians about z),
/// camera z forward, x right, y down; the key-frame (camera) to map pose.
inline util::SE3 cameraPose(const Eigen::Vector3d &position, double yaw, double pitch = 0.0) {
    // Camera axes in the map: z = forward, x = right, y = down.
    const Eigen::Matrix3d level = (Eigen::Matrix3d() << 0, 0, 1, -1, 0, 0, 0, -1, 0).finished();
    const Eigen::Matrix3d r = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix() *
                              Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()).toRotationMatrix() * level;
    return util::SE3(position, Eigen::Quaterniond(r));
}

/// The depth scan seen from `pose` (camera to map): width x height rays over
/// a 80 x 60 degree field, hits within 0.2..6 m, depth noise `noise` metres
/// (sigma) along the ray, points and normals in camera coordinates.
inline std::shared_ptr<util::PointCloud> renderScan(const std::vector<Rectangle> &scene, const util::SE3 &pose,
                                                    int width = 64, int height = 48, double noise = 0.0,
                                                    unsigned seed = 1) {
    auto cloud = std::make_shared<util::PointCloud>();
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const Eigen::Matrix3d r = pose.rotationMatrix();
    const Eigen::Vector3d c = pose.translation;
    const double fx = std::tan(40.0 * M_PI / 180.0), fy = std::tan(30.0 * M_PI / 180.0);
    for (int j = 0; j < height; ++j) {
        for (int i = 0; i < width; ++i) {
            const Eigen::Vector3d rayCamera((2.0 * (i + 0.5) / width - 1.0) * fx, (2.0 * (j + 0.5) / height - 1.0) * fy,
                                            1.0);
            const Eigen::Vector3d d = r * rayCamera.normalized();
            double best = std::numeric_limits<double>::infinity();
            Eigen::Vector3d normal = Eigen::Vector3d::Zero();
            for (const Rectangle &rect : scene) {
                const Eigen::Vector3d n = rect.u.cross(rect.v).normalized();
                const double denominator = n.dot(d);
                if (std::abs(denominator) < 1e-9) continue;
                const double t = n.dot(rect.origin - c) / denominator;
                if (t <= 0.2 || t >= best || t > 6.0) continue;
                const Eigen::Vector3d h = c + t * d - rect.origin;
                const double a = h.dot(rect.u) / rect.u.squaredNorm(), b = h.dot(rect.v) / rect.v.squaredNorm();
                if (a < 0.0 || a > 1.0 || b < 0.0 || b > 1.0) continue;
                best = t;
                normal = denominator < 0.0 ? n : Eigen::Vector3d(-n);
            }
            if (!std::isfinite(best)) continue;
            const double depth = best + noise * gauss(rng);
            const Eigen::Vector3d pointMap = c + depth * d;
            cloud->positions.push_back((pose.inverse() * pointMap).cast<float>());
            cloud->normals.push_back((r.transpose() * normal).cast<float>());
        }
    }
    cloud->updateCentroid();
    return cloud;
}

/// Rotation angle (degrees) and translation (metres) of a^-1 b.
inline std::pair<double, double> poseError(const util::SE3 &a, const util::SE3 &b) {
    const util::SE3 d = a.inverse() * b;
    const double angle = 2.0 * std::atan2(d.rotation.vec().norm(), std::abs(d.rotation.w()));
    return {angle * 180.0 / M_PI, d.translation.norm()};
}

/// Stores key frames 1..poses.size() in `map` with exact odometry links
/// (type 1) and the rendered clouds; map poses are the given ones.
inline void addKeyFrames(Map &map, const std::vector<util::SE3> &poses, const std::vector<Rectangle> &scene,
                         double noise = 0.0, double secondsApart = 1.0) {
    for (std::size_t i = 0; i < poses.size(); ++i) {
        const int id = int(i) + 1;
        KeyFrame &kf = map.addKeyFrame(id);
        kf.time = secondsApart * double(id);
        kf.pose = kf.vioPose = poses[i];
        kf.pointCloud = renderScan(scene, poses[i], 64, 48, noise, unsigned(id));
        if (id > 1) {
            map.setPreviousKeyFrame(id, id - 1);
            OdometryLink &link = map.odometryLink(id - 1, id);
            link.type = 1;
            link.relativePose() = poses[i].inverse() * poses[i - 1];
            link.uncertainty().fill(0.01f * float(id));
        }
    }
}

}  // namespace test
}  // namespace slam

#endif
