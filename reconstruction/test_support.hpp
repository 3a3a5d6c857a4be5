#ifndef LUMORIX_RECONSTRUCTION_TEST_SUPPORT_HPP
#define LUMORIX_RECONSTRUCTION_TEST_SUPPORT_HPP

// Key frames of the synthetic room for the dense reconstruction's tests and
// benchmarks: RGB-D frames rendered along a handheld path with true poses,
// point clouds from the rendered depth with exact normals and colours, and the
// analytic distance to the room's surfaces.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include <Eigen/Core>

#include "lumorix/camera.hpp"
#include "reconstruction/key_frame_input.hpp"
#include "testing/renderer.hpp"
#include "testing/rig.hpp"
#include "testing/scene.hpp"
#include "testing/trajectory.hpp"
#include "util/point_cloud.hpp"

namespace reconstructionTest {

class PinholeCamera : public lumorix::Camera {
public:
    PinholeCamera(double f, double cx, double cy) : f(f), cx(cx), cy(cy) {}
    bool pixelToRay(const lumorix::PixelCoordinates &p, lumorix::Vector3d &ray) const override {
        const Eigen::Vector3d r = Eigen::Vector3d((p.x - cx) / f, (p.y - cy) / f, 1.0).normalized();
        ray = {r.x(), r.y(), r.z()};
        return true;
    }
    bool rayToPixel(const lumorix::Vector3d &ray, lumorix::PixelCoordinates &p) const override {
        if (ray.z <= 0) return false;
        p.x = static_cast<float>(f * ray.x / ray.z + cx);
        p.y = static_cast<float>(f * ray.y / ray.z + cy);
        return true;
    }
    lumorix::Matrix3d getIntrinsicMatrix() const override { return {{{f, 0, cx}, {0, f, cy}, {0, 0, 1}}}; }
    lumorix::Matrix4d getProjectionMatrixOpenGL(double, double) const override { return {}; }

private:
    double f, cx, cy;
};

inline lumorix::Pose toPose(const util::SE3 &cameraToWorld) {
    lumorix::Pose pose;
    pose.position = {cameraToWorld.translation.x(), cameraToWorld.translation.y(), cameraToWorld.translation.z()};
    const Eigen::Quaterniond q = cameraToWorld.rotation.normalized();
    pose.orientation.x = q.x();
    pose.orientation.y = q.y();
    pose.orientation.z = q.z();
    pose.orientation.w = q.w();
    return pose;
}

/// A key frame with the given camera-to-world pose and cloud (camera coordinates).
inline reconstruction::KeyFrameInput makeKeyFrame(std::int64_t id, const util::SE3 &cameraToWorld,
                                                  std::shared_ptr<const util::PointCloud> cloud) {
    reconstruction::KeyFrameInput keyFrame;
    keyFrame.id = id;
    keyFrame.primaryPose.pose = toPose(cameraToWorld);
    keyFrame.primaryPose.camera = std::make_shared<PinholeCamera>(100, 50, 50);
    keyFrame.pointCloud = std::move(cloud);
    return keyFrame;
}

/// The cloud of a key frame made by these helpers (whose clouds are not
/// const), for tests that recolour it.
inline util::PointCloud &cloudOf(reconstruction::KeyFrameInput &keyFrame) {
    return const_cast<util::PointCloud &>(*keyFrame.pointCloud);
}

/// One observed point of the room, world coordinates, for coverage checks.
struct Observation {
    Eigen::Vector3d point;
    int surface;
    int keyFrame;
    double range;
};

struct RoomOptions {
    double duration = 20.0;
    double interval = 0.5;
    int width = 320;
    int height = 240;
    double focalLength = 240.0;
    int stride = 4;
    /// Relative depth noise (standard deviation as a fraction of the depth).
    double depthNoise = 0.0;
    std::uint64_t seed = 7;
    /// Called with every rendered key frame (id, camera-to-world pose, render).
    std::function<void(int, const util::SE3 &, const synthetic::RenderResult &)> onFrame;
};

struct RoomKeyFrames {
    synthetic::Scene scene;
    std::vector<reconstruction::KeyFrameInput> keyFrames;
    std::vector<Observation> observations;
};

/// Renders the room from a handheld path and builds the key frames.
inline std::unique_ptr<RoomKeyFrames> renderRoom(const RoomOptions &options = RoomOptions()) {
    auto out = std::make_unique<RoomKeyFrames>();
    out->scene = synthetic::Scene::room();
    const auto camera = synthetic::makeCamera(synthetic::pinholeIntrinsics(options.width, options.height,
                                                                           options.focalLength),
                                              options.width, options.height);
    const synthetic::Rig rig = synthetic::Rig::rgbd(camera);
    const synthetic::Trajectory trajectory = synthetic::Trajectory::handheld(options.seed);
    synthetic::Renderer renderer(out->scene, camera);
    synthetic::RenderOptions render;
    render.colour = true;
    render.depth = true;
    render.points = true;
    render.surfaces = true;
    synthetic::RenderResult result;
    std::mt19937 rng(static_cast<std::uint32_t>(options.seed));
    std::normal_distribution<double> noise(0.0, 1.0);
    int id = 1;
    for (double t = 0.0; t < options.duration - 1e-9; t += options.interval, ++id) {
        const util::SE3 cameraToWorld = rig.cameraToWorld(trajectory.at(t), 0);
        renderer.render(cameraToWorld, render, result);
        if (options.onFrame) options.onFrame(id, cameraToWorld, result);
        const Eigen::Matrix4d worldToCamera = cameraToWorld.matrix().inverse();
        const Eigen::Matrix3d worldToCameraRotation = worldToCamera.topLeftCorner<3, 3>();
        auto cloud = std::make_shared<util::PointCloud>();
        for (int y = options.stride / 2; y < options.height; y += options.stride)
            for (int x = options.stride / 2; x < options.width; x += options.stride) {
                const int surface = result.surfaces.at<std::int32_t>(y, x);
                if (surface < 0) continue;
                const cv::Vec3d w = result.points.at<cv::Vec3d>(y, x);
                const Eigen::Vector3d world(w[0], w[1], w[2]);
                Eigen::Vector3d p = (worldToCamera * world.homogeneous()).head<3>();
                out->observations.push_back({world, surface, id, (world - cameraToWorld.translation).norm()});
                if (options.depthNoise > 0) p *= 1.0 + options.depthNoise * noise(rng);
                const Eigen::Vector3d n = worldToCameraRotation * out->scene.surfaces()[surface].normal();
                cloud->positions.push_back(p.cast<float>());
                cloud->normals.push_back(n.cast<float>());
                const cv::Vec3b c = result.image.at<cv::Vec3b>(y, x);
                const std::uint8_t rgb[3] = {c[0], c[1], c[2]};
                cloud->colors.addRgb(rgb);
            }
        cloud->updateCentroid();
        out->keyFrames.push_back(makeKeyFrame(id, cameraToWorld, cloud));
    }
    return out;
}

/// Distance from p to a surface rectangle, and to the nearest of the scene's.
inline double surfaceDistance(const synthetic::Surface &s, const Eigen::Vector3d &p) {
    const Eigen::Vector3d d = p - s.origin;
    const double a = std::clamp(d.dot(s.axisU), 0.0, s.width), b = std::clamp(d.dot(s.axisV), 0.0, s.height);
    return (p - s.pointAt(a, b)).norm();
}

inline double sceneDistance(const synthetic::Scene &scene, const Eigen::Vector3d &p, int *nearest = nullptr) {
    double best = 1e300;
    for (std::size_t i = 0; i < scene.surfaces().size(); ++i) {
        const double d = surfaceDistance(scene.surfaces()[i], p);
        if (d < best) {
            best = d;
            if (nearest) *nearest = static_cast<int>(i);
        }
    }
    return best;
}

/// The surface p lies on when it is more than `margin` nearer to it than to
/// any other, else -1.
inline int interiorSurface(const synthetic::Scene &scene, const Eigen::Vector3d &p, double margin) {
    int nearest = -1;
    double best = 1e300, second = 1e300;
    for (std::size_t i = 0; i < scene.surfaces().size(); ++i) {
        const double d = surfaceDistance(scene.surfaces()[i], p);
        if (d < best) {
            second = best;
            best = d;
            nearest = static_cast<int>(i);
        } else {
            second = std::min(second, d);
        }
    }
    return second - best > margin ? nearest : -1;
}

}  // namespace reconstructionTest

#endif
