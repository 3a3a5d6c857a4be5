// IMU pairing plus the sample synchroniser per IMU sample, with a consumer
// that does nothing: gyroscope and accelerometer at 1 kHz as separate inputs,
// 30 Hz frame sets (recycled from a small pool, as the SDK's frame-set pool
// does) and 100 Hz triggers, processed in the caller's thread.
//
// Reported per gyroscope sample: time, and heap allocations after warm-up
// (allocs_per_sample, counted on this thread by util/counting_new).

#include <array>
#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>

#include "odometry/session/imu_sample_sync.hpp"
#include "odometry/session/sample_sync.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera/frame_set.hpp"
#include "util/counting_new.hpp"

namespace {

void BM_PairingAndSynchroniser(benchmark::State &state) {
    odometry::Parameters p;
    p.odometry.vioThread = false;
    std::uint64_t released = 0;
    auto sync = odometry::SampleSync::build(p,
        [&](odometry::SyncedSample &s, const std::vector<odometry::SampleSync::PoseSample> &,
            const std::vector<odometry::SampleSync::Trigger> &triggers) {
            released += 1 + (s.frameSet ? 1 : 0) + triggers.size();
            return true;
        });
    auto imuSync = odometry::ImuSampleSync::build(p);
    std::array<std::shared_ptr<tracker::FrameSet>, 8> pool;
    for (auto &f : pool) f = std::make_shared<tracker::FrameSet>();

    std::uint64_t i = 0;
    std::size_t nextFrame = 0;
    auto step = [&] {
        const double t = double(i) * 0.001;
        imuSync->addLeaderSample(t, Eigen::Vector3d(0.01, 0.02, 0.03));
        odometry::ImuSample s;
        while (imuSync->popSynced(s)) sync->addImu(s);
        imuSync->addFollowerSample(t + 0.0003, Eigen::Vector3d(0.0, 0.0, 9.81));
        while (imuSync->popSynced(s)) sync->addImu(s);
        if (i % 10 == 3) sync->addTrigger(t, int(i));
        if (i % 33 == 7) {
            // A free pooled set (nobody else holds it), as util::Allocator hands out.
            for (std::size_t k = 0; k < pool.size(); ++k) {
                auto &f = pool[(nextFrame + k) % pool.size()];
                if (f.use_count() == 1) {
                    f->time = t + 0.0002;
                    sync->addFrames(f);
                    nextFrame = (nextFrame + k + 1) % pool.size();
                    break;
                }
            }
        }
        ++i;
    };
    for (int w = 0; w < 20000; ++w) step();  // warm-up: queues reach their working size

    const std::size_t before = util_test::allocationsOnThisThread();
    for (auto _ : state) step();
    const std::size_t allocations = util_test::allocationsOnThisThread() - before;
    state.counters["allocs_per_sample"] = double(allocations) / double(state.iterations());
    state.counters["released"] = double(released);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PairingAndSynchroniser);

}  // namespace

BENCHMARK_MAIN();
