/*
 * Maps pixels of one frame into another frame's image and derives a rectangle of shared view from
 * four such mappings. A pixel becomes a ray in camera a, passes through the IMU frame that both
 * transforms start from, and is projected by camera b. The rectangle starts as b's whole image,
 * and a midpoint that lands outside b leaves its side there.
 */
#include "tracker/camera/camera_overlap.hpp"

#include <limits>

#include <Eigen/Geometry>
#include <Eigen/LU>

namespace tracker {

bool projectIntoOtherFrame(const Eigen::Vector2d &pixel, Eigen::Vector2d &otherPixel, const Frame &a,
                           const Frame &b, float distance) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    otherPixel = Eigen::Vector2d(inf, inf);
    Eigen::Vector3d ray(inf, inf, inf);
    // The result is not consulted: a model that clamps the ray on failure (the
    // four-coefficient fisheye) has the clamped ray used, the others leave the
    // infinite start values.
    a.camera->pixelToRay(pixel, ray);
    if (!ray.allFinite()) return false;
    const Eigen::Matrix4d imuToA = a.getImuToCamera();
    const Eigen::Matrix4d imuToB = b.getImuToCamera();
    Eigen::Vector3d x;
    if (distance < 0.0f) {
        // Only directions count at infinity: the ray goes back to the IMU axes and on into b's,
        // and the offset between the cameras drops out.
        x = imuToB.topLeftCorner<3, 3>() * imuToA.topLeftCorner<3, 3>().inverse() * ray;
    } else {
        const Eigen::Vector4d point = (imuToB * imuToA.inverse()) * (ray * double(distance)).homogeneous();
        x = point.head<3>();
    }
    b.camera->rayToPixel(x, otherPixel);
    // A pixel still at infinity fails the upper bounds, so it needs no separate test.
    return otherPixel.x() >= 0.0 && otherPixel.x() < b.getCameraWidth() && otherPixel.y() >= 0.0 &&
           otherPixel.y() < b.getCameraHeight();
}

bool computeOverlapRect(std::size_t j, std::size_t k, const Frame &a, const Frame &b, OverlapRect &rect,
                        float distance) {
    rect.frameIndex = j;
    rect.otherFrameIndex = k;
    rect.x0 = 0.0f;
    rect.y0 = 0.0f;
    rect.x1 = float(b.getCameraWidth());
    rect.y1 = float(b.getCameraHeight());
    bool found = false;
    const int w = a.getCameraWidth(), h = a.getCameraHeight();
    Eigen::Vector2d q;
    if (projectIntoOtherFrame(Eigen::Vector2d(0, h / 2), q, a, b, distance)) {
        rect.x0 = float(q.x());
        found = true;
    }
    // The right side must lie beyond the left one, or the rectangle would be empty: with both
    // midpoints at 320 in a 640-wide image, x1 stays 640.
    if (projectIntoOtherFrame(Eigen::Vector2d(w, h / 2), q, a, b, distance) && q.x() > rect.x0) {
        rect.x1 = float(q.x());
        found = true;
    }
    if (projectIntoOtherFrame(Eigen::Vector2d(w / 2, 0), q, a, b, distance)) {
        rect.y0 = float(q.y());
        found = true;
    }
    if (projectIntoOtherFrame(Eigen::Vector2d(w / 2, h), q, a, b, distance) && q.y() > rect.y0) {
        rect.y1 = float(q.y());
        found = true;
    }
    return found;
}

}  // namespace tracker
