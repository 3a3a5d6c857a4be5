#ifndef LUMORIX_ODOMETRY_OPENING_STANDSTILL_HPP
#define LUMORIX_ODOMETRY_OPENING_STANDSTILL_HPP

// Detects a standstill at the start of a session and measures the IMU over it.
//
// The samples of the first `kDuration` seconds are collected. The device counts
// as still when no sample strays far from the running means (gyroscope by
// kMaxGyroscopeDeviation rad/s, accelerometer by kMaxAccelerometerDeviation
// m/s²), the per-axis spreads stay below kMaxGyroscopeSpread and
// kMaxAccelerometerSpread, and the newest frame's rays (from the second frame
// on: the tracker needs a few frames to settle) do not report motion when the
// collection ends. Any failed test ends the collection for good (MOVING). A still opening gives
// the mean readings, which level the filter and give the gyroscope bias, and
// the variance of the mean gyroscope reading.
//
// Used by the one thread that processes the session's samples.

#include <Eigen/Core>

namespace odometry {

class OpeningStandstill {
public:
    enum class State { COLLECTING, STILL, MOVING };

    static constexpr double kDuration = 0.5;
    static constexpr double kMaxGyroscopeDeviation = 0.1;
    static constexpr double kMaxAccelerometerDeviation = 1.5;
    static constexpr double kMaxGyroscopeSpread = 0.02;
    static constexpr double kMaxAccelerometerSpread = 0.4;
    /// Fewest samples a decision for STILL needs.
    static constexpr int kMinSamples = 20;

    /// One IMU sample (rad/s, m/s²). Ignored unless COLLECTING.
    void addImu(double t, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer);
    /// One frame's verdict of the tracked rays; the newest one counts when
    /// the collection ends. The first frame has no reference to compare with
    /// and is ignored.
    void addFrame(bool moving);

    State state() const { return state_; }
    int sampleCount() const { return count_; }
    Eigen::Vector3d meanGyroscope() const { return gyroscopeMean_; }
    Eigen::Vector3d meanAccelerometer() const { return accelerometerMean_; }
    /// Largest per-axis variance of the mean gyroscope reading (rad²/s²).
    double gyroscopeMeanVariance() const;

private:
    State state_ = State::COLLECTING;
    int count_ = 0;
    int frames_ = 0;
    bool raysMoving_ = false;
    double start_ = 0.0;
    Eigen::Vector3d gyroscopeMean_ = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerMean_ = Eigen::Vector3d::Zero();
    // Sums of squared deviations (Welford).
    Eigen::Vector3d gyroscopeM2_ = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerM2_ = Eigen::Vector3d::Zero();
};

}  // namespace odometry

#endif
