#ifndef LUMORIX_ODOMETRY_STATIONARITY_DETECTOR_HPP
#define LUMORIX_ODOMETRY_STATIONARITY_DETECTOR_HPP

// Decides from the accelerometer alone whether the device stands still. Each
// axis keeps a rolling window of (previous sample, change) pairs and regresses
// the change on the previous sample, a unit-root style test: readings that
// only scatter around a constant revert strongly (slope near -1, small
// standard error) and spread little, while a moving device does neither.
//
// Stationary when every axis's window is full, its slope's t statistic lies
// below `stationarityTStatisticThreshold`, its mean shows no trend (the means
// of the window's older and newer halves agree within four standard errors
// of their difference, plus kTrendFloor) and its sample standard deviation
// lies below `stationarityMaxStandardDeviation`. The mean decides, not the
// spread: a device on a vibrating mount scatters its readings by a m/s² and
// more while it stands still, and the spread limit only keeps out what no
// rest shows. Windows hold `stationarityWindowSize` (truncated) pairs and are
// allocated once.
//
// Used by the one thread that processes the session's samples.

#include <vector>

#include <Eigen/Core>

namespace odometry {

struct Parameters;

class StationarityDetector {
public:
    class Window {
    public:
        /// A window of `size` pairs; a window under 3 pairs cannot be fitted
        /// and never fills.
        explicit Window(int size);

        /// The first sample only becomes the previous value; each later one
        /// stores (previous, sample - previous) and, once the window is full,
        /// refits it.
        void push(double value);
        /// Least-squares slope of the changes on the previous values and its
        /// standard error, over the stored pairs.
        void fit();
        bool isFull() const { return size_ >= 3 && filled_ == size_; }
        /// slope / its standard error when full, else 0.
        double tStatistic() const { return isFull() ? slope_ / slopeStandardError_ : 0.0; }
        /// Sample standard deviation of the previous values when full, else 0.
        double deviation() const { return isFull() ? valueStandardDeviation_ : 0.0; }
        /// When full: the newer half's mean minus the older half's, in units
        /// of its standard error (from the halves' own spreads), beyond
        /// `floor`: |difference| - floor over the standard error; else +inf.
        double trend(double floor) const;

        double slope() const { return slope_; }
        double slopeStandardError() const { return slopeStandardError_; }
        const std::vector<double> &previousValues() const { return previousValues_; }
        const std::vector<double> &changes() const { return changes_; }
        int filled() const { return filled_; }

    private:
        int size_;
        double lastValue_ = 0.0;
        std::vector<double> previousValues_;
        std::vector<double> changes_;
        int filled_ = 0;
        int writeIndex_ = -1;
        double slope_ = 0.0;
        double slopeStandardError_ = 0.0;
        double valueStandardDeviation_ = 0.0;
    };

    /// Fatal when `useImuStationarityDetector` is set and the window holds
    /// fewer than 3 samples. The record must outlive the detector.
    explicit StationarityDetector(const Parameters &parameters);

    /// Difference of the window halves' means (m/s²) that counts as no trend
    /// whatever the spread: the slow drift of a resting accelerometer.
    static constexpr double kTrendFloor = 0.02;
    /// Standard errors beyond the floor that still count as no trend.
    static constexpr double kTrendLimit = 4.0;

    void addSample(const Eigen::Vector3d &accelerometer);
    bool isStationary() const;
    const Window &window(int axis) const { return windows_[axis]; }

private:
    const double tThreshold_;
    const double maxDeviation_;
    Window windows_[3];
};

}  // namespace odometry

#endif
