#ifndef LUMORIX_SLAM_ORB_TEST_SUPPORT_HPP
#define LUMORIX_SLAM_ORB_TEST_SUPPORT_HPP

// Rendered textured images for the ORB tests and benchmarks.

#include <cstdint>

#include <opencv2/core.hpp>

#include "testing/world.hpp"

namespace slam::test {

/// A pinhole camera (focal length 0.6 x width) 2 m in front of a large
/// fronto-parallel textured plane: texture fills the whole grey image.
inline cv::Mat renderPlane(int width, int height, std::uint64_t seed = 3) {
    const synthetic::Scene scene = synthetic::Scene::plane(Eigen::Vector3d(0, 2, 0), Eigen::Vector3d(0, -1, 0),
                                                           12.0, 9.0, 0.01, seed);
    synthetic::Renderer renderer(
        scene, synthetic::makeCamera(synthetic::pinholeIntrinsics(width, height, 0.6 * width), width, height));
    return renderer.renderGrey(synthetic::lookAt(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 1, 0)));
}

}  // namespace slam::test

#endif
