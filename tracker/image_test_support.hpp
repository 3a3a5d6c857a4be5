#ifndef LUMORIX_TRACKER_IMAGE_TEST_SUPPORT_HPP
#define LUMORIX_TRACKER_IMAGE_TEST_SUPPORT_HPP

// Rendered views of a textured plane for the image, detector and flow tests.

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "testing/world.hpp"
#include "util/bitmap.hpp"

namespace tracker::test {

/// A camera 2 m in front of a fronto-parallel textured plane (the plane z = 2
/// of the first camera), and renders of it from moved cameras.
struct PlaneView {
    static constexpr double kDistance = 2.0;

    explicit PlaneView(std::shared_ptr<const Camera> camera)
        : scene(plane()),
          camera(std::move(camera)),
          renderer(scene, this->camera),
          reference(synthetic::lookAt(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 1, 0))) {}

    /// The image seen after moving the camera by `motion` (camera-frame
    /// transform: new camera to reference camera).
    cv::Mat render(const util::SE3 &motion = util::SE3()) { return renderer.renderGrey(reference * motion); }

    /// Where the reference camera's pixel appears after `motion`; false when
    /// it does not.
    bool truth(const cv::Point2f &pixel, const util::SE3 &motion, cv::Point2f &moved) const {
        Eigen::Vector3d ray;
        if (!camera->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray) || ray.z() <= 0) return false;
        const Eigen::Vector3d point = ray * (kDistance / ray.z());
        Eigen::Vector2d p;
        if (!camera->rayToPixel(motion.inverse() * point, p)) return false;
        moved = cv::Point2f(float(p.x()), float(p.y()));
        return true;
    }

    /// Made once per test program.
    static const synthetic::Scene &plane() {
        static const synthetic::Scene scene = synthetic::Scene::plane(
            Eigen::Vector3d(0, kDistance, 0), Eigen::Vector3d(0, -1, 0), 12.0, 9.0, 0.01, 3);
        return scene;
    }

    const synthetic::Scene &scene;
    std::shared_ptr<const Camera> camera;
    synthetic::Renderer renderer;
    util::SE3 reference;
};

inline std::shared_ptr<const Camera> pinhole640(double focalLength = 400.0) {
    return synthetic::makeCamera(synthetic::pinholeIntrinsics(640, 480, focalLength), 640, 480);
}

/// A motion of the camera by pixel shift (dx, dy) of the plane, a roll of
/// `rollDegrees` about the optical axis and an approach by `approach` of the
/// distance (the plane grows by 1 / (1 - approach)).
inline util::SE3 planeMotion(double dx, double dy, double focalLength, double rollDegrees = 0.0,
                             double approach = 0.0) {
    const double z = PlaneView::kDistance;
    const Eigen::Vector3d translation(-dx * z / focalLength, -dy * z / focalLength, approach * z);
    const Eigen::Quaterniond roll(Eigen::AngleAxisd(rollDegrees * M_PI / 180.0, Eigen::Vector3d::UnitZ()));
    return util::SE3(translation, roll);
}

inline std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat &image) { return synthetic::toBitmap(image); }

}  // namespace tracker::test

#endif
