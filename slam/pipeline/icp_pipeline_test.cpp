// ICP inside the SLAM pipeline. Rendered range images of the synthetic room
// become the inputs' point clouds (as a lidar would give them, normals
// estimated inside the registration) or the depth images of an RGB-D camera
// registered to camera 0 (the `lidar-icp` set: normals from the depth frame);
// the odometry links get refined. Along a drifting figure eight without
// descriptor loop closure, revisits close by proximity.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "api/output_processor.hpp"
#include "api/slam_mapper_outputs.hpp"
#include "parameters/parameter_parser.hpp"
#include "parameters/parameters.hpp"
#include "slam/icp/icp.hpp"
#include "slam/map/map.hpp"
#include "slam/pipeline/sync_slam.hpp"
#include "slam/map/test_support.hpp"
#include "testing/renderer.hpp"
#include "tracker/camera/depth_frame.hpp"
#include "util/sanitizers.hpp"

namespace {

#if LUMORIX_SANITIZED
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
    api::ProcessorMapperOutputs mapperOutputs{*processor};
    std::unique_ptr<slam::SyncSlam> slam;
    double sum = 0.0;
    int refined = 0;
    for (int i = 0; i < count; ++i) {
        std::shared_ptr<slam::Slam::Input> input = inputs.make(i);
        cloudFromRange(inputs.range[0], *inputs.camera, input->pointCloud);
        addDrift(*input);
        if (!slam) slam = slam::SyncSlam::create(inputs.parameters, *input, mapperOutputs, nullptr);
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
    api::ProcessorMapperOutputs mapperOutputs{*processor};
    std::unique_ptr<slam::SyncSlam> slam;
    int refined = 0;
    double worst = 0.0;
    for (int i = 0; i < kInputs; ++i) {
        std::shared_ptr<slam::Slam::Input> input = inputs.make(i);
        cloudFromRange(inputs.range[0], *inputs.camera, input->pointCloud);
        ASSERT_GT(input->pointCloud.size(), 1000u);
        if (!slam) slam = slam::SyncSlam::create(inputs.parameters, *input, mapperOutputs, nullptr);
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

/// The library's defaults with the `lidar-icp` set applied.
odometry::Parameters lidarIcpParameters() {
    odometry::Parameters p;
    ParameterParser parser;
    std::istringstream in("parameterSets: [lidar-icp]\n");
    parser.parseYaml(in);
    p.apply(parser);
    return p;
}

/// Gives frame 0 of the input the depth image of an RGB-D camera registered
/// to it: z depth in millimetres from the last rendered range image.
void attachDepth(slam_test::SyntheticInputs &inputs, slam::Slam::Input &input) {
    const cv::Mat &range = inputs.range[0];
    cv::Mat depth(range.rows, range.cols, CV_16UC1, cv::Scalar(0));
    for (int y = 0; y < range.rows; ++y) {
        for (int x = 0; x < range.cols; ++x) {
            const double r = range.at<double>(y, x);
            Eigen::Vector3d ray;
            if (!(r > 0.1 && r < 10.0) || !inputs.camera->pixelToRay(Eigen::Vector2d(x, y), ray)) continue;
            depth.at<std::uint16_t>(y, x) = std::uint16_t(std::lround(1e3 * r * ray.normalized().z()));
        }
    }
    std::shared_ptr<tracker::DepthFrame> frame = tracker::DepthFrame::create(inputs.parameters);
    const Eigen::Matrix4d &imuToCamera = inputs.rig.cameras[0].imuToCamera;
    frame->set(range.cols, range.rows, 0.001, 1, inputs.camera, inputs.camera, &imuToCamera, &imuToCamera);
    frame->setDepthSource(synthetic::toBitmap(depth), nullptr);
    input.frameSet->frames[0]->depthFrame = frame;
}

struct RgbdOutcome {
    double rmse = 0.0;
    int results = 0;
    int refined = 0;
};

/// The drifting handheld run through the rendered room with the `lidar-icp`
/// set: key frames carry the RGB-D depth cloud with the depth frame's normals.
RgbdOutcome rgbdRun(bool icp, int count) {
    slam_test::SyntheticInputs inputs;
    inputs.parameters = lidarIcpParameters();
    inputs.parameters.slam.icpEnabled = icp;
    inputs.render = true;
    inputs.framesPerInput = 6;
    inputs.trailLength = 8;
    std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create(4, 4, false, true);
    api::ProcessorMapperOutputs mapperOutputs{*processor};
    std::unique_ptr<slam::SyncSlam> slam;
    RgbdOutcome run;
    double sum = 0.0;
    for (int i = 0; i < count; ++i) {
        std::shared_ptr<slam::Slam::Input> input = inputs.make(i);
        attachDepth(inputs, *input);
        addDrift(*input);
        if (!slam) slam = slam::SyncSlam::create(inputs.parameters, *input, mapperOutputs, nullptr);
        slam::Slam::Result result;
        EXPECT_TRUE(slam->process(*input, result));
        ++run.results;
        run.refined += result.icpRefined ? 1 : 0;
        if (result.keyFrames.empty()) continue;
        const Eigen::Matrix4d cameraToWorld = result.keyFrames.front().worldToCamera.inverse();
        sum += (cameraToWorld.block<3, 1>(0, 3) - inputs.pose(i).translation).squaredNorm();
    }
    run.rmse = std::sqrt(sum / double(count));
    return run;
}

TEST(IcpPipeline, RgbdRoomWithTheLidarIcpSet) {
    const odometry::Parameters set = lidarIcpParameters();
    ASSERT_TRUE(set.slam.icpEnabled);
    ASSERT_TRUE(set.tracker.lidarNormalsEnabled);
    const RgbdOutcome with = rgbdRun(true, kInputs);
    const RgbdOutcome without = rgbdRun(false, kInputs);
    std::printf("RGB-D room, lidar-icp: %d of %d results refined, key-frame RMSE %.2f mm with ICP, %.2f mm without\n",
                with.refined, with.results, 1e3 * with.rmse, 1e3 * without.rmse);
    EXPECT_EQ(without.refined, 0);
    // The first key frame has no link to refine.
    EXPECT_GE(10 * with.refined, 8 * with.results);
    EXPECT_LE(with.rmse, without.rmse);
}

/// Forwards to a registration and counts the proximity detections.
struct CountingIcp : slam::ICP {
    std::unique_ptr<slam::ICP> inner;
    int *proximityCalls = nullptr;
    int *proximityFound = nullptr;

    Result compute(const slam::KeyFrame &first, const slam::KeyFrame &second, const slam::Uncertainty &uncertainty,
                   float minOverlap, float minEigenRatio, bool force4Dof) override {
        return inner->compute(first, second, uncertainty, minOverlap, minEigenRatio, force4Dof);
    }
    Result refineVioTransform(const slam::Map &map, const slam::KeyFrame &previous,
                              const slam::KeyFrame &current) override {
        return inner->refineVioTransform(map, previous, current);
    }
    Result refineLoopClosureTransform(const slam::Map &map, const slam::KeyFrame &candidate,
                                      const slam::KeyFrame &current, const util::SE3 &currentPose) override {
        return inner->refineLoopClosureTransform(map, candidate, current, currentPose);
    }
    Result proximityDetection(const slam::Map &map, const slam::KeyFrame *&candidate,
                              const slam::KeyFrame &current) override {
        ++*proximityCalls;
        Result result = inner->proximityDetection(map, candidate, current);
        *proximityFound += result.success ? 1 : 0;
        return result;
    }
};

/// A registration that never succeeds.
struct FailingIcp : slam::ICP {
    Result compute(const slam::KeyFrame &, const slam::KeyFrame &, const slam::Uncertainty &, float, float,
                   bool) override {
        return Result();
    }
    Result refineVioTransform(const slam::Map &, const slam::KeyFrame &, const slam::KeyFrame &) override {
        return Result();
    }
    Result refineLoopClosureTransform(const slam::Map &, const slam::KeyFrame &, const slam::KeyFrame &,
                                      const util::SE3 &) override {
        return Result();
    }
    Result proximityDetection(const slam::Map &, const slam::KeyFrame *&candidate, const slam::KeyFrame &) override {
        candidate = nullptr;
        return Result();
    }
};

// Proximity loop closure has its own switch: it runs for each new key frame
// with a cloud when ICP and `icpProximityLoopClosure` are on, with or without
// descriptor loop closure (after it when that is on and closes nothing), and
// not while the pose is locked to external poses or the landmark localizer
// stands in for loop closure.
TEST(IcpPipeline, ProximityLoopClosureRunsUnderItsOwnSwitch) {
    struct Case {
        const char *name;
        bool descriptorLoops, proximity, icp, cloud, locked, landmarks;
        bool called;
    };
    const Case cases[] = {
        {"descriptor loop closure off", false, true, true, true, false, false, true},
        {"after descriptor loop closure", true, true, true, true, false, false, true},
        {"switch off", true, false, true, true, false, false, false},
        {"switch off, no descriptor loops", false, false, true, true, false, false, false},
        {"ICP off", false, true, false, true, false, false, false},
        {"no cloud", false, true, true, false, false, false, false},
        {"external pose locked", false, true, true, true, true, false, false},
        {"landmark localizer", false, true, true, true, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        slam_test::SyntheticInputs inputs;
        inputs.parameters.slam.loopClosureEnabled = c.descriptorLoops;
        inputs.parameters.slam.icpProximityLoopClosure = c.proximity;
        inputs.parameters.slam.icpEnabled = c.icp;
        inputs.parameters.slam.useLandmarks = c.landmarks;
        inputs.parameters.odometry.slamUseInputPointCloud = true;
        int calls = 0, found = 0;
        slam::SyncSlam::Components components;
        components.icp = [&](const odometry::Parameters &, slam::MapSearch *) {
            auto counting = std::make_unique<CountingIcp>();
            counting->inner = std::make_unique<FailingIcp>();
            counting->proximityCalls = &calls;
            counting->proximityFound = &found;
            return std::unique_ptr<slam::ICP>(std::move(counting));
        };
        std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create(4, 4, false, true);
        api::ProcessorMapperOutputs mapperOutputs{*processor};
        std::unique_ptr<slam::SyncSlam> slam;
        constexpr int kCount = 4;
        for (int i = 0; i < kCount; ++i) {
            std::shared_ptr<slam::Slam::Input> input = inputs.make(i);
            if (c.cloud) input->pointCloud.positions.assign(10, Eigen::Vector3f(0, 0, 1));
            input->externalPoseLocked = c.locked;
            if (!slam) slam = slam::SyncSlam::create(inputs.parameters, *input, mapperOutputs, nullptr, components);
            slam::Slam::Result result;
            slam->process(*input, result);
        }
        EXPECT_EQ(calls, c.called ? kCount : 0);
        EXPECT_EQ(found, 0);
    }
}

/// Laps of the figure-eight proximity runs: LUMORIX_PROXIMITY_LAPS when set
/// (at least 2; the run with the trail's links is added then), else 2.
int proximityLaps() {
    const char *text = std::getenv("LUMORIX_PROXIMITY_LAPS");
    return text ? std::max(2, std::atoi(text)) : 2;
}

struct LoopOutcome {
    double rmse = 0.0;
    std::size_t keyFrames = 0;
    int proximityCalls = 0, proximityFound = 0;
    /// Loop-closure links of the final map, with the error of their relative
    /// pose against the truth and the true distance between the two views.
    int links = 0;
    double worstLinkPosition = 0.0, worstLinkAngle = 0.0, farthestTarget = 0.0;
};

/// Along a figure eight (10 s laps) in the rendered room with the `lidar-icp`
/// set and RGB-D depth: a key frame every 8th frame at 20 Hz from a pose trail
/// drifting from the truth by 1 % of the path and half a degree of yaw per
/// lap. No tracked landmarks (no map points, no descriptors) and descriptor
/// loop closure off (the default). `refineLinks` off leaves the odometry links
/// to the trail, so that all of its drift stays for the loops to take out.
LoopOutcome figureEightRun(bool proximity, bool refineLinks, int laps) {
    constexpr double kLap = 10.0;
    slam_test::SyntheticInputs inputs(1, 0);
    inputs.parameters = lidarIcpParameters();
    inputs.parameters.slam.icpRefineVio = refineLinks;
    inputs.parameters.slam.icpProximityLoopClosure = proximity;
    // Every key frame stays, and a lap (25 key frames) is longer than the
    // predecessors that proximity detection skips: a revisit finds the last
    // lap's key frames.
    inputs.parameters.slam.keyFrameRedundancyDistance = 0.0f;
    inputs.parameters.slam.icpProximitySkipKeyFrames = 15;
    inputs.figureEight(kLap);
    inputs.render = true;
    inputs.renderedCameras = 1;
    inputs.drift = 0.01;
    inputs.yawDrift = 0.5 * M_PI / 180.0 / kLap;
    LoopOutcome run;
    slam::SyncSlam::Components components;
    components.icp = [&](const odometry::Parameters &parameters, slam::MapSearch *search) {
        auto counting = std::make_unique<CountingIcp>();
        counting->inner = slam::ICP::create(parameters, search);
        counting->proximityCalls = &run.proximityCalls;
        counting->proximityFound = &run.proximityFound;
        return std::unique_ptr<slam::ICP>(std::move(counting));
    };
    std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create(4, 4, false, true);
    api::ProcessorMapperOutputs mapperOutputs{*processor};
    std::unique_ptr<slam::SyncSlam> slam;
    const int total = laps * int(std::lround(kLap / (inputs.frameInterval * inputs.framesPerInput)));
    for (int i = 0; i < total; ++i) {
        std::shared_ptr<slam::Slam::Input> input = inputs.make(i);
        attachDepth(inputs, *input);
        if (!slam) slam = slam::SyncSlam::create(inputs.parameters, *input, mapperOutputs, nullptr, components);
        slam::Slam::Result result;
        slam->process(*input, result);
    }
    const slam::Map &map = slam->map();
    double sum = 0.0;
    for (const slam::KeyFrame &k : map.keyFrames()) {
        const util::SE3 truth = inputs.cameraToWorld(k.frameNumber, 0);
        sum += (k.pose.translation - truth.translation).squaredNorm();
        for (const slam::LoopClosureLink &link : map.loopClosureLinks(k.id)) {
            if (link.from != k.id) continue;
            const slam::KeyFrame *to = map.findKeyFrame(link.to, false);
            if (!to) continue;
            const util::SE3 target = inputs.cameraToWorld(to->frameNumber, 0);
            const util::SE3 error = (target.inverse() * truth).inverse() * link.relativePose;
            const double angle = 2.0 * std::acos(std::min(1.0, std::abs(error.rotation.normalized().w())));
            std::printf("  loop %d (%.1f s) -> %d (%.1f s): %.1f mm / %.3f deg from the truth, views %.2f m apart\n",
                        k.id, inputs.frameTime(k.frameNumber), to->id, inputs.frameTime(to->frameNumber),
                        1e3 * error.translation.norm(), angle * 180.0 / M_PI,
                        (target.translation - truth.translation).norm());
            ++run.links;
            run.worstLinkPosition = std::max(run.worstLinkPosition, error.translation.norm());
            run.worstLinkAngle = std::max(run.worstLinkAngle, angle * 180.0 / M_PI);
            run.farthestTarget = std::max(run.farthestTarget, (target.translation - truth.translation).norm());
        }
    }
    run.keyFrames = map.keyFrameCount();
    run.rmse = std::sqrt(sum / double(std::max<std::size_t>(run.keyFrames, 1)));
    return run;
}

TEST(IcpPipeline, FigureEightRevisitsCloseByProximity) {
    const int laps = proximityLaps();
    std::vector<bool> variants = {true};
    if (std::getenv("LUMORIX_PROXIMITY_LAPS")) variants.push_back(false);
    for (const bool refineLinks : variants) {
        SCOPED_TRACE(refineLinks ? "links refined" : "links from the trail");
        const LoopOutcome on = figureEightRun(true, refineLinks, laps);
        const LoopOutcome off = figureEightRun(false, refineLinks, laps);
        std::printf("figure eight, %d laps, %s: key-frame RMSE %.4f m with proximity loop closure (%zu key frames, "
                    "%d of %d detections accepted, %d links: worst %.1f mm / %.3f deg from the truth, views up to "
                    "%.2f m apart), %.4f m without (%zu key frames)\n",
                    laps, refineLinks ? "links refined" : "links from the trail", on.rmse, on.keyFrames,
                    on.proximityFound, on.proximityCalls, on.links, 1e3 * on.worstLinkPosition, on.worstLinkAngle,
                    on.farthestTarget, off.rmse, off.keyFrames);
        EXPECT_EQ(off.proximityCalls, 0);
        EXPECT_EQ(off.links, 0);
        // At most one detection per loopClosureMinTimeGap (5 s): every
        // accepted one closed a loop and left its link.
        EXPECT_GE(on.links, laps);
        EXPECT_EQ(on.links, on.proximityFound);
        EXPECT_LT(on.worstLinkPosition, 0.02);
        EXPECT_LT(on.worstLinkAngle, 0.2);
        EXPECT_LT(on.rmse, off.rmse);
    }
}

}  // namespace
