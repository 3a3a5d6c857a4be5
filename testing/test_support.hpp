#ifndef LUMORIX_TESTING_TEST_SUPPORT_HPP
#define LUMORIX_TESTING_TEST_SUPPORT_HPP

// Small fixtures shared by the synthetic world's own tests.

#include <cstring>
#include <memory>

#include "testing/rig.hpp"
#include "testing/scene.hpp"

namespace synthetic {
namespace test {

constexpr int kWidth = 640, kHeight = 480;

/// A 640x480 pinhole camera with focal length f and the principal point at the centre.
inline std::shared_ptr<const tracker::Camera> pinhole(double f = 400.0) {
    return makeCamera(pinholeIntrinsics(kWidth, kHeight, f), kWidth, kHeight);
}

/// The default room, built once per test program.
inline const Scene &room() {
    static const Scene scene = Scene::room();
    return scene;
}

/// The same size, type and bytes.
inline bool identical(const cv::Mat &a, const cv::Mat &b) {
    return a.size() == b.size() && a.type() == b.type() && a.isContinuous() && b.isContinuous() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

}  // namespace test
}  // namespace synthetic

#endif
