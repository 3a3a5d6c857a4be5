// The data-set runner's feeding of a synthetic stereo sequence (the testing
// room, 640 x 480 at 20 Hz, 200 Hz IMU) through a VIO session with the
// odometry inline (vioThread off): process CPU time per frame (every thread,
// OpenCV's workers included) and heap allocations per frame. Rendering and
// image decoding are not timed. The argument chooses the frame road:
// useDirectImageInput true (1, the default) or false (0).
// LUMORIX_SESSION_BENCH_CONFIG adds YAML lines to the configuration, e.g.
// "batchVisualUpdates: true\nmaxSuccessfulVisualUpdates: 20" (a literal "\n"
// in the variable separates lines).
//
// Peer: OpenVINS reports 26.3 ms per stereo frame on EuRoC. Goals here:
// median <= 5 ms, p99 <= 15 ms.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>

#include "api/internal_api_implementation.hpp"
#include "bench/bench_support.hpp"
#include "bench/malloc_counter.hpp"
#include "lumorix/vio.hpp"
#include "tools/dataset_runner.hpp"
#include "testing/synthetic_dataset.hpp"
#include "util/counting_new.hpp"

namespace {

double processCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

struct Loaded {
    dataset_runner::Dataset dataset;
    std::string calibration;
    std::vector<cv::Mat> left, right;
};

const Loaded &loaded() {
    static const Loaded data = [] {
        Loaded l;
        std::string folder = "/tmp/lumorix-session-bench-XXXXXX";
        if (!mkdtemp(folder.data())) std::abort();
        synthetic_dataset::Options options;
        options.duration = bench::smokeRun() ? 4.0 : 12.0;
        l.calibration = synthetic_dataset::write(folder, options);
        l.dataset = dataset_runner::readAsl(folder);
        for (const auto &frame : l.dataset.frames) {
            l.left.push_back(cv::imread(frame.cam0, cv::IMREAD_GRAYSCALE));
            l.right.push_back(cv::imread(frame.cam1, cv::IMREAD_GRAYSCALE));
        }
        std::filesystem::remove_all(folder);
        return l;
    }();
    return data;
}

void BM_SessionStereoFeeding(benchmark::State &state) {
    const Loaded &data = loaded();
    std::vector<double> cpuMs;
    std::vector<double> allocations, mallocs;
    std::size_t outputs = 0;
    std::string road = state.range(0) ? "useDirectImageInput: true\n" : "useDirectImageInput: false\n";
    if (const char *extra = std::getenv("LUMORIX_SESSION_BENCH_CONFIG")) {
        std::string lines(extra);
        for (std::size_t at; (at = lines.find("\\n")) != std::string::npos;) lines.replace(at, 2, "\n");
        road += lines + "\n";
    }
    // LUMORIX_SESSION_BENCH_MALLOC_TRACE=<file>: the call stacks of every
    // malloc of frames 200 to 202 go to the file (a slow run, for finding
    // the allocation sites; resolve the addresses with addr2line).
    // LUMORIX_SESSION_BENCH_MALLOC_TRACE_FRAMES="<first> <count>" chooses
    // other frames.
    int traceFd = -1;
    std::size_t traceFrom = 200, traceFrames = 3;
    if (const char *path = std::getenv("LUMORIX_SESSION_BENCH_MALLOC_TRACE")) {
        traceFd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (const char *frames = std::getenv("LUMORIX_SESSION_BENCH_MALLOC_TRACE_FRAMES")) {
        unsigned long first = 0, count = 0;
        if (std::sscanf(frames, "%lu %lu", &first, &count) == 2) {
            traceFrom = first;
            traceFrames = count;
        }
    }
    for (auto _ : state) {
        auto vio = lumorix::Vio::builder()
                       .setCalibrationJSON(data.calibration)
                       .setConfigurationYAML("vioThread: false\noutputQueueOverwrite: false\n" + road)
                       .build();
        vio->setOutputCallback([&](std::shared_ptr<const lumorix::VioOutput>) { ++outputs; });
        const auto &d = data.dataset;
        auto seconds = [&](std::int64_t ns) { return double(ns - d.originNs) * 1e-9; };
        std::size_t imu = 0;
        for (std::size_t f = 0; f < d.frames.size(); ++f) {
            if (traceFd >= 0 && f == traceFrom) bench::traceMallocs(traceFd);
            if (traceFd >= 0 && f == traceFrom + traceFrames) bench::traceMallocs(-1);
            const double cpu0 = processCpuSeconds();
            const std::size_t alloc0 = util_test::allocationsInProcess();
            const std::size_t malloc0 = bench::mallocCalls();
            // The frame, then the IMU samples up to the next frame: the frame
            // is processed once the IMU covers it.
            vio->addStereoFrame(seconds(d.frames[f].ns), 640, 480, data.left[f].data, data.right[f].data,
                                lumorix::ColorFormat::GRAY, int(f));
            const std::int64_t until = f + 1 < d.frames.size() ? d.frames[f + 1].ns : INT64_MAX;
            for (; imu < d.imu.size() && d.imu[imu].ns < until; ++imu) {
                const auto &s = d.imu[imu];
                vio->addGyro(seconds(s.ns), {s.gyro[0], s.gyro[1], s.gyro[2]});
                vio->addAcc(seconds(s.ns), {s.acc[0], s.acc[1], s.acc[2]});
            }
            cpuMs.push_back(1e3 * (processCpuSeconds() - cpu0));
            allocations.push_back(double(util_test::allocationsInProcess() - alloc0));
            mallocs.push_back(double(bench::mallocCalls() - malloc0));
        }
    }
    if (traceFd >= 0) {
        bench::traceMallocs(-1);
        close(traceFd);
    }
    std::sort(cpuMs.begin(), cpuMs.end());
    std::vector<double> sortedAllocations = allocations, sortedMallocs = mallocs;
    std::sort(sortedAllocations.begin(), sortedAllocations.end());
    std::sort(sortedMallocs.begin(), sortedMallocs.end());
    auto at = [](const std::vector<double> &v, double q) { return v[std::size_t(q * double(v.size() - 1))]; };
    state.counters["cpu_ms_median"] = at(cpuMs, 0.5);
    state.counters["cpu_ms_p99"] = at(cpuMs, 0.99);
    state.counters["allocs_per_frame_median"] = at(sortedAllocations, 0.5);
    // Every malloc (Eigen's and OpenCV's buffers included), not only operator new.
    state.counters["mallocs_per_frame_median"] = at(sortedMallocs, 0.5);
    state.counters["outputs"] = double(outputs);
    state.counters["frames"] = double(cpuMs.size());
}
BENCHMARK(BM_SessionStereoFeeding)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
