// The inertial filter's IMU prediction (extended and unscented), trail
// operations, measurement updates, rigid transform and gate at the default
// state size (n = 157), and the IMU anomaly filter per sample.
//
// allocs_per_call counts every malloc of the process: Eigen allocates through
// malloc, not operator new, so util/counting_new.hpp would miss it. glibc's
// own allocator is reached through __libc_malloc.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/malloc_counter.hpp"

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/measurement_compression.hpp"
#include "odometry/filter/imu_anomaly_filter.hpp"
#include "parameters/parameters.hpp"

namespace {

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
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        filter->augmentPoseTrail(-1);
        benchmark::DoNotOptimize(filter->covariance().data());
    }
}
BENCHMARK(BM_AugmentPoseTrail);

// One IMU prediction on a moving device, as the session runs it (predict, then
// the current quaternion normalised).
void BM_Predict(benchmark::State &state) {
    odometry::Parameters p;
    p.odometry.useUnscentedPropagation = state.range(0) != 0;
    const auto filter = defaultFilter(p);
    const Eigen::Vector3d gyro(0.1, -0.2, 0.05), acc(0.3, -0.1, 9.7);
    double t = 0.0;
    filter->predict(t += 0.005, gyro, acc);  // warm-up
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        filter->predict(t += 0.005, gyro, acc);
        filter->normalizeQuaternions(true);
        benchmark::DoNotOptimize(filter->covariance().data());
    }
}
BENCHMARK(BM_Predict)->Arg(0)->Arg(1)->ArgName("unscented");

// For scale: the covariance step of a prediction done as one dense F·P·Fᵀ at n = 157.
void BM_DenseTransitionProduct(benchmark::State &state) {
    const int n = 157;
    std::mt19937 rng(3);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd F = Eigen::MatrixXd::Identity(n, n), P(n, n), FP(n, n);
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 17; ++j) F(i, j) += 0.01 * normal(rng);
    for (int i = 0; i < P.size(); ++i) P.data()[i] = normal(rng);
    for (auto _ : state) {
        FP.noalias() = F * P;
        P.noalias() = FP * F.transpose();
        benchmark::DoNotOptimize(P.data());
    }
}
BENCHMARK(BM_DenseTransitionProduct);

// The measurement updates. Each iteration restores the covariance first (a
// plain n x n copy, reported alone by BM_RestoreCovariance) so that the
// filter does not collapse to zero uncertainty over the run.
enum class UpdateKind { VELOCITY, GYROSCOPE_BIAS, POSITION_CURRENT, POSITION_TRAIL, ALTITUDE, ORIENTATION, POSES,
                        RELATIVE_POSES, GENERAL_2, GENERAL_40, SPEED, ZERO_VELOCITY_PRIOR };

