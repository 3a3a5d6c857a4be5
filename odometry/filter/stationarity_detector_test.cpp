/*
 * Checks the window's regression against an independent matrix solution, then the detector's
 * verdicts on simulated accelerometer streams. The helpers turn a motion into samples and replay
 * them through a fresh detector, collecting the indices at which it reports stationary. A resting
 * device must be recognised from the first full window on, while moving, drifting, constant or
 * violently shaken readings must not be recognised at a single sample. The last tests cover window
 * sizes too small to fit, with the detector switched off and on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include <Eigen/Dense>

#include "odometry/filter/stationarity_detector.hpp"
#include "parameters/parameters.hpp"
#include "testing/world.hpp"

namespace odometry {
namespace {

TEST(StationarityDetector, FitMatchesLeastSquares) {
    StationarityDetector::Window window(50);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.3);
    double value = 9.8;
    // 137 samples: the ring has wrapped more than twice.
    for (int k = 0; k < 137; ++k) {
        // Each value keeps 0.6 of the last deviation from 9.8, so the change regresses on the
        // previous value with a slope near 0.6 - 1 = -0.4, well away from zero.
        value = 9.8 + 0.6 * (value - 9.8) + noise(rng);
        window.push(value);
    }
    ASSERT_TRUE(window.isFull());
    const int n = 50;
    Eigen::MatrixXd X(n, 2);
    Eigen::VectorXd y(n);
    for (int k = 0; k < n; ++k) {
        // Rows follow the ring's storage order, not time. That does not affect a least-squares fit
        // as long as a value and its change come from the same slot.
        X(k, 0) = window.previousValues()[std::size_t(k)];
        X(k, 1) = 1.0;
        y(k) = window.changes()[std::size_t(k)];
    }
    const Eigen::Vector2d beta = X.colPivHouseholderQr().solve(y);
    const double s2 = (y - X * beta).squaredNorm() / (n - 2);
    // The first diagonal entry of the inverse belongs to the slope column; it equals 1 / sxx in
    // the window's own formula because the column of ones takes up the mean.
    const double standardError = std::sqrt(s2 * (X.transpose() * X).inverse()(0, 0));
    EXPECT_NEAR(window.slope(), beta(0), 1e-12);
    EXPECT_NEAR(window.slopeStandardError(), standardError, 1e-12);
    EXPECT_NEAR(window.tStatistic(), beta(0) / standardError, 1e-9);
    // The pairs are consecutive samples: each change leads to the next value.
    double mean = 0.0;
    for (int k = 0; k < n; ++k) mean += X(k, 0);
    mean /= n;
    EXPECT_NEAR(window.deviation(), std::sqrt((X.col(0).array() - mean).square().sum() / (n - 1)), 1e-12);
}

/// Index of every sample after which the detector reports stationary.
std::vector<int> stationarySamples(const Parameters &parameters, const std::vector<Eigen::Vector3d> &samples) {
    StationarityDetector detector(parameters);
    std::vector<int> out;
    for (std::size_t k = 0; k < samples.size(); ++k) {
        detector.addSample(samples[k]);
        if (detector.isStationary()) out.push_back(int(k));
    }
    return out;
}

std::vector<Eigen::Vector3d> accelerometer(const synthetic::Trajectory &motion, double noise, std::uint64_t seed) {
    synthetic::ImuNoise imuNoise;
    imuNoise.accelerometerNoise = noise;
    imuNoise.seed = seed;
    std::vector<Eigen::Vector3d> out;
    // Three seconds at 200 Hz, the rate by which the drift cases below divide k to get seconds.
    for (const synthetic::ImuSample &s : synthetic::simulateImu(motion, 0.0, 3.0, 200.0, imuNoise)) {
        out.push_back(s.accelerometer);
    }
    return out;
}

TEST(StationarityDetector, StandstillIsStationaryFromTheFirstFullWindow) {
    const Parameters parameters;
    // Truncated in the same way as the detector does it, so n is the number of pairs a window
    // holds.
    const int n = int(parameters.odometry.stationarityWindowSize);
    // A tilted device: every axis carries part of gravity.
    const Eigen::Matrix3d tilt =
        (Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()) * Eigen::AngleAxisd(-0.2, Eigen::Vector3d::UnitY()))
            .toRotationMatrix();
    // White noise of a quiet IMU, and the vibration of a running machine's
    // mount: the mean decides, not the spread.
    for (std::uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(seed);
        const double noise = seed <= 3 ? 0.01 : 1.5;
        const auto samples = accelerometer(synthetic::Trajectory::standstill(Eigen::Vector3d(0, 0, 1.5), tilt),
                                           noise, seed);
        const std::vector<int> still = stationarySamples(parameters, samples);
        // The first sample only starts the windows: sample n + 1 (index n) is the earliest.
        ASSERT_FALSE(still.empty());
        EXPECT_EQ(still.front(), n);
        // Together with the first index this proves there is no gap: the indices rise strictly, so
        // if they start at n and number the sample count less n, each sample from n on was
        // stationary. With 10 samples and n = 4 that means the six indices 4 to 9.
        EXPECT_EQ(still.size(), samples.size() - std::size_t(n));
    }
}

TEST(StationarityDetector, MovingDriftingAndConstantReadingsAreNotStationary) {
    const Parameters parameters;
    struct Case {
        const char *name;
        std::function<std::vector<Eigen::Vector3d>()> samples;
    };
    const Case cases[] = {
        {"handheld motion", [] { return accelerometer(synthetic::Trajectory::handheld(5), 0.01, 4); }},
        {"slow rotation", [] { return accelerometer(synthetic::Trajectory::pureRotation(6), 0.01, 5); }},
        {"drift of 1 m/s² per second with noise",
         [] {
             auto samples = accelerometer(synthetic::Trajectory::standstill(), 0.01, 6);
             for (std::size_t k = 0; k < samples.size(); ++k) samples[k] += Eigen::Vector3d::Constant(k / 200.0);
             return samples;
         }},
        {"noise-free drift",
         [] {
             auto samples = accelerometer(synthetic::Trajectory::standstill(), 0.0, 0);
             // Successive readings differ by 0.0005, a drift of 0.1 m/s² per second. The change
             // does not depend on the previous value, so the slope is near 0 instead of the -1 of
             // readings that scatter about a constant.
             for (std::size_t k = 0; k < samples.size(); ++k) samples[k] += Eigen::Vector3d::Constant(k / 2000.0);
             return samples;
         }},
        {"constant reading", [] { return accelerometer(synthetic::Trajectory::standstill(), 0.0, 0); }},
        {"shaking beyond any rest", [] { return accelerometer(synthetic::Trajectory::standstill(), 3.0, 7); }},
        {"a push building up by 6 m/s² per second on a vibrating mount",
         [] {
             auto samples = accelerometer(synthetic::Trajectory::standstill(), 0.3, 8);
             // The push acts on x alone, so this case also shows that one failing axis is enough
             // to reject the sample.
             for (std::size_t k = 0; k < samples.size(); ++k) samples[k].x() += 6.0 * k / 200.0;
             return samples;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Empty means that no sample of the run was accepted, not just that the last verdict was
        // negative.
        EXPECT_TRUE(stationarySamples(parameters, c.samples()).empty());
    }
}

TEST(StationarityDetector, ShortWindowsAreInertWhenTheDetectorIsOff) {
    Parameters parameters;
    parameters.odometry.useImuStationarityDetector = false;
    // These sizes give windows of 2, 1, 0 and 0 pairs. Such a window ignores what is pushed and
    // never counts as full, so the detector can be built and fed but does not report stationary.
    for (double size : {2.9, 1.0, 0.0, -5.0}) {
        parameters.odometry.stationarityWindowSize = size;
        const auto samples = accelerometer(synthetic::Trajectory::standstill(), 0.01, 1);
        EXPECT_TRUE(stationarySamples(parameters, samples).empty());
    }
}

TEST(StationarityDetectorDeath, RefusesWindowsUnderThreeSamples) {
    Parameters parameters;
    parameters.odometry.useImuStationarityDetector = true;
    parameters.odometry.stationarityWindowSize = 2.5;
    // The death test runs the constructor in a child process, so this process carries on and can
    // reuse the parameters with the smallest size accepted.
    EXPECT_DEATH(StationarityDetector detector(parameters), "stationarityWindowSize must give at least 3 samples");
    parameters.odometry.stationarityWindowSize = 3.0;
    StationarityDetector detector(parameters);
    // No sample has been added yet, so the windows are not full.
    EXPECT_FALSE(detector.isStationary());
}

}  // namespace
}  // namespace odometry
