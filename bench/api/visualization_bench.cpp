// Rendering the views: the POSE plot with a full history (7500 own poses) and
// four reference trails, and the VIDEO frame of a 2 x 1280 x 720 stereo pair
// with every overlay switched on; also composing that stereo pair, which the
// frame input pays per frame while a video view exists. Time per render and
// heap allocations per render.

#include <cmath>
#include <memory>
#include <random>

#include <benchmark/benchmark.h>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "api/debug_parameters.hpp"
#include "api/pose_history.hpp"
#include "api/trajectory_plot.hpp"
#include "api/vio_output_impl.hpp"
#include "api/visualization_helper.hpp"
#include "tracker/records/frame_visualization.hpp"
#include "util/bitmap.hpp"
#include "util/counting_new.hpp"
#include "util/gnss_converter.hpp"

namespace {

lumorix::Pose walkPose(double t) {
    // A long loop with a slow drift and handheld wobble, 10 poses a second.
    lumorix::Pose pose;
    pose.time = t;
    pose.position = {40.0 * std::sin(0.01 * t) + 0.3 * std::sin(1.7 * t), 25.0 * (1.0 - std::cos(0.013 * t)),
                     1.5 + 0.1 * std::sin(0.9 * t)};
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.01 * t, Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX()));
    pose.orientation = {q.x(), q.y(), q.z(), q.w()};
    return pose;
}

void BM_PoseRender(benchmark::State &state) {
    auto history = api::PoseHistoryHandler::create();
    auto converter = util::GnssConverter::create();
    api::InternalAPI::Output output;
    output.accelerometerTransformMean = {1.0, 1.0, 1.0};
    for (int i = 0; i < 7500; ++i) {
        output.pose = walkPose(0.1 * i);
        history->addOutput(output, *converter);
    }
    const auto own = history->getHistory(0);
    for (int k = 0; k < 20; ++k) output.poseTrail.push_back(own[own.size() - 1 - k]);
    for (int k = 0; k < 200; ++k) {
        output.pointCloud.push_back({k, {std::sin(k) * 5.0, std::cos(k) * 5.0, 1.0}, k % 6});
    }
    // Four references: ground truth and three external trackers, each offset
    // and turned a little so that the alignment has work to do.
    for (int id : {1, 5, 14, 15}) {
        api::PoseHistoryHandler::Trail trail = own;
        const double angle = 0.05 * id;
        for (auto &p : trail) {
            const double x = p.position.x, y = p.position.y;
            p.position.x = std::cos(angle) * x - std::sin(angle) * y + id;
            p.position.y = std::sin(angle) * x + std::cos(angle) * y - id;
        }
        history->setHistory(id, trail);
    }
    cv::Mat target(1000, 500, CV_8UC3);
    std::size_t allocations = 0;
    for (auto _ : state) {
        const std::size_t before = util_test::allocationsOnThisThread();
        api_visualization_helpers::plotPoses(target, &output, *history, false);
        allocations += util_test::allocationsOnThisThread() - before;
        benchmark::DoNotOptimize(target.data);
    }
    state.counters["allocations"] = benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PoseRender)->Unit(benchmark::kMillisecond);

std::shared_ptr<util::Bitmap> cameraImage(int seed) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::create(1280, 720, 3, util::Bitmap::UINT8);
    cv::randu(bitmap->getMat(), cv::Scalar::all(seed), cv::Scalar::all(200 + seed));
    return bitmap;
}

