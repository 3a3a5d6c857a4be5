#ifndef LUMORIX_WRAPPERS_OAK_MESSAGES_HPP
#define LUMORIX_WRAPPERS_OAK_MESSAGES_HPP

// The plugin's error and warning texts: errors are std::runtime_error with the
// prefix "Lumorix SDK:  error: ", warnings go to standard error.

#include <stdexcept>
#include <string>

namespace lumorix {
namespace daiPlugin {

/// "Lumorix SDK:  error: " (two blanks before "error").
extern const char *const kErrorPrefix;

/// A std::runtime_error carrying kErrorPrefix + message.
[[noreturn]] void fail(const std::string &message);

/// Prints "Lumorix SDK: WARN: " and the formatted text on standard error.
void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace daiPlugin
}  // namespace lumorix

#endif
