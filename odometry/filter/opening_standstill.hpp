#ifndef LUMORIX_ODOMETRY_OPENING_STANDSTILL_HPP
#define LUMORIX_ODOMETRY_OPENING_STANDSTILL_HPP

// Detects a standstill at the start of a session and measures the IMU over it.
//
// The samples of the first `kDuration` seconds are collected. Rest is judged
// by the mean, not by single readings, so that a vibrating mount (a device on
// a running machine: per-sample spreads of a tenth of a rad/s and over a
// m/s²) still counts as still: the device is still when the means of the two
// halves of the collection agree within four of their standard errors (plus
// a small floor: a turn or an acceleration starting moves them), no single
// reading strays from the running mean by more than the larger of
// kMaxGyroscopeDeviation / kMaxAccelerometerDeviation and eight spreads (a
// jolt), the per-axis spreads stay below kMaxGyroscopeSpread and
// kMaxAccelerometerSpread (no rest shakes more), and the newest frame's rays
// (from the second frame on: the tracker needs a few frames to settle) do
// not report motion when the collection ends. Any failed test ends the
// collection for good (MOVING). A still opening gives the mean readings, which
// level the filter and give the gyroscope bias, the variance of the mean
// gyroscope reading, and the per-sample spreads, the IMU's noise level on its
// mount.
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
    static constexpr double kMaxGyroscopeSpread = 0.25;
    static constexpr double kMaxAccelerometerSpread = 3.0;
    /// Floors of the halves' disagreement (rad/s, m/s²): what a resting
    /// device's slow drift may show.
    static constexpr double kGyroscopeDriftFloor = 0.003;
    static constexpr double kAccelerometerDriftFloor = 0.03;
    /// Fewest samples a decision for STILL needs.
    static constexpr int kMinSamples = 20;
    /// Samples whose spread tells what a stray reading is.
    static constexpr int kMinSamplesForStray = 10;

    /// One IMU sample (rad/s, m/s²). Ignored unless COLLECTING.
    void addImu(double t, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer);
    /// One frame's verdict of the tracked rays; the newest one counts when
    /// the collection ends. The first frame has no reference to compare with
    /// and is ignored.
    void addFrame(bool moving);

    State state() const { return state_; }
    int sampleCount() const { return whole_.count; }
    Eigen::Vector3d meanGyroscope() const { return whole_.gyroscope.mean; }
    Eigen::Vector3d meanAccelerometer() const { return whole_.accelerometer.mean; }
    /// Largest per-axis variance of the mean gyroscope reading (rad²/s²).
    double gyroscopeMeanVariance() const;
    /// Largest per-axis sample standard deviation of the readings (rad/s, m/s²).
    double gyroscopeSpread() const { return whole_.gyroscope.spread(whole_.count).maxCoeff(); }
    double accelerometerSpread() const { return whole_.accelerometer.spread(whole_.count).maxCoeff(); }

private:
    /// Running mean and sum of squared deviations (Welford) of one sensor.
    struct Moments {
        Eigen::Vector3d mean = Eigen::Vector3d::Zero();
        Eigen::Vector3d m2 = Eigen::Vector3d::Zero();
        void add(const Eigen::Vector3d &x, int count);
        Eigen::Vector3d spread(int count) const;
    };
    struct Part {
        int count = 0;
        Moments gyroscope;
        Moments accelerometer;
        void add(const Eigen::Vector3d &g, const Eigen::Vector3d &a) {
            ++count;
            gyroscope.add(g, count);
            accelerometer.add(a, count);
        }
    };
    /// Whether the two halves' means of one sensor agree.
    static bool halvesAgree(const Moments &first, int n1, const Moments &second, int n2, double floor);

    State state_ = State::COLLECTING;
    int frames_ = 0;
    bool raysMoving_ = false;
    double start_ = 0.0;
    Part whole_;
    Part halves_[2];
};

}  // namespace odometry

#endif