// A record with the lists a busy stereo frame leaves: 400 features, 300 track
// histories, flow for every feature, 60 visual-update tracks of eight frames,
// 20 epipolar curves, VPS points, detection masks and overlaps; points that
// belong together lie a few pixels apart, as in a tracked sequence. Pairs
// passed as two arguments are drawn second value first, in separate
// statements, so that every compiler fills the same record.
void fillRecord(odometry::FrameVisualization &record) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> x(0.0f, 1280.0f), y(0.0f, 720.0f), step(-6.0f, 6.0f);
    for (int i = 0; i < 400; ++i) {
        tracker::Feature f;
        f.id = i;
        f.cameraIndex[0] = 0;
        f.cameraIndex[1] = i % 3 == 0 ? -1 : 1;
        f.status[0] = 1;
        f.status[1] = i % 3 == 0 ? 0 : 2;
        f.point[0] = {x(random), y(random)};
        f.point[1] = {f.point[0].x - 20.0f, f.point[0].y};
        f.age = std::uint64_t(i % 15);
        tracker::Feature from = f;
        from.point[0].x += step(random);
        from.point[0].y += step(random);
        record.features.push_back(f);
        record.flowFrom.push_back(from);
        record.flowTo.push_back(f);
        record.featureMapPoint.push_back(i % 4 == 0 ? i / 4 : -1);
    }
    // Predictions and map-point projections land a few pixels from the
    // features they belong to, as they do in a tracked sequence.
    record.flowPredictions.resize(2);
    for (int i = 0; i < 400; i += 2) {
        const tracker::Feature::Point &p = record.features[std::size_t(i)].point[0];
        record.flowPredictions[0][i] = {p.x + step(random), p.y + step(random)};
    }
    record.mapPointProjections.resize(2);
    for (int i = 0; i < 100; ++i) {
        for (int c = 0; c < 2; ++c) {
            const tracker::Feature::Point &p = record.features[std::size_t(4 * i)].point[c];
            const float dy = step(random), dx = step(random);
            record.mapPointProjections[std::size_t(c)].emplace_back(p.x + dx, p.y + dy);
        }
    }
    for (int i = 0; i < 300; ++i) {
        auto &track = record.tracks[i];
        track.active = i % 5 != 0;
        const float py = y(random), px = x(random);
        Eigen::Vector2d p(px, py);
        for (int k = 0; k < 12; ++k) {
            track.points.push_back(p);
            const float dy = step(random), dx = step(random);
            p += Eigen::Vector2d(dx, dy);
        }
    }
    for (int i = 0; i < 60; ++i) {
        odometry::FrameVisualization::VisualUpdateTrack track;
        track.used = i % 4 != 0;
        track.kind = i % 3;
        track.stage = std::uint8_t(i % 7 == 0 ? 2 : 0);
        track.frameIndex[0] = 0;
        track.frameIndex[1] = 1;
        // Eight positions along the track, a few pixels apart per frame.
        const float py = y(random), px = x(random);
        Eigen::Vector2d p(px, py);
        for (int o = 0; o < 2; ++o) {
            track.observed[o].resize(16);
            track.projected[o].resize(16);
            for (int k = 0; k < 16; k += 2) {
                const float dy = step(random), dx = step(random);
                p += Eigen::Vector2d(dx, dy);
                track.observed[o](k) = p.x() - 20.0 * o;
                track.observed[o](k + 1) = p.y();
                track.projected[o](k) = track.observed[o](k) + 1.5;
                track.projected[o](k + 1) = track.observed[o](k + 1) - 1.0;
            }
        }
        record.visualUpdateTracks.push_back(track);
    }
    for (int i = 0; i < 20; ++i) {
        record.epipolarFirst.push_back({x(random), y(random)});
        record.epipolarSecond.push_back({record.epipolarFirst.back().x - 30.0f, record.epipolarFirst.back().y});
        std::vector<tracker::Feature::Point> curve;
        for (int k = 0; k < 30; ++k) curve.push_back({record.epipolarSecond.back().x - 10.0f + k, record.epipolarSecond.back().y + 0.1f * k});
        record.epipolarCurves.push_back(curve);
    }
    for (int i = 0; i < 20; ++i) {
        const float py = y(random), px = x(random);
        record.vpsPoints.emplace_back(px, py);
        record.vpsProjectionsA.emplace_back(record.vpsPoints.back() + Eigen::Vector2f(3, 2));
        record.vpsProjectionsB.emplace_back(record.vpsPoints.back() - Eigen::Vector2f(2, 3));
        record.vpsFlags.push_back(i % 5 == 0);
    }
    cv::Mat mask(720, 1280, CV_8UC1, cv::Scalar(1));
    mask(cv::Rect(0, 0, 1280, 40)) = 0;
    // No detection near the tracked features, as the trackers leave it.
    for (int i = 0; i < 400; i += 2) {
        cv::circle(mask, cv::Point(int(record.features[i].point[0].x), int(record.features[i].point[0].y)), 15,
                   cv::Scalar(0), cv::FILLED);
    }
    record.detectionMasks = {mask, mask};
    record.overlaps = std::make_shared<std::vector<tracker::OverlapRect>>();
    record.overlaps->push_back({0, 1, 0.0f, 0.0f, 300.0f, 720.0f});
    record.overlaps->push_back({1, 0, 980.0f, 0.0f, 1280.0f, 720.0f});
    record.segments = {{0, {100, 100}, {400, 120}}, {1, {100, 100}, {400, 120}}};
}

