#include "testing/depth_sensor.hpp"

#include <cmath>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

namespace synthetic {
namespace {

struct DepthCase {
    const char *name;
    double distance;
    /// Angle between the plane's normal and the viewing direction, degrees.
    double tilt;
    /// Share of pixels with a value.
    double minValid, maxValid;
};

// A wall straight ahead (or turned about the vertical) fills the view: its
// depth values are millimetres with the sensor's noise (standard deviation
// 1.5 mm * z²), none beyond 6 m and none where the wall is seen at more than
// 75 degrees.
TEST(DepthSensor, RangeGrazingAndNoise) {
    const auto camera = makeCamera(pinholeIntrinsics(160, 120, 100.0), 160, 120);
    const DepthCase cases[] = {
        {"near", 2.0, 0.0, 1.0, 1.0},
        {"middle", 4.0, 0.0, 1.0, 1.0},
        {"beyond range", 6.5, 0.0, 0.0, 0.0},
        // Straight ahead at 82 degrees: only the side turned towards the
        // camera (rays at more than 7 degrees) keeps values.
        {"grazing", 2.0, 82.0, 0.2, 0.6},
        // Rays at the image's side meet the wall at up to 40 + 38 degrees.
        {"oblique", 2.0, 40.0, 0.7, 0.99},
    };
    for (const DepthCase &c : cases) {
        SCOPED_TRACE(c.name);
        const double tilt = c.tilt * M_PI / 180.0;
        const Eigen::Vector3d normal(-std::cos(tilt), std::sin(tilt), 0.0);
        const Scene scene = Scene::plane(Eigen::Vector3d(c.distance, 0.0, 1.0), normal, 14.0, 14.0, 0.05);
        const util::SE3 pose = lookAt(Eigen::Vector3d(0.0, 0.0, 1.0), Eigen::Vector3d(1.0, 0.0, 1.0));
        Renderer renderer(scene, camera);
        RenderResult result;
        renderer.render(pose, depthRenderOptions(), result);
        const cv::Mat depth = sensorDepth(result, scene, pose.translation, DepthSensorModel(), 7);
        ASSERT_EQ(depth.type(), CV_16U);
        int valid = 0;
        double sum = 0.0, squared = 0.0;
        for (int y = 0; y < depth.rows; ++y) {
            for (int x = 0; x < depth.cols; ++x) {
                const std::uint16_t v = depth.at<std::uint16_t>(y, x);
                if (v == 0) continue;
                ++valid;
                const double error = v * 1e-3 - result.depth.at<double>(y, x);
                sum += error;
                squared += error * error;
            }
        }
        const double share = double(valid) / double(depth.total());
        EXPECT_GE(share, c.minValid);
        EXPECT_LE(share, c.maxValid);
        if (c.tilt > 75.0) {
            EXPECT_EQ(depth.at<std::uint16_t>(depth.rows / 2, depth.cols / 2), 0);
        }
        if (c.tilt == 0.0 && valid > 0) {
            const double expected = 0.0015 * c.distance * c.distance;
            const double std = std::sqrt(squared / valid);
            EXPECT_NEAR(sum / valid, 0.0, 0.1 * expected);
            EXPECT_NEAR(std, expected, 0.1 * expected);
        }
    }
}

}  // namespace
}  // namespace synthetic
