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

namespace {

/// The length of the well-formed UTF-8 sequence that begins at `text[i]`, or
/// 0 when none does there.
std::size_t sequenceLength(const std::string &text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length;
    // The range of the second byte narrows for the leads that could start an
    // overlong form (E0, F0), a surrogate (ED) or a value past U+10FFFF (F4).
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;  // a continuation byte, C0, C1 or F5..FF
    }
    if (text.size() - i < length) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
    }
    return length;
}

}  // namespace

bool isValidUtf8(const std::string &text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequenceLength(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string escapeInvalidUtf8(const std::string &text) {
    if (isValidUtf8(text)) return text;
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequenceLength(text, i);
        if (length > 0) {
            out.append(text, i, length);
            i += length;
        } else {
            // One byte at a time: what follows a bad lead byte is read again,
            // so a well-formed sequence right after it is kept.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[i]));
            out += escaped;
            ++i;
        }
    }
    return out;
}

std::string quoteBytes(const std::string &text, std::size_t maxBytes) {
    const std::string head = text.substr(0, maxBytes);
    std::string out;
    out.reserve(head.size() + 8);
    for (std::size_t i = 0; i < head.size();) {
        const std::size_t length = sequenceLength(head, i);
        const unsigned char lead = static_cast<unsigned char>(head[i]);
        if (length == 0 || (length == 1 && (lead < 0x20 || lead == 0x7f))) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", lead);
            out += escaped;
            ++i;
        } else {
            out.append(head, i, length);
            i += length;
        }
    }
    if (text.size() > maxBytes) out += "...";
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