// Renders the filled stereo record at 1280 x 720 with the given switches,
// counting the allocations of each render.
void renderStereoRecord(benchmark::State &state, const api::InternalAPI::DebugParameters &parameters) {
    auto helper = api_visualization_helpers::VisualizationHelper::create(1280, 720, parameters);
    auto record = helper->prepareStereoFrames(cameraImage(0), cameraImage(30));
    fillRecord(*record);
    auto target = helper->createRenderTarget();
    std::size_t allocations = 0;
    for (auto _ : state) {
        const std::size_t before = util_test::allocationsOnThisThread();
        helper->visualize(*record, *target);
        allocations += util_test::allocationsOnThisThread() - before;
        benchmark::DoNotOptimize(target->mutableData());
    }
    state.counters["allocations"] = benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
}

// Argument: the display mode; 1 is the image copy alone, 2 every overlay.
void BM_VideoRender(benchmark::State &state) {
    api::InternalAPI::DebugParameters parameters;
    parameters.visualizationSettings.mode = int(state.range(0));
    parameters.tracker.flowVisualizationMode = 1;
    api::VisualizationSettings &s = parameters.visualizationSettings;
    s.displayCorners = s.displayVisualUpdates = s.displayOverlap = s.displayFeatureDetectionMask = true;
    s.displayTracks = s.displayTracksAll = s.displayFlow = s.displayFlowStatus = true;
    s.displayStereoEpipolarCurves = s.displayVps = true;
    renderStereoRecord(state, parameters);
}
BENCHMARK(BM_VideoRender)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Argument: one overlay alone, in drawing order (overlap, masks, tracks,
// flow, flow status, corners, visual updates, epipolar, VPS): where the time
// of the full render goes, the image copy included in each.
void BM_VideoOverlay(benchmark::State &state) {
    api::InternalAPI::DebugParameters parameters;
    parameters.tracker.flowVisualizationMode = 1;
    api::VisualizationSettings &s = parameters.visualizationSettings;
    bool *const switches[] = {&s.displayOverlap,   &s.displayFeatureDetectionMask, &s.displayTracks,
                              &s.displayFlow,      &s.displayFlowStatus,           &s.displayCorners,
                              &s.displayVisualUpdates, &s.displayStereoEpipolarCurves, &s.displayVps};
    *switches[state.range(0)] = true;
    renderStereoRecord(state, parameters);
}
BENCHMARK(BM_VideoOverlay)->DenseRange(0, 8)->Unit(benchmark::kMillisecond);

void BM_PrepareStereoFrames(benchmark::State &state) {
    api::InternalAPI::DebugParameters parameters;
    auto helper = api_visualization_helpers::VisualizationHelper::create(1280, 720, parameters);
    auto left = cameraImage(0), right = cameraImage(30);
    for (auto _ : state) {
        auto record = helper->prepareStereoFrames(left, right);
        benchmark::DoNotOptimize(record->image.data);
    }
}
BENCHMARK(BM_PrepareStereoFrames)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
