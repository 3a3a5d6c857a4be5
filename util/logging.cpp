/*
 * Formats printf-style messages for standard error and then either aborts or goes on. The fatal
 * path works in fixed buffers and leaves its message in lastFatal, while warnings and errors share
 * vprintLine, which makes room for messages of any length.
 */
#include "util/logging.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace util {
namespace {
constexpr std::size_t kFatalBufferSize = 256;
char lastFatal[kFatalBufferSize] = {0};
}  // namespace

void vfatal(bool print, const char *format, va_list args) {
    char message[kFatalBufferSize];
    std::vsnprintf(message, sizeof(message), format, args);
    // Stored before the print decision, so a silent check leaves its message too.
    std::memcpy(lastFatal, message, sizeof(message));
    if (print) {
        std::fprintf(stderr, "Lumorix ERROR: %s\n", message);
        std::fflush(stderr);
    }
    std::abort();
}

void fatal(bool print, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfatal(print, format, args);
}

const char *lastFatalMessage() { return lastFatal; }

namespace {

/// One line "<prefix><message>" on standard error, the message formatted
/// printf style (any length); a trailing line break is not doubled.
void vprintLine(const char *prefix, const char *format, va_list args) {
    char stackBuffer[512];
    va_list copy;
    // The first vsnprintf uses up args; a second pass needs its own copy.
    va_copy(copy, args);
    const int n = std::vsnprintf(stackBuffer, sizeof(stackBuffer), format, args);
    const char *text = stackBuffer;
    std::vector<char> heapBuffer;
    // n leaves out the terminating zero: 511 characters still fit, 512 need a heap buffer of 513
    // bytes.
    if (n >= int(sizeof(stackBuffer))) {
        heapBuffer.resize(std::size_t(n) + 1);
        std::vsnprintf(heapBuffer.data(), heapBuffer.size(), format, copy);
        text = heapBuffer.data();
    }
    va_end(copy);
    // A negative n means formatting failed, so the raw format string is printed instead.
    if (n < 0) text = format;
    const std::size_t len = std::strlen(text);
    const bool hasNewline = len > 0 && text[len - 1] == '\n';
    // One fprintf call so that lines from different threads do not interleave.
    std::fprintf(stderr, hasNewline ? "%s%s" : "%s%s\n", prefix, text);
}

}  // namespace

void warn(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vprintLine("Lumorix WARN: ", format, args);
    va_end(args);
}

void error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vprintLine("Lumorix ERROR: ", format, args);
    va_end(args);
}

void writeError(const std::exception_ptr &exception, const char *origin) {
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception &e) {
        // Passing the text through "%s" keeps percent signs in it from being read as conversions.
        error("%s", e.what());
    } catch (...) {
        error("unknown exception in %s", origin);
    }
}

}  // namespace util