void BM_Update(benchmark::State &state) {
    const odometry::Parameters p;
    const auto filter = defaultFilter(p);
    const Eigen::VectorXd x = filter->state();
    const Eigen::MatrixXd P = filter->covariance();
    const auto kind = UpdateKind(state.range(0));
    std::vector<odometry::EKF::PoseMeasurement> poses;
    for (int i : {-1, 3, 7, 12}) poses.push_back({Eigen::Vector3d(0.1 * i, 0.2, 0.3), Eigen::Vector4d(1, 0, 0, 0), i});
    const int m = kind == UpdateKind::GENERAL_40 ? 40 : 2;
    std::mt19937 rng(1);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd H(m, filter->stateSize());
    for (int i = 0; i < H.size(); ++i) H.data()[i] = normal(rng);
    const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(m), measured = Eigen::VectorXd::Constant(m, 1e-3);
    Eigen::VectorXd moving = x;
    moving.segment<3>(3) = Eigen::Vector3d(1.0, 0.5, 0.0);
    auto once = [&]() {
        switch (kind) {
        case UpdateKind::VELOCITY: filter->updateVelocity(Eigen::Vector3d(0.1, 0, 0), 0.01); break;
        case UpdateKind::GYROSCOPE_BIAS: filter->updateGyroscopeBias(Eigen::Vector3d(1e-3, 0, 0), 1e-6); break;
        case UpdateKind::POSITION_CURRENT: filter->updatePositionIsotropic(Eigen::Vector3d(0.1, 0, 0), 0.01, -1); break;
        case UpdateKind::POSITION_TRAIL: filter->updatePositionIsotropic(Eigen::Vector3d(0.1, 0, 0), 0.01, 19); break;
        case UpdateKind::ALTITUDE: filter->updateAltitude(0.1f, 0.1, -1); break;
        case UpdateKind::ORIENTATION: filter->updateOrientation(Eigen::Vector4d(1, 0.01, 0, 0), 0.01); break;
        case UpdateKind::POSES: filter->updatePoses(poses, 0.01, true); break;
        case UpdateKind::RELATIVE_POSES: filter->updateRelativePoses(poses, 0.01, true); break;
        case UpdateKind::GENERAL_2:
        case UpdateKind::GENERAL_40: filter->update(H, predicted, measured, 0.005); break;
        case UpdateKind::SPEED:
            filter->setState(moving);
            filter->updateHorizontalSpeed(1.0, 0.01);
            break;
        case UpdateKind::ZERO_VELOCITY_PRIOR: filter->applyInitialZeroVelocityPrior(); break;
        }
    };
    once();  // warm-up: scratch storage sized
    filter->setCovariance(P);
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        filter->setCovariance(P);
        once();
        benchmark::DoNotOptimize(filter->covariance().data());
    }
}
BENCHMARK(BM_Update)
    ->Arg(int(UpdateKind::VELOCITY))
    ->Arg(int(UpdateKind::GYROSCOPE_BIAS))
    ->Arg(int(UpdateKind::POSITION_CURRENT))
    ->Arg(int(UpdateKind::POSITION_TRAIL))
    ->Arg(int(UpdateKind::ALTITUDE))
    ->Arg(int(UpdateKind::ORIENTATION))
    ->Arg(int(UpdateKind::POSES))
    ->Arg(int(UpdateKind::RELATIVE_POSES))
    ->Arg(int(UpdateKind::GENERAL_2))
    ->Arg(int(UpdateKind::GENERAL_40))
    ->Arg(int(UpdateKind::SPEED))
    ->ArgName("kind");

void BM_RestoreCovariance(benchmark::State &state) {
    const odometry::Parameters p;
    const auto filter = defaultFilter(p);
    const Eigen::MatrixXd P = filter->covariance();
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        filter->setCovariance(P);
        benchmark::DoNotOptimize(filter->covariance().data());
    }
}
BENCHMARK(BM_RestoreCovariance);

void BM_ConditionOnLastPose(benchmark::State &state) {
    const odometry::Parameters p;
    const auto filter = defaultFilter(p);
    const Eigen::MatrixXd P = filter->covariance();
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        filter->augmentPoseTrail(-1);  // refill the slot the conditioning released
        filter->conditionOnLastPose();
        benchmark::DoNotOptimize(filter->covariance().data());
    }
}
BENCHMARK(BM_ConditionOnLastPose);

void BM_RemoveNewestThenAugment(benchmark::State &state) {
    const odometry::Parameters p;
    const auto filter = defaultFilter(p);
    bench::AllocationCounter counter(state);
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
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        filter->transformPose(Eigen::Vector3d(1, 2, 3), q, 5);
        benchmark::DoNotOptimize(filter->covariance().data());
    }
}
BENCHMARK(BM_TransformPose);

// A random m-row measurement over an n-wide state: a Gaussian Jacobian, a
// zero prediction and millimetre-sized measured values.
struct RandomMeasurement {
    Eigen::MatrixXd H;
    Eigen::VectorXd predicted, measured;
    RandomMeasurement(int m, int n, unsigned seed) : H(m, n), predicted(Eigen::VectorXd::Zero(m)), measured(m) {
        std::mt19937 rng(seed);
        std::normal_distribution<double> normal;
        for (int i = 0; i < H.size(); ++i) H.data()[i] = normal(rng);
        for (int i = 0; i < m; ++i) measured[i] = 1e-3 * normal(rng);
    }
};

// A visual-update sized gate: m rows over the whole state.
void BM_TestMeasurement(benchmark::State &state) {
    const odometry::Parameters p;
    const auto filter = defaultFilter(p);
    const RandomMeasurement r(int(state.range(0)), filter->stateSize(), 1);
    const Eigen::MatrixXd &H = r.H;
    const Eigen::VectorXd &predicted = r.predicted, &measured = r.measured;
    filter->testMeasurement(H, predicted, measured, 0.005, -1.0);
    bench::AllocationCounter counter(state);
    for (auto _ : state) benchmark::DoNotOptimize(filter->testMeasurement(H, predicted, measured, 0.005, -1.0));
}
BENCHMARK(BM_TestMeasurement)->Arg(2)->Arg(40);

