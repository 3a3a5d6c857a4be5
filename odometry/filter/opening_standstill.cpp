/*
 * Collects the first IMU samples of a session into running moments, once for the whole span and
 * once for each half, and decides a single time between still and moving. Samples drive the
 * decision: a jolt ends the collection at once, otherwise the first sample at or past the full
 * duration triggers the final tests. Frames only leave a flag that those tests read.
 */
#include "odometry/filter/opening_standstill.hpp"

#include <algorithm>
#include <cmath>

namespace odometry {

// The count must already include x. For 1 then 3 the mean goes 1, 2 and m2 goes 0, 2, which gives
// the sample variance 2 / (2 - 1) = 2.
void OpeningStandstill::Moments::add(const Eigen::Vector3d &x, int count) {
    const Eigen::Vector3d d = x - mean;
    mean += d / double(count);
    m2 += d.cwiseProduct(x - mean);
}

Eigen::Vector3d OpeningStandstill::Moments::spread(int count) const {
    if (count < 2) return Eigen::Vector3d::Zero();
    return (m2 / double(count - 1)).cwiseSqrt();
}

bool OpeningStandstill::halvesAgree(const Moments &first, int n1, const Moments &second, int n2, double floor) {
    if (n1 < 2 || n2 < 2) return false;
    // The pooled per-axis variance of a reading, then that of the difference of the means.
    const Eigen::Vector3d variance = (first.m2 + second.m2) / double(n1 + n2 - 2);
    // For 50 samples in each half and a spread of 0.1, the standard error is 0.02, so with a floor
    // of 0.003 the means may differ by 0.083.
    const Eigen::Vector3d limit = (variance * (1.0 / n1 + 1.0 / n2)).cwiseSqrt() * 4.0 + Eigen::Vector3d::Constant(floor);
    return ((second.mean - first.mean).cwiseAbs().array() <= limit.array()).all();
}

void OpeningStandstill::addImu(double t, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer) {
    if (state_ != State::COLLECTING) return;
    if (!std::isfinite(t) || !gyroscope.allFinite() || !accelerometer.allFinite()) return;
    const int n = whole_.count;
    if (n == 0) start_ = t;
    if (n >= kMinSamplesForStray) {
        // A reading far outside what the rest has shown so far: a jolt. The
        // spread needs a few samples before it says what "far" is.
        const double gyroscopeLimit = std::max(kMaxGyroscopeDeviation, 8.0 * gyroscopeSpread());
        const double accelerometerLimit = std::max(kMaxAccelerometerDeviation, 8.0 * accelerometerSpread());
        // Tested before the sample is added, so a jolt cannot widen the very spread it is judged
        // by.
        if ((gyroscope - meanGyroscope()).cwiseAbs().maxCoeff() > gyroscopeLimit ||
            (accelerometer - meanAccelerometer()).cwiseAbs().maxCoeff() > accelerometerLimit) {
            state_ = State::MOVING;
            return;
        }
    }
    whole_.add(gyroscope, accelerometer);
    // Split by time, not by count, so the halves may differ in size; the sample that ends the
    // collection belongs to the second.
    halves_[t - start_ < 0.5 * kDuration ? 0 : 1].add(gyroscope, accelerometer);
    if (t - start_ < kDuration) return;
    if (whole_.count < kMinSamples) {
        state_ = State::MOVING;
        return;
    }
    const Part &a = halves_[0];
    const Part &b = halves_[1];
    const bool still = gyroscopeSpread() < kMaxGyroscopeSpread && accelerometerSpread() < kMaxAccelerometerSpread &&
                       halvesAgree(a.gyroscope, a.count, b.gyroscope, b.count, kGyroscopeDriftFloor) &&
                       halvesAgree(a.accelerometer, a.count, b.accelerometer, b.count, kAccelerometerDriftFloor) &&
                       !raysMoving_;
    state_ = still ? State::STILL : State::MOVING;
}

void OpeningStandstill::addFrame(bool moving) {
    if (state_ != State::COLLECTING) return;
    // Without a second frame the flag stays false, and the IMU tests decide alone.
    if (frames_++ > 0) raysMoving_ = moving;
}

double OpeningStandstill::gyroscopeMeanVariance() const {
    const int n = whole_.count;
    if (n < 2) return 0.0;
    // The variance of a mean of n independent readings is theirs divided by n: 0.01 over 100
    // samples gives 0.0001.
    return (whole_.gyroscope.m2 / double(n - 1)).maxCoeff() / double(n);
}

}  // namespace odometry
