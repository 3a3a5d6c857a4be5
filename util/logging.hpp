#ifndef LUMORIX_UTIL_LOGGING_HPP
#define LUMORIX_UTIL_LOGGING_HPP

// Failure reporting and warnings shared by every subsystem.
//
// Fatal checks format their message into a 256-byte buffer and end the process
// with std::abort (never an exception). Whether the message is first printed as
// "Lumorix ERROR: <message>" on standard error depends on the component:
// the core subsystems print (LUMORIX_CHECK, LUMORIX_FATAL, LUMORIX_ASSERT),
// a few components end silently (the *_SILENT variants).
// Internal consistency checks carry only "x:" and a number as their message.
//
// Warnings are one printf-style line on standard error beginning "Lumorix WARN: ".

#include <cstdarg>
#include <exception>

namespace util {

/// Formats the message (printf style) into a 256-byte buffer, prints it as
/// "Lumorix ERROR: %s\n" on standard error when `print` is set, and aborts.
[[noreturn]] void fatal(bool print, const char *format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void vfatal(bool print, const char *format, va_list args);

/// The message of the last fatal check in this process, for debuggers and
/// death-test diagnostics of silent checks. Empty when none has fired.
const char *lastFatalMessage();

/// Prints "Lumorix WARN: <message>\n" on standard error. A trailing line break
/// in the message is not doubled.
void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));

/// Prints "Lumorix ERROR: <message>\n" on standard error and goes on: an
/// error that no caller is left to take (a thread's, a destructor's).
void error(const char *format, ...) __attribute__((format(printf, 1, 2)));

/// error() with the exception's message; `origin` names where it came from
/// for an exception that is no std::exception ("unknown exception in <origin>").
void writeError(const std::exception_ptr &exception, const char *origin);

}  // namespace util

/// Fatal check that prints "Lumorix ERROR: <message>" before aborting.
#define LUMORIX_CHECK(condition, ...)                                   \
    do {                                                                \
        if (__builtin_expect(!(condition), 0)) ::util::fatal(true, __VA_ARGS__); \
    } while (0)

/// Fatal check that aborts without printing (components whose checks are silent).
#define LUMORIX_CHECK_SILENT(condition, ...)                            \
    do {                                                                \
        if (__builtin_expect(!(condition), 0)) ::util::fatal(false, __VA_ARGS__); \
    } while (0)

#define LUMORIX_FATAL(...) ::util::fatal(true, __VA_ARGS__)
#define LUMORIX_FATAL_SILENT(...) ::util::fatal(false, __VA_ARGS__)

/// Internal consistency check: the message is "x:<number>".
#define LUMORIX_ASSERT(condition, number)                               \
    do {                                                                \
        if (__builtin_expect(!(condition), 0)) ::util::fatal(true, "x:%d", int(number)); \
    } while (0)

#define LUMORIX_ASSERT_SILENT(condition, number)                        \
    do {                                                                \
        if (__builtin_expect(!(condition), 0)) ::util::fatal(false, "x:%d", int(number)); \
    } while (0)

#endif
