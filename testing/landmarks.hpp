#ifndef LUMORIX_TESTING_LANDMARKS_HPP
#define LUMORIX_TESTING_LANDMARKS_HPP

// 3-D landmark points lying on a scene's surfaces, and their projections into
// a camera with visibility, for tests of trackers, triangulation and
// estimators that need correspondences without image processing.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "testing/scene.hpp"
#include "tracker/camera/camera.hpp"
#include "util/transform.hpp"

namespace synthetic {

struct Landmark {
    int id = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();  ///< world, metres
    int surface = -1;                                    ///< index in the scene
};

struct LandmarkProjection {
    int id = 0;
    /// Pixel of the landmark (valid only when `visible`, or when only `occluded`).
    Eigen::Vector2d pixel = Eigen::Vector2d::Zero();
    /// Camera-frame z of the landmark, metres.
    double depth = 0.0;
    /// In front of its surface as seen from the camera, projected into the
    /// image (Camera::rayToPixel and isValidPixel) and not occluded.
    bool visible = false;
    /// Projected into the image but hidden by another surface or seen from behind.
    bool occluded = false;
};

/// `count` landmarks spread uniformly by area over the scene's surfaces, at
/// least `margin` metres from each surface's edges, ids 0 .. count - 1.
std::vector<Landmark> sampleLandmarks(const Scene &scene, int count, std::uint64_t seed, double margin = 0.02);

/// Projections of every landmark (same order) into a camera at `cameraToWorld`.
/// Occlusion is decided by casting the ray from the camera centre to the point
/// through the scene.
void projectLandmarks(const Scene &scene, const std::vector<Landmark> &landmarks, const tracker::Camera &camera,
                      const util::SE3 &cameraToWorld, std::vector<LandmarkProjection> &projections);

}  // namespace synthetic

#endif
