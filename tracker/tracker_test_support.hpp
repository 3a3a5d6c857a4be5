#ifndef LUMORIX_TRACKER_TRACKER_TEST_SUPPORT_HPP
#define LUMORIX_TRACKER_TRACKER_TEST_SUPPORT_HPP

// Frame sets of synthetic rigs for the frame-tracker tests.

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "testing/world.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/camera/frame_set_config.hpp"
#include "util/transform.hpp"

namespace tracker::test {

/// Points the frames of `set` (one per rig camera, with the rig's cameras and
/// sizes) at a configuration built from the rig's transforms.
inline std::shared_ptr<FrameSetConfig> configureRigSet(FrameSet &set, const synthetic::Rig &rig,
                                                        const odometry::Parameters &parameters,
                                                        std::shared_ptr<FrameSetConfig> config = nullptr) {
    std::vector<Eigen::Matrix4d> imuToCameras;
    for (const synthetic::RigCamera &c : rig.cameras) imuToCameras.push_back(c.imuToCamera);
    if (!config) config = FrameSetConfig::create();
    config->build(set, imuToCameras, {}, parameters);
    set.config = config;
    return config;
}

/// Sizes the set to the rig and sets each frame's camera and size (bitmaps are
/// the caller's).
inline void prepareRigFrames(FrameSet &set, const synthetic::Rig &rig) {
    set.resize(rig.cameras.size());
    for (std::size_t i = 0; i < rig.cameras.size(); ++i) {
        Frame &frame = *set.frames[i];
        frame.clear();
        frame.camera = rig.cameras[i].camera;
        int w = 0, h = 0;
        frame.camera->getImageSize(w, h);
        frame.setWidth(w);
        frame.setHeight(h);
    }
}

/// Where the pixel of camera a, seen at `depth` (z in camera a), appears in
/// camera b; false when it does not project.
inline bool transferPixel(const Camera &a, const Camera &b, const Eigen::Matrix4d &aToB, const Eigen::Vector2d &pixel,
                          double depth, Eigen::Vector2d &out) {
    Eigen::Vector3d ray;
    if (!a.pixelToRay(pixel, ray) || ray.z() <= 0) return false;
    const Eigen::Vector3d x = ray * (depth / ray.z());
    const Eigen::Vector3d y = aToB.topLeftCorner<3, 3>() * x + aToB.topRightCorner<3, 1>();
    return b.rayToPixel(y, out);
}

}  // namespace tracker::test

#endif
