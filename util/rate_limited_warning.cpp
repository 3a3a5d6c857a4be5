/*
 * Lets a warning through at most once per interval and counts the ones held back. warn() reads the
 * steady clock and warnAt() takes the caller's reading; both go through vwarnAt(), which asks
 * due() and prints only when the gate opens.
 */
#include "util/rate_limited_warning.hpp"

#include <cstdarg>
#include <cstdio>

#include "util/logging.hpp"
#include "util/math.hpp"

namespace util {

namespace {

void printWithCount(std::size_t suppressed, const char *format, va_list args) {
    char message[512];
    // Longer text is cut to 511 characters plus the terminating NUL.
    std::vsnprintf(message, sizeof(message), format, args);
    if (suppressed > 0)
        util::warn("%s (%zu more since the last report)", message, suppressed);
    else
        util::warn("%s", message);
}

}  // namespace

RateLimitedWarning::RateLimitedWarning(double intervalSeconds) : interval_(intervalSeconds) {}

bool RateLimitedWarning::due(double now) {
    // A clock reading that went backwards (or NaN) never opens the gate early.
    if (printedBefore_ && !(now - lastPrinted_ >= interval_)) {
        ++suppressed_;
        return false;
    }
    // Only a printed warning moves the reference time, so a steady stream of suppressed calls
    // can't push the next line back.
    lastPrinted_ = now;
    printedBefore_ = true;
    return true;
}

bool RateLimitedWarning::vwarnAt(double now, const char *format, va_list args) {
    if (!due(now)) return false;
    printWithCount(suppressed_, format, args);
    // Cleared only after printing, because the line reports this count.
    suppressed_ = 0;
    return true;
}

bool RateLimitedWarning::warn(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const bool printed = vwarnAt(steadyClockSeconds(), format, args);
    va_end(args);
    return printed;
}

bool RateLimitedWarning::warnAt(double now, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const bool printed = vwarnAt(now, format, args);
    va_end(args);
    return printed;
}

}  // namespace util
