// The visual front end on rendered 640 x 480 frames, one core (OpenCV limited
// to one thread): image pyramid + FAST corners (200, spaced) + pyramidal
// Lucas-Kanade flow of 200 points, beside the same pipeline written directly
// against OpenCV (buildOpticalFlowPyramid + FAST + calcOpticalFlowPyrLK, same
// settings, buffers reused across calls). Also the parts alone and the whole
// bitmap-image road (grey copy, pyramid, detection with sub-pixel refinement,
// flow). Counters: heap allocations per call through operator new (OpenCV's
// own matrix buffers use malloc and are not counted).
//
// On a busy machine compare runs made with
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=8.

#include <algorithm>
#include <cstddef>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/features2d.hpp>
#include <opencv2/video/tracking.hpp>

#include "parameters/parameters.hpp"
#include "testing/world.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/image_factory.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"
#include "util/counting_new.hpp"


namespace {

// kCorners is both the target count of the Lumorix detector and the cap on the OpenCV corners, so
// the two sides track lists of comparable length. kSpacing goes to the Lumorix detection calls
// only; on the OpenCV side the count alone limits the corners.
constexpr int kWidth = 640, kHeight = 480, kCorners = 200, kSpacing = 20;

// Two views of one rendered scene, each held both as a grey matrix and as a bitmap made from that
// matrix, so benchmarks fed with either form see the same picture.
struct Frames {
    Frames() {
        camera = synthetic::makeCamera(synthetic::pinholeIntrinsics(kWidth, kHeight, 400), kWidth, kHeight);
        const synthetic::Scene scene = synthetic::Scene::room();
        synthetic::Renderer renderer(scene, camera);
        const util::SE3 pose = synthetic::lookAt({0, 0, 1.4}, {3, 1, 1.2});
        // A small step, about 0.024 long with a turn of 0.01 rad (0.57 degrees), so that the
        // corners of one view can be found again in the other by optical flow.
        const util::SE3 moved(Eigen::Vector3d(0.02, -0.01, 0.01),
                              Eigen::Quaterniond(Eigen::AngleAxisd(0.01, Eigen::Vector3d::UnitY())));
        frames[0] = renderer.renderGrey(pose);
        frames[1] = renderer.renderGrey(pose * moved);
        for (int i = 0; i < 2; ++i) bitmaps[i] = synthetic::toBitmap(frames[i]);
    }
    std::shared_ptr<const tracker::Camera> camera;
    cv::Mat frames[2];
    std::shared_ptr<util::Bitmap> bitmaps[2];
};

// Rendered on the first call and kept until the program ends. The benchmarks share this one object
// and only read it.
const Frames &frames() {
    static const Frames f;
    return f;
}

// Default settings apart from the corner count. The OpenCV benchmarks take their window, depth,
// thresholds and stopping rule from here too, so a changed default moves both sides together.
odometry::Parameters parameters() {
    odometry::Parameters p;
    p.tracker.targetFeatureCount = kCorners;
    return p;
}

// Call it after the timed loop, when the iteration count is final, with the value read just before
// the loop. Buffer growth inside the loop is averaged in: one single allocation over 1000
// iterations shows as 0.001, one in every iteration as 1.
void reportAllocations(benchmark::State &state, std::size_t before) {
    state.counters["allocs/call"] = benchmark::Counter(double(util_test::allocationsOnThisThread() - before) / double(state.iterations()));
}

/// Pyramid of the new frame, detection in it, flow of the previous frame's corners.
void BM_LumorixPyramidFastFlow(benchmark::State &state) {
    // The limit is global to OpenCV. Each benchmark sets it itself, so it also holds when a filter
    // selects just one of them.
    cv::setNumThreads(1);
    const Frames &f = frames();
    const odometry::Parameters p = parameters();
    auto pyramids = tracker::ImagePyramid::Factory::build(p.tracker);
    auto detector = tracker::FeatureDetector::build(kWidth, kHeight, p.tracker, nullptr, 0);
    auto flow = tracker::OpticalFlow::build(p.tracker);
    std::shared_ptr<tracker::ImagePyramid> previous = pyramids->buildPyramid(f.frames[0]);
    std::vector<cv::Point2f> corners, points;
    std::vector<int> statuses;
    // Frame 0 supplies the first source corners, which is why the loop starts with index 1.
    detector->detect(*f.bitmaps[0], corners, {}, kSpacing, nullptr);
    int index = 1;
    const std::size_t before = util_test::allocationsOnThisThread();
    for (auto _ : state) {
        std::shared_ptr<tracker::ImagePyramid> current = pyramids->buildPyramid(f.frames[index]);
        // The flow has to come before the detection: it starts from the previous frame's corners,
        // and the detection then takes the same vector for the new frame's.
        flow->flow(*previous, *current, corners, points, statuses, false, 0);
        detector->detect(*f.bitmaps[index], corners, {}, kSpacing, nullptr);
        previous = std::move(current);
        // Flips between 0 and 1, so the flow runs from frame 0 to 1, then from 1 to 0, and every
        // iteration has real motion to follow.
        index ^= 1;
    }
    reportAllocations(state, before);
}

// The two pyramid slots take turns. With index 1 the loop rebuilds slot 1 and tracks from slot 0;
// with index 0 it is the reverse. The slot being overwritten is thus never the source of that
// iteration's flow, and its matrices can be reused.
void BM_OpenCvPyramidFastFlow(benchmark::State &state) {
    cv::setNumThreads(1);
    const Frames &f = frames();
    const odometry::TrackerParameters t = parameters().tracker;
    const cv::Size window(t.opticalFlowWindowSize, t.opticalFlowWindowSize);
    // With both flags set, the search for a point ends at whichever limit is reached first, the
    // iteration count or the epsilon.
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, t.opticalFlowMaxIterations,
                                    t.opticalFlowEpsilon);
    std::vector<cv::Mat> pyramid[2];
    std::vector<cv::KeyPoint> keypoints;
    std::vector<cv::Point2f> corners, points;
    std::vector<uchar> found;
    std::vector<float> errors;
    auto detect = [&](const cv::Mat &image) {
        cv::FAST(image, keypoints, t.fastThreshold, true);
        // Keeps the strongest responses. Keypoints that tie with the last one kept stay as well,
        // so slightly more than kCorners can remain.
        cv::KeyPointsFilter::retainBest(keypoints, kCorners);
        cv::KeyPoint::convert(keypoints, corners);
    };
    // The window must be no smaller than the one given to the flow call, because it sets the
    // border padding of the levels. Derivative images are built here by default, so their cost
    // counts as pyramid time, not flow time.
    cv::buildOpticalFlowPyramid(f.frames[0], pyramid[0], window, t.opticalFlowPyramidLevels);
    detect(f.frames[0]);
    int index = 1;
    const std::size_t before = util_test::allocationsOnThisThread();
    for (auto _ : state) {
        cv::buildOpticalFlowPyramid(f.frames[index], pyramid[index], window, t.opticalFlowPyramidLevels);
        cv::calcOpticalFlowPyrLK(pyramid[index ^ 1], pyramid[index], corners, points, found, errors, window,
                                 t.opticalFlowPyramidLevels, criteria, 0, t.opticalFlowMinEigenThreshold);
        detect(f.frames[index]);
        index ^= 1;
    }
    reportAllocations(state, before);
}

