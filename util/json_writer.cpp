/*
 * Turns numbers, arrays, matrices, strings and whole JSON trees into text without whitespace,
 * appended to a string supplied by the caller. Doubles all pass through one formatter that
 * produces the shortest digits that read back to the same value and then chooses fixed or
 * scientific layout. The tree writer recurses through arrays and objects and hands strings and
 * floating-point leaves to the same helpers, so a value looks the same whichever route it takes.
 */
#include "util/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace util {

// Writes NUL-terminated text to out and returns its length without the terminator. The caller's
// buffer must have room for both. NaN and infinities become null, as JSON has no form for them.
std::size_t formatJsonNumber(double value, char *out) {
    if (!std::isfinite(value)) {
        std::memcpy(out, "null", 5);
        return 4;
    }
    char *p = out;
    // signbit also catches negative zero, which a comparison with 0 would miss; it is written as
    // "-0.0".
    if (std::signbit(value)) {
        *p++ = '-';
        value = -value;
    }
    if (value == 0.0) {
        std::memcpy(p, "0.0", 4);
        return std::size_t(p - out) + 3;
    }

    // Shortest round-trip digits in scientific form: "d[.ddd]e(+|-)XX[X]".
    char sci[kJsonNumberBufferSize];
    const std::to_chars_result r = std::to_chars(sci, sci + sizeof(sci), value, std::chars_format::scientific);
    const char *end = r.ptr;
    // to_chars writes no terminator, so the search is bounded by the end pointer it returned.
    const char *e = static_cast<const char *>(std::memchr(sci, 'e', std::size_t(end - sci)));
    // A double needs at most 17 significant digits to round-trip, so 20 places are enough.
    char digits[20];
    int k = 0;
    for (const char *c = sci; c < e; ++c) {
        if (*c != '.') digits[k++] = *c;
    }
    int exponent = 0;
    // from_chars rejects a leading plus sign, so that is skipped, while a minus sign is left for
    // it to parse.
    std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
    const int n = exponent + 1;  // value = 0.d1..dk x 10^n

    // Whole numbers: 1500 is "1.5e+03", so k = 2 and n = 4, and two zeros plus ".0" give "1500.0".
    // The suffix keeps it recognisable as floating point. 1e14 has n = 15 and is still written
    // out; 1e15 becomes "1e+15".
    if (k <= n && n <= 15) {
        std::memcpy(p, digits, std::size_t(k));
        p += k;
        for (int i = k; i < n; ++i) *p++ = '0';
        *p++ = '.';
        *p++ = '0';
    } else if (0 < n && n < k) {
        // The point falls inside the digits: 12.5 has digits 125 and n = 2, giving "12" and "5"
        // around it.
        std::memcpy(p, digits, std::size_t(n));
        p += n;
        *p++ = '.';
        std::memcpy(p, digits + n, std::size_t(k - n));
        p += k - n;
    } else if (-4 < n && n <= 0) {
        *p++ = '0';
        *p++ = '.';
        // Small values get -n zeros after the point: 0.001 has n = -2 and becomes "0.001". 0.0001
        // (n = -3) is the last power of ten written this way; 0.00001 becomes "1e-05".
        for (int i = 0; i < -n; ++i) *p++ = '0';
        std::memcpy(p, digits, std::size_t(k));
        p += k;
    } else {
        // to_chars' scientific form already is this layout.
        const std::size_t length = std::size_t(end - sci);
        std::memcpy(p, sci, length);
        p += length;
    }
    *p = '\0';
    return std::size_t(p - out);
}

// Appends by the returned length, so the terminator does not end up in the string.
void appendJsonNumber(std::string &out, double value) {
    char buffer[kJsonNumberBufferSize];
    out.append(buffer, formatJsonNumber(value, buffer));
}

// A count of 0 gives "[]" without reading values.
void appendJsonArray(std::string &out, const double *values, std::size_t count) {
    out.push_back('[');
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out.push_back(',');
        appendJsonNumber(out, values[i]);
    }
    out.push_back(']');
}

// Writes one inner array per row. Row r starts at r * cols, so in a 2x3 matrix the second row
// starts at element 3. Zero rows give "[]".
void appendJsonMatrix(std::string &out, const double *rowMajor, int rows, int cols) {
    out.push_back('[');
    for (int r = 0; r < rows; ++r) {
        if (r > 0) out.push_back(',');
        appendJsonArray(out, rowMajor + std::size_t(r) * std::size_t(cols), std::size_t(cols));
    }
    out.push_back(']');
}

// Escapes quotes, backslashes and control characters below 0x20. All other bytes are copied
// unchanged, so UTF-8 text passes through but is not validated.
void appendJsonString(std::string &out, const std::string &text) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would wrongly pass the test
        // for control characters below.
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20) {
                const char escape[] = {'\\', 'u', '0', '0', hex[u >> 4], hex[u & 15]};
                out.append(escape, sizeof(escape));
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

// Recurses once per nesting level. If it throws, out keeps whatever was appended up to that point.
void appendCompactJson(std::string &out, const nlohmann::json &value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
    case Type::null:
    case Type::discarded: out += "null"; return;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Type::number_float: appendJsonNumber(out, value.get<double>()); return;
    case Type::number_integer: {
        // The longest 64-bit values, signed or unsigned, take 20 characters. Integers get no ".0",
        // so 1 and 1.0 remain distinct in the text.
        char buffer[24];
        const auto r = std::to_chars(buffer, buffer + sizeof(buffer), value.get<std::int64_t>());
        out.append(buffer, r.ptr);
        return;
    }
    case Type::number_unsigned: {
        char buffer[24];
        const auto r = std::to_chars(buffer, buffer + sizeof(buffer), value.get<std::uint64_t>());
        out.append(buffer, r.ptr);
        return;
    }
    case Type::string: appendJsonString(out, value.get_ref<const std::string &>()); return;
    case Type::array: {
        out.push_back('[');
        bool first = true;
        for (const nlohmann::json &element : value) {
            if (!first) out.push_back(',');
            first = false;
            appendCompactJson(out, element);
        }
        out.push_back(']');
        return;
    }
    case Type::object: {
        // The object map is ordered by std::less<std::string>, which compares
        // bytes as unsigned char: ascending byte order.
        out.push_back('{');
        bool first = true;
        // Going through the underlying map by reference gives key and value together without
        // copying the object.
        for (const auto &[key, element] : value.get_ref<const nlohmann::json::object_t &>()) {
            if (!first) out.push_back(',');
            first = false;
            appendJsonString(out, key);
            out.push_back(':');
            appendCompactJson(out, element);
        }
        out.push_back('}');
        return;
    }
    // Also reached for a binary value nested inside an array or object, in which case the whole
    // call fails.
    case Type::binary: throw std::invalid_argument("binary JSON values have no text form");
    }
}

std::string compactJson(const nlohmann::json &value) {
    std::string out;
    appendCompactJson(out, value);
    return out;
}

}  // namespace util