// One visual track as the visual update applies it: the gate, then the update
// with the same Jacobian (m rows over the whole state) and a smaller noise.
void BM_GateThenUpdate(benchmark::State &state) {
    const odometry::Parameters p;
    const auto filter = defaultFilter(p);
    const Eigen::MatrixXd P = filter->covariance();
    const RandomMeasurement r(int(state.range(0)), filter->stateSize(), 3);
    const Eigen::MatrixXd &H = r.H;
    const Eigen::VectorXd &predicted = r.predicted, &measured = r.measured;
    auto once = [&]() {
        filter->setCovariance(P);
        if (filter->testMeasurement(H, predicted, measured, 2.5, -1.0) == 0) filter->update(H, predicted, measured, 0.05);
        benchmark::DoNotOptimize(filter->covariance().data());
    };
    once();  // warm-up: scratch storage sized
    bench::AllocationCounter counter(state);
    for (auto _ : state) once();
}
BENCHMARK(BM_GateThenUpdate)->Arg(16)->Arg(64)->Arg(150);

// One visual track shaped like the rendered runs' (29 observations, both
// cameras at the current pose and trail poses 0-13 but one camera at the
// last: 58 rows over the first 115 columns), H = B + F·G as a track's
// Jacobian is (B each observation's own pose and the time shift, F the
// projection's derivative against the point, G the point's against the
// poses). Gate then update as the visual update runs them, with the gate's
// products through the dense H (factored:0) or through the factors (1).
void BM_TrackGateThenUpdate(benchmark::State &state) {
    const odometry::Parameters p;
    const auto filter = defaultFilter(p);
    const Eigen::MatrixXd P = filter->covariance();
    const Eigen::VectorXd x = filter->state();
    const odometry::EkfStateLayout &layout = filter->stateLayout();
    std::vector<int> poses;
    for (int j = -1; j < 14; ++j) {
        poses.push_back(j);
        if (j < 13) poses.push_back(j);
    }
    const int m = 2 * int(poses.size());
    int k = layout.index(odometry::EkfVariable::SFT) + 1;
    for (int j : poses) k = std::max({k, layout.trailPositionIndex(j) + 3, layout.trailOrientationIndex(j) + 4});
    std::mt19937 rng(7);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd B = Eigen::MatrixXd::Zero(m, k), F(m, 3), G = Eigen::MatrixXd::Zero(3, k);
    for (int i = 0; i < F.size(); ++i) F.data()[i] = normal(rng);
    for (std::size_t t = 0; t < poses.size(); ++t) {
        const int row = 2 * int(t), a = layout.trailPositionIndex(poses[t]), o = layout.trailOrientationIndex(poses[t]);
        for (int r = 0; r < 2; ++r) {
            for (int c = 0; c < 3; ++c) B(row + r, a + c) = normal(rng);
            for (int c = 0; c < 4; ++c) B(row + r, o + c) = normal(rng);
            B(row + r, layout.index(odometry::EkfVariable::SFT)) = 0.1 * normal(rng);
        }
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) G(r, a + c) += 0.1 * normal(rng);
            for (int c = 0; c < 4; ++c) G(r, o + c) += 0.1 * normal(rng);
        }
    }
    const Eigen::MatrixXd H = B + F * G;
    const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(m);
    Eigen::VectorXd measured(m);
    for (int i = 0; i < m; ++i) measured[i] = 1e-3 * normal(rng);
    const bool factored = state.range(0) != 0;
    const odometry::EKF::JacobianFactors factors{B, F, G};
    auto once = [&]() {
        filter->setState(x);
        filter->setCovariance(P);
        const int result = factored ? filter->testFactoredMeasurement(H, factors, predicted, measured, 2.5, -1.0)
                                    : filter->testMeasurement(H, predicted, measured, 2.5, -1.0);
        if (result == 0) filter->update(H, predicted, measured, 0.05);
        benchmark::DoNotOptimize(filter->covariance().data());
    };
    once();  // warm-up: scratch storage sized
    bench::AllocationCounter counter(state);
    for (auto _ : state) once();
}
BENCHMARK(BM_TrackGateThenUpdate)->Arg(0)->Arg(1)->ArgName("factored");

