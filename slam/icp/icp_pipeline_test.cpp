// ICP inside the SLAM pipeline: rendered range images of the synthetic room
// become the inputs' point clouds (as a lidar would give them), normals are
// estimated inside the registration, and the odometry links get refined.

#include <cmath>

#include <gtest/gtest.h>

#include "api/output_processor.hpp"
#include "parameters/parameters.hpp"
#include "slam/sync_slam.hpp"
#include "slam/test_support.hpp"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kInputs = 6;
#else
constexpr int kInputs = 16;
#endif

/// Every 8th pixel of a range image (metres from the camera centre) as a
/// point in camera coordinates.
void cloudFromRange(const cv::Mat &range, const tracker::Camera &camera, util::PointCloud &cloud) {
    cloud.positions.clear();
    cloud.normals.clear();
    for (int y = 4; y < range.rows; y += 8) {
        for (int x = 4; x < range.cols; x += 8) {
            const double r = range.at<double>(y, x);
            Eigen::Vector3d ray;
            if (!(r > 0.1 && r < 10.0) || !camera.pixelToRay(Eigen::Vector2d(x, y), ray)) continue;
            cloud.positions.push_back((r * ray.normalized()).cast<float>());
        }
    }
    cloud.updateCentroid();
}

/// The VIO trail drifts: frame n's pose is turned by 0.05 degrees and moved
/// by 1.5 mm per frame (about the world's vertical through the first pose).
void addDrift(slam::Slam::Input &input) {
    for (slam::Slam::TrailPose &entry : input.poseTrail) {
        const double n = double(entry.frameNumber);
        Eigen::Matrix4d drift = Eigen::Matrix4d::Identity();
        drift.topLeftCorner<3, 3>() =
            Eigen::AngleAxisd(n * 0.05 * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        drift.block<3, 1>(0, 3) = Eigen::Vector3d(0.0015 * n, -0.001 * n, 0.0);
        entry.worldToCamera = (drift * entry.worldToCamera.inverse()).inverse();
    }
}

/// Key-frame position RMSE against the truth over a drifting run, with or
/// without ICP; the number of links refined.
std::pair<double, int> driftRun(bool icp, int count) {
    slam_test::SyntheticInputs inputs;
    inputs.render = true;
    inputs.framesPerInput = 6;
    inputs.trailLength = 8;
    inputs.parameters.slam.orbFeatureCount = 0;
    inputs.parameters.slam.icpEnabled = icp;
    inputs.parameters.slam.pointCloudNormalsEnabled = true;
    inputs.parameters.odometry.slamUseInputPointCloud = true;
    std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create(4, 4, false, true);
    std::unique_ptr<slam::SyncSlam> slam;
    double sum = 0.0;
    int refined = 0;
    for (int i = 0; i < count; ++i) {
        std::shared_ptr<slam::Slam::Input> input = inputs.make(i);
        cloudFromRange(inputs.range[0], *inputs.camera, input->pointCloud);
        addDrift(*input);
        if (!slam) slam = slam::SyncSlam::create(inputs.parameters, *input, *processor, nullptr);
        slam::Slam::Result result;
        EXPECT_TRUE(slam->process(*input, result));
        if (result.keyFrames.empty()) continue;
        refined += result.icpRefined ? 1 : 0;
        const Eigen::Matrix4d cameraToWorld = result.keyFrames.front().worldToCamera.inverse();
        sum += (cameraToWorld.block<3, 1>(0, 3) - inputs.pose(i).translation).squaredNorm();
    }
    return {std::sqrt(sum / double(count)), refined};
}

TEST(IcpPipeline, RefinementReducesTheDriftOfKeyFrames) {
    const auto [withIcp, refined] = driftRun(true, kInputs);
    const auto [without, none] = driftRun(false, kInputs);
    std::printf("drifting VIO: key-frame RMSE %.2f mm with ICP (%d links refined), %.2f mm without\n", 1e3 * withIcp,
                refined, 1e3 * without);
    EXPECT_EQ(none, 0);
    EXPECT_GE(refined, (8 * (kInputs - 1) + 9) / 10);
    EXPECT_LT(withIcp, without);
}

TEST(IcpPipeline, OdometryLinksAreRefinedFromInputClouds) {
    slam_test::SyntheticInputs inputs;
    inputs.render = true;
    inputs.framesPerInput = 6;
    inputs.trailLength = 8;
    inputs.parameters.slam.orbFeatureCount = 0;
    inputs.parameters.slam.icpEnabled = true;
    inputs.parameters.slam.pointCloudNormalsEnabled = true;
    inputs.parameters.odometry.slamUseInputPointCloud = true;
    std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create(4, 4, false, true);
    std::unique_ptr<slam::SyncSlam> slam;
    int refined = 0;
    double worst = 0.0;
    for (int i = 0; i < kInputs; ++i) {
        std::shared_ptr<slam::Slam::Input> input = inputs.make(i);
        cloudFromRange(inputs.range[0], *inputs.camera, input->pointCloud);
        ASSERT_GT(input->pointCloud.size(), 1000u);
        if (!slam) slam = slam::SyncSlam::create(inputs.parameters, *input, *processor, nullptr);
        slam::Slam::Result result;
        ASSERT_TRUE(slam->process(*input, result));
        if (i > 0 && result.icpRefined) ++refined;
        ASSERT_FALSE(result.keyFrames.empty());
        // The trail is exact here: the refined pose stays on the truth.
        const Eigen::Matrix4d cameraToWorld = result.keyFrames.front().worldToCamera.inverse();
        worst = std::max(worst, (cameraToWorld.block<3, 1>(0, 3) - inputs.pose(i).translation).norm());
    }
    std::printf("ICP in the pipeline: %d of %d links refined, worst key-frame position error %.2f mm\n", refined,
                kInputs - 1, 1e3 * worst);
    EXPECT_GE(refined, (8 * (kInputs - 1) + 9) / 10);
    EXPECT_LT(worst, 0.01);
}

}  // namespace
