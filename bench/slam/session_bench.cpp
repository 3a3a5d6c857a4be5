// A whole session on the handheld run of the synthetic room (rendered stereo
// 640 x 480 at 20 Hz, noisy and biased 200 Hz IMU, 60 s), fed by the data-set
// runner with the odometry inline (vioThread off), once without SLAM and once
// with SLAM (a mapper callback, local bundle adjustment, the SLAM worker on
// its own thread):
//  - CPU per frame: the process's CPU (every thread: the SLAM worker's and
//    OpenCV's included) from one frame's input to the next one's, image
//    decoding excluded; median and 99th percentile in ms, the mean, and the
//    whole run's CPU per frame (session end included: final SLAM rounds and
//    the last mapper output);
//  - key-frame error: 4-DoF aligned RMS of the final map's key-frame IMU
//    positions, beside the odometry-only run's outputs at the same times.
//
// Peers, other data, shown side by side only: OpenVINS publishes 26.3 ms per
// stereo frame on EuRoC; ORB-SLAM3 publishes 3.6 cm key-frame ATE as its
// stereo-inertial average on the EuRoC drone. LUMORIX_SLAM_BENCH_SECONDS sets
// the run's length (the smoke test runs 4 s).

#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.hpp"
#include "testing/synthetic_dataset.hpp"
#include "tools/dataset_runner.hpp"
#include "tools/trajectory_error.hpp"

namespace {

constexpr double kOpenVinsMsPerStereoFrame = 26.3;
constexpr double kOrbSlam3KeyFrameAteCm = 3.6;

double processCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

double runSeconds() {
    if (bench::smokeRun()) return 4.0;
    if (const char *seconds = std::getenv("LUMORIX_SLAM_BENCH_SECONDS")) return std::atof(seconds);
    return 60.0;
}

struct Sequence {
    std::string folder = "/tmp/lumorix-slam-session-bench-XXXXXX";
    std::string calibration;
    dataset_runner::Dataset dataset;
    std::vector<trajectory_error::TimedPosition> truth;

    Sequence() {
        if (!mkdtemp(folder.data())) std::abort();
        synthetic_dataset::Options options;
        options.duration = runSeconds();
        calibration = synthetic_dataset::write(folder, options);
        dataset = dataset_runner::readAsl(folder);
        truth = dataset_runner::readGroundTruth(folder + "/mav0/state_groundtruth_estimate0/data.csv",
                                                dataset.originNs);
    }
    ~Sequence() { std::filesystem::remove_all(folder); }
};

const Sequence &sequence() {
    static const Sequence made;
    return made;
}

struct Run {
    std::vector<dataset_runner::OutputRow> rows;
    std::vector<double> frameCpu;
    double totalCpu = 0.0;
};

Run runSession(const Sequence &s, dataset_runner::MapperRun *mapper) {
    Run run;
    dataset_runner::RunOptions options;
    options.calibrationJson = s.calibration;
    options.frameCpuSeconds = &run.frameCpu;
    if (mapper) {
        options.mapper = mapper;
        options.configurationYaml = "localBundleAdjustmentEnabled: true\n";
    }
    const double start = processCpuSeconds();
    run.rows = dataset_runner::run(s.dataset, options);
    run.totalCpu = processCpuSeconds() - start;
    return run;
}

void cpuCounters(benchmark::State &state, const std::string &prefix, const Run &run) {
    const dataset_runner::Percentiles p = dataset_runner::percentiles(run.frameCpu);
    double sum = 0.0;
    for (double seconds : run.frameCpu) sum += seconds;
    const double frames = double(std::max<std::size_t>(run.frameCpu.size(), 1));
    state.counters[prefix + "cpu_ms_median"] = 1e3 * p.median;
    state.counters[prefix + "cpu_ms_p99"] = 1e3 * p.p99;
    state.counters[prefix + "cpu_ms_mean"] = 1e3 * sum / frames;
    // Decoding included here, and the session's end.
    state.counters[prefix + "run_cpu_ms_per_frame"] = 1e3 * run.totalCpu / frames;
}

void BM_SessionWithAndWithoutSlam(benchmark::State &state) {
    const Sequence &s = sequence();
    Run vio, slam;
    dataset_runner::MapperRun mapper;
    for (auto _ : state) {
        vio = runSession(s, nullptr);
        mapper = dataset_runner::MapperRun();
        slam = runSession(s, &mapper);
    }
    cpuCounters(state, "vio_", vio);
    cpuCounters(state, "slam_", slam);

    std::vector<std::int64_t> times;
    for (const auto &row : mapper.keyFrames) times.push_back(row.ns);
    const auto keyFrameError = trajectory_error::evaluate(
        dataset_runner::positionsOf(mapper.keyFrames, s.dataset.originNs), s.truth);
    const auto vioError = trajectory_error::evaluate(
        dataset_runner::positionsOf(dataset_runner::rowsNearest(vio.rows, times), s.dataset.originNs), s.truth);
    state.counters["seconds"] = runSeconds();
    state.counters["key_frames"] = double(mapper.keyFrames.size());
    state.counters["key_frame_ate_cm"] = 1e2 * keyFrameError.rmse;
    state.counters["vio_ate_at_key_frames_cm"] = 1e2 * vioError.rmse;
    state.counters["peer_openvins_ms_per_stereo_frame"] = kOpenVinsMsPerStereoFrame;
    state.counters["peer_orbslam3_key_frame_ate_cm"] = kOrbSlam3KeyFrameAteCm;
}
BENCHMARK(BM_SessionWithAndWithoutSlam)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
