/*
 * Turns a motion into IMU readings on a fixed time grid. For each sample the biases take a
 * random-walk step, the ideal signals are evaluated, and bias, scale, noise and vibration are
 * applied in that order. realisticImu only chooses parameters: its noise and its gravity both have
 * to be handed to simulateImu, at the same rate, because the white-noise deviations are computed
 * for that rate.
 */
#include "testing/imu.hpp"

#include <cmath>

#include "testing/random.hpp"
#include "util/logging.hpp"

namespace synthetic {

std::vector<double> sampleTimes(double start, double end, double rate) {
    LUMORIX_CHECK(rate > 0.0 && end >= start, "sample rate %g Hz over [%g, %g] s", rate, start, end);
    // The added term is 1e-9 s expressed in samples, so that a product rounded just below a whole
    // number keeps its last sample. From 0 to 1 s at 200 Hz this is floor(200.0000002) + 1 = 201
    // samples, the last at 1 s; start == end gives one.
    const long count = long(std::floor((end - start) * rate + 1e-9 * rate)) + 1;
    std::vector<double> times(static_cast<std::size_t>(count));
    for (long k = 0; k < count; ++k) times[std::size_t(k)] = start + double(k) / rate;
    return times;
}

std::vector<ImuSample> simulateImu(const Trajectory &trajectory, double start, double end, double rate,
                                   const ImuNoise &noise, double gravity) {
    return simulateImu([&trajectory](double t) { return trajectory.at(t); }, start, end, rate, noise, gravity);
}

std::vector<ImuSample> simulateImu(const std::function<TrajectoryState(double)> &stateAt, double start, double end,
                                   double rate, const ImuNoise &noise, double gravity) {
    // The scale divides the reading below, so a zero would make it infinite.
    LUMORIX_CHECK(noise.accelerometerScale.minCoeff() > 0.0, "accelerometer scale (%g, %g, %g) must be positive",
                  noise.accelerometerScale.x(), noise.accelerometerScale.y(), noise.accelerometerScale.z());
    const std::vector<double> times = sampleTimes(start, end, rate);
    std::vector<ImuSample> samples;
    samples.reserve(times.size());
    Random random(noise.seed);
    // The products wrap modulo 2^64, so every seed is usable. The two engines never get the same
    // seed: the multiplier is odd and the offset is odd, so the result differs from the seed in
    // parity.
    Random vibration(noise.seed * 2862933555777941757ull + 3037000493ull);
    Eigen::Vector3d gyroscopeBias = noise.gyroscopeBias, accelerometerBias = noise.accelerometerBias;
    // A random walk's deviation grows with the square root of time: at 200 Hz step is 0.0707, so a
    // walk of 3.0e-3 moves by about 2.1e-4 per sample.
    const double step = std::sqrt(1.0 / rate);
    auto gaussian = [&](double deviation) {
        // Three draws per use whatever the deviation, so that switching one noise
        // source on or off does not change the others. Drawn z first, then y and
        // x, in a fixed order, so that every compiler draws the same noise.
        const double z = random.normal(), y = random.normal(), x = random.normal();
        Eigen::Vector3d v(x, y, z);
        // The explicit Vector3d forces evaluation; a returned Eigen expression would refer to the
        // local v after it is gone.
        return Eigen::Vector3d(deviation * v);
    };
    for (std::size_t k = 0; k < times.size(); ++k) {
        const double t = times[k];
        if (k > 0) {
            gyroscopeBias += gaussian(noise.gyroscopeBiasRandomWalk * step);
            accelerometerBias += gaussian(noise.accelerometerBiasRandomWalk * step);
        } else {
            // The first sample carries the starting biases unchanged. The draws are discarded so
            // that it uses twelve normals like each later sample.
            gaussian(0.0);
            gaussian(0.0);
        }
        Eigen::Vector3d gyroscope, specificForce;
        if (noise.averaging) {
            // 4-point Gauss-Legendre over (t - dt, t]: exact for signals of
            // degree 7 in time, far below any noise for the smooth motions.
            static const double nodes[4] = {-0.8611363115940526, -0.3399810435848563, 0.3399810435848563,
                                            0.8611363115940526};
            static const double weights[4] = {0.3478548451374538, 0.6521451548625461, 0.6521451548625461,
                                              0.3478548451374538};
            const double half = 0.5 / rate;
            gyroscope.setZero();
            specificForce.setZero();
            for (int i = 0; i < 4; ++i) {
                // Maps the nodes from [-1, 1] to the interval ending at t. With t = 1 s at 200 Hz
                // they run from about 0.99535 to 0.99965 s. The first sample asks for states
                // before start, so the motion must be defined there too.
                const TrajectoryState s = stateAt(t - half + half * nodes[i]);
                // The weights sum to 2; the factor 0.5 makes the sum a mean, which leaves a
                // constant signal unchanged.
                gyroscope += 0.5 * weights[i] * s.gyroscope();
                specificForce += 0.5 * weights[i] * s.accelerometer(gravity);
            }
        } else {
            const TrajectoryState s = stateAt(t);
            gyroscope = s.gyroscope();
            specificForce = s.accelerometer(gravity);
        }
        ImuSample sample;
        sample.time = t;
        sample.gyroscopeBias = gyroscopeBias;
        sample.accelerometerBias = accelerometerBias;
        sample.gyroscope = gyroscope + gyroscopeBias + gaussian(noise.gyroscopeNoise);
        // Noise is added after the division, so its deviation does not depend on the scale.
        sample.accelerometer = (specificForce + accelerometerBias).cwiseQuotient(noise.accelerometerScale) +
                               gaussian(noise.accelerometerNoise);
        if (noise.accelerometerVibration != 0.0) {
            for (int axis = 0; axis < 3; ++axis) {
                const double phase = 2.0 * M_PI * (41.0 * t + 0.3 * axis);
                const double phase2 = 2.0 * M_PI * (67.0 * t + 0.7 * axis);
                sample.accelerometer[axis] +=
                    noise.accelerometerVibration * (0.6 * std::sin(phase) + 0.4 * std::sin(phase2));
            }
        }
        if (noise.gyroscopeWhiteVibration > 0.0 || noise.accelerometerWhiteVibration > 0.0) {
            for (int axis = 0; axis < 3; ++axis) sample.gyroscope[axis] += noise.gyroscopeWhiteVibration * vibration.normal();
            for (int axis = 0; axis < 3; ++axis)
                sample.accelerometer[axis] += noise.accelerometerWhiteVibration * vibration.normal();
        }
        if (!noise.vibrationTrace.empty()) {
            // With 800 rows and a start of 798, samples 0, 1 and 2 use rows 798, 799 and 0. The
            // empty check above also keeps the modulo from dividing by zero.
            const std::array<double, 6> &row =
                noise.vibrationTrace[(noise.vibrationTraceStart + k) % noise.vibrationTrace.size()];
            for (int axis = 0; axis < 3; ++axis) {
                sample.gyroscope[axis] += noise.vibrationTraceScale * row[std::size_t(axis)];
                sample.accelerometer[axis] += noise.vibrationTraceScale * row[std::size_t(axis + 3)];
            }
        }
        samples.push_back(sample);
    }
    return samples;
}

RealisticImu realisticImu(std::uint64_t seed, double rate, double configuredGravity) {
    LUMORIX_CHECK(rate > 0.0, "IMU rate %g Hz", rate);
    Random random(seed * 6364136223846793005ull + 1442695040888963407ull);
    // Each sign drawn before its magnitude, in a statement of its own.
    auto sign = [&] { return random.uniform() < 0.5 ? -1.0 : 1.0; };
    RealisticImu imu;
    for (int axis = 0; axis < 3; ++axis) {
        // C++ leaves the order of a product's operands open, so drawing both in one expression
        // could give different biases from one compiler to another.
        const double gyroscopeSign = sign();
        imu.noise.gyroscopeBias[axis] = gyroscopeSign * random.uniform(0.05, 0.1);
        const double accelerometerSign = sign();
        imu.noise.accelerometerBias[axis] = accelerometerSign * random.uniform(0.1, 0.3);
    }
    const double root = std::sqrt(rate);
    imu.noise.gyroscopeNoise = 1.6968e-4 * root;
    imu.noise.accelerometerNoise = 2.0e-3 * root;
    // Not multiplied by root: simulateImu applies the sample interval to the walks itself.
    imu.noise.gyroscopeBiasRandomWalk = 1.9393e-5;
    imu.noise.accelerometerBiasRandomWalk = 3.0e-3;
    imu.noise.accelerometerVibration = 0.03;
    imu.noise.averaging = true;
    imu.noise.seed = seed;
    const double gravitySign = sign();
    imu.gravity = configuredGravity + gravitySign * random.uniform(0.03, 0.05);
    return imu;
}

}  // namespace synthetic
