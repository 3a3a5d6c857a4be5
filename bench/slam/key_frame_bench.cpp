// Key-frame creation on rendered 640 x 480 stereo inputs of the synthetic
// room: createKeyFrame with its stereo-track points, ORB detection, stereo
// triangulation and the local-map search, per key frame (median and p99 in
// ms, heap allocations per call beside the map records it adds), on a map
// that grows from empty over 20 inputs; and the same on a map held at 10 key
// frames (the oldest removed after each commit, as culling would) along 60
// inputs, counted over the last 40 (the steady state of a long run). And the
// stereo triangulation of 500 ORB key points beside OpenCV's pyramidal
// Lucas-Kanade flow and cv::triangulatePoints on the same points.

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/video/tracking.hpp>

#include "bench/bench_support.hpp"
#include "bench/malloc_counter.hpp"
#include "parameters/parameters.hpp"
#include "slam/features/descriptors.hpp"
#include "slam/features/frame_set_access.hpp"
#include "slam/keyframes/key_frame_creator.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_records.hpp"
#include "slam/map/test_support.hpp"
#include "slam/keyframes/triangulator.hpp"
#include "tracker/camera/frame.hpp"

namespace {

constexpr int kInputs = 20;

/// The first `count` rendered inputs of the handheld run.
struct Inputs {
    slam_test::SyntheticInputs synthetic;
    std::vector<std::shared_ptr<slam::Slam::Input>> list;

    explicit Inputs(int count = kInputs) {
        synthetic.render = true;
        for (int i = 0; i < count; ++i) list.push_back(synthetic.make(i));
    }

    /// The inputs of `first` (rendered once), followed by the next ones up to
    /// `count`.
    Inputs(const Inputs &first, int count) : synthetic(first.synthetic), list(first.list) {
        for (int i = int(list.size()); i < count; ++i) list.push_back(synthetic.make(i));
    }
};

const Inputs &inputs() {
    static const Inputs made;
    return made;
}

void BM_SlamCreateKeyFrameStereo640x480(benchmark::State &state) {
    const Inputs &in = inputs();
    int nextMapPointId = 1;
    std::unique_ptr<slam::Map> map;
    std::unique_ptr<slam::KeyFrameCreator> creator;
    std::vector<double> milliseconds;
    milliseconds.reserve(100000);
    std::size_t records = 0, calls = 0, next = kInputs;
    const auto restart = [&] {
        nextMapPointId = 1;
        map = slam::Map::create();
        creator = slam::KeyFrameCreator::create(nextMapPointId, *in.list[0]->frameSet, in.synthetic.parameters,
                                                nullptr);
        next = 0;
    };
    // One warm pass so that every list has its size.
    restart();
    for (const auto &input : in.list) {
        creator->createKeyFrame(*map, *input, false);
        map->commitPendingKeyFrame();
        creator->endFrame();
    }
    next = kInputs;
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        if (next == kInputs) {
            state.PauseTiming();
            restart();
            state.ResumeTiming();
        }
        const slam::Map::TableSizes before = map->tableSizes();
        const std::size_t pointsBefore = map->mapPointCount();
        const auto start = std::chrono::steady_clock::now();
        creator->createKeyFrame(*map, *in.list[next++], false);
        map->commitPendingKeyFrame();
        creator->endFrame();
        milliseconds.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        const slam::Map::TableSizes after = map->tableSizes();
        records += (map->mapPointCount() - std::min(map->mapPointCount(), pointsBefore)) +
                   (after.observations - std::min(after.observations, before.observations));
        ++calls;
    }
    state.counters["median_ms"] = bench::percentile(milliseconds, 0.5);
    state.counters["p99_ms"] = bench::percentile(milliseconds, 0.99);
    state.counters["new_records_per_call"] = double(records) / double(std::max<std::size_t>(calls, 1));
}
BENCHMARK(BM_SlamCreateKeyFrameStereo640x480)->Unit(benchmark::kMillisecond);

constexpr int kSteadyWarmInputs = 20;
constexpr std::size_t kSteadyKeyFrames = 10;

/// The steady map's inputs: 60, or in the suite's smoke run 24, which count
/// four key frames after the warm-up (the map has been held at its 10 key
/// frames, removing the oldest after each commit, since the 11th input).
int steadyInputs() { return bench::smokeRun() ? kSteadyWarmInputs + 4 : 60; }

