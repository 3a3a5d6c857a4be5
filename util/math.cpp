/*
 * Reads the monotonic clock as seconds in a double, going through whole nanoseconds.
 */
#include "util/math.hpp"

#include <chrono>

namespace util {

double steadyClockSeconds() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) / 1e9;
}

}  // namespace util
