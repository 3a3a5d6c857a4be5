// AprilTag detection per frame (slam::AprilTag::detect: detection, pose
// estimate, refinement, reprojection check) on rendered tag36h11 tags, mono
// and stereo, at 640 x 400 and 1280 x 800, beside OpenCV's ArUco detector with
// its AprilTag 36h11 dictionary on the same frames.

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <opencv2/aruco.hpp>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "slam/apriltag/apriltag_test_support.hpp"
#include "slam/loop/loop_closure.hpp"
#include "slam/map/map.hpp"
#include "testing/renderer.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/camera/frame_set_config.hpp"

namespace {

/// Camera `c`'s rendered image at `width` (tag pixels by ray, the fixture's
/// costliest part): rendered once per program run, as every benchmark of that
/// width (mono or stereo, either detector) sees the same frames.
const cv::Mat &renderedTags(int width, int c, const std::function<cv::Mat()> &render) {
    static std::map<std::pair<int, int>, cv::Mat> images;
    cv::Mat &image = images[{width, c}];
    if (image.empty()) image = render();
    return image;
}

// Three tags (a definition file in the temporary folder) 1 to 1.6 m away seen by a stereo pair (0.12 m baseline);
// f = 400 at 640 x 400, scaled with the image.
struct TagFrames {
    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::shared_ptr<tracker::FrameSet> frameSet = std::make_shared<tracker::FrameSet>();
    std::vector<cv::Mat> images;
    std::unique_ptr<slam::AprilTag> detector;

    TagFrames(int width, bool stereo) {
        const int height = width * 5 / 8;
        const double focal = 400.0 * width / 640.0;
        parameters.slam.aprilTagEnabled = true;
        parameters.slam.useLandmarks = true;
        parameters.slam.aprilTagFamily = "tag36h11";
        parameters.slam.aprilTagSize = 0.16f;
        parameters.tracker.useStereo = stereo;
        auto camera = synthetic::makeCamera(synthetic::pinholeIntrinsics(width, height, focal), width, height);
        slam_test::TagArt art("tag36h11");
        const int count = stereo ? 2 : 1;
        // Tag poses in camera 0; the world is tag 0's frame turned as the
        // origin tag's (z up), and the key frame's VIO pose agrees with it.
        std::vector<util::SE3> tagToCamera0;
        for (int t = 0; t < 3; ++t) {
            tagToCamera0.push_back(slam_test::tagToCameraLookingAt(Eigen::Vector3d(0.3 * (t - 1), 0.1 * t, -1.0 - 0.3 * t),
                                                                   Eigen::Vector3d(0.45 * (1 - t), 0.1, 0)));
        }
        const util::SE3 originToWorld(Eigen::Vector3d::Zero(),
                                      Eigen::Quaterniond(Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitX())));
        const util::SE3 camera0ToWorld = originToWorld * tagToCamera0[0].inverse();
        std::string json = "[";
        for (int t = 0; t < 3; ++t) {
            const Eigen::Matrix4d m = (camera0ToWorld * tagToCamera0[std::size_t(t)]).matrix();
            json += std::string(t ? ", " : "") + "{\"id\": " + std::to_string(t) +
                    ", \"size\": 0.16, \"family\": \"tag36h11\", \"tagToWorld\": [";
            for (int r = 0; r < 4; ++r) {
                json += r ? ", [" : "[";
                for (int c = 0; c < 4; ++c) json += (c ? ", " : "") + std::to_string(m(r, c));
                json += "]";
            }
            json += "]}";
        }
        json += "]";
        // A name of this process's own (two runs at once must not share the
        // file), removed once the detector has read it.
        const std::filesystem::path tagsPath = std::filesystem::temp_directory_path() /
                                               ("lumorix_apriltag_bench_tags_" + std::to_string(getpid()) + ".json");
        parameters.slam.aprilTagPath = tagsPath.string();
        std::ofstream(tagsPath) << json;
        frameSet->resize(std::size_t(count));
        std::vector<Eigen::Matrix4d> imuToCameras;
        for (int c = 0; c < count; ++c) {
            const util::SE3 cameraPose(Eigen::Vector3d(-0.12 * c, 0, 0), Eigen::Quaterniond::Identity());
            slam::Camera &mapCamera = map->addCamera(c);
            mapCamera.pose = cameraPose;
            mapCamera.model = slam::Camera::Model::createWrapped(parameters.slam, camera);
            std::vector<slam_test::DrawnTag> tags;
            for (int t = 0; t < 3; ++t) tags.push_back({t, cameraPose * tagToCamera0[std::size_t(t)]});
            images.push_back(
                renderedTags(width, c, [&] { return slam_test::renderTags(art, *camera, tags, width, height, 0.16f); }));
            tracker::Frame &f = *frameSet->frames[std::size_t(c)];
            f.clear();
            f.camera = camera;
            f.bitmap = synthetic::toBitmap(images.back());
            f.setWidth(width);
            f.setHeight(height);
            imuToCameras.push_back(cameraPose.matrix());
        }
        std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
        config->build(*frameSet, imuToCameras, {}, parameters);
        frameSet->config = config;
        detector = slam::AprilTag::create(parameters, nullptr);
        std::filesystem::remove(tagsPath);
        map->beginKeyFrame(1).vioPose = camera0ToWorld;
    }
};

void detect(benchmark::State &state) {
    TagFrames frames(int(state.range(0)), state.range(1) != 0);
    for (auto _ : state) frames.detector->detect(*frames.frameSet, *frames.map);
    // The key frame's landmark list grows by the tags accepted in each call.
    state.counters["tags"] = double(frames.map->keyFrameLandmarkIds(1).size()) / double(state.iterations());
}
BENCHMARK(detect)->ArgNames({"width", "stereo"})->Args({640, 0})->Args({640, 1})->Args({1280, 0})->Args({1280, 1})
    ->Unit(benchmark::kMillisecond);

void opencvArucoDetect(benchmark::State &state) {
    TagFrames frames(int(state.range(0)), state.range(1) != 0);
    const cv::Ptr<cv::aruco::Dictionary> dictionary = cv::aruco::getPredefinedDictionary(cv::aruco::DICT_APRILTAG_36h11);
    const cv::Ptr<cv::aruco::DetectorParameters> parameters = cv::aruco::DetectorParameters::create();
    std::vector<int> ids;
    std::vector<std::vector<cv::Point2f>> corners;
    for (auto _ : state) {
        for (const cv::Mat &image : frames.images) cv::aruco::detectMarkers(image, dictionary, corners, ids, parameters);
    }
    state.counters["tags"] = double(ids.size());
}
BENCHMARK(opencvArucoDetect)->ArgNames({"width", "stereo"})->Args({640, 0})->Args({640, 1})->Args({1280, 0})
    ->Args({1280, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
