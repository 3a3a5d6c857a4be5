#include "odometry/filter/opening_standstill.hpp"

#include <cmath>

namespace odometry {

void OpeningStandstill::addImu(double t, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer) {
    if (state_ != State::COLLECTING) return;
    if (!std::isfinite(t) || !gyroscope.allFinite() || !accelerometer.allFinite()) return;
    if (count_ == 0) start_ = t;
    if (count_ >= 2) {
        const double gyroscopeStray = (gyroscope - gyroscopeMean_).cwiseAbs().maxCoeff();
        const double accelerometerStray = (accelerometer - accelerometerMean_).cwiseAbs().maxCoeff();
        if (gyroscopeStray > kMaxGyroscopeDeviation || accelerometerStray > kMaxAccelerometerDeviation) {
            state_ = State::MOVING;
            return;
        }
    }
    ++count_;
    const double n = double(count_);
    const Eigen::Vector3d dg = gyroscope - gyroscopeMean_;
    gyroscopeMean_ += dg / n;
    gyroscopeM2_ += dg.cwiseProduct(gyroscope - gyroscopeMean_);
    const Eigen::Vector3d da = accelerometer - accelerometerMean_;
    accelerometerMean_ += da / n;
    accelerometerM2_ += da.cwiseProduct(accelerometer - accelerometerMean_);
    if (t - start_ < kDuration) return;
    if (count_ < kMinSamples) {
        state_ = State::MOVING;
        return;
    }
    const Eigen::Vector3d gyroscopeSpread = (gyroscopeM2_ / (n - 1.0)).cwiseSqrt();
    const Eigen::Vector3d accelerometerSpread = (accelerometerM2_ / (n - 1.0)).cwiseSqrt();
    const bool still = gyroscopeSpread.maxCoeff() < kMaxGyroscopeSpread &&
                       accelerometerSpread.maxCoeff() < kMaxAccelerometerSpread && !raysMoving_;
    state_ = still ? State::STILL : State::MOVING;
}

void OpeningStandstill::addFrame(bool moving) {
    if (state_ != State::COLLECTING) return;
    if (frames_++ > 0) raysMoving_ = moving;
}

double OpeningStandstill::gyroscopeMeanVariance() const {
    if (count_ < 2) return 0.0;
    const double n = double(count_);
    return (gyroscopeM2_ / (n - 1.0)).maxCoeff() / n;
}

}  // namespace odometry