void BM_SlamCreateKeyFrameStereoSteadyMap(benchmark::State &state) {
    const int kSteadyInputs = steadyInputs();
    static const Inputs in(inputs(), kSteadyInputs);
    std::size_t allocations = 0, calls = 0, records = 0;
    std::vector<double> milliseconds;
    for (auto _ : state) {
        int nextMapPointId = 1;
        std::unique_ptr<slam::Map> map = slam::Map::create();
        std::unique_ptr<slam::KeyFrameCreator> creator =
            slam::KeyFrameCreator::create(nextMapPointId, *in.list[0]->frameSet, in.synthetic.parameters, nullptr);
        for (int i = 0; i < kSteadyInputs; ++i) {
            const bool counted = i >= kSteadyWarmInputs;
            const slam::Map::TableSizes before = map->tableSizes();
            const std::size_t pointsBefore = map->mapPointCount();
            const std::size_t mallocs = bench::mallocCalls();
            const auto start = std::chrono::steady_clock::now();
            creator->createKeyFrame(*map, *in.list[std::size_t(i)], false);
            map->commitPendingKeyFrame();
            creator->endFrame();
            if (map->keyFrameCount() > kSteadyKeyFrames) map->removeKeyFrame(map->keyFrames().begin()->id, false);
            if (!counted) continue;
            milliseconds.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            allocations += bench::mallocCalls() - mallocs;
            const slam::Map::TableSizes after = map->tableSizes();
            records += (map->mapPointCount() - std::min(map->mapPointCount(), pointsBefore)) +
                       (after.observations - std::min(after.observations, before.observations));
            ++calls;
        }
    }
    state.counters["allocs_per_call"] = double(allocations) / double(std::max<std::size_t>(calls, 1));
    state.counters["median_ms"] = bench::percentile(milliseconds, 0.5);
    state.counters["p99_ms"] = bench::percentile(milliseconds, 0.99);
    state.counters["net_new_records_per_call"] = double(records) / double(std::max<std::size_t>(calls, 1));
}
BENCHMARK(BM_SlamCreateKeyFrameStereoSteadyMap)->Unit(benchmark::kMillisecond)->Iterations(1);

/// 500 ORB key points of the first input and a map with its cameras.
struct Triangulation {
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::vector<slam::MultiLevelKeyPoint> keyPoints;
    slam::KeyFrame *keyFrame = nullptr;

    Triangulation() {
        const Inputs &in = inputs();
        odometry::Parameters parameters = in.synthetic.parameters;
        parameters.slam.orbFeatureCount = 500;
        const tracker::FrameSet &set = *in.list[0]->frameSet;
        std::vector<tracker::Frame *> frames;
        set.getTrackerFrames(frames);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            slam::Camera &camera = map->addCamera(int(i));
            camera.id = int(i);
            camera.model = slam::Camera::Model::createWrapped(parameters.slam, frames[i]->camera);
            camera.pose = util::SE3::fromMatrix(frames[i]->getImuToCamera() *
                                                util::inverseTransform(frames[0]->getImuToCamera()));
        }
        auto descriptors = slam::Descriptors::create(parameters.slam);
        auto detector = descriptors->createDetector(640, 480, parameters.tracker);
        detector->detect(*slam::frameSetImageView(set, 0, frames), keyPoints);
        keyPoints.resize(std::min<std::size_t>(keyPoints.size(), 500));
        keyFrame = &map->addKeyFrame(1);
    }
};

void BM_SlamTriangulateMatches500(benchmark::State &state) {
    const Inputs &in = inputs();
    Triangulation t;
    const tracker::FrameSet &set = *in.list[0]->frameSet;
    int nextId = 1;
    auto triangulator = slam::Triangulator::create(set, nextId, in.synthetic.parameters);
    std::vector<slam::MultiLevelKeyPoint> keyPoints, outside;
    std::vector<int> ids;
    std::size_t made = 0;
    slam::IdSet created;
    const auto once = [&] {
        keyPoints = t.keyPoints;
        made = triangulator->triangulateMatches(*t.map, set, t.map->camera(0), t.map->camera(1), 400.0f, keyPoints,
                                                outside, ids, *t.keyFrame);
    };
    once();
    for (auto _ : state) {
        once();
        // Drop this round's points so that the map stays the same size.
        state.PauseTiming();
        created.clear();
        created.insert(ids.begin(), ids.end());
        t.map->removeMapPoints(created, true);
        state.ResumeTiming();
    }
    state.counters["key_points"] = double(t.keyPoints.size());
    state.counters["points"] = double(made);
}
BENCHMARK(BM_SlamTriangulateMatches500)->Unit(benchmark::kMicrosecond);

void BM_CvOpticalFlowAndTriangulatePoints500(benchmark::State &state) {
    cv::setNumThreads(1);
    const Inputs &in = inputs();
    Triangulation t;
    const tracker::FrameSet &set = *in.list[0]->frameSet;
    std::vector<tracker::Frame *> frames;
    const cv::Mat left = *slam::frameSetImageView(set, 0, frames);
    const cv::Mat right = *slam::frameSetImageView(set, 1, frames);
    std::vector<cv::Point2f> points0, points1;
    for (const auto &k : t.keyPoints) points0.emplace_back(k.position.x(), k.position.y());
    std::vector<unsigned char> status;
    std::vector<float> error;
    // Pinhole f = 400 at the image centre; camera 1 is 0.1 m along camera 0's x.
    const double c[] = {400, 0, 319.5, 0, 400, 239.5, 0, 0, 1};
    const cv::Matx33d k(c);
    cv::Matx34d p0 = cv::Matx34d::zeros(), p1 = cv::Matx34d::zeros();
    for (int r = 0; r < 3; ++r) {
        for (int col = 0; col < 3; ++col) p0(r, col) = p1(r, col) = k(r, col);
    }
    p1(0, 3) = -400 * 0.1;
    cv::Mat points4;
    for (auto _ : state) {
        cv::calcOpticalFlowPyrLK(left, right, points0, points1, status, error, cv::Size(21, 21), 3);
        cv::triangulatePoints(p0, p1, points0, points1, points4);
        benchmark::DoNotOptimize(points4.data);
    }
    state.counters["key_points"] = double(points0.size());
}
BENCHMARK(BM_CvOpticalFlowAndTriangulatePoints500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
