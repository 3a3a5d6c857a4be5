#ifndef LUMORIX_PARAMETERS_VALUE_RULES_HPP
#define LUMORIX_PARAMETERS_VALUE_RULES_HPP

// What the generated apply uses to refuse configuration values that cannot
// work: the range of each key (from the range= column of the definitions)
// and the rules between fields. Every refusal is a std::invalid_argument
// naming the key as the document wrote it, the value and what is allowed.

#include <string>

#include "parameters/key_digest.hpp"

class ParameterParser;

namespace odometry {
struct Parameters;
}

namespace parameters_internal {

/// Throws std::invalid_argument "Invalid value for <key>: <value> is outside <range>".
[[noreturn]] void refuseValue(const ParameterParser &parser, const KeyDigest &key, const std::string &value,
                              const char *range);

/// The value as a refusal prints it.
std::string valueText(double value);
std::string valueText(float value);
std::string valueText(int value);
std::string valueText(unsigned value);

/// True for "" and for comma-separated CPU numbers that this machine has.
bool isCpuList(const std::string &text);

/// The rules between fields that the odometry needs (the pose trail's
/// shape); throws std::invalid_argument naming the fields and their values.
void checkFieldRules(const odometry::Parameters &parameters);

}  // namespace parameters_internal

#endif
