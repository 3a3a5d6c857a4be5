// Low-latency front end and point clouds.
//
//  - BM_FrontEndImu: one iteration is one 1 kHz IMU sample of handheld motion
//    into the front end, with a back-end output every 33 ms handed over 50 ms
//    late (re-anchoring and re-integrating the samples since) and no
//    triggers: ns per IMU sample.
//  - BM_FrontEndImuAndAnswer: the same with a trigger before every sample, so
//    each sample also answers one (popped): the difference to the above is the
//    cost of an answer. For scale: OpenVINS reports about 0.4 ms of IMU
//    propagation per frame.
//  - BM_LidarToPointCloud: a 32 x 2000 Hesai sweep of the room (every ray
//    hits: 64000 points considered, stride 1), de-skewed along a five-pose
//    trail, with and without normals: ms per sweep.
//  - BM_ColorizeDepthCloud / BM_ProjectPointsOpenCv: colours of a 640 x 480
//    RGB-D frame's depth cloud (every depth pixel), beside cv::projectPoints of
//    the same points.
// Every benchmark reports heap allocations per iteration after a warm-up.

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "bench/bench_support.hpp"
#include "odometry/session/front_end.hpp"
#include "odometry/session/imu_sample_sync.hpp"
#include "odometry/session/lidar_point_cloud.hpp"
#include "odometry/session/lidar_test_support.hpp"
#include "odometry/session/point_cloud_handler.hpp"
#include "odometry/tracks/output.hpp"
#include "parameters/parameters.hpp"
#include "testing/world.hpp"
#include "tracker/camera/depth_frame.hpp"
#include "tracker/camera/frame.hpp"
#include "tracker/camera/frame_set.hpp"
#include "util/counting_new.hpp"

