// The visual update in the steady state of the filter-level stereo-inertial
// run (60 s handheld motion in the synthetic room, 30 Hz stereo, 200 live
// tracks, default parameters: cameraTrailLength 20, maxTriangulatedTracks 10,
// maxSuccessfulVisualUpdates 5). The tracks are made before the clock starts;
// the first 10 s warm up. Per frame: the visual update alone, and the track
// intake + visual update + trail augmentation; both as median and 99th
// percentile in CPU ms of the running thread, heap allocations per frame, and
// the real-time factor of the whole back end (IMU predictions included) over
// the timed part, in CPU time on one core.
//
// allocs_per_frame counts every malloc of the process (Eigen allocates
// through malloc): glibc's own allocator is reached through __libc_malloc.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/malloc_counter.hpp"

#include "bench/bench_support.hpp"
#include "odometry/session/vio_test_support.hpp"

namespace {

/// The calling thread's CPU time: the figures hold on a busy machine too.
struct ThreadCpuClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ThreadCpuClock>;
    static constexpr bool is_steady = true;
    static time_point now() {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return time_point(duration(rep(ts.tv_sec) * 1000000000 + rep(ts.tv_nsec)));
    }
};

using Clock = ThreadCpuClock;

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_VisualUpdateSteadyState(benchmark::State &state) {
    odometry_test::SequenceOptions options;
    const double warmUp = bench::smokeRun() ? 3.0 : 10.0;
    if (bench::smokeRun()) options.duration = 5.0;
    odometry_test::SyntheticSequence sequence(options);
    const std::vector<synthetic::ImuSample> &imu = sequence.imu();
    const std::vector<std::size_t> &frameSamples = sequence.frameSamples();
    std::vector<std::vector<tracker::Feature>> features(frameSamples.size());
    for (std::size_t f = 0; f < frameSamples.size(); ++f) sequence.features(frameSamples[f], features[f]);

    for (auto _ : state) {
        const odometry::Parameters parameters;
        odometry_test::FilterSession session(parameters, sequence.rig());
        std::vector<double> updateTimes, frameTimes;
        updateTimes.reserve(frameSamples.size());
        frameTimes.reserve(frameSamples.size());
        std::size_t allocations = 0, updateAllocations = 0;
        Clock::duration timed{};
        double timedSeconds = 0.0;
        double previousTime = 0.0;
        std::size_t nextFrame = 0;
        for (std::size_t k = 0; k < imu.size(); ++k) {
            const bool measured = imu[k].time > warmUp;
            const Clock::time_point predictStart = Clock::now();
            session.imu(imu[k].time, imu[k].gyroscope, imu[k].accelerometer);
            if (measured) {
                timed += Clock::now() - predictStart;
                timedSeconds += imu[k].time - previousTime;
            }
            previousTime = imu[k].time;
            if (nextFrame >= frameSamples.size() || frameSamples[nextFrame] != k) continue;
            const std::vector<tracker::Feature> &frameFeatures = features[nextFrame++];
            const std::size_t mallocsBefore = bench::mallocCalls();
            const Clock::time_point start = Clock::now();
            session.intake(imu[k].time, frameFeatures);
            const std::size_t updateMallocsBefore = bench::mallocCalls();
            const Clock::time_point updateStart = Clock::now();
            session.visualStep();
            const Clock::time_point updateEnd = Clock::now();
            const std::size_t updateMallocs = bench::mallocCalls() - updateMallocsBefore;
            session.augment(imu[k].time);
            const Clock::time_point end = Clock::now();
            if (!measured) continue;
            allocations += bench::mallocCalls() - mallocsBefore;
            updateAllocations += updateMallocs;
            updateTimes.push_back(milliseconds(updateEnd - updateStart));
            frameTimes.push_back(milliseconds(end - start));
            timed += end - start;
        }
        state.SetIterationTime(std::chrono::duration<double>(timed).count());
        state.counters["frames"] = double(updateTimes.size());
        state.counters["update_median_ms"] = bench::percentile(updateTimes, 0.5);
        state.counters["update_p99_ms"] = bench::percentile(updateTimes, 0.99);
        state.counters["frame_median_ms"] = bench::percentile(frameTimes, 0.5);
        state.counters["frame_p99_ms"] = bench::percentile(frameTimes, 0.99);
        state.counters["allocs_per_frame"] = updateTimes.empty() ? 0.0 : double(allocations) / double(updateTimes.size());
        state.counters["update_allocs_per_frame"] =
            updateTimes.empty() ? 0.0 : double(updateAllocations) / double(updateTimes.size());
        state.counters["realtime_factor"] = timedSeconds / std::chrono::duration<double>(timed).count();
    }
}
BENCHMARK(BM_VisualUpdateSteadyState)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
