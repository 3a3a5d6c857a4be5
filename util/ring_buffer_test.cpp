/*
 * Checks the ring's layout after wrapping, the rate while it fills, and the inputs that give a
 * rate of 0 or end the process.
 */
#include "util/ring_buffer.hpp"

#include <gtest/gtest.h>

namespace {

TEST(RingBuffer, WorkedExample) {
    util::RingBuffer ring(4);
    EXPECT_EQ(ring.rate(), 0.0f);
    // The fifth push overwrites slot 0, so the oldest value left is 2 in slot 1, where writePos_
    // points.
    for (double v : {1, 2, 3, 4, 5}) ring.push(v);
    EXPECT_EQ(ring.values(), (std::vector<double>{5, 2, 3, 4}));
    EXPECT_EQ(ring.writePos(), 1u);
    EXPECT_EQ(ring.count(), 4u);
    EXPECT_EQ(ring.rate(), 1.0f);
}

TEST(RingBuffer, RateBeforeAndAfterTheRingIsFull) {
    util::RingBuffer ring(10);
    ring.push(100.0);
    EXPECT_EQ(ring.rate(), 0.0f);
    // 30 Hz time stamps.
    for (int i = 1; i < 25; ++i) {
        ring.push(100.0 + i / 30.0);
        EXPECT_NEAR(ring.rate(), 30.0f, 1e-3) << i;
    }
    // A ring of one never has two values to compare, so its rate stays 0 even when full.
    util::RingBuffer one(1);
    one.push(1.0);
    one.push(2.0);
    EXPECT_EQ(one.count(), 1u);
    EXPECT_EQ(one.rate(), 0.0f);
}

TEST(RingBuffer, NonPositiveSpanGivesZero) {
    util::RingBuffer equal(3);
    equal.push(2.0);
    equal.push(2.0);
    EXPECT_EQ(equal.rate(), 0.0f);
    util::RingBuffer decreasing(3);
    // The fourth push wraps: newest 0.5 minus oldest 2.0 is negative, which gives 0 instead of a
    // negative rate.
    for (double v : {3.0, 2.0, 1.0, 0.5}) decreasing.push(v);
    EXPECT_EQ(decreasing.rate(), 0.0f);
}

TEST(RingBuffer, ZeroCapacityIsFatal) {
    EXPECT_DEATH(util::RingBuffer(0), "^Lumorix ERROR: RingBuffer capacity must be at least 1, got 0\n");
}

}  // namespace
