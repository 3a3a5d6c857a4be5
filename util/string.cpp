#include "util/string.hpp"

#include "util/logging.hpp"
#include "util/split_list.hpp"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>

namespace util {

void split(const std::string &text, std::vector<std::string> &out, char delimiter) {
    splitList(text, out, delimiter, [](const std::string &piece) { return piece; });
}

std::string toUpper(const std::string &text) {
    std::string out(text);
    // toupper of a negative char other than EOF is undefined: go through unsigned char.
    for (char &c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string formatString(const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    LUMORIX_CHECK(length >= 0 && length < INT_MAX, "formatString: cannot format \"%s\" (length %d)", format,
                  length);
    std::string out(std::size_t(length) + 1, '\0');
    std::vsnprintf(&out[0], out.size(), format, copy);
    va_end(copy);
    out.resize(std::size_t(length));
    return out;
}

}  // namespace util
