// The synchronous SLAM pipeline on rendered 640 x 480 stereo inputs of the
// synthetic room (every 8th frame at 20 Hz, ORB map points, local bundle
// adjustment on): SyncSlam::process latency per input, p50, p95 and max in ms
// over 60 inputs along a handheld path, and the same per stage from the
// pipeline's profiler (prefix "stage_"). The odometry waits at most
// waitForResultsFrames = 4 frames at 30 Hz (133 ms) for a result.
//
// The same along four laps of the figure eight (10 s laps, 100 inputs, 40 s of
// data), whose revisits close loops: the trail drifts from the truth (1 % of
// the distance travelled, half a degree of yaw per lap) and the track pixels
// carry 0.5 px of noise, as in the drift run of the loop-closure tests. Loop
// closure on, the library's defaults otherwise, once with local bundle
// adjustment off (the default) and once on (the mapping configurations):
// p50, p95, p99 and max per input (wall clock, and the thread's CPU time with
// prefix "cpu_") and per stage over three runs, and the loops closed per run.
// And the whole `offline-mapping` parameter set on that path (key-frame
// candidates every keyframeCandidateInterval frames, so more inputs over the
// same 40 s): the process's CPU seconds (session end included: final global
// adjustment, mapper) over the seconds of data, with the per-input figures
// beside them.
//
// And resident memory over 2000 blank-image inputs (stereo-track map points
// only) with maxKeyFrames = 50: kB per stored key frame while the map grows,
// then the growth after culling started (should stay flat).
//
// The suite's smoke run (LUMORIX_BENCHMARK_SMOKE) takes the same paths on a
// short cut: 12 inputs once (the figure eight: 30 inputs, past the first lap;
// the offline-mapping set: 45 inputs, 9 s of the first lap, whose return to
// the start closes its first loops from 8 s on), and 300 memory inputs (the
// key-frame limit is reached after ~50 of them, so culling runs past the
// 200-input mark).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/output_processor.hpp"
#include "api/slam_mapper_outputs.hpp"
#include "bench/bench_support.hpp"
#include "parameters/parameter_parser.hpp"
#include "parameters/parameters.hpp"
#include "slam/loop/loop_test_support.hpp"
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

/// p50, p95, p99 and max of `values` as counters named prefix + "_p50_ms" etc.
void percentileCounters(benchmark::State &state, const std::string &prefix, const std::vector<double> &values) {
    state.counters[prefix + "p50_ms"] = bench::percentile(values, 0.5);
    state.counters[prefix + "p95_ms"] = bench::percentile(values, 0.95);
    state.counters[prefix + "p99_ms"] = bench::percentile(values, 0.99);
    state.counters[prefix + "max_ms"] = bench::percentile(values, 1.0);
}

/// The per-stage counters of the SLAM profiler (prefix "stage_").
void stageCounters(benchmark::State &state) {
    const util::Profiler &stages = *util::globalProfiler(util::GlobalProfiler::SLAM);
    for (const std::string &stage : stages.names()) {
        util::Profiler::Series series;
        stages.series(stage, series);
        std::string name = "stage_" + stage + "_";
        std::replace(name.begin(), name.end(), ' ', '_');
        percentileCounters(state, name, series.samples);
    }
}

double processCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

constexpr int kLaps = 4;

/// Rendered inputs along the drifting figure eight, made once per set-up.
struct LoopInputs {
    slam_test::SyntheticInputs synthetic{1, 3000};
    std::vector<std::shared_ptr<slam::Slam::Input>> list;
    double dataSeconds = 0.0;

    /// `offlineMapping`: the offline-mapping parameter set (and its key-frame
    /// candidate interval); `localBundleAdjustment` otherwise.
    LoopInputs(bool offlineMapping, bool localBundleAdjustment) {
        const double lap = slam_test::kFigureEightLap;
        synthetic.figureEight(lap);
        if (offlineMapping) {
            odometry::Parameters parameters;
            ParameterParser parser;
            parser.set("parameterSets", "offline-mapping");
            parameters.apply(parser);
            parser.checkUnused();
            parameters.slam.loopClosureEnabled = true;
            synthetic.parameters = parameters;
            synthetic.framesPerInput = int(parameters.slam.keyframeCandidateInterval);
        } else {
            synthetic.parameters.slam.localBundleAdjustmentEnabled = localBundleAdjustment;
        }
        synthetic.render = true;
        synthetic.pixelNoise = 0.5;
        synthetic.driftPerLap(lap, 0.01, 0.5);
        const int framesPerLap = int(std::lround(lap / synthetic.frameInterval));
        synthetic.parameters.odometry.enableProfiling = true;
        const int perLap = framesPerLap / synthetic.framesPerInput;
        // The offline-mapping set adjusts its map for ~0.3 s per input: its
        // smoke stops a second after the first loops close (three, at 8.0 to
        // 8.8 s) rather than past the lap.
        const int smokeCount = offlineMapping ? perLap - 5 : perLap + 5;
        const int count = bench::smokeRun() ? smokeCount : kLaps * perLap;
        for (int i = 0; i < count; ++i) list.push_back(synthetic.make(i));
        dataSeconds = synthetic.frameTime(synthetic.framesPerInput * count);
    }

