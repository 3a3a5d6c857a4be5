// Stereo depth of a rendered 640 x 480 pair: the system's block matcher and
// depth attachment beside OpenCV's StereoBM called directly with the same
// settings. Each benchmark runs with OpenCV limited to one thread (the
// per-core cost) and with its default thread count. Counters: heap
// allocations per call. On a busy machine compare runs made with
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=8.

#include <cstddef>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "testing/world.hpp"
#include "tracker/camera/depth_frame.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/stereo_disparity.hpp"
#include "util/counting_new.hpp"


namespace {

// Renders one fixed stereo pair of a synthetic room and times three uses of it: the tracker's
// disparity matcher, StereoBM called directly, and depth attachment followed by point cloud
// extraction. pair() builds the images on first use and the benchmarks then share them read-only,
// so rendering stays outside the timed loops. Each benchmark sets the OpenCV thread count, runs
// its work before the loop to fill buffers, and only then takes the allocation count that
// reportAllocations turns into a per-call average.
constexpr int kWidth = 640, kHeight = 480;
constexpr double kFocal = 500, kBaseline = 0.1;

struct Pair {
    Pair() {
        const auto intrinsics = synthetic::pinholeIntrinsics(kWidth, kHeight, kFocal);
        camera = synthetic::makeCamera(intrinsics, kWidth, kHeight);
        const synthetic::Scene scene = synthetic::Scene::room();
        synthetic::Renderer renderer(scene, camera);
        const util::SE3 leftPose = synthetic::lookAt({0, 0, 1.4}, {3, 1, 1.2});
        Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
        // The shift is multiplied on the right of the pose below, so it acts along the left
        // camera's own x axis. Both views keep one orientation and their image rows stay aligned,
        // as matching along rows requires.
        shift(0, 3) = kBaseline;
        left = synthetic::toBitmap(renderer.renderGrey(leftPose));
        right = synthetic::toBitmap(renderer.renderGrey(util::SE3::fromMatrix(leftPose.matrix() * shift)));
        // Q takes (x, y, disparity, 1) to a homogeneous point, giving depth = focal * baseline /
        // disparity. A disparity of 10 px yields z = 500 and w = 10 / 0.1 = 100, hence depth 5.
        Q = Eigen::Matrix4d::Zero();
        Q(0, 0) = Q(1, 1) = 1;
        Q(0, 3) = -intrinsics.principalPointX;
        Q(1, 3) = -intrinsics.principalPointY;
        Q(2, 3) = kFocal;
        Q(3, 2) = 1 / kBaseline;
    }
    std::shared_ptr<const tracker::Camera> camera;
    std::shared_ptr<util::Bitmap> left, right;
    Eigen::Matrix4d Q;
};

const Pair &pair() {
    static const Pair p;
    return p;
}

// The OpenCV setting is process-wide, so each benchmark must apply its own. Argument 1 means one
// thread; argument 0 passes -1, which restores OpenCV's default.
void setThreads(const benchmark::State &state) { cv::setNumThreads(state.range(0) == 1 ? 1 : -1); }

// Call after the timed loop, when iterations() holds the full count.
void reportAllocations(benchmark::State &state, std::size_t before) {
    state.counters["allocs/call"] =
        benchmark::Counter(double(util_test::allocationsOnThisThread() - before) / double(state.iterations()));
}

void BM_StereoDisparityCompute(benchmark::State &state) {
    setThreads(state);
    const Pair &p = pair();
    auto stereo = tracker::StereoDisparity::build(kWidth, kHeight, p.Q);
    stereo->compute(*p.left, *p.right);  // matcher and first pooled map
    const std::size_t before = util_test::allocationsOnThisThread();
    for (auto _ : state) {
        std::shared_ptr<util::Bitmap> d = stereo->compute(*p.left, *p.right);
        benchmark::DoNotOptimize(d.get());
    }
    reportAllocations(state, before);
}

void BM_OpenCvStereoBM(benchmark::State &state) {
    setThreads(state);
    const Pair &p = pair();
    // Searches 64 disparities, 0 to 63, with 21 x 21 blocks. With depth = 50 / disparity, the
    // nearest measurable depth is about 0.8.
    cv::Ptr<cv::StereoBM> matcher = cv::StereoBM::create(64, 21);
    matcher->setSpeckleWindowSize(500);
    matcher->setSpeckleRange(10);
    cv::Mat disparity;
    matcher->compute(p.left->getMat(), p.right->getMat(), disparity);
    const std::size_t before = util_test::allocationsOnThisThread();
    for (auto _ : state) {
        matcher->compute(p.left->getMat(), p.right->getMat(), disparity);
        benchmark::DoNotOptimize(disparity.data);
    }
    reportAllocations(state, before);
}

/// Stereo depth as the odometry attaches it to a frame set, then its point
/// cloud (every fifth pixel).
void BM_AttachStereoDepthAndPointCloud(benchmark::State &state) {
    setThreads(state);
    const Pair &p = pair();
    odometry::Parameters parameters;
    auto factory = tracker::DepthFrameFactory::build(parameters);
    tracker::FrameCameraInfo records[2];
    records[0].imuToCamera.setIdentity();
    records[1].imuToCamera.setIdentity();
    // A point at x in the first camera's frame lies at x - 0.1 in the second's, the inverse of the
    // +0.1 shift used to render the right image.
    records[1].imuToCamera(0, 3) = -kBaseline;
    std::unique_ptr<tracker::Frame> frames[2] = {tracker::Frame::create(), tracker::Frame::create()};
    for (int i = 0; i < 2; ++i) {
        frames[i]->camera = p.camera;
        frames[i]->setCameraInfo(&records[i]);
    }
    frames[0]->bitmap = p.left;
    frames[1]->bitmap = p.right;
    frames[0]->disparityToDepth = p.Q;
    std::vector<tracker::Frame *> list = {frames[0].get(), frames[1].get()};
    std::size_t points = 0;
    const auto once = [&] {
        // Drops the frame's hold on the previous result, so that each pass attaches a new depth
        // frame.
        frames[0]->depthFrame.reset();
        factory->attachStereoDepth(list);
        points = frames[0]->depthFrame->getPointCloud()->size();
    };
    // Every pooled depth frame and disparity map once.
    for (int i = 0; i < 10; ++i) once();
    const std::size_t before = util_test::allocationsOnThisThread();
    for (auto _ : state) once();
    reportAllocations(state, before);
    state.counters["points"] = double(points);
}

BENCHMARK(BM_StereoDisparityCompute)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvStereoBM)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttachStereoDepthAndPointCloud)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
