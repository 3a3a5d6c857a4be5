/*
 * Composes the plugin's two kinds of report: an exception thrown with a fixed prefix, and a
 * printf-style warning assembled in memory and then written to standard error.
 */
#include "wrappers/oak/src/messages.hpp"

#include <cstdarg>
#include <cstdio>

namespace lumorix {
namespace daiPlugin {

const char *const kErrorPrefix = "Lumorix SDK:  error: ";

void fail(const std::string &message) { throw std::runtime_error(kErrorPrefix + message); }

void warn(const char *format, ...) {
    // One write per warning, so that warnings of two threads do not interleave.
    char buffer[2048];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (n < 0) return;
    std::string text = "Lumorix SDK: WARN: ";
    // vsnprintf returns the length without the terminator: n = 2047 still fits the buffer, while n
    // = 2048 was cut short and is formatted again.
    if (static_cast<size_t>(n) < sizeof(buffer)) {
        text += buffer;
    } else {
        std::string longer(static_cast<size_t>(n) + 1, '\0');
        // The first vsnprintf used up args, so it has to be started afresh.
        va_start(args, format);
        std::vsnprintf(&longer[0], longer.size(), format, args);
        va_end(args);
        longer.pop_back();
        text += longer;
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace daiPlugin
}  // namespace lumorix
