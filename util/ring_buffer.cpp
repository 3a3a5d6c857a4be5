/*
 * Keeps the latest values in a fixed ring and estimates their rate from the newest and oldest
 * alone.
 */
#include "util/ring_buffer.hpp"

#include "util/logging.hpp"

namespace util {

RingBuffer::RingBuffer(std::size_t capacity) {
    LUMORIX_CHECK(capacity >= 1, "RingBuffer capacity must be at least 1, got %zu", capacity);
    values_.assign(capacity, 0.0);
}

void RingBuffer::push(double value) {
    values_[writePos_] = value;
    writePos_ = (writePos_ + 1) % capacity();
    if (count_ < capacity()) ++count_;
}

float RingBuffer::rate() const {
    if (count_ <= 1) return 0.0f;
    const double newest = values_[writePos_ == 0 ? capacity() - 1 : writePos_ - 1];
    // After 1 to 5 in a ring of 4, writePos_ is 1: newest is slot 0 (5), oldest slot 1 (2), rate 3
    // / 3 = 1.
    const double oldest = count_ < capacity() ? values_[0] : values_[writePos_];
    const double span = newest - oldest;
    if (!(span > 0)) return 0.0f;
    return float(double(count_ - 1) / span);
}

}  // namespace util
