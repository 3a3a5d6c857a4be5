/*
 * Simulates a depth sensor on top of an exact render and assembles camera rigs for depth and
 * multi-camera tests. A render made with depthRenderOptions carries the three images that
 * sensorDepth reads together pixel by pixel: depth, world point and surface index. The rig
 * builders express added cameras relative to the first one and then chain that with the first
 * camera's IMU transform, so that the whole rig shares one IMU frame.
 */
#include "testing/depth_sensor.hpp"

#include <cmath>

#include <Eigen/Geometry>

#include "testing/random.hpp"
#include "testing/unchecked.hpp"
#include "util/logging.hpp"

namespace synthetic {

RenderOptions depthRenderOptions(RenderOptions options) {
    options.depth = true;
    options.points = true;
    options.surfaces = true;
    return options;
}

cv::Mat sensorDepth(const RenderResult &render, const Scene &scene, const Eigen::Vector3d &cameraCentre,
                    const DepthSensorModel &model, std::uint64_t seed) {
    // The rows below are read through raw typed pointers, so a different element type would be
    // misread rather than converted.
    LUMORIX_CHECK(render.depth.type() == CV_64F && render.points.type() == CV_64FC3 &&
                      render.surfaces.type() == CV_32S,
                  "sensorDepth needs a render with depth, points and surfaces");
    UncheckedByThreadSanitizer unchecked;
    // Comparing cosines avoids an arc cosine per pixel; at 75 degrees the limit is about 0.259.
    const double cosLimit = std::cos(model.maxIncidence * M_PI / 180.0);
    Random random(seed * 0x9e3779b97f4a7c15ull + 1);
    cv::Mat out(render.depth.size(), CV_16U, cv::Scalar(0));
    for (int y = 0; y < out.rows; ++y) {
        const double *depth = render.depth.ptr<double>(y);
        const cv::Vec3d *point = render.points.ptr<cv::Vec3d>(y);
        const int *surface = render.surfaces.ptr<int>(y);
        std::uint16_t *row = out.ptr<std::uint16_t>(y);
        for (int x = 0; x < out.cols; ++x) {
            // One draw per pixel whatever happens to it, so that the noise of a
            // pixel does not depend on its neighbours' validity.
            const double noise = random.normal();
            const double z = depth[x];
            // A negative index means no surface was hit. The negated range test also drops a NaN
            // depth, and a skipped pixel keeps the 0 it was initialised with.
            if (surface[x] < 0 || !(z >= model.minDepth && z <= model.maxDepth)) continue;
            const Eigen::Vector3d p(point[x][0], point[x][1], point[x][2]);
            const Eigen::Vector3d ray = (p - cameraCentre).normalized();
            const Eigen::Vector3d normal = scene.surfaces()[std::size_t(surface[x])].normal().normalized();
            // The absolute value makes the test independent of which way the surface normal
            // points.
            if (std::abs(ray.dot(normal)) < cosLimit) continue;
            // With the default model, z = 2 and a draw of 1 add 0.006 m, which is stored as 2006
            // units.
            const double measured = z + model.noiseAtOneMetre * z * z * noise;
            const double units = std::round(measured * model.unitsPerMetre);
            // 0 is reserved for "no value", so a measured pixel is at least 1; the upper clamp
            // keeps the cast to 16 bits in range.
            row[x] = std::uint16_t(std::min(65535.0, std::max(1.0, units)));
        }
    }
    return out;
}

Rig unalignedRgbdRig(std::shared_ptr<const tracker::Camera> colour, std::shared_ptr<const tracker::Camera> depth,
                     const Eigen::Vector3d &depthInColour, const Eigen::Matrix3d &depthToColour,
                     const Eigen::Matrix4d &imuToColour) {
    Rig rig = Rig::mono(std::move(colour), imuToColour);
    Eigen::Matrix4d depthToColourMatrix = Eigen::Matrix4d::Identity();
    depthToColourMatrix.topLeftCorner<3, 3>() = depthToColour;
    depthToColourMatrix.block<3, 1>(0, 3) = depthInColour;
    RigCamera camera;
    camera.camera = std::move(depth);
    // Read from right to left: IMU to colour camera, then colour to depth camera, hence the
    // inverse of the given depth-to-colour pose.
    camera.imuToCamera = util::inverseTransform(depthToColourMatrix) * imuToColour;
    camera.depth = true;
    rig.cameras.push_back(camera);
    return rig;
}

Rig stereoWithSideCameras(std::shared_ptr<const tracker::Camera> camera, double baseline, int sideCameras,
                          double sideYaw) {
    LUMORIX_CHECK(sideCameras == 1 || sideCameras == 2, "one or two side cameras, not %d", sideCameras);
    Rig rig = Rig::stereo(camera, camera, baseline);
    // Held by value because push_back below may reallocate the vector and leave a reference
    // dangling.
    const Eigen::Matrix4d imuToFirst = rig.cameras[0].imuToCamera;
    for (int k = 0; k < sideCameras; ++k) {
        // Camera y points down: a turn to the left is a negative rotation
        // about it. Left camera at the first camera's centre, right one at
        // the second's.
        const double yaw = k == 0 ? -sideYaw : sideYaw;
        Eigen::Matrix4d sideToFirst = Eigen::Matrix4d::Identity();
        sideToFirst.topLeftCorner<3, 3>() = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitY()).toRotationMatrix();
        // The offset lies along the first camera's x axis: with a baseline of 0.1 the side cameras
        // sit at -0.02 and 0.12, just outside the pair.
        sideToFirst(0, 3) = k == 0 ? -0.02 : baseline + 0.02;
        RigCamera side;
        side.camera = camera;
        side.imuToCamera = util::inverseTransform(sideToFirst) * imuToFirst;
        rig.cameras.push_back(side);
    }
    return rig;
}

}  // namespace synthetic
