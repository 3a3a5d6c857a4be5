// The synchronous SLAM pipeline on rendered 640 x 480 stereo inputs of the
// synthetic room (every 8th frame at 20 Hz along a handheld path, ORB map
// points, local bundle adjustment on): SyncSlam::process latency per input,
// p50, p95 and max in ms over 60 inputs. The odometry waits at most
// waitForResultsFrames = 4 frames at 30 Hz (133 ms) for a result.

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/output_processor.hpp"
#include "slam/sync_slam.hpp"
#include "slam/test_support.hpp"

namespace {

constexpr int kInputs = 60;

struct Inputs {
    slam_test::SyntheticInputs synthetic;
    std::vector<std::shared_ptr<slam::Slam::Input>> list;

    Inputs() {
        synthetic.render = true;
        synthetic.framesPerInput = 8;
        synthetic.trailLength = 10;
        synthetic.parameters.slam.localBundleAdjustmentEnabled = true;
        for (int i = 0; i < kInputs; ++i) list.push_back(synthetic.make(i));
    }
};

const Inputs &inputs() {
    static const Inputs made;
    return made;
}

double percentile(std::vector<double> values, double q) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(q * double(values.size())))];
}

void BM_SyncSlamProcessRoom640x480(benchmark::State &state) {
    const Inputs &in = inputs();
    std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create(4, 4, false, true);
    std::vector<double> milliseconds;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<slam::SyncSlam> slam =
            slam::SyncSlam::create(in.synthetic.parameters, *in.list.front(), *processor, nullptr);
        slam::Slam::Result result;
        state.ResumeTiming();
        for (const auto &input : in.list) {
            const auto start = std::chrono::steady_clock::now();
            slam->process(*input, result);
            milliseconds.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        state.PauseTiming();
        slam.reset();
        state.ResumeTiming();
    }
    state.counters["p50_ms"] = percentile(milliseconds, 0.5);
    state.counters["p95_ms"] = percentile(milliseconds, 0.95);
    state.counters["max_ms"] = percentile(milliseconds, 1.0);
}
BENCHMARK(BM_SyncSlamProcessRoom640x480)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
