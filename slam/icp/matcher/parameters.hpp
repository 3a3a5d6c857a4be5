#ifndef LUMORIX_SLAM_ICP_MATCHER_PARAMETERS_HPP
#define LUMORIX_SLAM_ICP_MATCHER_PARAMETERS_HPP

// Module parameters and the errors of the registration chain.
//
// Every module is configured by a map from parameter name to parameter text,
// as a configuration file would give it. Numbers become text with toText
// (classic locale, six significant digits) and are read back with the
// classic locale; a value that does not parse or lies outside the module's
// range throws ParameterError.

#include <map>
#include <stdexcept>
#include <string>

namespace pm {

using Parameters = std::map<std::string, std::string>;

/// A module parameter that does not parse or lies outside its range.
struct ParameterError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// The registration did not converge: no usable match, a non-finite step or
/// a motion beyond the bound checker's limits.
struct ConvergenceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// A transformation that cannot be applied (not rigid, not finite).
struct TransformationError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// A module needs a descriptor that the cloud does not carry.
struct DescriptorError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// Integer in plain decimal.
std::string toText(long long value);
/// Floating point through a classic-locale stream, default format (six
/// significant digits: 0.15 -> "0.15", 1e-7 -> "1e-07").
std::string toText(double value);

/// The named value in [min, max] (inclusive), `fallback` when absent.
double readDouble(const Parameters &parameters, const std::string &name, double fallback, double min, double max);
long long readInt(const Parameters &parameters, const std::string &name, long long fallback, long long min,
                  long long max);
/// "0" or "1".
bool readBool(const Parameters &parameters, const std::string &name, bool fallback);

}  // namespace pm

#endif
