// The tracker control's motion prediction through the EKF VIO adapter, over
// a real filter and track store that hold the true poses of five frames and
// noise-free observations of known points.

#include <gtest/gtest.h>

#include <vector>

#include "odometry/session/tracker_control.hpp"
#include "odometry/tracks/ekf_vio_adapter_test_support.hpp"

namespace odometry {
namespace {

using EkfVioAdapterTest = odometry_test::EkfVioAdapterFixture;

TEST_F(EkfVioAdapterTest, PredictionThroughTheFilter) {
    // Camera 0 of the previous frame into camera 0 of the current one. Mono
    // (useStereo off): tracks triangulate from two poses, but points nearer
    // than predictionDepth to their oldest camera are refused and, like every
    // track under useStereo, fall back to their rays at predictionDepth.
    std::vector<tracker::Feature::Point> pixels;
    std::vector<int> ids;
    for (std::size_t i = 0; i < points.size(); ++i) {
        Eigen::Vector2d pixel;
        ASSERT_TRUE(camera->rayToPixel(inCamera(kFrames - 2, 0, points[i]), pixel));
        pixels.push_back({float(pixel.x()), float(pixel.y())});
        ids.push_back(int(i));
    }
    const double depth = parameters.tracker.predictionDepth;
    std::vector<tracker::Feature::Point> predicted;
    for (bool useStereo : {false, true}) {
        SCOPED_TRACE(useStereo ? "stereo" : "mono");
        parameters.tracker.useStereo = useStereo;
        TrackerControl::predictPoints(*adapter, parameters, pixels, ids, frames[0], frames[0], 1, 0, predicted);
        ASSERT_EQ(predicted.size(), pixels.size());
        int triangulated = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            Eigen::Vector3d x = points[i];
            const bool throughPoint = !useStereo && inCamera(0, 0, x).norm() >= depth;
            if (!throughPoint) {
                Eigen::Vector3d ray;
                ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(pixels[i].x, pixels[i].y), ray));
                x = rig.cameraToWorld(states[kFrames - 2], 0) * Eigen::Vector3d(ray * depth);
            }
            triangulated += throughPoint;
            Eigen::Vector2d expected;
            ASSERT_TRUE(camera->rayToPixel(inCamera(kFrames - 1, 0, x), expected));
            // Through the point: its true projection (the input pixels are floats).
            const double tolerance = throughPoint ? 0.5 : 1e-3;
            EXPECT_NEAR(predicted[i].x, expected.x(), tolerance) << "track " << i;
            EXPECT_NEAR(predicted[i].y, expected.y(), tolerance) << "track " << i;
        }
        if (!useStereo) {
            EXPECT_GT(triangulated, 10);
        }
    }
}

}  // namespace
}  // namespace odometry
