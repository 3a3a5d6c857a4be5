// The synchronous SLAM pipeline on rendered 640 x 480 stereo inputs of the
// synthetic room (every 8th frame at 20 Hz along a handheld path, ORB map
// points, local bundle adjustment on): SyncSlam::process latency per input,
// p50, p95 and max in ms over 60 inputs, and the same per stage from the
// pipeline's profiler (prefix "stage_"). The odometry waits at most
// waitForResultsFrames = 4 frames at 30 Hz (133 ms) for a result.
//
// And resident memory over 2000 blank-image inputs (stereo-track map points
// only) with maxKeyFrames = 50: kB per stored key frame while the map grows,
// then the growth after culling started (should stay flat).
//
// The suite's smoke run (LUMORIX_BENCHMARK_SMOKE) takes the same paths on a
// short cut: 12 inputs once, and 400 memory inputs (the key-frame limit is
// reached after ~50 of them, so culling runs past the 200-input mark).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/output_processor.hpp"
#include "api/slam_mapper_outputs.hpp"
#include "bench/bench_support.hpp"
#include "parameters/parameters.hpp"
#include "slam/pipeline/sync_slam.hpp"
#include "slam/map/test_support.hpp"
#include "util/profiler.hpp"

namespace {

int inputCount() { return bench::smokeRun() ? 12 : 60; }

struct Inputs {
    slam_test::SyntheticInputs synthetic;
    std::vector<std::shared_ptr<slam::Slam::Input>> list;

    Inputs() {
        synthetic.render = true;
        synthetic.framesPerInput = 8;
        synthetic.trailLength = 10;
        synthetic.parameters.slam.localBundleAdjustmentEnabled = true;
        synthetic.parameters.odometry.enableProfiling = true;
        // Tracking and mapping alone: loop closure (on by default) would put a
        // whole-map search and a chain optimisation into some inputs' times.
        synthetic.parameters.slam.loopClosureEnabled = false;
        for (int i = 0; i < inputCount(); ++i) list.push_back(synthetic.make(i));
    }
};

const Inputs &inputs() {
    static const Inputs made;
    return made;
}

void BM_SyncSlamProcessRoom640x480(benchmark::State &state) {
    const Inputs &in = inputs();
    std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create(4, 4, false, true);
    api::ProcessorMapperOutputs mapperOutputs{*processor};
    std::vector<double> milliseconds;
    util::enableGlobalProfilers(true);
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<slam::SyncSlam> slam =
            slam::SyncSlam::create(in.synthetic.parameters, *in.list.front(), mapperOutputs, nullptr);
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
    state.counters["p50_ms"] = bench::percentile(milliseconds, 0.5);
    state.counters["p95_ms"] = bench::percentile(milliseconds, 0.95);
    state.counters["max_ms"] = bench::percentile(milliseconds, 1.0);
    const util::Profiler &stages = *util::globalProfiler(util::GlobalProfiler::SLAM);
    for (const std::string &stage : stages.names()) {
        util::Profiler::Series series;
        stages.series(stage, series);
        std::string name = "stage_" + stage;
        std::replace(name.begin(), name.end(), ' ', '_');
        state.counters[name + "_p50_ms"] = bench::percentile(series.samples, 0.5);
        state.counters[name + "_p95_ms"] = bench::percentile(series.samples, 0.95);
        state.counters[name + "_max_ms"] = bench::percentile(series.samples, 1.0);
    }
    util::disableGlobalProfilers();
}
BENCHMARK(BM_SyncSlamProcessRoom640x480)->Unit(benchmark::kMillisecond)->Apply([](benchmark::internal::Benchmark *b) {
    b->Iterations(bench::smokeRun() ? 1 : 3);
});

double residentKilobytes() {
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1024.0;
}

void BM_SyncSlamResidentMemory(benchmark::State &state) {
    const int kLongRun = bench::smokeRun() ? 400 : 2000;
    constexpr int kMaxKeyFrames = 50;
    for (auto _ : state) {
        slam_test::SyntheticInputs synthetic;
        synthetic.parameters.slam.orbFeatureCount = 0;
        synthetic.parameters.slam.maxKeyFrames = kMaxKeyFrames;
        synthetic.parameters.slam.keyFrameRedundancyDistance = 0.0f;
        synthetic.parameters.slam.loopClosureEnabled = false;
        std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create(4, 4, false, true);
        api::ProcessorMapperOutputs mapperOutputs{*processor};
        std::unique_ptr<slam::SyncSlam> slam;
        slam::Slam::Result result;
        const double start = residentKilobytes();
        double atLimit = 0.0, afterLimit = 0.0;
        int limitInput = -1;
        for (int i = 0; i < kLongRun; ++i) {
            std::shared_ptr<slam::Slam::Input> input = synthetic.make(i);
            if (!slam) slam = slam::SyncSlam::create(synthetic.parameters, *input, mapperOutputs, nullptr);
            slam->process(*input, result);
            if (limitInput < 0 && slam->map().keyFrameCount() >= kMaxKeyFrames) {
                limitInput = i;
                atLimit = residentKilobytes();
                afterLimit = atLimit;
                state.counters["map_points_at_limit"] = double(slam->map().mapPointCount());
            }
            if (limitInput >= 0 && i == limitInput + 200) afterLimit = residentKilobytes();
        }
        const double end = residentKilobytes();
        state.counters["kB_per_key_frame"] = (atLimit - start) / kMaxKeyFrames;
        state.counters["kB_growth_after_limit"] = end - afterLimit;
        state.counters["map_points_end"] = double(slam->map().mapPointCount());
        state.counters["inputs_after_limit"] = double(kLongRun - limitInput - 200);
    }
}
BENCHMARK(BM_SyncSlamResidentMemory)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