    /// The inputs of `other` (the same rendered frames and tracks, which the
    /// parameters below do not reach), with local bundle adjustment on or off.
    LoopInputs(const LoopInputs &other, bool localBundleAdjustment)
        : synthetic(other.synthetic), list(other.list), dataSeconds(other.dataSeconds) {
        synthetic.parameters.slam.localBundleAdjustmentEnabled = localBundleAdjustment;
    }
};

double threadCpuMilliseconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return 1e3 * double(ts.tv_sec) + 1e-6 * double(ts.tv_nsec);
}

/// One session over `in`: per-input milliseconds into `milliseconds` (wall
/// clock) and `cpuMilliseconds` (the calling thread's CPU time, which a shared
/// machine's other load disturbs less); the loops it closed.
std::uint64_t runSession(const LoopInputs &in, std::vector<double> &milliseconds,
                         std::vector<double> &cpuMilliseconds) {
    std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create(4, 4, false, true);
    api::ProcessorMapperOutputs mapperOutputs{*processor};
    std::unique_ptr<slam::SyncSlam> slam =
        slam::SyncSlam::create(in.synthetic.parameters, *in.list.front(), mapperOutputs, nullptr);
    slam::Slam::Result result;
    for (const auto &input : in.list) {
        const double cpuStart = threadCpuMilliseconds();
        const auto start = std::chrono::steady_clock::now();
        slam->process(*input, result);
        milliseconds.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        cpuMilliseconds.push_back(threadCpuMilliseconds() - cpuStart);
    }
    return result.loopClosures;
}

void BM_SyncSlamProcessFigureEightLoops(benchmark::State &state) {
    // Rendered once: the two runs differ in the adjustment only.
    static const LoopInputs withoutLocal(false, false), withLocal(withoutLocal, true);
    const LoopInputs &in = state.range(0) ? withLocal : withoutLocal;
    std::vector<double> milliseconds, cpuMilliseconds;
    std::uint64_t loops = 0;
    util::enableGlobalProfilers(true);
    util::globalProfiler(util::GlobalProfiler::SLAM)->reset(true);
    for (auto _ : state) loops += runSession(in, milliseconds, cpuMilliseconds);
    percentileCounters(state, "", milliseconds);
    percentileCounters(state, "cpu_", cpuMilliseconds);
    stageCounters(state);
    state.counters["inputs"] = double(in.list.size());
    state.counters["loops_per_run"] = double(loops) / double(state.iterations());
    util::disableGlobalProfilers();
}
BENCHMARK(BM_SyncSlamProcessFigureEightLoops)
    ->ArgName("localBA")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Apply([](benchmark::internal::Benchmark *b) { b->Iterations(bench::smokeRun() ? 1 : 3); });

void BM_SyncSlamOfflineMappingFigureEight(benchmark::State &state) {
    static const LoopInputs in(true, true);
    std::vector<double> milliseconds, cpuMilliseconds;
    std::uint64_t loops = 0;
    double cpu = 0.0;
    util::enableGlobalProfilers(true);
    util::globalProfiler(util::GlobalProfiler::SLAM)->reset(true);
    for (auto _ : state) {
        const double start = processCpuSeconds();
        loops += runSession(in, milliseconds, cpuMilliseconds);
        cpu += processCpuSeconds() - start;
    }
    const double runs = double(state.iterations());
    state.counters["cpu_s_per_run"] = cpu / runs;
    state.counters["data_s"] = in.dataSeconds;
    state.counters["cpu_per_real_time"] = cpu / runs / in.dataSeconds;
    percentileCounters(state, "", milliseconds);
    percentileCounters(state, "cpu_", cpuMilliseconds);
    stageCounters(state);
    state.counters["inputs"] = double(in.list.size());
    state.counters["loops_per_run"] = double(loops) / runs;
    util::disableGlobalProfilers();
}
BENCHMARK(BM_SyncSlamOfflineMappingFigureEight)->Unit(benchmark::kSecond)->Apply([](benchmark::internal::Benchmark *b) {
    b->Iterations(bench::smokeRun() ? 1 : 2);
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
    const int kLongRun = bench::smokeRun() ? 300 : 2000;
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
