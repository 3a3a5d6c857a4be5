/*
 * Places points on a scene's surfaces and decides which of them a camera sees. Each landmark
 * remembers the index of its surface, which the projection uses to tell a hit on the landmark's
 * own surface from an occluder, so both steps need the same scene.
 */
#include "testing/landmarks.hpp"

#include <algorithm>

#include "testing/random.hpp"
#include "util/logging.hpp"

namespace synthetic {

std::vector<Landmark> sampleLandmarks(const Scene &scene, int count, std::uint64_t seed, double margin) {
    const std::vector<Surface> &surfaces = scene.surfaces();
    LUMORIX_CHECK(count >= 0 && !surfaces.empty(), "%d landmarks on %zu surfaces", count, surfaces.size());
    std::vector<double> cumulative;
    double total = 0.0;
    for (const Surface &s : surfaces) {
        // A surface too small for the margin adds nothing, so its cumulative entry equals the one
        // before and upper_bound skips it: areas 2, 0, 3 give 2, 2, 5, and a pick of 2 selects
        // index 2.
        total += std::max(0.0, s.width - 2 * margin) * std::max(0.0, s.height - 2 * margin);
        cumulative.push_back(total);
    }
    LUMORIX_CHECK(total > 0.0, "no surface is larger than twice the margin %g m", margin);
    Random random(seed * 104729 + 7);
    std::vector<Landmark> out;
    out.reserve(std::size_t(count));
    for (int id = 0; id < count; ++id) {
        const double pick = random.uniform(0.0, total);
        // The min covers a pick rounded up to the total, for which upper_bound returns the end.
        const int s = std::min(int(std::upper_bound(cumulative.begin(), cumulative.end(), pick) - cumulative.begin()),
                               int(surfaces.size()) - 1);
        const Surface &surface = surfaces[std::size_t(s)];
        const double a = random.uniform(margin, surface.width - margin);
        const double b = random.uniform(margin, surface.height - margin);
        out.push_back(Landmark{id, surface.pointAt(a, b), s});
    }
    return out;
}

void projectLandmarks(const Scene &scene, const std::vector<Landmark> &landmarks, const tracker::Camera &camera,
                      const util::SE3 &cameraToWorld, std::vector<LandmarkProjection> &projections) {
    const util::SE3 worldToCamera = cameraToWorld.normalized().inverse();
    const Eigen::Vector3d centre = cameraToWorld.translation;
    projections.resize(landmarks.size());
    for (std::size_t i = 0; i < landmarks.size(); ++i) {
        const Landmark &l = landmarks[i];
        LandmarkProjection &p = projections[i];
        // Clears what a reused vector held; a landmark that does not project keeps both flags
        // false.
        p = LandmarkProjection();
        p.id = l.id;
        const Eigen::Vector3d inCamera = worldToCamera * l.position;
        p.depth = inCamera.z();
        if (!camera.rayToPixel(inCamera, p.pixel) || !p.pixel.allFinite() || !camera.isValidPixel(p.pixel)) continue;
        // Visible when the first surface along the ray is reached no earlier than the point.
        const Eigen::Vector3d direction = l.position - centre;
        // The direction is not normalized, so the comparison below puts the landmark at distance
        // 1; another surface hit at 0.5 hides it from halfway.
        const Hit hit = scene.cast(centre, direction);
        const bool front = l.surface < 0 ||
                           scene.surfaces()[std::size_t(l.surface)].normal().dot(direction) < 0.0;
        p.visible = front && (hit.surface == l.surface || hit.distance >= 1.0 - 1e-9);
        p.occluded = !p.visible;
    }
}

}  // namespace synthetic
