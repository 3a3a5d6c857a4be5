// The descriptor tracker on a rendered stereo sequence with cv::ORB features:
// every output observation is checked against the projection of the 3-D point
// its track started on, and every second observation against the transfer of
// the first into the other camera.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "tracker/camera/camera.hpp"
#include "tracker/descriptor_tracker.hpp"
#include "tracker/tracker_test_support.hpp"

namespace tracker {
namespace {

TEST(DescriptorTrackerRendered, OrbTracksStayOnTheirPoints) {
    constexpr int kFrames = 60;
    const synthetic::Scene scene = synthetic::Scene::room();
    auto camera = synthetic::makeCamera(synthetic::pinholeIntrinsics(640, 480, 400), 640, 480);
    const synthetic::Rig rig = synthetic::Rig::stereo(camera, camera, 0.1);
    const synthetic::Trajectory motion = synthetic::Trajectory::handheld(3);
    synthetic::Renderer renderers[2] = {synthetic::Renderer(scene, camera), synthetic::Renderer(scene, camera)};
    odometry::Parameters parameters;
    test::GroundTruthPrediction truth;
    truth.cameras.assign(2, camera);
    truth.views[0].resize(2);
    truth.views[1].resize(2);
    const PredictFunction predict = truth.function();
    synthetic::RenderOptions options;
    options.depth = true;
    synthetic::RenderResult result;
    cv::Ptr<cv::ORB> orb = cv::ORB::create(400);
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors, grey;

    FrameSet set;
    test::prepareRigFrames(set, rig);
    auto config = test::configureRigSet(set, rig, parameters);
    std::vector<Frame *> frames = {set.frames[0].get(), set.frames[1].get()};
    std::vector<FrameSet::OverlappingPair> pairs;
    FrameSet::findOverlappingPairs(frames, pairs);
    std::vector<OverlapRect> overlaps;
    for (const auto &p : pairs) overlaps.push_back({p.index, p.otherIndex, p.x0, p.y0, p.x1, p.y1});
    auto tracker = DescriptorTracker::build(1, true, overlaps, parameters);

    std::map<int, Eigen::Vector3d> start;  // world point of each track's first observation
    std::size_t observations = 0, associated = 0, stereo = 0, stereoOff = 0, stereoFar = 0, maxOutput = 0;
    odometry::TrackerControl::Output output;
    for (int k = 0; k < kFrames; ++k) {
        const double t = k / 30.0;
        truth.advance();
        for (int c = 0; c < 2; ++c) {
            renderers[c].render(rig.poseAt(motion, c, t), rig.renderOptions(c, options), result);
            result.depth.copyTo(truth.views[1][std::size_t(c)].depth);
            truth.views[1][std::size_t(c)].cameraToWorld = rig.cameraToWorld(motion.at(t), c);
            if (result.image.channels() == 1) {
                grey = result.image;
            } else {
                cv::cvtColor(result.image, grey, cv::COLOR_BGR2GRAY);
            }
            orb->detectAndCompute(grey, cv::noArray(), keypoints, descriptors);
            auto &list = frames[std::size_t(c)]->orbFeatures;
            list.clear();
            for (std::size_t i = 0; i < keypoints.size(); ++i) {
                OrbFrameFeature f;
                f.x = keypoints[i].pt.x;
                f.y = keypoints[i].pt.y;
                std::memcpy(f.descriptor.data(), descriptors.ptr(int(i)), 32);
                list.push_back(f);
            }
        }
        output.clear();
        tracker->track(frames, predict, t, k, output, nullptr);
        maxOutput = std::max(maxOutput, output.features.size());
        const util::SE3 &pose0 = truth.views[1][0].cameraToWorld;
        for (const Feature &f : output.features) {
            const double depth = test::GroundTruthPrediction::depthAt(truth.views[1][0].depth, f.point[0].x, f.point[0].y);
            Eigen::Vector3d ray;
            if (!(depth > 0) || !camera->pixelToRay(Eigen::Vector2d(f.point[0].x, f.point[0].y), ray)) continue;
            const Eigen::Vector3d world = pose0 * Eigen::Vector3d(ray * (depth / ray.z()));
            auto [it, inserted] = start.emplace(f.id, world);
            if (!inserted) {
                Eigen::Vector2d pixel;
                ++observations;
                if (camera->rayToPixel(pose0.inverse() * it->second, pixel) &&
                    (pixel - Eigen::Vector2d(f.point[0].x, f.point[0].y)).norm() <= 3.0) {
                    ++associated;
                }
            }
            if (f.status[1] == 1) {
                Feature::Point q;
                if (!truth.transfer(1, 0, 1, f.cameraIndex[1], f.point[0], q)) continue;
                ++stereo;
                const double error = std::hypot(q.x - f.point[1].x, q.y - f.point[1].y);
                stereoOff += error > 1.0;
                stereoFar += error > 3.0;
            }
        }
    }
    const double association = double(associated) / double(observations);
    const double off = double(stereoOff) / double(stereo);
    const double far = double(stereoFar) / double(stereo);
    std::printf("continued observations %zu, associated %.4f; stereo %zu, beyond 1 px %.4f, beyond 3 px %.4f; "
                "most tracks %zu\n",
                observations, association, stereo, off, far, maxOutput);
    EXPECT_LE(maxOutput, std::size_t(parameters.tracker.descriptorTrackerMaxTracks));
    EXPECT_GT(observations, 5000u);
    // Measured on this sequence: 96.3 % of continued observations within 3 px
    // of their start point's projection; of the stereo observations 1.2 % lie
    // beyond 3 px and 21.8 % beyond 1 px of the transferred first observation.
    // The 1 px figure is set by ORB's key point positions themselves: points
    // found at coarse pyramid levels are quantised to that level's pixels in
    // both cameras, so a correct pair differs by more than a pixel; the bounds
    // sit just above the measured figures.
    EXPECT_GE(association, 0.95);
    EXPECT_LT(far, 0.02);
    EXPECT_LT(off, 0.25);
}

}  // namespace
}  // namespace tracker
