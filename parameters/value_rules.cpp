/*
 * Turns configuration values that cannot be used into std::invalid_argument messages. A value is
 * first rendered by valueText and then passed to refuseValue, which adds the key's name and the
 * range. isCpuList only answers yes or no and leaves the refusal to its caller. checkFieldRules
 * compares several fields with each other, so it needs parameters whose fields already have their
 * final values.
 */
#include "parameters/value_rules.hpp"

#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "parameters/parameter_parser.hpp"
#include "parameters/parameters.hpp"
#include "util/string.hpp"

namespace parameters_internal {

// A digest without a known name is reported as "a key". The whole message is escaped because the
// value can carry bytes from the document that are not valid UTF-8.
void refuseValue(const ParameterParser &parser, const KeyDigest &key, const std::string &value, const char *range) {
    const std::string *name = parser.nameOfDigest(key);
    throw std::invalid_argument(util::escapeInvalidUtf8("Invalid value for " + (name ? *name : std::string("a key")) +
                                                        ": " + value + " is outside " + range));
}

namespace {

// Whole numbers as integers, others with `digits` significant digits.
std::string numberText(double value, int digits) {
    char text[40];
    // Infinity and NaN fail isfinite and print as inf or nan through %g below. The 1e15 limit
    // keeps the %.0f text within 15 digits and a sign, well inside the buffer.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
        std::snprintf(text, sizeof(text), "%.0f", value);
    } else {
        std::snprintf(text, sizeof(text), "%.*g", digits, value);
    }
    return text;
}

}  // namespace

std::string valueText(double value) { return numberText(value, 15); }

// Seven digits hide the float's rounding: 0.05f prints as 0.05, where 15 digits would give
// 0.0500000007450581.
std::string valueText(float value) { return numberText(value, 7); }

std::string valueText(int value) { return std::to_string(value); }

std::string valueText(unsigned value) { return std::to_string(value); }

bool isCpuList(const std::string &text) {
    if (text.empty()) return true;
    const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(',', start);
        const std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::size_t first = piece.find_first_not_of(' ');
        std::size_t last = piece.find_last_not_of(' ');
        // An empty or blank piece is refused, so "0,,1" and a trailing comma both fail.
        if (first == std::string::npos) return false;
        long cpu = 0;
        for (std::size_t i = first; i <= last; ++i) {
            const char c = piece[i];
            if (c < '0' || c > '9') return false;
            cpu = cpu * 10 + (c - '0');
            // Checked after every digit, so that a long number stops here before cpu can overflow.
            if (cpu >= CPU_SETSIZE) return false;
        }
        // sysconf gives -1 when the count is unknown; then only the CPU_SETSIZE limit applies.
        if (configured > 0 && cpu >= configured) return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

void checkFieldRules(const odometry::Parameters &parameters) {
    const odometry::CoreParameters &o = parameters.odometry;
    // Computed in long long, since extreme int values could overflow the subtraction.
    const long long dense =
        (long long)o.cameraTrailLength - (long long)o.trailStrideCount - (long long)o.trailSparseCount;
    if (dense < 2) {
        throw std::invalid_argument(
            "Invalid values for odometry.cameraTrailLength (" + std::to_string(o.cameraTrailLength) +
            "), odometry.trailStrideCount (" + std::to_string(o.trailStrideCount) + ") and odometry.trailSparseCount (" +
            std::to_string(o.trailSparseCount) +
            "): cameraTrailLength - trailStrideCount - trailSparseCount must be at least 2");
    }
    // The stride matters only when strided poses exist, so any value passes while the count is 0.
    if (o.trailStrideCount > 0 && o.trailStride < 1) {
        throw std::invalid_argument("Invalid value for odometry.trailStride: " + std::to_string(o.trailStride) +
                                    " must be at least 1 when odometry.trailStrideCount (" +
                                    std::to_string(o.trailStrideCount) + ") is above 0");
    }
}

}  // namespace parameters_internal
