#ifndef LUMORIX_UTIL_STRING_HPP
#define LUMORIX_UTIL_STRING_HPP

// Small text helpers.

#include <string>
#include <vector>

namespace util {

/// Appends to `out` the pieces that std::getline with `delimiter` reads from
/// `text`: "a,,b," gives "a", "", "b" (an empty piece between two delimiters,
/// none after a trailing one); an empty text gives none.
void split(const std::string &text, std::vector<std::string> &out, char delimiter);

/// A copy with the runtime library's toupper applied to every byte (taken as
/// unsigned char, so bytes of non-ASCII text are safe).
std::string toUpper(const std::string &text);

/// printf-style formatting into a std::string of any length: the length is
/// measured first, then the text is formatted. A formatting error or a result
/// of 2147483647 characters or more is fatal.
std::string formatString(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace util

#endif
