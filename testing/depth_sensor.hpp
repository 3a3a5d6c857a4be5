#ifndef LUMORIX_TESTING_DEPTH_SENSOR_HPP
#define LUMORIX_TESTING_DEPTH_SENSOR_HPP

// Depth images as structured-light and time-of-flight cameras deliver them:
// 16-bit millimetres, no value (0) beyond the sensor's range and where the
// surface is seen at a grazing angle, and a noise that grows with the square
// of the distance. Built from an exact render (depth, points and surfaces).
//
// Also the rigs the depth and multi-camera inputs need: an RGB-D rig whose
// depth camera has its own pose and resolution, and a forward stereo pair with
// side cameras that overlap it partly.

#include <cstdint>
#include <memory>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "testing/renderer.hpp"
#include "testing/rig.hpp"
#include "testing/scene.hpp"

namespace synthetic {

struct DepthSensorModel {
    /// Nearest and farthest distance (z-depth, metres) the sensor measures.
    double minDepth = 0.3;
    double maxDepth = 6.0;
    /// No value where the angle between the ray and the surface normal is
    /// larger than this (degrees).
    double maxIncidence = 75.0;
    /// Standard deviation of the depth noise at 1 m (metres); at z metres it
    /// is noiseAtOneMetre * z².
    double noiseAtOneMetre = 0.0015;
    double unitsPerMetre = 1000.0;
};

/// Render options asking for everything sensorDepth reads.
RenderOptions depthRenderOptions(RenderOptions options = RenderOptions());

/// The 16-bit depth image (CV_16U) of a render made with depthRenderOptions,
/// seen from a camera centred at `cameraCentre` (world); the noise is drawn
/// from `seed` alone.
cv::Mat sensorDepth(const RenderResult &render, const Scene &scene, const Eigen::Vector3d &cameraCentre,
                    const DepthSensorModel &model, std::uint64_t seed);

/// Colour camera 0 and a depth camera 1 of its own size and intrinsics, its
/// centre `depthInColour` (colour camera coordinates) from the colour camera's
/// and turned by `depthToColour`.
Rig unalignedRgbdRig(std::shared_ptr<const tracker::Camera> colour, std::shared_ptr<const tracker::Camera> depth,
                     const Eigen::Vector3d &depthInColour, const Eigen::Matrix3d &depthToColour,
                     const Eigen::Matrix4d &imuToColour = Rig::forwardImuToCamera());

/// A forward stereo pair (cameras 0 and 1, `baseline` apart) plus
/// `sideCameras` (1 or 2) cameras turned `sideYaw` radians to the left
/// (camera 2) and to the right (camera 3), at the pair's outer ends; with a
/// field of view wider than sideYaw each side camera overlaps the pair partly.
Rig stereoWithSideCameras(std::shared_ptr<const tracker::Camera> camera, double baseline, int sideCameras,
                          double sideYaw);

}  // namespace synthetic

#endif