void BM_LumorixPyramid(benchmark::State &state) {
    cv::setNumThreads(1);
    const odometry::Parameters p = parameters();
    auto pyramids = tracker::ImagePyramid::Factory::build(p.tracker);
    // The result is dropped at once; the call is there so that first-use allocations fall before
    // the count starts.
    pyramids->buildPyramid(frames().frames[0]);
    const std::size_t before = util_test::allocationsOnThisThread();
    for (auto _ : state) benchmark::DoNotOptimize(pyramids->buildPyramid(frames().frames[0]).get());
    reportAllocations(state, before);
}

void BM_LumorixFastDetection(benchmark::State &state) {
    cv::setNumThreads(1);
    const odometry::Parameters p = parameters();
    auto detector = tracker::FeatureDetector::build(kWidth, kHeight, p.tracker, nullptr, 0);
    std::vector<cv::Point2f> corners, existing;
    // These corners go to a vector of their own, so the timed calls get the same existing points
    // every time while corners is rewritten.
    detector->detect(*frames().bitmaps[0], existing, {}, kSpacing, nullptr);
    existing.resize(100);  // half the tracks alive: their squares are masked
    detector->detect(*frames().bitmaps[0], corners, existing, kSpacing, nullptr);
    const std::size_t before = util_test::allocationsOnThisThread();
    for (auto _ : state) detector->detect(*frames().bitmaps[0], corners, existing, kSpacing, nullptr);
    reportAllocations(state, before);
}

