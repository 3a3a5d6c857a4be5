#ifndef LUMORIX_UTIL_MATH_HPP
#define LUMORIX_UTIL_MATH_HPP

// Small arithmetic and clock helpers.

#include <cmath>
#include <cstddef>
#include <iterator>

namespace util {

/// a % b, plus b when that is negative: for positive b the result lies in [0, b).
inline int positiveModulo(int a, int b) {
    const int r = a % b;
    return r < 0 ? r + b : r;
}

/// Sample standard deviation (divisor n − 1) of a container of numbers, computed
/// in double precision in two passes. 0 for fewer than two values.
template <class Container>
double standardDeviation(const Container &values) {
    const std::size_t n = std::size(values);
    if (n < 2) return 0.0;
    double sum = 0.0;
    for (const auto &v : values) sum += double(v);
    const double mean = sum / double(n);
    double squares = 0.0;
    for (const auto &v : values) {
        const double d = double(v) - mean;
        squares += d * d;
    }
    return std::sqrt(squares / double(n - 1));
}

/// The monotonic clock (std::chrono::steady_clock) in seconds: nanoseconds / 1e9.
double steadyClockSeconds();

}  // namespace util

#endif