// The gate alone of the track above, dense (0) or factored (1).
void BM_TrackGate(benchmark::State &state) {
    const odometry::Parameters p;
    const auto filter = defaultFilter(p);
    const odometry::EkfStateLayout &layout = filter->stateLayout();
    const int m = 58, k = layout.trailOrientationIndex(13) + 4;
    std::mt19937 rng(9);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd B = Eigen::MatrixXd::Zero(m, k), F(m, 3), G(3, k);
    for (int i = 0; i < F.size(); ++i) F.data()[i] = normal(rng);
    for (int i = 0; i < G.size(); ++i) G.data()[i] = 0.1 * normal(rng);
    for (int row = 0; row < m; ++row) {
        const int o = layout.trailOrientationIndex(row / 4 - 1), a = layout.trailPositionIndex(row / 4 - 1);
        for (int c = 0; c < 3; ++c) B(row, a + c) = normal(rng);
        for (int c = 0; c < 4; ++c) B(row, o + c) = normal(rng);
    }
    const Eigen::MatrixXd H = B + F * G;
    const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(m), measured = Eigen::VectorXd::Constant(m, 1e-4);
    const bool factored = state.range(0) != 0;
    const odometry::EKF::JacobianFactors factors{B, F, G};
    filter->testMeasurement(H, predicted, measured, 2.5, -1.0);
    bench::AllocationCounter counter(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(factored ? filter->testFactoredMeasurement(H, factors, predicted, measured, 2.5, -1.0)
                                          : filter->testMeasurement(H, predicted, measured, 2.5, -1.0));
}
BENCHMARK(BM_TrackGate)->Arg(0)->Arg(1)->ArgName("factored");

// A frame's batch as the batched visual update applies it: `tracks` stacked
// tracks of 58 rows (the rendered runs' mean) over the pose columns, compressed
// by a thin QR to at most as many rows as columns, then one update.
void BM_CompressThenUpdate(benchmark::State &state) {
    const odometry::Parameters p;
    const auto filter = defaultFilter(p);
    const Eigen::MatrixXd P = filter->covariance();
    const int n = filter->stateSize(), rows = 58 * int(state.range(0));
    const RandomMeasurement r(rows, n, 5);
    Eigen::MatrixXd H = r.H;
    // Velocity and biases are not seen by a track.
    H.middleCols(3, 3).setZero();
    H.middleCols(10, 6).setZero();
    Eigen::VectorXd predicted = r.predicted, measured = r.measured, work;
    Eigen::MatrixXd stack = H;
    Eigen::VectorXd stackPredicted = predicted, stackMeasured = measured;
    auto once = [&]() {
        filter->setCovariance(P);
        stack = H;
        stackPredicted = predicted;
        stackMeasured = measured;
        const Eigen::Index kept = odometry::compressMeasurements(stack, stackPredicted, stackMeasured, work);
        filter->update(stack.topRows(kept), stackPredicted.head(kept), stackMeasured.head(kept), 0.05);
        benchmark::DoNotOptimize(filter->covariance().data());
    };
    once();  // warm-up: scratch storage sized
    bench::AllocationCounter counter(state);
    for (auto _ : state) once();
}
BENCHMARK(BM_CompressThenUpdate)->Arg(2)->Arg(5)->Arg(20)->Arg(40)->ArgName("tracks");

void BM_ImuAnomalyFilterSample(benchmark::State &state) {
    const auto filter = odometry::ImuAnomalyFilter::build(0.5, 2);
    std::mt19937 rng(2);
    std::normal_distribution<double> noise(0.0, 0.01);
    double t = 0.0, out;
    Eigen::Vector3d v;
    bench::AllocationCounter counter(state);
    for (auto _ : state) {
        t += 0.005;
        // Drawn z first, in separate statements, so that every compiler feeds the same samples.
        const double z = noise(rng), y = noise(rng), x = noise(rng);
        filter->addSample(t, Eigen::Vector3d(x, y, z));
        while (filter->pop(&out, &v)) benchmark::DoNotOptimize(v.data());
    }
}
BENCHMARK(BM_ImuAnomalyFilterSample);

}  // namespace
BENCHMARK_MAIN();
