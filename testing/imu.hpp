#ifndef LUMORIX_TESTING_IMU_HPP
#define LUMORIX_TESTING_IMU_HPP

// Simulated IMU samples of a Trajectory.
//
// An ideal IMU reads the IMU-frame angular velocity (gyroscope, rad/s) and the
// specific force imuToWorld^T (acceleration - gravity) (accelerometer, m/s^2),
// gravity (0, 0, -gravity). A real one reads, per axis,
//   gyroscope     = ideal + bias(t) + noise,
//   accelerometer = (ideal + bias(t)) / scale + noise,
// the model the odometry filter inverts: ideal = scale * (reading - noise) - bias
// with its accelerometer transform (per-axis scale) and additive biases;
// with noise a white Gaussian of the given per-sample standard deviation (the
// odometry's noise parameters are per-sample deviations too, not densities)
// and bias(t) starting at the given bias and doing a Gaussian random walk of
// `...BiasRandomWalk` per square root of a second: each sample interval dt
// adds a normal step of deviation randomWalk * sqrt(dt). All noise is drawn
// from `seed` alone: a seed gives bit-identical samples.
//
// Ideal readings are either instantaneous (the motion at the stamp, a sensor
// that samples) or, with `ImuNoise::averaging`, the means of the ideal
// angular velocity and specific force over the interval (t - 1/rate, t] that
// ends at the stamp: what MEMS IMUs report through their decimation and
// anti-aliasing filters, and what the odometry's prediction assumes when it
// holds a sample over that interval. Biases, noise and vibration are added to
// either in the same way, from the same draws.
//
// A vibrating mount (a device on a running machine, a drone at idle) adds to
// every reading, after the noise, white Gaussian vibration of the given
// per-sample deviations (drawn from a stream of its own, so that switching it
// on changes no other draw) and/or the rows of a measured vibration trace
// (one row per sample, looped, times `vibrationTraceScale`), in the IMU's axes.
//
// Times are in the IMU clock. Sample k is at start + k / rate (not accumulated).

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include <Eigen/Core>

#include "testing/trajectory.hpp"

namespace synthetic {

struct ImuNoise {
    double gyroscopeNoise = 0.0;      ///< rad/s per sample
    double accelerometerNoise = 0.0;  ///< m/s^2 per sample
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
    /// Per-axis accelerometer scale as the filter estimates it (1: exact).
    Eigen::Vector3d accelerometerScale = Eigen::Vector3d::Ones();
    double gyroscopeBiasRandomWalk = 0.0;      ///< rad/s per sqrt(s)
    double accelerometerBiasRandomWalk = 0.0;  ///< m/s^2 per sqrt(s)
    /// Amplitude (m/s^2) of a vibration added to every accelerometer axis: two
    /// tones of 41 and 67 Hz with phases per axis, deterministic (no draws).
    double accelerometerVibration = 0.0;
    /// White vibration per sample (rad/s, m/s^2), on top of the noise above.
    double gyroscopeWhiteVibration = 0.0;
    double accelerometerWhiteVibration = 0.0;
    /// Rows of a measured vibration added to the samples in order, looped
    /// (realVibrationTrace() is one), scaled by vibrationTraceScale.
    std::vector<std::array<double, 6>> vibrationTrace;
    double vibrationTraceScale = 1.0;
    /// Row of the trace added to the first sample.
    std::size_t vibrationTraceStart = 0;
    /// Each ideal reading is the mean over the sample interval (t - 1/rate, t]
    /// (4-point Gauss-Legendre quadrature of the motion's signals) instead of
    /// the value at t.
    bool averaging = false;
    std::uint64_t seed = 0;
};

/// An IMU like the ones users have, for end-to-end tests: `noise` and the
/// gravity magnitude (m/s^2) the IMU measures.
struct RealisticImu {
    ImuNoise noise;
    double gravity = 9.819;
};

/// Draws from `seed`: gyroscope bias 0.05-0.1 rad/s per axis and accelerometer
/// bias 0.1-0.3 m/s^2 per axis (random signs), EuRoC's published noise
/// densities (gyroscope 1.6968e-4 rad/s/sqrt(Hz), accelerometer 2.0e-3
/// m/s^2/sqrt(Hz)) turned into per-sample deviations at `rate` Hz (density *
/// sqrt(rate)), its bias random walks (1.9393e-5 rad/s^2/sqrt(Hz), 3.0e-3
/// m/s^3/sqrt(Hz)), a 0.03 m/s^2 vibration, and a measured gravity 0.03-0.05
/// m/s^2 above or below `configuredGravity`; readings averaged over each
/// sample interval, like a real MEMS IMU's.
RealisticImu realisticImu(std::uint64_t seed, double rate, double configuredGravity = 9.819);

/// One row of a vibration trace: gyroscope x, y, z (rad/s), accelerometer x,
/// y, z (m/s^2).
using VibrationRow = std::array<double, 6>;

/// Four seconds (800 rows at 200 Hz) of a real MEMS IMU's vibration on a
/// flying multicopter, its motion filtered out: per-axis deviations about
/// 0.02-0.05 rad/s and 0.5-1.1 m/s^2, single readings up to 0.19 rad/s and
/// 3.6 m/s^2.
const std::vector<VibrationRow> &realVibrationTrace();

struct ImuSample {
    double time = 0.0;
    Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero();
    /// The true biases contained in this sample's readings.
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
};

/// start + k / rate for k = 0, 1, ... while at most end (to 1e-9 s): IMU sample
/// times, or frame times at a frame rate. Fatal for a non-positive rate or
/// end < start.
std::vector<double> sampleTimes(double start, double end, double rate);

/// Samples at start + k / rate for k = 0, 1, ... while the time is at most end
/// (to 1e-9 s). Fatal for a non-positive rate or end < start.
std::vector<ImuSample> simulateImu(const Trajectory &trajectory, double start, double end, double rate,
                                   const ImuNoise &noise = ImuNoise(), double gravity = 9.819);
/// The same for any motion given as its state at each time.
std::vector<ImuSample> simulateImu(const std::function<TrajectoryState(double)> &stateAt, double start, double end,
                                   double rate, const ImuNoise &noise = ImuNoise(), double gravity = 9.819);

}  // namespace synthetic

#endif
