#ifndef LUMORIX_UTIL_RATE_LIMITED_WARNING_HPP
#define LUMORIX_UTIL_RATE_LIMITED_WARNING_HPP

// A warning that may fire at a high rate (once per sensor sample, say) but
// should reach standard error at most once per interval. Warnings suppressed
// in between are counted, and the next printed line says how many there were:
//   "Lumorix WARN: <message> (12 more since the last report)".
//
// One object per warning site and owner; not thread-safe (the owner's thread
// calls it). Printing formats into a stack buffer: it does not allocate for
// messages shorter than 512 characters.

#include <cstdarg>
#include <cstddef>

namespace util {

class RateLimitedWarning {
public:
    /// At most one printed line per `intervalSeconds` of the monotonic clock.
    explicit RateLimitedWarning(double intervalSeconds = 1.0);

    /// Prints "Lumorix WARN: <message>" (printf style) unless a line was
    /// printed less than the interval ago; returns whether it printed.
    bool warn(const char *format, ...) __attribute__((format(printf, 2, 3)));
    /// The same with an explicit clock reading `now` (seconds, non-decreasing).
    bool warnAt(double now, const char *format, ...) __attribute__((format(printf, 3, 4)));

    /// Warnings suppressed since the last printed one.
    std::size_t suppressed() const { return suppressed_; }

private:
    bool due(double now);
    bool vwarnAt(double now, const char *format, va_list args);

    double interval_;
    double lastPrinted_ = 0.0;
    bool printedBefore_ = false;
    std::size_t suppressed_ = 0;
};

}  // namespace util

#endif
