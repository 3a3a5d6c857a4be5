#ifndef LUMORIX_UTIL_STRING_HPP
#define LUMORIX_UTIL_STRING_HPP

// Small text helpers.

#include <cstddef>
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

/// Whether `text` is well-formed UTF-8: no overlong form, no encoded surrogate
/// (U+D800..U+DFFF), nothing above U+10FFFF, no cut or stray sequence.
bool isValidUtf8(const std::string &text);

/// `text` with every byte that is not part of a well-formed UTF-8 sequence
/// written as \xNN (two lowercase hex digits); well-formed sequences, the
/// backslash included, pass unchanged. Messages that quote a line, a path, a
/// file header or a key someone else wrote go through it, so that they stay
/// text in every language that reads them (Python decodes them strictly).
std::string escapeInvalidUtf8(const std::string &text);

/// At most the first `maxBytes` bytes of `text`, for a message that quotes
/// bytes read from a file: control characters (NUL included) and bytes that
/// are not part of a well-formed UTF-8 sequence written as \xNN, and "..."
/// after a text that was longer. The quote is whole up to its bound (never
/// cut at a NUL or a bad byte) and short, whatever the file holds.
std::string quoteBytes(const std::string &text, std::size_t maxBytes);

}  // namespace util

#endif
