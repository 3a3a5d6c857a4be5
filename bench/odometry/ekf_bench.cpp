// The inertial filter's trail operations, rigid transform and gate at the
// default state size (n = 157), and the IMU anomaly filter per sample.
//
// allocs_per_call counts every malloc of the process: Eigen allocates through
// malloc, not operator new, so util/counting_new.hpp would miss it. glibc's
// own allocator is reached through __libc_malloc.

#include <atomic>
#include <cstdlib>
#include <random>

#include <benchmark/benchmark.h>

#include "odometry/ekf.hpp"
#include "odometry/imu_anomaly_filter.hpp"
#include "parameters/parameters.hpp"

extern "C" void *__libc_malloc(std::size_t size);

namespace {
std::atomic<std::size_t> mallocCount{0};
}  // namespace

extern "C" void *malloc(std::size_t size) {
    mallocCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

namespace {

class AllocationCounter {
public:
    explicit AllocationCounter(benchmark::State &state) : state_(state), before_(mallocCount.load()) {}
    ~AllocationCounter() {
        state_.counters["allocs_per_call"] =
            benchmark::Counter(double(mallocCount.load() - before_) / double(state_.iterations()));
    }

private:
    benchmark::State &state_;
    std::size_t before_;
};

std::unique_ptr<odometry::EKF> defaultFilter(const odometry::Parameters &p) {
    auto filter = odometry::EKF::build(p);
    filter->resetTime(0.0);
    // Fill the trail once, as a running session would have.
    for (int k = 0; k < filter->poseTrailLength(); ++k) filter->augmentPoseTrail(-1);
    return filter;
}

void BM_AugmentPoseTrail(benchmark::State &state) {
    const odometry::Parameters p;
    const auto filter = defaultFilter(p);
    filter->augmentPoseTrail(-1);  // warm-up: scratch storage sized
    AllocationCounter counter(state);
    for (auto _ : state) {
        filter->augmentPoseTrail(-1);
        benchmark::DoNotOptimize(filter->covariance().data());
    }
}
BENCHMARK(BM_AugmentPoseTrail);

void BM_RemoveNewestThenAugment(benchmark::State &state) {
    const odometry::Parameters p;
    const auto filter = defaultFilter(p);
    AllocationCounter counter(state);
    for (auto _ : state) {
        filter->removeNewestPose();
        filter->augmentPoseTrail(-1);
        benchmark::DoNotOptimize(filter->covariance().data());
    }
}
BENCHMARK(BM_RemoveNewestThenAugment);

void BM_TransformPose(benchmark::State &state) {
    const odometry::Parameters p;
    const auto filter = defaultFilter(p);
    const Eigen::Vector4d q = Eigen::Vector4d(0.9, 0.1, -0.2, 0.3).normalized();
    AllocationCounter counter(state);
    for (auto _ : state) {
        filter->transformPose(Eigen::Vector3d(1, 2, 3), q, 5);
        benchmark::DoNotOptimize(filter->covariance().data());
    }
}
BENCHMARK(BM_TransformPose);

// A visual-update sized gate: m rows over the whole state.
void BM_TestMeasurement(benchmark::State &state) {
    const odometry::Parameters p;
    const auto filter = defaultFilter(p);
    const int m = int(state.range(0));
    std::mt19937 rng(1);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd H(m, filter->stateSize());
    for (int i = 0; i < H.size(); ++i) H.data()[i] = normal(rng);
    const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(m);
    Eigen::VectorXd measured(m);
    for (int i = 0; i < m; ++i) measured[i] = 1e-3 * normal(rng);
    filter->testMeasurement(H, predicted, measured, 0.005, -1.0);
    AllocationCounter counter(state);
    for (auto _ : state) benchmark::DoNotOptimize(filter->testMeasurement(H, predicted, measured, 0.005, -1.0));
}
BENCHMARK(BM_TestMeasurement)->Arg(2)->Arg(40);

void BM_ImuAnomalyFilterSample(benchmark::State &state) {
    const auto filter = odometry::ImuAnomalyFilter::build(0.5, 2);
    std::mt19937 rng(2);
    std::normal_distribution<double> noise(0.0, 0.01);
    double t = 0.0, out;
    Eigen::Vector3d v;
    AllocationCounter counter(state);
    for (auto _ : state) {
        t += 0.005;
        filter->addSample(t, Eigen::Vector3d(noise(rng), noise(rng), noise(rng)));
        while (filter->pop(&out, &v)) benchmark::DoNotOptimize(v.data());
    }
}
BENCHMARK(BM_ImuAnomalyFilterSample);

}  // namespace
BENCHMARK_MAIN();
