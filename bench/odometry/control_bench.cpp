// The odometry control end to end on pre-rendered 640 x 480 stereo frames of
// the synthetic room (handheld motion, exact 200 Hz IMU), at 20 and 30 frames
// per second, one core: OpenCV limited to one thread and no "vio" thread, so
// every sample is processed in the feeding thread. One benchmark iteration is
// one frame: the frame set and the IMU samples up to the next frame go in
// through the control's input operations; the real tracker, filter and visual
// update run.
// Counters: median and p99 CPU ms per frame (this thread's CPU clock), heap
// allocations per frame after warm-up (operator new; OpenCV's matrix buffers
// use malloc and are not counted). The first seconds (rest and filter start)
// are the warm-up and are not measured.

#include <time.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "bench/bench_support.hpp"
#include "odometry/session/control.hpp"
#include "odometry/session/vio_test_support.hpp"
#include "odometry/tracks/output.hpp"
#include "parameters/parameters.hpp"
#include "testing/world.hpp"
#include "tracker/camera/frame_set.hpp"
#include "tracker/tracker_test_support.hpp"
#include "util/counting_new.hpp"
#include "util/thread.hpp"

namespace {

constexpr double kImuRate = 200.0;
constexpr double kWarmUp = 3.0;

/// The seconds before the measured frames. The suite's smoke run measures one
/// frame after 2.5 s: the motion starts at 1 s and the filter's pose trail is
/// full (20 frames) from about 2.1 s on at either rate, so that frame takes
/// the steady state's paths; its frames (most of its time) end 0.25 s later.
double warmUp() { return bench::smokeRun() ? 2.5 : kWarmUp; }

/// Frame sets and IMU samples of one run, made before anything is measured.
struct Run {
    Run(double frameRate, double duration) {
        cv::setNumThreads(1);
        parameters.odometry.vioThread = false;
        parameters.odometry.frameQueueSize = 0;
        odometry_test::SequenceOptions options;
        options.duration = duration;
        options.restDuration = 1.0;
        const synthetic::Trajectory motion = odometry_test::SyntheticSequence::motion(options);
        const synthetic::Rig rig = odometry_test::stereoRig();
        const synthetic::Scene scene = synthetic::Scene::room();
        synthetic::Renderer renderers[2] = {{scene, rig.cameras[0].camera}, {scene, rig.cameras[1].camera}};
        imu = synthetic::simulateImu(motion, 0.0, duration + 0.1, kImuRate);
        times = synthetic::sampleTimes(0.0, duration, frameRate);
        std::shared_ptr<tracker::FrameSetConfig> config;
        synthetic::RenderResult result;
        for (std::size_t f = 0; f < times.size(); ++f) {
            auto set = std::make_shared<tracker::FrameSet>();
            tracker::test::prepareRigFrames(*set, rig);
            for (int c = 0; c < 2; ++c) {
                synthetic::RenderOptions o = rig.renderOptions(c);
                o.noiseStd = 1.0;
                o.noiseSeed = std::uint64_t(2 * f + std::size_t(c) + 1);
                renderers[c].render(rig.poseAt(motion, c, times[f]), o, result);
                set->frames[std::size_t(c)]->bitmap = synthetic::toBitmap(result.image);
            }
            config = tracker::test::configureRigSet(*set, rig, parameters, config);
            set->time = times[f];
            set->tag = int(f);
            sets.push_back(set);
        }
    }

    odometry::Parameters parameters;
    std::vector<synthetic::ImuSample> imu;
    std::vector<double> times;
    std::vector<std::shared_ptr<tracker::FrameSet>> sets;
};

void runControl(benchmark::State &state, double frameRate) {
    const double duration = bench::smokeRun() ? warmUp() + 0.25 : 12.0;
    Run run(frameRate, duration);
    int delivered = 0;
    auto control = odometry::Control::build(
        run.parameters, [&delivered](const odometry::Output &) { ++delivered; }, nullptr);
    std::size_t nextImu = 0;
    std::size_t nextFrame = 0;
    // One frame: its set, then the IMU samples up to the next frame's time.
    auto step = [&] {
        control->addFrames(run.sets[nextFrame]);
        const double until = nextFrame + 1 < run.times.size() ? run.times[nextFrame + 1] : 1e9;
        for (; nextImu < run.imu.size() && run.imu[nextImu].time < until; ++nextImu) {
            control->addGyro(run.imu[nextImu].time, run.imu[nextImu].gyroscope);
            control->addAcc(run.imu[nextImu].time, run.imu[nextImu].accelerometer);
        }
        // Sets the caller no longer holds go back (with their pooled image
        // pyramids), as the SDK's frame pools do.
        if (nextFrame >= 3) run.sets[nextFrame - 3].reset();
        ++nextFrame;
    };
    while (run.times[nextFrame] < warmUp()) step();
    const std::size_t warm = nextFrame;

    std::vector<double> ms;
    const std::size_t allocationsBefore = util_test::allocationsOnThisThread();
    for (auto _ : state) {
        if (nextFrame >= run.sets.size()) {
            state.SkipWithError("out of frames");
            break;
        }
        const double start = 1e3 * util::cpuSeconds();
        step();
        ms.push_back(1e3 * util::cpuSeconds() - start);
    }
    const double frames = double(nextFrame - warm);
    state.counters["allocs_per_frame"] =
        double(util_test::allocationsOnThisThread() - allocationsBefore) / std::max(frames, 1.0);
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        state.counters["median_cpu_ms"] = ms[ms.size() / 2];
        state.counters["p99_cpu_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    }
    state.counters["delivered"] = delivered;
}

void BM_ControlStereo20Hz(benchmark::State &state) { runControl(state, 20.0); }
void BM_ControlStereo30Hz(benchmark::State &state) { runControl(state, 30.0); }

int iterations(double frameRate) { return bench::smokeRun() ? 1 : int((12.0 - kWarmUp) * frameRate) - 2; }

BENCHMARK(BM_ControlStereo20Hz)->Iterations(iterations(20.0))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ControlStereo30Hz)->Iterations(iterations(30.0))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
