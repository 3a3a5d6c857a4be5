#ifndef LUMORIX_SLAM_LOOP_LOOP_TEST_SUPPORT_HPP
#define LUMORIX_SLAM_LOOP_LOOP_TEST_SUPPORT_HPP

// A drifted loop for the tests and benchmarks of loop closure (test code only).

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "testing/rig.hpp"
#include "util/sanitizers.hpp"

namespace slam_test {

/// Seconds per lap of the figure-eight runs through the pipeline.
constexpr double kFigureEightLap = 10.0;

/// Laps of a figure-eight run: the environment variable `variable` when set
/// (at least 2), else 3, and 2 under the sanitizers.
inline int figureEightLaps(const char *variable) {
    if (const char *text = std::getenv(variable)) return std::max(2, std::atoi(text));
#if LUMORIX_SANITIZED
    return 2;
#else
    return 3;
#endif
}

/// Angle between the rotations of two poses, degrees.
inline double angleDegrees(const util::SE3 &a, const util::SE3 &b) {
    return Eigen::AngleAxisd(a.rotation.inverse() * b.rotation).angle() * 180.0 / M_PI;
}

using slam::Camera;
using slam::KeyFrame;
using slam::Map;
using slam::MapPointObservation;
using slam::OdometryLink;

// A loop around a cylindrical wall: key frames on a circle of radius 2 m
// looking outwards at map points on a wall of radius 6 m. The old side (the
// first 12 key frames, ids 1 to 12) has true poses; the recent chain of
// `chainLength` key frames (ids from 20: an id gap of 8 after the old side)
// drifts linearly up to `drift` metres and `yawDegrees` of yaw at the current
// (last) key frame, which stands near key frame 1. Odometry links carry the
// true relative motion; the VIO poses equal the drifted map poses. Map points
// are true on the old side and, in the chain, placed as their last observer
// sees them; the current key frame's points duplicate world points of key
// frames 1 and 2 (`matches`: query = the current key frame's, train = old).
struct LoopFixture {
    int kOld = 12;
    int kChain = 9;
    odometry::Parameters parameters;
    std::unique_ptr<Map> map = Map::create();
    std::vector<int> ids;
    std::vector<util::SE3> truth;
    std::vector<Eigen::Vector3d> worldPoints;
    std::vector<cv::DMatch> matches;

