/*
 * Tests the arithmetic helpers against values worked by hand, and the clock helper against
 * readings taken around it.
 */
#include "util/math.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <vector>

namespace {

TEST(Math, PositiveModulo) {
    struct Case {
        int a, b, expected;
    };
    // -7 % 4 is -3 in C++, and adding 4 gives 1; -3 % 3 is 0 and stays 0.
    const Case cases[] = {{-1, 3, 2}, {7, 3, 1}, {-3, 3, 0}, {0, 4, 0}, {-7, 4, 1}, {5, 4, 1}, {-2147483647, 2, 1}};
    for (const Case &c : cases) EXPECT_EQ(util::positiveModulo(c.a, c.b), c.expected) << c.a << " " << c.b;
}

TEST(Math, StandardDeviation) {
    const std::vector<double> values{2, 4, 4, 4, 5, 5, 7, 9};
    // The mean is 40 / 8 = 5, the squared deviations add up to 32, and the divisor is 8 - 1 = 7.
    EXPECT_NEAR(util::standardDeviation(values), std::sqrt(32.0 / 7.0), 1e-15);
    // Deviations from the mean are -1 and 1; summing raw squares near 1e18 would lose them to
    // rounding.
    const std::deque<double> offset{1e9 + 1, 1e9 + 3};  // large offset, small spread
    EXPECT_NEAR(util::standardDeviation(offset), std::sqrt(2.0), 1e-6);
    EXPECT_NEAR(util::standardDeviation(std::vector<float>{1.0f, 3.0f}), std::sqrt(2.0), 1e-15);
    EXPECT_EQ(util::standardDeviation(std::vector<double>{3.0}), 0.0);
    EXPECT_EQ(util::standardDeviation(std::vector<double>{}), 0.0);
}

TEST(Math, SteadyClockSeconds) {
    // The helper reads std::chrono::steady_clock: its value lies between two
    // readings of that clock taken around it, converted the same way.
    const auto seconds = [](std::chrono::steady_clock::time_point t) {
        return double(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) / 1e9;
    };
    const double before = seconds(std::chrono::steady_clock::now());
    const double a = util::steadyClockSeconds();
    const double b = util::steadyClockSeconds();
    const double after = seconds(std::chrono::steady_clock::now());
    EXPECT_LE(before, a);
    // Two readings may be equal, so the order is not strict.
    EXPECT_LE(a, b);
    EXPECT_LE(b, after);
}

}  // namespace
