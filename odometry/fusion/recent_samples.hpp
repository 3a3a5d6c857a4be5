#ifndef LUMORIX_ODOMETRY_RECENT_SAMPLES_HPP
#define LUMORIX_ODOMETRY_RECENT_SAMPLES_HPP

// The few most recent time-stamped samples of one absolute-measurement stream
// (GNSS fixes, external poses), oldest first, kept in a fixed ring so that
// queuing never allocates. The SLAM handler drains them from the front with
// takeClosest when it hands a key frame to SLAM.

#include <array>
#include <cmath>
#include <cstddef>

namespace odometry {

/// T has a double `time` (seconds).
template <class T, std::size_t Capacity = 10>
class RecentSamples {
public:
    static constexpr std::size_t capacity = Capacity;

    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    /// i = 0 the oldest.
    const T &operator[](std::size_t i) const { return items_[(head_ + i) % Capacity]; }
    const T &newest() const { return (*this)[count_ - 1]; }

    /// Appends a copy; a full ring drops its oldest sample first.
    void push(const T &sample) {
        if (count_ == Capacity) popFront();
        items_[(head_ + count_) % Capacity] = sample;
        ++count_;
    }

    void clear() { head_ = count_ = 0; }

    /// Removes the sample nearest in time to t into `out`, with every older
    /// sample; later ones stay. Walking from the oldest, the next sample
    /// replaces the candidate while its distance to t is not larger, both
    /// distances rounded to single precision, so on a tie the later sample
    /// wins. False (nothing removed) when empty.
    bool takeClosest(double t, T &out) {
        if (count_ == 0) return false;
        out = (*this)[0];
        popFront();
        while (count_ > 0 && float(std::abs(t - (*this)[0].time)) <= float(std::abs(t - out.time))) {
            out = (*this)[0];
            popFront();
        }
        return true;
    }

private:
    void popFront() {
        head_ = (head_ + 1) % Capacity;
        --count_;
    }

    std::array<T, Capacity> items_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace odometry

#endif
