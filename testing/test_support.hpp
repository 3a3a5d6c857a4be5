#ifndef LUMORIX_TESTING_TEST_SUPPORT_HPP
#define LUMORIX_TESTING_TEST_SUPPORT_HPP

// Small fixtures shared by the synthetic world's own tests.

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

}  // namespace test
}  // namespace synthetic

#endif
