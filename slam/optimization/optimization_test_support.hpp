#ifndef LUMORIX_SLAM_OPTIMIZATION_OPTIMIZATION_TEST_SUPPORT_HPP
#define LUMORIX_SLAM_OPTIMIZATION_OPTIMIZATION_TEST_SUPPORT_HPP

// Synthetic SLAM maps with known truth for the tests and benchmarks of the
// optimisers (test code only).
//
// A stereo rig (baseline 0.1 m, focal length 400 px over a 640 x 480 image,
// normalized camera models) moves along a synthetic::Trajectory through the
// room of the synthetic world; its landmarks become map points. Every key
// frame observes the landmarks inside camera 0's image, with one key point per
// camera (1 px Gaussian noise by default) or, with `depthObservations`, one key
// point and a stereo depth. Chosen observations are gross outliers (shifted by
// 20 to 40 px). Only landmarks seen by at least two key frames enter the map.
// Key frames form a chain; odometry links carry the true relative pose (the
// previous key frame seen from the next, as the key-frame creator stores it)
// with optional noise and an uncertainty that matches it.

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "testing/landmarks.hpp"
#include "testing/random.hpp"
#include "testing/rig.hpp"
#include "testing/scene.hpp"
#include "testing/trajectory.hpp"

namespace slam_test {

constexpr double kFocalLength = 400.0;

// VIO and gravity priors off; the reprojection deviation is 1.5 px at the
// scene's focal length, so that 1 px noise stays inside the 2-deviation
// outlier test and the 20 px outliers fall far outside it.
inline const odometry::Parameters &quietParameters() {
    static odometry::Parameters p = [] {
        odometry::Parameters q;
        q.slam.useVioAbsolutePrior = false;
        q.slam.gravityPriorStd = 0.0f;
        q.slam.reprojectionNoiseStd = float(1.5 / kFocalLength);
        return q;
    }();
    return p;
}

struct SceneOptions {
    int keyFrames = 30;
    int landmarks = 3000;
    /// Inner size of the room (x, y, z), metres.
    Eigen::Vector3d roomSize = Eigen::Vector3d(4.0, 3.0, 2.5);
    /// Seconds between key frames along the trajectory.
    double spacing = 0.3;
    double pixelNoise = 1.0;
    double outlierFraction = 0.0;
    bool depthObservations = false;
    /// Relative deviation of stereo depths.
    double depthNoise = 0.002;
    /// One 32-byte descriptor per map point (tracking needs them).
    bool descriptors = false;
    /// Odometry-link noise; the uncertainty floats encode these deviations.
    double linkPositionStd = 0.01;
    double linkRotationStd = 0.5 * M_PI / 180.0;
    bool links = true;
    /// 1 or 2 cameras; with one, key points are in camera 0 only.
    int cameras = 2;
    std::uint64_t seed = 1;
    /// At most this many observations per key frame (nearest landmarks first
    /// are not preferred: the first in id order are kept); 0 = no limit.
    int maxObservationsPerKeyFrame = 0;
};

struct Scene {
    std::unique_ptr<slam::Map> map;
    std::map<int, util::SE3> truePoses;
    std::map<int, Eigen::Vector3d> truePoints;
    /// (key frame, map point) pairs whose key points are gross outliers.
    std::set<std::pair<int, int>> outliers;
};

inline util::SE3 rotationAbout(const Eigen::Vector3d &axis, double radians) {
    return util::SE3(Eigen::Vector3d::Zero(), Eigen::Quaterniond(Eigen::AngleAxisd(radians, axis.normalized())));
}

/// Three standard normal components, drawn z first. Here and below every draw
/// is a statement of its own, in the order these scenes have always been drawn
/// in, so that every compiler builds the same scenes from a seed.
inline Eigen::Vector3d normalComponents(synthetic::Random &random) {
    const double z = random.normal(), y = random.normal();
    return Eigen::Vector3d(random.normal(), y, z);
}

/// Two standard normal components, drawn y first.
inline Eigen::Vector2d normalComponents2(synthetic::Random &random) {
    const double y = random.normal();
    return Eigen::Vector2d(random.normal(), y);
}

/// A random rigid motion of exactly `metres` and `radians`.
inline util::SE3 randomMotion(synthetic::Random &random, double metres, double radians) {
    Eigen::Vector3d direction = normalComponents(random);
    Eigen::Vector3d axis = normalComponents(random);
    return util::SE3(direction.normalized() * metres,
                     Eigen::Quaterniond(Eigen::AngleAxisd(radians, axis.normalized())));
}

/// The odometry-link uncertainty (the trail's covariance of the relative
/// motion) whose pose-graph weight, under the pose-graph scales a (position)
/// and b (rotation), is 1 / positionStd and 1 / rotationStd.
inline slam::Uncertainty linkUncertainty(double positionStd, double rotationStd, double a = 1.0, double b = 1.0) {
    slam::Uncertainty u{};
    const double position = positionStd * positionStd / (a * a);
    // An angle variance v per axis: s = sqrt(3) v / 4 on each diagonal float.
    const double rotation = std::sqrt(3.0) / 4.0 * rotationStd * rotationStd / (b * b);
    for (int i = 0; i < 3; ++i) {
        u[std::size_t(4 * i)] = float(rotation);
        u[std::size_t(9 + 4 * i)] = float(position);
    }
    return u;
}

inline Scene makeScene(const SceneOptions &options) {
    Scene scene;
    scene.map = slam::Map::create();
    slam::Map &map = *scene.map;
    synthetic::Random random(options.seed);

    for (int c = 0; c < options.cameras; ++c) {
        slam::Camera &camera = map.addCamera(c);
        camera.pose = util::SE3(Eigen::Vector3d(-0.1 * c, 0.0, 0.0), Eigen::Quaterniond::Identity());
        camera.model = slam::Camera::Model::create(0, nullptr, 0);
    }

    const synthetic::Trajectory trajectory =
        synthetic::Trajectory::handheld(options.seed + 11, Eigen::Vector3d(0.0, 0.0, 1.2));
    const util::SE3 cameraToImu = util::SE3::fromMatrix(synthetic::Rig::forwardImuToCamera()).inverse();
    synthetic::RoomOptions roomOptions;
    roomOptions.size = options.roomSize;
    const synthetic::Scene room = synthetic::Scene::room(roomOptions);
    const std::vector<synthetic::Landmark> landmarks =
        synthetic::sampleLandmarks(room, options.landmarks, options.seed + 5);

    // Observations by landmark: (key frame, key points, depth).
    struct Seen {
        int keyFrame;
        Eigen::Vector2f first;
        Eigen::Vector2f second;
        bool secondValid;
        float depth;
    };
    std::vector<std::vector<Seen>> seen(landmarks.size());
    const double noise = options.pixelNoise / kFocalLength;
    for (int k = 1; k <= options.keyFrames; ++k) {
        const util::SE3 pose = trajectory.at(options.spacing * k).imuToWorldTransform() * cameraToImu;
        scene.truePoses[k] = pose;
        const util::SE3 worldToCamera = pose.inverse();
        int count = 0;
        for (std::size_t i = 0; i < landmarks.size(); ++i) {
            if (options.maxObservationsPerKeyFrame > 0 && count >= options.maxObservationsPerKeyFrame) break;
            const Eigen::Vector3d p = worldToCamera * landmarks[i].position;
            if (p.z() < 0.3) continue;
            const Eigen::Vector2d n = p.head<2>() / p.z();
            if (std::abs(n.x()) > 0.8 || std::abs(n.y()) > 0.6) continue;
            const Eigen::Vector3d q = p - Eigen::Vector3d(0.1, 0.0, 0.0);
            Seen s;
            s.keyFrame = k;
            s.first = (n + normalComponents2(random) * noise).cast<float>();
            s.secondValid = options.cameras > 1 && q.z() > 0.3;
            s.second = (q.head<2>() / q.z() + normalComponents2(random) * noise).cast<float>();
            s.depth = float(p.norm() * (1.0 + options.depthNoise * random.normal()));
            seen[i].push_back(s);
            ++count;
        }
    }

    for (int k = 1; k <= options.keyFrames; ++k) {
        slam::KeyFrame &keyFrame = map.addKeyFrame(k);
        keyFrame.time = options.spacing * k;
        keyFrame.pose = scene.truePoses[k];
        keyFrame.vioPose = scene.truePoses[k];
        if (k > 1) {
            map.setPreviousKeyFrame(k, k - 1);
            if (options.links) {
                slam::OdometryLink &link = map.odometryLink(k - 1, k);
                link.type = 1;
                const double r = options.linkRotationStd;
                const double rz = r * random.normal(), ry = r * random.normal(), rx = r * random.normal();
                const Eigen::Vector3d offset = normalComponents(random) * options.linkPositionStd;
                const Eigen::Quaterniond rotation(Eigen::AngleAxisd(rx, Eigen::Vector3d::UnitX()) *
                                                  Eigen::AngleAxisd(ry, Eigen::Vector3d::UnitY()) *
                                                  Eigen::AngleAxisd(rz, Eigen::Vector3d::UnitZ()));
                const util::SE3 noiseMotion(offset, rotation);
                link.relativePose() = scene.truePoses[k].inverse() * scene.truePoses[k - 1] * noiseMotion;
                link.uncertainty() = linkUncertainty(options.linkPositionStd, options.linkRotationStd);
            }
        }
    }

    for (std::size_t i = 0; i < landmarks.size(); ++i) {
        if (seen[i].size() < 2) continue;
        const int id = int(i) + 1;
        map.addMapPoint(id).position = landmarks[i].position;
        scene.truePoints[id] = landmarks[i].position;
        if (options.descriptors) {
            slam::DescriptorObservationImpl<32> descriptor;
            for (std::size_t b = 0; b < sizeof(descriptor.bytes); ++b) descriptor.bytes[b] = std::uint8_t(id + b);
            map.addDescriptor(id, descriptor, 32);
        }
        for (const Seen &s : seen[i]) {
            slam::MapPointObservation &o = map.addObservation(s.keyFrame, id);
            const bool outlier = random.uniform() < options.outlierFraction;
            const auto shift = [&] {
                const double angle = random.uniform(0.0, 2.0 * M_PI);
                const double size = random.uniform(20.0, 40.0) / kFocalLength;
                return Eigen::Vector2f(float(size * std::cos(angle)), float(size * std::sin(angle)));
            };
            o.keyPoints.push_back({0, s.first + (outlier ? shift() : Eigen::Vector2f::Zero())});
            if (options.depthObservations) {
                o.isStereo = true;
                o.depth = s.depth;
            } else if (s.secondValid) {
                o.keyPoints.push_back({1, s.second + (outlier ? shift() : Eigen::Vector2f::Zero())});
            }
            if (outlier) scene.outliers.insert({s.keyFrame, id});
        }
    }
    return scene;
}

/// Moves every key frame not listed in `keep` by `metres` and `radians`
/// (a random direction and axis each).
inline void perturbPoses(slam::Map &map, synthetic::Random &random, double metres, double radians,
                         const std::set<int> &keep = {}) {
    for (slam::KeyFrame &keyFrame : map.keyFrames()) {
        if (keep.count(keyFrame.id)) continue;
        const util::SE3 motion = randomMotion(random, metres, radians);
        keyFrame.pose = util::SE3(keyFrame.pose.translation + motion.translation,
                                  (motion.rotation * keyFrame.pose.rotation).normalized());
    }
}

inline void perturbPoints(slam::Map &map, synthetic::Random &random, double metres) {
    for (slam::MapPoint &point : map.mapPoints()) {
        point.position += normalComponents(random) * metres;
    }
}

inline double angleBetween(const Eigen::Quaterniond &a, const Eigen::Quaterniond &b) {
    return Eigen::AngleAxisd(a.inverse() * b).angle();
}

struct PoseErrors {
    double positionRms = 0.0;
    double rotationRmsDegrees = 0.0;
};

inline PoseErrors poseErrors(const slam::Map &map, const std::map<int, util::SE3> &truth) {
    PoseErrors e;
    int n = 0;
    for (const slam::KeyFrame &keyFrame : map.keyFrames()) {
        const util::SE3 &t = truth.at(keyFrame.id);
        e.positionRms += (keyFrame.pose.translation - t.translation).squaredNorm();
        const double angle = angleBetween(keyFrame.pose.rotation, t.rotation) * 180.0 / M_PI;
        e.rotationRmsDegrees += angle * angle;
        ++n;
    }
    if (n > 0) {
        e.positionRms = std::sqrt(e.positionRms / n);
        e.rotationRmsDegrees = std::sqrt(e.rotationRmsDegrees / n);
    }
    return e;
}

}  // namespace slam_test

#endif