namespace {

// Measures the front end, the lidar cloud and the colouring of a depth cloud on synthetic input.
// Each input is built once in a function-local static, before the timed loop starts, so simulating
// and rendering cost no measured time. The two front-end benchmarks replay one recorded stream
// sample by sample and start it over with a new front end when it runs out. The lidar and
// colouring benchmarks instead repeat one fixed input: a first call sizes the buffers, three more
// are averaged for allocations, and only then does timing begin.
struct FrontEndStream {
    FrontEndStream() {
        const synthetic::Trajectory motion = synthetic::Trajectory::handheld(3);
        for (const synthetic::ImuSample &s : synthetic::simulateImu(motion, 0.0, 60.0, 1000.0)) {
            odometry::ImuSample p;
            // Both sensors carry the same time, so a sample goes straight into the front end with
            // no pairing step.
            p.gyroscopeTime = p.accelerometerTime = s.time;
            p.gyroscope = s.gyroscope;
            p.accelerometer = s.accelerometer;
            imu.push_back(p);
        }
        // The 0.4 ms offset keeps outputs off the millisecond grid of the samples: 0.0004, 0.0334,
        // 0.0664 and so on each fall between two samples.
        for (double t = 0.0004; t < 60.0; t += 0.033) {
            const synthetic::TrajectoryState s = motion.at(t);
            odometry::Output o;
            o.time = t;
            o.setPosition(s.position);
            o.setOrientation(s.orientation());
            o.setVelocity(s.velocity);
            // Every output owns its own vector of 100 default-constructed features, so handing one
            // over carries a payload although the values mean nothing.
            o.pointFeatures = std::make_shared<std::vector<odometry::PointFeature>>(100);
            outputs.push_back(o);
        }
    }
    std::vector<odometry::ImuSample> imu;
    std::vector<odometry::Output> outputs;
};

const FrontEndStream &stream() {
    static const FrontEndStream s;
    return s;
}

// Replays the shared stream, one sample per iteration. Overdue back-end outputs go in first, then
// the optional trigger, then the sample, and finally all the answers are popped.
void runFrontEnd(benchmark::State &state, bool triggers) {
    const FrontEndStream &s = stream();
    odometry::Parameters parameters;
    std::unique_ptr<odometry::FrontEnd> frontEnd;
    std::size_t i = 0, o = 0;
    odometry::Output out;
    std::size_t answers = 0, allocations = 0, measured = 0;
    for (auto _ : state) {
        // True on the first iteration and whenever the samples run out. Sample times then jump
        // back to the start, so the front end is replaced and both indices are reset together.
        if (!frontEnd || i == s.imu.size()) {
            // Building is kept out of the time, and out of the allocation count too, since the
            // counter is first read further down.
            state.PauseTiming();
            frontEnd = odometry::FrontEnd::build(parameters);
            i = o = 0;
            state.ResumeTiming();
        }
        const odometry::ImuSample &sample = s.imu[i];
        // Warm-up: the first second of each pass.
        const bool counted = sample.gyroscopeTime > 1.0;
        const std::size_t before = util_test::allocationsOnThisThread();
        // The output of time 0.0004 is due at 0.0504 and so goes in just before the sample at
        // 0.051. With outputs 33 ms apart, at most one falls due per sample.
        while (o < s.outputs.size() && s.outputs[o].time + 0.05 <= sample.gyroscopeTime) {
            frontEnd->addBackEndOutput(s.outputs[o++], true);
        }
        // Half a millisecond before the sample, so between the previous sample and this one. It is
        // added ahead of the sample that passes its time.
        if (triggers) frontEnd->addTrigger(sample.gyroscopeTime - 0.0005, int(i));
        frontEnd->addImu(sample);
        while (frontEnd->popOutput(out)) ++answers;
        if (counted) {
            allocations += util_test::allocationsOnThisThread() - before;
            ++measured;
        }
        ++i;
    }
    // Answers are averaged over all iterations, warm-up included, whereas allocations are averaged
    // over the counted samples only.
    state.counters["answers_per_sample"] = benchmark::Counter(double(answers) / double(state.iterations()));
    // A short run may never leave the first second; it then reports 0 instead of dividing by zero.
    state.counters["allocs_per_sample"] = measured ? double(allocations) / double(measured) : 0.0;
}

void BM_FrontEndImu(benchmark::State &state) { runFrontEnd(state, false); }
void BM_FrontEndImuAndAnswer(benchmark::State &state) { runFrontEnd(state, true); }

struct Sweep {
    Sweep() {
        const synthetic::Scene scene = synthetic::Scene::room();
        using synthetic::Curve;
        // Three of the six curves vary with time, so points taken at different moments of the
        // sweep need different poses.
        const synthetic::Trajectory motion({Curve::sinusoids(0.2, 0.6, {}), Curve::sinusoids(-0.1, 0.8, {}),
                                            Curve::constant(1.2)},
                                           {Curve::sinusoids(0.3, 0.5, {}), Curve::constant(0.0),
                                            Curve::constant(0.0)});
        sweep = odometry_test::hesaiSweep(scene, motion, Eigen::Matrix4d::Identity(), 1.0);
        adapter = std::make_unique<odometry_test::TrajectoryTrailAdapter>(
            motion, std::vector<double>{0.85, 0.9, 0.95, 1.0, 1.05}, 1.101);
        calibration.model = sweep.sample.model;
    }
    odometry_test::HesaiSweep sweep;
    // A pointer because it can only be made in the constructor body, once the local trajectory
    // exists.
    std::unique_ptr<odometry_test::TrajectoryTrailAdapter> adapter;
    odometry::LidarCalibration calibration;
};

void BM_LidarToPointCloud(benchmark::State &state) {
    static const Sweep sweep;
    odometry::Parameters parameters;
    parameters.odometry.lidarPointStride = 1;
    parameters.tracker.lidarNormalsEnabled = state.range(0) != 0;
    util::PointCloud cloud;
    // Cloud and scratch outlive the calls, so that storage sized by the first sweep can serve the
    // later ones.
    odometry::LidarScratch scratch;
    auto once = [&] {
        odometry::lidarToPointCloud(sweep.sweep.sample, Eigen::Matrix4d::Identity(), cloud, sweep.calibration,
                                    *sweep.adapter, parameters, scratch);
    };
    once();
    const std::size_t before = util_test::allocationsOnThisThread();
    for (int k = 0; k < 3; ++k) once();
    // Dividing as a double keeps rare allocations visible: one in three sweeps shows as 0.33.
    state.counters["allocs_per_sweep"] = double(util_test::allocationsOnThisThread() - before) / 3.0;
    for (auto _ : state) {
        odometry::lidarToPointCloud(sweep.sweep.sample, Eigen::Matrix4d::Identity(), cloud, sweep.calibration,
                                    *sweep.adapter, parameters, scratch);
        benchmark::DoNotOptimize(cloud.positions.data());
    }
    state.counters["points_out"] = double(cloud.size());
}

constexpr int kWidth = 640, kHeight = 480;

struct RgbdFrame {
    RgbdFrame() {
        // Both settings must be in place before the depth frame is created from these parameters
        // below.
        parameters.tracker.colorizeDepthPointCloud = true;
        parameters.tracker.pointCloudStride = 1;
        camera = synthetic::makeCamera(synthetic::pinholeIntrinsics(kWidth, kHeight, 500.0), kWidth, kHeight);
        const synthetic::Scene scene = synthetic::Scene::room();
        synthetic::Renderer renderer(scene, camera);
        synthetic::RenderOptions options;
        options.depth = true;
        options.colour = true;
        synthetic::RenderResult result;
        renderer.render(synthetic::lookAt({0.5, -0.3, 1.4}, {3.0, 1.0, 1.0}), options, result);
        frame = tracker::Frame::create();
        frame->camera = camera;
        frame->bitmap = synthetic::toBitmap(result.image);
        auto depth = tracker::DepthFrame::create(parameters);
        // The scale 1e-4 undoes the factor 1e4 used for the 16-bit image on the next line: a depth
        // of 3.0 is stored as 30000. Depth and colour share one camera.
        depth->set(kWidth, kHeight, 1e-4, 1, camera, camera, nullptr, nullptr);
        depth->setDepthSource(synthetic::toBitmap(synthetic::toDepth16(result.depth, 1e4)), nullptr);
        frame->depthFrame = std::move(depth);
        cloud = frame->depthFrame->getPointCloud();
    }
    odometry::Parameters parameters;
    std::shared_ptr<const tracker::Camera> camera;
    std::unique_ptr<tracker::Frame> frame;
    // Read by the benchmarks for its positions and size; the handler is given only the frame.
    std::shared_ptr<util::PointCloud> cloud;
};

// Not const, because the handler takes mutable frame pointers. Both camera benchmarks use this one
// instance.
RgbdFrame &rgbd() {
    static RgbdFrame r;
    return r;
}

void BM_ColorizeDepthCloud(benchmark::State &state) {
    RgbdFrame &r = rgbd();
    auto handler = odometry::PointCloudHandler::build(r.parameters);
    tracker::FrameSet set;
    // Raw pointers only; the static frame keeps ownership and outlives the benchmark.
    const std::vector<tracker::Frame *> frames = {r.frame.get()};
    handler->colorizeDepthCloud(set, frames);
    const std::size_t before = util_test::allocationsOnThisThread();
    for (int k = 0; k < 3; ++k) handler->colorizeDepthCloud(set, frames);
    state.counters["allocs_per_frame"] = double(util_test::allocationsOnThisThread() - before) / 3.0;
    for (auto _ : state) handler->colorizeDepthCloud(set, frames);
    state.counters["points"] = double(r.cloud->size());
}

void BM_ProjectPointsOpenCv(benchmark::State &state) {
    RgbdFrame &r = rgbd();
    std::vector<cv::Point3f> points;
    // Converted to OpenCV's point type before the loop, so the copy is not timed.
    for (const Eigen::Vector3f &p : r.cloud->positions) points.emplace_back(p.x(), p.y(), p.z());
    // Must stay the same as the intrinsics in RgbdFrame, or the points would be projected through
    // a different camera than the one that made them.
    const api::CameraIntrinsics k = synthetic::pinholeIntrinsics(kWidth, kHeight, 500.0);
    const cv::Matx33d matrix(k.focalLengthX, 0, k.principalPointX, 0, k.focalLengthY, k.principalPointY, 0, 0, 1);
    std::vector<cv::Point2f> pixels;
    for (auto _ : state) {
        // Zero rotation and translation and no distortion leave the plain pinhole projection of
        // points already in camera coordinates.
        cv::projectPoints(points, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), matrix, cv::noArray(), pixels);
        benchmark::DoNotOptimize(pixels.data());
    }
    state.counters["points"] = double(points.size());
}

}  // namespace

BENCHMARK(BM_FrontEndImu);
BENCHMARK(BM_FrontEndImuAndAnswer);
// Registers two runs, normals:0 and normals:1, which share the same static sweep.
BENCHMARK(BM_LidarToPointCloud)->Arg(0)->Arg(1)->ArgName("normals")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColorizeDepthCloud)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectPointsOpenCv)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
