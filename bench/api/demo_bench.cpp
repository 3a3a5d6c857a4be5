// The demo that ends scripts/setup.sh, on two cores: writing the 20 s
// synthetic stereo sequence (rendering and PNG encoding of 800 images), and
// the data-set runner over it with the trajectory plot and the tracking
// picture drawn and written at the end. Wall time of each part and in all,
// and the CPU time of each part (all threads).
// Goal: the whole demo in under a minute on two cores.
//
// The process is held to two CPUs (the first two it may use) before anything
// starts a thread, so the session's and OpenCV's threads share those two.

#include <sched.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "bench/bench_support.hpp"
#include "testing/synthetic_dataset.hpp"
#include "tools/dataset_runner.hpp"

namespace {

int holdToTwoCpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return 0;
    cpu_set_t two;
    CPU_ZERO(&two);
    int count = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && count < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            ++count;
        }
    }
    if (sched_setaffinity(0, sizeof(two), &two) != 0) return 0;
    cv::setNumThreads(count);
    return count;
}

double processCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Demo(benchmark::State &state) {
    const int cpus = holdToTwoCpus();
    std::string folder = "/tmp/lumorix-demo-bench-XXXXXX";
    if (!mkdtemp(folder.data())) std::abort();
    double writeSeconds = 0.0, runSeconds = 0.0, writeCpu = 0.0, runCpu = 0.0;
    double percent = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu0 = processCpuSeconds();
        synthetic_dataset::Options options;
        options.duration = bench::smokeRun() ? 4.0 : 20.0;
        const std::string calibration = synthetic_dataset::write(folder, options);
        writeSeconds = secondsSince(start);
        const double cpu1 = processCpuSeconds();
        writeCpu = cpu1 - cpu0;

        const auto runStart = std::chrono::steady_clock::now();
        const dataset_runner::Dataset dataset = dataset_runner::readAsl(folder);
        const std::string truthCsv = folder + "/mav0/state_groundtruth_estimate0/data.csv";
        dataset_runner::RunOptions run;
        run.calibrationJson = calibration;
        run.configurationYaml = "vioThread: false\n";
        run.groundTruth = dataset_runner::readGroundTruthPoses(truthCsv, dataset.originNs);
        run.trajectoryPng = folder + "/trajectory.png";
        run.trackingPng = folder + "/tracking.png";
        const auto rows = dataset_runner::run(dataset, run);
        const auto result = trajectory_error::evaluate(dataset_runner::positionsOf(rows, dataset.originNs),
                                                       dataset_runner::readGroundTruth(truthCsv, dataset.originNs));
        runSeconds = secondsSince(runStart);
        runCpu = processCpuSeconds() - cpu1;
        percent = result.finalErrorPercent;
    }
    std::filesystem::remove_all(folder);
    state.counters["cpus"] = cpus;
    state.counters["write_s"] = writeSeconds;
    state.counters["run_s"] = runSeconds;
    state.counters["total_s"] = writeSeconds + runSeconds;
    // CPU seconds of every thread: on a busy machine the wall time says little.
    state.counters["write_cpu_s"] = writeCpu;
    state.counters["run_cpu_s"] = runCpu;
    state.counters["final_error_percent"] = percent;
}
BENCHMARK(BM_Demo)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