// Both pyramids and the corners are fixed before timing, and the results are not fed back, so each
// iteration solves the same problem.
void BM_LumorixFlow200(benchmark::State &state) {
    cv::setNumThreads(1);
    const odometry::Parameters p = parameters();
    auto pyramids = tracker::ImagePyramid::Factory::build(p.tracker);
    auto detector = tracker::FeatureDetector::build(kWidth, kHeight, p.tracker, nullptr, 0);
    auto flow = tracker::OpticalFlow::build(p.tracker);
    const auto a = pyramids->buildPyramid(frames().frames[0]), b = pyramids->buildPyramid(frames().frames[1]);
    std::vector<cv::Point2f> corners, points;
    std::vector<int> statuses;
    detector->detect(*frames().bitmaps[0], corners, {}, kSpacing, nullptr);
    // An untimed first run, so that points and statuses already have their size when counting
    // starts.
    flow->flow(*a, *b, corners, points, statuses, false, 0);
    const std::size_t before = util_test::allocationsOnThisThread();
    for (auto _ : state) flow->flow(*a, *b, corners, points, statuses, false, 0);
    reportAllocations(state, before);
}

/// The bitmap-image road per frame: grey copy into a pooled bitmap, pyramid,
/// flow of the previous image's corners, detection with sub-pixel refinement.
void BM_LumorixBitmapImageRoad(benchmark::State &state) {
    cv::setNumThreads(1);
    const Frames &f = frames();
    const odometry::Parameters p = parameters();
    auto factory = tracker::Image::Factory::build(p);
    const std::vector<Eigen::Matrix4d> transforms = {Eigen::Matrix4d::Identity()};
    std::shared_ptr<tracker::Image> previous = factory->createMono(*f.bitmaps[0], f.camera, 0, transforms);
    std::vector<cv::Point2f> corners, points;
    std::vector<int> statuses;
    previous->detectFeatures({}, kSpacing, corners, nullptr);
    int index = 1;
    const std::size_t before = util_test::allocationsOnThisThread();
    for (auto _ : state) {
        std::shared_ptr<tracker::Image> current = factory->createMono(*f.bitmaps[index], f.camera, 0, transforms);
        // Tracking reads the corners found in the previous image, so it must precede the
        // detection, which reuses that vector. The detection in turn needs the tracked points as
        // its first argument.
        current->trackFeatures(*previous, corners, points, statuses, false, 0);
        current->detectFeatures(points, kSpacing, corners, nullptr);
        // The previous image has to stay alive until its tracking is done; only here is it
        // released and replaced by the current one.
        previous = std::move(current);
        index ^= 1;
    }
    reportAllocations(state, before);
}

// The same three calls as the detection in the OpenCV pipeline, repeated on frame 0 with no
// existing points to mask.
void BM_OpenCvFastDetection(benchmark::State &state) {
    cv::setNumThreads(1);
    const odometry::TrackerParameters t = parameters().tracker;
    std::vector<cv::KeyPoint> keypoints;
    std::vector<cv::Point2f> corners;
    const std::size_t before = util_test::allocationsOnThisThread();
    for (auto _ : state) {
        cv::FAST(frames().frames[0], keypoints, t.fastThreshold, true);
        cv::KeyPointsFilter::retainBest(keypoints, kCorners);
        cv::KeyPoint::convert(keypoints, corners);
    }
    // The count left by the last iteration after the cap, so it shows when the image yields fewer
    // than kCorners.
    state.counters["keypoints"] = double(keypoints.size());
    reportAllocations(state, before);
}

}  // namespace

// Results are listed in this order unless interleaving is on, which puts the whole pipelines and
// the two detections next to their OpenCV counterparts.
BENCHMARK(BM_LumorixPyramidFastFlow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvPyramidFastFlow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LumorixPyramid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LumorixFastDetection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvFastDetection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LumorixFlow200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LumorixBitmapImageRoad)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