    /// `pendingCurrent`: the current key frame and its new points are pending,
    /// as the SLAM core passes them.
    explicit LoopFixture(double drift = 1.0, double yawDegrees = 3.0, int chainLength = 9, bool pendingCurrent = false)
        : kChain(chainLength) {
        Camera &camera = map->addCamera(0);
        camera.model = Camera::Model::create(0, nullptr, 0);
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        const int n = kOld + kChain;
        for (int k = 0; k < n; ++k) {
            // The old side covers 12/20 of the circle, the chain the rest.
            const double step = k < kOld ? k : kOld + 8.0 * (k - kOld + 1) / kChain;
            const double angle = 2.0 * M_PI * step / 20.0 + (k == n - 1 ? 0.05 : 0.0);
            const Eigen::Vector3d eye(2.0 * std::cos(angle), 2.0 * std::sin(angle), 0.05 * std::sin(3 * angle));
            truth.push_back(synthetic::lookAt(eye, eye + Eigen::Vector3d(std::cos(angle), std::sin(angle), 0.0)));
            ids.push_back(k < kOld ? k + 1 : k + 8);
        }
        int nextPoint = 1;
        std::vector<std::vector<int>> pointsOf(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) {
            const double f = k < kOld ? 0.0 : double(k - kOld + 1) / kChain;
            const util::SE3 driftTransform(f * drift * Eigen::Vector3d(0.6, 0.8, 0.0),
                                           Eigen::Quaterniond(Eigen::AngleAxisd(f * yawDegrees * M_PI / 180.0,
                                                                                Eigen::Vector3d::UnitZ())));
            KeyFrame &keyFrame = pendingCurrent && k == n - 1 ? map->beginKeyFrame(ids[std::size_t(k)])
                                                              : map->addKeyFrame(ids[std::size_t(k)]);
            keyFrame.time = k;
            keyFrame.pose = driftTransform * truth[std::size_t(k)];
            keyFrame.vioPose = keyFrame.pose;
            keyFrame.hasVioPrior = true;
            if (k > 0) {
                map->setPreviousKeyFrame(keyFrame.id, ids[std::size_t(k - 1)]);
                OdometryLink &link = map->odometryLink(ids[std::size_t(k - 1)], keyFrame.id);
                link.type = 1;
                link.relativePose() = truth[std::size_t(k)].inverse() * truth[std::size_t(k - 1)];
                // The trail's covariance of the relative motion: 2.5 cm and
                // 0.2 degrees per axis.
                for (int i = 0; i < 3; ++i) {
                    link.uncertainty()[std::size_t(4 * i)] = 5e-6f;
                    link.uncertainty()[std::size_t(9 + 4 * i)] = 6.25e-4f;
                }
            }
            // New points of this key frame, 25 on the wall ahead of it: true on
            // the old side, placed as the successor (their last observer) sees
            // them in the chain.
            const bool current = k == n - 1;
            const int count = current ? 0 : 25;
            for (int i = 0; i < count; ++i) {
                const util::SE3 &pose = truth[std::size_t(k)];
                // y drawn first, in a statement of its own, so that every
                // compiler builds the same points.
                const double y = 0.35 * u(rng);
                const Eigen::Vector3d dir = pose.rotationMatrix() * Eigen::Vector3d(0.5 * u(rng), y, 1.0);
                // Ray from the eye to the wall of radius 6.
                const Eigen::Vector3d e = pose.translation;
                const double a = dir.head<2>().squaredNorm(), b = 2 * e.head<2>().dot(dir.head<2>()),
                             c = e.head<2>().squaredNorm() - 36.0;
                const double s = (-b + std::sqrt(b * b - 4 * a * c)) / (2 * a);
                worldPoints.push_back(e + s * dir);
                const int id = nextPoint++;
                const double g = k < kOld ? 0.0 : double(std::min(k + 1, n - 2) - kOld + 1) / kChain;
                const util::SE3 later(g * drift * Eigen::Vector3d(0.6, 0.8, 0.0),
                                      Eigen::Quaterniond(Eigen::AngleAxisd(g * yawDegrees * M_PI / 180.0,
                                                                           Eigen::Vector3d::UnitZ())));
                map->addMapPoint(id).position = later * worldPoints.back();
                pointsOf[std::size_t(k)].push_back(id);
            }
        }
        // Observations: by the key frame that made the point and its successor.
        for (int k = 0; k < n - 1; ++k) {
            for (int id : pointsOf[std::size_t(k)]) {
                for (int o = k; o <= std::min(k + 1, n - 2); ++o) observe(o, id, worldPoints[std::size_t(id - 1)]);
            }
        }
        // The current key frame sees the world points of key frames 1 and 2
        // again, as new points placed in its drifted frame.
        const int current = n - 1;
        const util::SE3 currentDrift = map->keyFrame(ids.back(), true).pose * truth.back().inverse();
        for (int k : {0, 1}) {
            for (int oldId : pointsOf[std::size_t(k)]) {
                // A copy: the push_back below may move the vector's storage.
                const Eigen::Vector3d world = worldPoints[std::size_t(oldId - 1)];
                if (!visible(current, world)) continue;
                const int id = nextPoint++;
                worldPoints.push_back(world);
                (pendingCurrent ? map->addPendingMapPoint(id) : map->addMapPoint(id)).position = currentDrift * world;
                observe(current, id, world);
                if (visible(current - 1, world)) observe(current - 1, id, world);
                matches.emplace_back(id, oldId, 0.0f);
            }
        }
    }

    bool visible(int k, const Eigen::Vector3d &world) const {
        const Eigen::Vector3d p = truth[std::size_t(k)].inverse() * world;
        return p.z() > 0.1 && std::abs(p.x() / p.z()) < 0.8 && std::abs(p.y() / p.z()) < 0.6;
    }

    void observe(int k, int pointId, const Eigen::Vector3d &world) {
        const Eigen::Vector3d p = truth[std::size_t(k)].inverse() * world;
        MapPointObservation &o = map->addObservation(ids[std::size_t(k)], pointId);
        o.keyPoints.push_back({0, Eigen::Vector2f(float(p.x() / p.z()), float(p.y() / p.z()))});
    }

    KeyFrame &current() { return map->keyFrame(ids.back(), true); }
    const KeyFrame &keyFrame(int k) { return map->keyFrame(ids[std::size_t(k)], true); }
};

}  // namespace slam_test

#endif
