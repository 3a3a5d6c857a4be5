/*
 * Judges from accelerometer samples whether the device rests, with one ring of (previous value,
 * change) pairs per axis. Each new sample overwrites the oldest pair and, once the ring is full,
 * recomputes the regression and the spread from the stored pairs; the trend between the halves is
 * worked out on request. The verdict needs each axis to pass each test, and the tests are phrased
 * so that an undefined statistic counts as not stationary.
 */
#include "odometry/filter/stationarity_detector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace odometry {
namespace {

int windowSize(const Parameters &parameters) {
    const double size = parameters.odometry.stationarityWindowSize;
    // The range test comes before the cast because converting a NaN or a value too large for int
    // is undefined; such sizes become 0. A size of 2.9 truncates to 2 and fails the check when the
    // detector is on.
    const int n = size >= 0.0 && size < 1e9 ? int(size) : 0;
    LUMORIX_CHECK(!parameters.odometry.useImuStationarityDetector || n >= 3,
                  "odometry.stationarityWindowSize must give at least 3 samples, got %g", size);
    return n;
}

}  // namespace

StationarityDetector::Window::Window(int size)
    : size_(size), previousValues_(size > 0 ? std::size_t(size) : 0), changes_(size > 0 ? std::size_t(size) : 0) {}

void StationarityDetector::Window::push(double value) {
    if (size_ < 3) return;
    // A write index of -1 means no previous value yet. Samples 1, 3, 2 store the pairs (1, 2) and
    // (3, -1), so n pairs take n + 1 samples.
    if (writeIndex_ < 0) {
        lastValue_ = value;
        writeIndex_ = 0;
        return;
    }
    const double a = lastValue_;
    if (filled_ < size_) ++filled_;
    previousValues_[std::size_t(writeIndex_)] = a;
    changes_[std::size_t(writeIndex_)] = value - a;
    if (++writeIndex_ == size_) writeIndex_ = 0;
    lastValue_ = value;
    if (filled_ == size_) {
        // Recomputed from the ring rather than updated by differences, so rounding does not build
        // up and a NaN reading stops mattering once its two pairs are overwritten.
        fit();
        double mean = 0.0;
        for (double x : previousValues_) mean += x;
        mean /= size_;
        double sum = 0.0;
        for (double x : previousValues_) sum += (x - mean) * (x - mean);
        valueStandardDeviation_ = std::sqrt(sum / (size_ - 1));
    }
}

void StationarityDetector::Window::fit() {
    const int n = filled_;
    if (n < 3) return;
    double mx = 0.0, my = 0.0;
    for (int k = 0; k < n; ++k) {
        mx += previousValues_[std::size_t(k)];
        my += changes_[std::size_t(k)];
    }
    mx /= n;
    my /= n;
    double sxy = 0.0, sxx = 0.0;
    for (int k = 0; k < n; ++k) {
        const double dx = previousValues_[std::size_t(k)] - mx;
        sxy += dx * (changes_[std::size_t(k)] - my);
        sxx += dx * dx;
    }
    // A constant reading gives sxx = 0 and non-finite statistics, which fail
    // every threshold comparison: such a window never counts as stationary.
    const double b = sxy / sxx;
    const double a = my - b * mx;
    double residual = 0.0;
    for (int k = 0; k < n; ++k) {
        const double e = changes_[std::size_t(k)] - (b * previousValues_[std::size_t(k)] + a);
        residual += e * e;
    }
    // Two parameters were fitted, slope and intercept, which leaves n - 2 degrees of freedom;
    // hence the minimum of three pairs.
    const double s2 = residual / (n - 2);
    slope_ = b;
    slopeStandardError_ = std::sqrt(s2 / sxx);
}

double StationarityDetector::Window::trend(double floor) const {
    if (!isFull()) return std::numeric_limits<double>::infinity();
    // writeIndex_ is the oldest pair's slot: the halves in time order.
    const int older = size_ / 2, newer = size_ - older;
    double sums[2] = {0.0, 0.0}, squares[2] = {0.0, 0.0};
    for (int k = 0; k < size_; ++k) {
        const double x = previousValues_[std::size_t((writeIndex_ + k) % size_)];
        sums[k < older ? 0 : 1] += x;
    }
    const double means[2] = {sums[0] / older, sums[1] / newer};
    for (int k = 0; k < size_; ++k) {
        const int h = k < older ? 0 : 1;
        const double d = previousValues_[std::size_t((writeIndex_ + k) % size_)] - means[h];
        squares[h] += d * d;
    }
    const double variance = (squares[0] + squares[1]) / double(std::max(size_ - 2, 1));
    const double standardError = std::sqrt(variance * (1.0 / older + 1.0 / newer));
    // Means 0.05 apart with a floor of 0.02 and a standard error of 0.01 give 0.03 / 0.01 = 3,
    // within the limit of 4. A difference past the floor without scatter gives infinity and fails.
    const double excess = std::abs(means[1] - means[0]) - floor;
    if (excess <= 0.0) return 0.0;
    return standardError > 0.0 ? excess / standardError : std::numeric_limits<double>::infinity();
}

StationarityDetector::StationarityDetector(const Parameters &parameters)
    : tThreshold_(parameters.odometry.stationarityTStatisticThreshold),
      maxDeviation_(parameters.odometry.stationarityMaxStandardDeviation),
      windows_{Window(windowSize(parameters)), Window(windowSize(parameters)), Window(windowSize(parameters))} {}

void StationarityDetector::addSample(const Eigen::Vector3d &accelerometer) {
    for (int axis = 0; axis < 3; ++axis) windows_[axis].push(accelerometer[axis]);
}

bool StationarityDetector::isStationary() const {
    // Fullness comes first because a window that is not full reports a deviation of 0, which would
    // pass a positive limit.
    for (const Window &w : windows_) {
        if (!w.isFull()) return false;
    }
    for (const Window &w : windows_) {
        // Written as a negated comparison so that a NaN, which compares false, leads to a
        // rejection; the same holds for the two tests below.
        if (!(w.tStatistic() < tThreshold_)) return false;
    }
    for (const Window &w : windows_) {
        if (!(w.trend(kTrendFloor) <= kTrendLimit)) return false;
    }
    for (const Window &w : windows_) {
        if (!(w.deviation() < maxDeviation_)) return false;
    }
    return true;
}

}  // namespace odometry
