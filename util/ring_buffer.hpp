#ifndef LUMORIX_UTIL_RING_BUFFER_HPP
#define LUMORIX_UTIL_RING_BUFFER_HPP

// A fixed ring of time stamps from which an input rate is estimated.
// Plain value type, not locked.

#include <cstddef>
#include <vector>

namespace util {

class RingBuffer {
public:
    /// A ring of `capacity` values; fatal when capacity is 0.
    explicit RingBuffer(std::size_t capacity);

    /// Stores the value at the write position and advances it modulo the
    /// capacity; the count grows up to the capacity (the oldest value is
    /// overwritten once the ring is full).
    void push(double value);

    /// (count − 1) / (newest − oldest) as a float: values per unit of the stored
    /// quantity (samples per second for time stamps). 0 when the ring holds at
    /// most one value or newest − oldest is not positive.
    float rate() const;

    const std::vector<double> &values() const { return values_; }
    std::size_t writePos() const { return writePos_; }
    std::size_t count() const { return count_; }
    std::size_t capacity() const { return values_.size(); }

private:
    std::vector<double> values_;
    std::size_t writePos_ = 0;
    std::size_t count_ = 0;
};

}  // namespace util

#endif
